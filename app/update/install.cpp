#include "app/update/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "app/update/fault_points.hpp"
#include "app/update/unpack.hpp"
#include "core/base/semver.hpp"
#include "core/base/stop.hpp"
#include "core/base/utf8.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app::update {
namespace fs = std::filesystem;
using core::platform::errno_text;
namespace {

std::string path_text(const fs::path& p) { return core::platform::path_to_text(p); }

/// The text of a lock of `folder` not had.
std::string refused_text(const fs::path& folder, const LockRefused& refused) {
  switch (refused.why) {
    case LockRefused::Why::busy:
      return fmt::format(
          "outra instalação ou atualização do agente está em andamento em {}; tente de novo mais tarde",
          path_text(folder));
    case LockRefused::Why::stopping:
      return std::string(core::kStoppingText);
    case LockRefused::Why::failed:
      break;
  }
  return fmt::format("não foi possível reservar a pasta {}: {}", path_text(folder),
                     errno_text(refused.error));
}

/// The owned folder's lock, held while its contents change.
std::expected<FolderLock, LockRefused> take_owned(const fs::path& folder,
                                                  const core::StopSignal* stop = nullptr) {
  return FolderLock::take_within(folder, kOwnedFolderWait, stop);
}

bool is_work_name(const std::string& name) { return name.starts_with(kWorkPrefix); }

/// Makes an entry of the updater's own in `folder` at a fresh name nobody can predict. `make` creates
/// it at the path it is given exclusively, never through whatever is already there, and answers 0 or
/// the errno: a name that is taken, by chance or by someone who planted a link there, is left alone
/// and another one tried.
template <class Make>
std::expected<fs::path, int> make_at_fresh_name(const fs::path& folder, std::string_view role, Make&& make) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(12, '0');
    for (char& c : suffix) c = kLetters[random() % kLetters.size()];
    fs::path path = folder / fmt::format("{}{}-{}", kWorkPrefix, role, suffix);
    const int error = make(path);
    if (error == 0) return path;
    if (error != EEXIST) return std::unexpected(error);
  }
  return std::unexpected(EEXIST);
}

/// Whether `path` is still the file or folder open as `fd`, and not something put at its name since.
bool still_at(const fs::path& path, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         (named.st_mode & S_IFMT) == (opened.st_mode & S_IFMT) && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

/// Whether a work folder is free: no process holds its lock.
bool work_is_free(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // not a folder: a link or file the updater left
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

/// Each listed entry and its folders above.
std::set<std::string> with_parents(const std::set<std::string>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) {
    out.insert(e);
    for (auto slash = e.find('/'); slash != std::string::npos && slash + 1 < e.size();
         slash = e.find('/', slash + 1)) {
      out.insert(e.substr(0, slash + 1));
    }
  }
  return out;
}

/// The version tree in an unpacked package, whose root holds the folder `version` and nothing else.
/// Agents of 0.1.3 and earlier took a package whose root holds bin/ondrel_signing_agent for a whole
/// prefix and replaced theirs with it, the user's other files included; nesting the tree one folder
/// down makes them refuse every package of this layout.
std::expected<fs::path, std::string> version_tree_of(const fs::path& unpacked, const std::string& version) {
  bool found = false;
  std::set<std::string> others;  // the first in name order is named
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (name == version && entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      found = true;
    } else {
      others.insert(name);
    }
  }
  if (ec) return std::unexpected(fmt::format("pacote desempacotado ilegível: {}", ec.message()));
  if (!others.empty()) {
    return std::unexpected(fmt::format("pacote inválido: a raiz do pacote deve conter só a pasta {}, e contém \"{}\"",
                                       version, core::utf8::escape_debug(*others.begin())));
  }
  if (!found) return std::unexpected(fmt::format("pacote inválido: a raiz do pacote não contém a pasta {}", version));
  return unpacked / version;
}

