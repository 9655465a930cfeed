/*
 * Unpacks a tar package (gzip, xz or zstd compressed) into a staging folder through libarchive,
 * checking each entry before it is written. Each name passes through entry_path, and each link
 * through link_stays_inside. A set of the links written so far refuses any entry placed beneath
 * one of them. After extraction, limit_modes narrows the modes of every file and folder, including
 * the folders libarchive made without a listing. check_links_on_disk then resolves the links on
 * disk to catch chains that leave the tree, and one byte bound covers all entries' data together.
 */
#include "app/update/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "app/update/fault_points.hpp"
#include "core/base/utf8.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app::update {
namespace fs = std::filesystem;
using core::platform::errno_text;
namespace {

struct ReadDeleter {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};

// Splits on '/' and drops empty and "." parts but keeps "..": "./a//b/../c" gives a, b, .., c.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

/// An entry name for people: quoted, control characters and invalid bytes escaped.
std::string shown(std::string_view text) { return fmt::format("\"{}\"", core::utf8::escape_debug(text)); }

// libarchive may give no text; a fixed one is used then.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "erro desconhecido";
}

}  // namespace

// Any ".." is refused, even one that stays inside such as "a/../b", because components leaves it
// unresolved.
std::expected<std::string, std::string> entry_path(std::string_view name) {
  if (name.starts_with('/')) return std::unexpected(fmt::format("pacote inválido: caminho absoluto: {}", shown(name)));
  std::string out;
  for (auto part : components(name)) {
    if (part == "..") return std::unexpected(fmt::format("pacote inválido: caminho com \"..\": {}", shown(name)));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;  // empty for the archive's own root ("./")
}

// Walks the target's parts from the link's folder, each ".." climbing one level. For entry
// "bin/x", target "../lib/y" goes from [bin] to [] to [lib, y] and stays inside, while "../../y"
// fails at the second "..". Only the text counts, not other links along the way.
bool link_stays_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  auto parts = components(entry);
  if (!parts.empty()) parts.pop_back();  // a link resolves from the folder that holds it
  for (auto part : components(target)) {
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      return false;
    } else {
      parts.pop_back();
    }
  }
  return true;
}

std::expected<void, std::string> check_links_on_disk(const fs::path& tree, std::string_view shown_prefix) {
  std::error_code ec;
  // Canonical so that the resolved links, also canonical, can be compared with it lexically.
  const fs::path root = fs::canonical(tree, ec);
  if (ec) return std::unexpected(fmt::format("pasta de preparação ilegível: {}", ec.message()));
  // The loop stops at the first iteration error, and the check after it reports that error.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // Follows the whole chain: with "a" -> "." and "b" -> "a/..", "b" resolves to the root's
    // parent and is caught.
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) return std::unexpected(fmt::format("link ilegível no pacote: {}", it->path().string()));
    const auto rel = resolved.lexically_relative(root);
    // An empty result means no common base, and a leading ".." means above the root; a link to the
    // root itself gives "." and passes.
    if (rel.empty() || *rel.begin() == "..") {
      const std::string name = std::string(shown_prefix) + it->path().lexically_relative(root).string();
      return std::unexpected(fmt::format("pacote inválido: link que sai da pasta: {}", shown(name)));
    }
  }
  if (ec) return std::unexpected(fmt::format("pasta de preparação ilegível: {}", ec.message()));
  return {};
}

