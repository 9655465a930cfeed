#include "app/update/install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/update/unpack.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int code) { return core::platform::error_text(std::error_code(code, std::generic_category())); }

std::string path_text(const fs::path& p) { return core::platform::path_to_text(p); }

}  // namespace

std::expected<void, std::string> swap_trees(const fs::path& staging, const fs::path& root) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(fmt::format("não foi possível trocar a instalação: {}", errno_text(errno)));
  }
  return swap_trees_by_renames(staging, root);
}

std::expected<void, std::string> swap_trees_by_renames(const fs::path& staging, const fs::path& root) {
  const fs::path aside = staging.string() + ".old";
  if (::rename(root.c_str(), aside.c_str()) != 0) {
    return std::unexpected(fmt::format("não foi possível trocar a instalação: {}", errno_text(errno)));
  }
  if (::rename(staging.c_str(), root.c_str()) != 0) {
    const int error = errno;
    (void)::rename(aside.c_str(), root.c_str());
    return std::unexpected(fmt::format("não foi possível trocar a instalação: {}", errno_text(error)));
  }
  // The old tree under the staging name, as after an exchange; should this fail, it stays aside.
  (void)::rename(aside.c_str(), staging.c_str());
  return {};
}

std::expected<InstalledTree, std::string> installed_tree_of(const fs::path& program) {
  const fs::path bin = program.parent_path();
  if (!program.is_absolute() || bin.filename() != "bin" || program.filename().empty()) {
    return std::unexpected(fmt::format("o agente não roda de uma instalação atualizável ({})", path_text(program)));
  }
  return InstalledTree{bin.parent_path(), fs::path("bin") / program.filename()};
}

std::expected<void, std::string> check_replaceable(const InstalledTree& tree) {
  const fs::path& root = tree.root;
  const bool system = root == "/" || root == "/usr" || root == "/usr/local" || root.parent_path() == root;
  if (system || ::access(root.c_str(), W_OK) != 0 || ::access(root.parent_path().c_str(), W_OK) != 0) {
    return std::unexpected(fmt::format(
        "a pasta de instalação {} não pode ser alterada por este usuário (instalação do sistema?); "
        "atualize o agente pelo instalador do sistema",
        path_text(root)));
  }
  return {};
}

std::expected<SiblingDir, std::string> SiblingDir::create(const InstalledTree& tree, std::string_view role) {
  std::string templ = (tree.root.parent_path() / fmt::format(".{}.{}-XXXXXX", tree.root.filename().string(), role)).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected(fmt::format("não foi possível criar uma pasta ao lado de {}: {}", path_text(tree.root),
                                       errno_text(errno)));
  }
  // The path is used by libarchive's link checks, which need it free of symbolic links.
  std::error_code ec;
  fs::path real = fs::canonical(templ, ec);
  SiblingDir dir(ec ? fs::path(templ) : real);
  if (ec) return std::unexpected(fmt::format("pasta temporária ilegível: {}", ec.message()));
  return dir;
}

SiblingDir::~SiblingDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<void, std::string> replace_tree(const InstalledTree& tree, const fs::path& package) {
  auto staging = SiblingDir::create(tree, "staging");
  if (!staging) return std::unexpected(std::move(staging.error()));
  const fs::path new_root = staging->path() / "tree";
  std::error_code ec;
  if (!fs::create_directory(new_root, ec) || ec) {
    return std::unexpected(fmt::format("não foi possível preparar a instalação: {}", ec.message()));
  }
  if (auto ok = unpack_package(package, new_root); !ok) return ok;

  struct stat program{};
  if (::lstat((new_root / tree.program).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return std::unexpected(fmt::format("pacote inválido: não contém o programa {}", path_text(tree.program)));
  }
  // The new tree's root takes the old root's permissions; the staging folder itself stays private.
  struct stat old_root{};
  if (::stat(tree.root.c_str(), &old_root) == 0) (void)::chmod(new_root.c_str(), old_root.st_mode & 07777);

  if (auto ok = swap_trees(new_root, tree.root); !ok) return ok;
  return {};  // `staging` now holds the old tree under "tree" and removes it on leaving
}

}  // namespace ondrel::app::update