/// Whether `version` may be made current over `current`: only a newer one, in the order in which a
/// check compares versions. An agent whose offer was found before another agent's update or an
/// installation brought a newer version would otherwise move the installation back.
std::expected<void, std::string> check_newer(const Installation& inst, const std::string& version,
                                             const std::string& current) {
  if (version == current || version == inst.running) {
    return std::unexpected(
        fmt::format("a versão {} já está instalada em {}", version, path_text(inst.folder)));
  }
  const auto installed = core::parse_semver(current);
  if (!installed) {
    return std::unexpected(
        fmt::format("a instalação em {} não tem uma versão atual válida", path_text(inst.folder)));
  }
  const auto offered = core::parse_semver(version);
  if (!offered || core::compare(*offered, *installed) <= 0) {
    return std::unexpected(fmt::format("a versão {} não é mais nova que a versão {}, já instalada em {}", version,
                                       current, path_text(inst.folder)));
  }
  return {};
}

/// Removes what is at `target`, the folder of the version about to be installed (an earlier attempt's,
/// listed in the mark, never made current), under the folder's own lock, as `tidy` removes a version:
/// an agent that runs from it holds that lock, and then nothing is removed.
std::expected<void, std::string> remove_unused_version(const fs::path& target, const std::string& version) {
  auto lock = FolderLock::try_take(target, FolderLock::Kind::exclusive);
  if (!lock && lock.error().why == LockRefused::Why::busy) {
    return std::unexpected(fmt::format(
        "a versão {} em {} está em uso por um agente em execução; feche esse agente e tente de novo", version,
        path_text(target)));
  }
  if (!lock) {
    const int error = lock.error().error;
    if (error == ENOENT) return {};
    // Not a folder (a file or link listed in the mark) is removed itself, never followed.
    if (error != ENOTDIR && error != ELOOP) {
      return std::unexpected(fmt::format("não foi possível remover {}: {}", path_text(target), errno_text(error)));
    }
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return std::unexpected(fmt::format("não foi possível remover {}: {}", path_text(target), ec.message()));
  return {};
}

/// The folder inside a staging folder that a package is unpacked into.
constexpr std::string_view kUnpackedName = "package";

}  // namespace

std::expected<Installation, std::string> installation_of(const fs::path& program) {
  const fs::path bin = program.parent_path();
  const fs::path version = bin.parent_path();
  if (!program.is_absolute() || bin.filename() != "bin" || program.filename().empty() ||
      version.filename().empty() || version.parent_path() == version) {
    return std::unexpected(
        fmt::format("o agente não roda de uma instalação atualizável ({})", path_text(program)));
  }
  return Installation{version.parent_path(), version.filename().string(),
                      fs::path("bin") / program.filename()};
}

std::optional<Installation> marked_installation_of(const fs::path& program) {
  auto inst = installation_of(program);
  if (!inst || !read_mark(inst->folder)) return std::nullopt;
  return *inst;
}

std::expected<void, std::string> check_replaceable(const Installation& inst) {
  const fs::path prefix = inst.folder.parent_path().parent_path();
  const bool system = prefix == "/" || prefix == "/usr" || prefix == "/usr/local" || prefix.empty();
  if (system || ::access(inst.folder.c_str(), W_OK) != 0) {
    return std::unexpected(fmt::format(
        "a pasta de instalação {} não pode ser alterada por este usuário (instalação do sistema?); "
        "atualize o agente pelo instalador do sistema",
        path_text(inst.folder)));
  }
  return {};
}

std::set<std::string> tree_listing(const fs::path& root, const std::string& prefix) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = prefix + it->path().lexically_relative(root).string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) rel += '/';
    out.insert(std::move(rel));
  }
  return out;
}

std::expected<std::set<std::string>, std::string> read_mark(const fs::path& folder) {
  std::ifstream in(folder / std::string(kMarkName));
  std::string line;
  if (!in || !std::getline(in, line) || line != kMarkHeader) {
    return std::unexpected(
        fmt::format("a pasta {} não tem a marca da instalação do agente ({}); só o que a instalação do "
                    "agente pôs numa pasta "
                    "dele é atualizado",
                    path_text(folder), kMarkName));
  }
  std::set<std::string> entries;
  while (std::getline(in, line)) {
    if (!line.empty()) entries.insert(line);
  }
  return entries;
}