namespace {

/// Keeps every file and folder under `root` within `kInstalledModeMask`. libarchive makes a folder that
/// the archive does not list, above an entry it does, with the process's umask (0775 under a common
/// desktop's 002), which no entry's mode limits.
std::expected<void, std::string> limit_modes(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat, so a link is examined as itself and not through its target.
    if (::lstat(it->path().c_str(), &st) != 0) {
      return std::unexpected(fmt::format("pasta de preparação ilegível: {}", errno_text(errno)));
    }
    // Links are skipped, since chmod would follow them. 0775 carries 0020 outside the mask and
    // becomes 0755, and 04755 becomes 0755 as well.
    if (S_ISLNK(st.st_mode) || (st.st_mode & 07777 & ~kInstalledModeMask) == 0) continue;
    if (::chmod(it->path().c_str(), st.st_mode & kInstalledModeMask) != 0) {
      return std::unexpected(fmt::format("não foi possível ajustar as permissões de {}: {}",
                                         shown(it->path().lexically_relative(root).string()), errno_text(errno)));
    }
  }
  if (ec) return std::unexpected(fmt::format("pasta de preparação ilegível: {}", ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_package(const fs::path& archive_path, const fs::path& staging,
                                                std::uint64_t max_bytes) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("pacote ilegível: {}", errno_text(errno)));
  // The descriptor is closed after the shared overload returns, whatever it returned.
  auto ok = unpack_package(fd, staging, max_bytes);
  ::close(fd);
  return ok;
}

std::expected<void, std::string> unpack_package(int archive_fd, const fs::path& staging, std::uint64_t max_bytes) {
  // The deleters free both handles on every return below.
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("libarchive não pôde ser iniciada"));
  // Compression filters that libarchive runs itself, never through an outside program.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_filter_zstd(in.get());
  // Tar is the only format accepted.
  archive_read_support_format_tar(in.get());
  // The entry checks below already refuse these; libarchive's own checks stay on behind them.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // The file was verified from its start too; libarchive reads on from wherever the descriptor stands.
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) {
    return std::unexpected(fmt::format("pacote ilegível: {}", errno_text(errno)));
  }
  // Reads in 64 KiB blocks.
  if (archive_read_open_fd(in.get(), archive_fd, 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("pacote ilegível: {}", archive_text(in.get())));
  }
  std::uint64_t total = 0;
  bool any = false;
  std::set<std::string, std::less<>> links;  // entries unpacked as symbolic links so far
  while (true) {
    archive_entry* entry = nullptr;
    // Any result but ARCHIVE_OK, warnings included, ends the unpack.
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return std::unexpected(fmt::format("pacote ilegível: {}", archive_text(in.get())));
    const char* raw = archive_entry_pathname(entry);
    // A missing name counts as empty and falls into the unnamed case below.
    auto rel = entry_path(raw ? raw : "");
    if (!rel) return std::unexpected(std::move(rel.error()));
    const auto type = archive_entry_filetype(entry);
    // A name that reduces to nothing, such as "." or "./", is allowed only as a folder.
    if (rel->empty()) {
      if (type == AE_IFDIR) continue;  // the tree's root is the staging folder itself
      return std::unexpected(fmt::format("pacote inválido: entrada sem nome: {}", shown(raw ? raw : "")));
    }
    // Hard links are refused even when they point inside, as are devices, fifos and sockets.
    if (archive_entry_hardlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return std::unexpected(fmt::format("pacote inválido: tipo de entrada não aceito: {}", shown(*rel)));
    }
    // Checks each leading part up to a '/' against the links so far: with "lib" a link, "lib/x" is
    // refused.
    for (auto slash = rel->find('/'); slash != std::string::npos; slash = rel->find('/', slash + 1)) {
      if (links.contains(std::string_view(*rel).substr(0, slash))) {
        return std::unexpected(fmt::format("pacote inválido: entrada dentro de um link: {}", shown(*rel)));
      }
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target)) {
        return std::unexpected(fmt::format("pacote inválido: link que sai da pasta: {}", shown(*rel)));
      }
      links.insert(*rel);
    } else {
      // A folder or file written later under a link's name takes it off the set, so entries below
      // it are then allowed.
      links.erase(*rel);
    }
    // A package packed from a loose tree would otherwise install files that any local user may change,
    // or, packed under the installing user's own id, a setuid program (libarchive keeps the bit then).
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kInstalledModeMask);
    // The full staging path makes libarchive write there rather than relative to the working
    // folder.
    const fs::path destination = staging / *rel;
    archive_entry_set_pathname(entry, destination.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("não foi possível criar {}: {}", shown(*rel), archive_text(out.get())));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int data = ARCHIVE_OK;
    while ((data = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // The total spans all entries, so a block that carries the sum past max_bytes fails before
      // it is written.
      total += size;
      if (total > max_bytes) return std::unexpected(std::string("pacote inválido: conteúdo grande demais"));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("não foi possível gravar {}: {}", shown(*rel), archive_text(out.get())));
      }
    }
    // Any end but EOF, warnings included, is a read failure.
    if (data != ARCHIVE_EOF) return std::unexpected(fmt::format("pacote ilegível: {}", archive_text(in.get())));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(fmt::format("não foi possível gravar {}: {}", shown(*rel), archive_text(out.get())));
    }
    // The "unpack" fault point is consulted once, after the first complete entry, and its failure
    // becomes the unpack's.
    if (!any) {
      if (auto ok = fault_point("unpack"); !ok) return ok;
    }
    any = true;
  }
  // Closing applies what libarchive defers, such as folder modes and times, so the mode limit and
  // link check come after it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("não foi possível concluir a extração: {}", archive_text(out.get())));
  }
  // An archive holding nothing or only its root "./" never sets any, so it fails here.
  if (!any) return std::unexpected(std::string("pacote inválido: arquivo vazio"));
  if (auto ok = limit_modes(staging); !ok) return ok;
  // The empty prefix shows names relative to staging.
  return check_links_on_disk(staging, "");
}

}  // namespace ondrel::app::update