std::expected<void, std::string> write_mark(const fs::path& folder, const std::set<std::string>& entries) {
  std::string text = std::string(kMarkHeader) + "\n";
  for (const auto& e : entries) text += e + "\n";
  const auto failed = [&](const std::string& why) {
    return std::unexpected(
        fmt::format("não foi possível gravar a marca da instalação em {}: {}", path_text(folder), why));
  };
  int fd = -1;
  const auto temp = make_at_fresh_name(folder, "mark", [&fd](const fs::path& path) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd >= 0 ? 0 : errno;
  });
  if (!temp) return failed(errno_text(temp.error()));
  const auto given_up = [&](std::expected<void, std::string> why) {
    (void)::unlink(temp->c_str());
    ::close(fd);
    return why;
  };
  if (auto ok = fault_point("mark-file"); !ok) return given_up(ok);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
    return given_up(failed(errno_text(errno)));
  // Whoever may change the folder could have put something else at the name meanwhile, which the
  // rename would make the mark.
  if (!still_at(*temp, fd)) {
    return given_up(failed(fmt::format("{} foi trocado durante a gravação", path_text(temp->filename()))));
  }
  if (::rename(temp->c_str(), (folder / std::string(kMarkName)).c_str()) != 0)
    return given_up(failed(errno_text(errno)));
  ::close(fd);
  return {};
}

std::string current_version(const fs::path& folder) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(folder / std::string(kCurrentLink), ec);
  return ec ? std::string() : target.string();
}

std::expected<void, std::string> check_owned(const Installation& inst) {
  auto mark = read_mark(inst.folder);
  if (!mark) return std::unexpected(std::move(mark.error()));
  const std::set<std::string> allowed = with_parents(*mark);
  std::set<std::string> foreign;  // the first in name order is named, whatever order the folder lists
  std::error_code ec;
  fs::recursive_directory_iterator it(inst.folder, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(inst.folder).string();
    if (it.depth() == 0) {
      if (rel == kMarkName || (rel == kCurrentLink && it->is_symlink(ec))) continue;
      if (is_work_name(rel)) {
        it.disable_recursion_pending();  // the updater's own, removed by `tidy`
        continue;
      }
    }
    const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
    if (!allowed.contains(folder ? rel + "/" : rel)) {
      foreign.insert(rel);
      if (folder) it.disable_recursion_pending();
    }
  }
  if (ec)
    return std::unexpected(
        fmt::format("a pasta {} não pôde ser lida: {}", path_text(inst.folder), ec.message()));
  if (!foreign.empty()) {
    return std::unexpected(fmt::format(
        "a pasta {} contém {}, que a instalação do agente não pôs lá; o agente não atualiza uma pasta com "
        "arquivos de outros",
        path_text(inst.folder), *foreign.begin()));
  }
  const std::string current = current_version(inst.folder);
  if (current.empty() || current.find('/') != std::string::npos || !allowed.contains(current + "/")) {
    return std::unexpected(
        fmt::format("a instalação em {} não tem uma versão atual válida", path_text(inst.folder)));
  }
  return {};
}

std::expected<void, TidyFailure> tidy(const Installation& inst, const core::StopSignal* stop) {
  const auto failed = [](std::string text) { return std::unexpected(TidyFailure{std::move(text), false}); };
  auto lock = take_owned(inst.folder, stop);
  if (!lock) {
    return std::unexpected(
        TidyFailure{refused_text(inst.folder, lock.error()), lock.error().why != LockRefused::Why::failed});
  }
  if (auto ok = check_owned(inst); !ok) return failed(std::move(ok.error()));
  const std::string current = current_version(inst.folder);
  std::error_code ec;
  std::vector<fs::path> gone;
  // Each old version's own lock, held until it is removed: an agent that runs from it holds it shared,
  // and such a version stays (listed in the mark) until a later tidy finds it free.
  std::vector<FolderLock> unused;
  for (const auto& entry : fs::directory_iterator(inst.folder, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    const bool folder = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
    if (is_work_name(name)) {
      if (work_is_free(entry.path())) gone.push_back(entry.path());
    } else if (folder && name != current && name != inst.running) {
      auto version = FolderLock::try_take(entry.path(), FolderLock::Kind::exclusive);
      if (!version && version.error().why == LockRefused::Why::busy) continue;
      if (!version)
        return failed(fmt::format("não foi possível remover {}: {}", path_text(entry.path()),
                                  errno_text(version.error().error)));
      unused.push_back(std::move(*version));
      gone.push_back(entry.path());
    }
  }
  if (ec)
    return failed(fmt::format("a pasta {} não pôde ser lida: {}", path_text(inst.folder), ec.message()));
  for (const auto& path : gone) {
    fs::remove_all(path, ec);
    if (ec) return failed(fmt::format("não foi possível remover {}: {}", path_text(path), ec.message()));
  }
  auto mark = read_mark(inst.folder);
  if (!mark) return failed(std::move(mark.error()));
  std::set<std::string> kept;
  for (const auto& e : *mark) {
    if (fs::exists(fs::symlink_status(inst.folder / e.substr(0, e.find('/'))))) kept.insert(e);
  }
  if (kept != *mark) {
    if (auto ok = write_mark(inst.folder, kept); !ok) return failed(std::move(ok.error()));
  }
  return {};
}

std::expected<FolderLock, std::string> hold_running_version(const fs::path& program) {
  const auto inst = marked_installation_of(program);
  if (!inst) return FolderLock();
  // Never waits: only a tidy removing this very folder holds it exclusively.
  auto lock = FolderLock::try_take(inst->folder / inst->running, FolderLock::Kind::shared);
  if (!lock) return std::unexpected(refused_text(inst->folder / inst->running, lock.error()));
  return std::move(*lock);
}

std::expected<WorkDir, std::string> WorkDir::create(const fs::path& folder, std::string_view role) {
  // Under the folder's lock until the new folder holds its own: a `tidy` of another task must not
  // find it made but not yet held, and take it for the work of a killed run.
  auto lock = take_owned(folder);
  if (!lock) return std::unexpected(refused_text(folder, lock.error()));
  std::string templ = (folder / fmt::format("{}{}-XXXXXX", kWorkPrefix, role)).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected(fmt::format("não foi possível criar uma pasta de trabalho em {}: {}",
                                       path_text(folder), errno_text(errno)));
  }
  const fs::path made(templ);
  // Removes the new folder while it is empty, and nothing that was put at its name instead.
  const auto given_up = [&](std::string why) {
    (void)::rmdir(made.c_str());
    return std::unexpected(std::move(why));
  };
  if (auto ok = fault_point("work-folder"); !ok) return given_up(ok.error());
  // Whoever may change the owned folder could have put something at the name since mkdtemp made it:
  // a link is not followed, and only a private folder of this user is taken.
  const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int open_error = errno;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    if (fd >= 0) ::close(fd);
    if (fd < 0 && open_error != ELOOP && open_error != ENOTDIR)
      return given_up(fmt::format("pasta de trabalho ilegível: {}", errno_text(open_error)));
    return given_up(fmt::format("a pasta de trabalho {} foi trocada enquanto era criada", path_text(made)));
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);  // new: nobody else holds it
  // The path is used by libarchive's link checks, which need it free of symbolic links. Only the
  // owned folder's path is resolved: a link put at the work folder's name later is never followed
  // to a path this object would remove.
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec) / made.filename();
  if (ec) {
    ::close(fd);
    return given_up(fmt::format("pasta temporária ilegível: {}", ec.message()));
  }
  return WorkDir(real, fd);
}

WorkDir::~WorkDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> install_version(const Installation& inst, int package, const std::string& version,
                                                 const core::StopSignal* stop) {
  if (version.empty() || version.find('/') != std::string::npos || version.starts_with('.')) {
    return std::unexpected(fmt::format("versão inválida para uma pasta: {}", version));
  }
  auto staging = WorkDir::create(inst.folder, "staging");
  if (!staging) return std::unexpected(std::move(staging.error()));
  const fs::path unpacked = staging->path() / std::string(kUnpackedName);
  std::error_code ec;
  if (!fs::create_directory(unpacked, ec) || ec) {
    return std::unexpected(fmt::format("não foi possível preparar a instalação: {}", ec.message()));
  }
  if (auto ok = unpack_package(package, unpacked); !ok) return ok;
  auto version_tree = version_tree_of(unpacked, version);
  if (!version_tree) return std::unexpected(std::move(version_tree.error()));
  const fs::path& new_tree = *version_tree;
  // The unpack kept links inside the package; only the version's folder is installed.
  if (auto ok = check_links_on_disk(new_tree, version + "/"); !ok) return ok;
  struct stat program {};
  if (::lstat((new_tree / inst.program).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return std::unexpected(fmt::format("pacote inválido: não contém o programa {}", path_text(inst.program)));
  }
  // The new version's folder takes the running one's permissions, as tight as the package's own; the
  // staging folder stays private.
  struct stat running {};
  if (::stat((inst.folder / inst.running).c_str(), &running) == 0)
    (void)::chmod(new_tree.c_str(), running.st_mode & kInstalledModeMask);

  auto lock = take_owned(inst.folder);
  if (!lock) return std::unexpected(refused_text(inst.folder, lock.error()));
  if (auto ok = check_owned(inst); !ok) return ok;
  if (auto ok = check_newer(inst, version, current_version(inst.folder)); !ok) return ok;
  const fs::path target = inst.folder / version;
  if (auto ok = remove_unused_version(target, version); !ok) return ok;
  auto before = read_mark(inst.folder);
  if (!before) return std::unexpected(std::move(before.error()));
  std::set<std::string> after = *before;
  after.merge(tree_listing(new_tree, version + "/"));
  after.insert(version + "/");
  // Every step below leaves `current` naming a complete version; a failure puts the folder back.
  fs::path link;  // the new link, once made
  const auto undo = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ignored;
    if (!link.empty()) fs::remove(link, ignored);
    fs::remove_all(target, ignored);
    (void)write_mark(inst.folder, *before);
    return std::unexpected(std::move(text));
  };
  if (auto ok = write_mark(inst.folder, after); !ok) return undo(ok.error());
  if (auto ok = fault_point("mark"); !ok) return undo(ok.error());
  // The unpack and the checks went through the staging folder's name, at which whoever may change the
  // owned folder could have put another folder since; only the folder the updater made is moved in, and
  // it is named through the descriptor held, never through the name.
  if (!still_at(staging->path(), staging->fd())) {
    return undo(fmt::format("a pasta de trabalho {} foi trocada durante a instalação", path_text(staging->path())));
  }
  const fs::path staged = fs::path(std::string(kUnpackedName)) / version;
  if (::renameat(staging->fd(), staged.c_str(), lock->fd(), version.c_str()) != 0) {
    return undo(fmt::format("não foi possível instalar a versão {}: {}", version, errno_text(errno)));
  }
  if (auto ok = fault_point("version"); !ok) return undo(ok.error());
  auto made = make_at_fresh_name(inst.folder, "link", [&version](const fs::path& path) {
    return ::symlink(version.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
  if (!made) {
    return undo(
        fmt::format("não foi possível criar o link da versão {}: {}", version, errno_text(made.error())));
  }
  link = std::move(*made);
  if (auto ok = fault_point("link"); !ok) return undo(ok.error());
  // The new files reach the disk before the link that makes them current.
  (void)::syncfs(lock->fd());
  // Whoever may change the folder could have put another link at the name meanwhile, whose target the
  // rename would make current.
  std::error_code link_ec;
  if (fs::read_symlink(link, link_ec) != version || link_ec) {
    return undo(fmt::format("não foi possível tornar atual a versão {}: o link {} foi trocado", version,
                            path_text(link.filename())));
  }
  // The window's close either comes before the flip and stops it, or waits for this one rename: once
  // the agent is ending, nothing new becomes current.
  int flip_error = 0;
  const auto flip = [&] {
    if (::rename(link.c_str(), (inst.folder / std::string(kCurrentLink)).c_str()) != 0) flip_error = errno;
  };
  if (stop == nullptr) {
    flip();
  } else if (!stop->run_unless_requested(flip)) {
    return undo(std::string(core::kStoppingText));
  }
  if (flip_error != 0) {
    return undo(
        fmt::format("não foi possível tornar atual a versão {}: {}", version, errno_text(flip_error)));
  }
  (void)::fsync(lock->fd());
  return {};
}

}  // namespace ondrel::app::update
