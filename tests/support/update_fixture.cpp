/*
 * Builds update-package test material: runs the minisign command-line tool for keys and
 * signatures, writes and reads gzip tar archives through libarchive, and lays out installed trees
 * on disk. tree_entries is the shared walker: snapshot turns its entries into a comparable map,
 * and add_version uses them to write the installation mark. make_installation calls add_version
 * before it creates the current link and the bin link, so the mark lists only the version folder's
 * own contents.
 */
#include "support/update_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/crypto.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::test {
namespace fs = std::filesystem;
namespace {

void run(const std::string& command) {
  // Every stream is redirected so the tool can neither prompt nor clutter test output; any nonzero
  // status throws with the command text.
  if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

// Single quotes keep spaces in temp paths from splitting shell words.
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::string base64(const std::string& bytes) {
  return core::crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

MinisignKey make_minisign_key(const fs::path& dir) {
  fs::create_directories(dir);
  MinisignKey key{dir / "minisign.pub", dir / "minisign.key", {}};
  // -W makes a key without a password so signing needs no input, and -f overwrites an existing
  // key.
  run(fmt::format("minisign -G -f -W -p {} -s {}", quote(key.public_file), quote(key.secret_file)));
  // The whole public-key file, comment line included, is encoded, not just the key line.
  key.pubkey_base64 = base64(read_file(key.public_file));
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy, const std::string& trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  // The signature goes beside the file as FILE.minisig; -l selects the legacy form, and the
  // trusted comment is placed inside single quotes as given.
  run(fmt::format("minisign -S {} -s {} -t '{}' -x {} -m {}", legacy ? "-l" : "", quote(key.secret_file),
                  trusted_comment, quote(sig), quote(file)));
  return read_file(sig);
}

void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) throw std::runtime_error("tar open");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // Owned by the user who unpacks, as a maker's package is on a machine where the ids coincide:
    // the case where libarchive would keep a setuid or setgid bit.
    archive_entry_set_uid(entry.get(), ::getuid());
    archive_entry_set_gid(entry.get(), ::getgid());
    switch (e.type) {
      case TarEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Only plain files get a size; a hardlink entry gets no size and no data.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case TarEntry::Type::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A hardlink is typed as a regular file, with its target taken from content.
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case TarEntry::Type::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) throw std::runtime_error("tar header " + e.path);
    // Data is written only for files with content; an empty file has just its header.
    if (e.type == TarEntry::Type::file && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
  }
  // Closing flushes the gzip stream, so a failure here means an incomplete archive.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error("tar close");
}

std::vector<std::pair<std::string, unsigned>> tar_modes(const fs::path& path) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  // Any compression filter is accepted, read in 64 KiB blocks.
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) throw std::runtime_error("tar read");
  std::vector<std::pair<std::string, unsigned>> out;
  archive_entry* entry = nullptr;
  // The loop ends at the last entry or at the first error, without telling which.
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    // Masking with 07777 keeps setuid, setgid and sticky bits with the permissions but drops the
    // file-type bits.
    out.emplace_back(archive_entry_pathname(entry), archive_entry_perm(entry) & 07777);
  }
  return out;
}

std::vector<TarEntry> in_version_folder(const std::string& version, std::vector<TarEntry> entries) {
  for (auto& e : entries) e.path = version + "/" + e.path;
  // The version folder goes first with mode 0755 so it is unpacked before its contents; with
  // version "0.2.0", "bin/x" becomes "0.2.0/bin/x".
  entries.insert(entries.begin(), TarEntry{version, TarEntry::Type::dir, "", 0755});
  return entries;
}

std::vector<TarEntry> tree_entries(const fs::path& root) {
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(root)) paths.push_back(item.path());
  // Paths compare element by element, so a folder sorts right before its contents: "bin" before
  // "bin/data.txt".
  std::ranges::sort(paths);
  std::vector<TarEntry> entries;
  for (const auto& p : paths) {
    TarEntry e;
    e.path = p.lexically_relative(root).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    e.mode = st.st_mode & 07777;
    // is_symlink is tested before is_directory because is_directory follows links.
    if (fs::is_symlink(p)) {
      e.type = TarEntry::Type::symlink;
      e.content = fs::read_symlink(p).string();
    } else if (fs::is_directory(p)) {
      e.type = TarEntry::Type::dir;
    } else {
      // Anything else stays of the default file type, with its bytes as content.
      e.content = read_file(p);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

TreeSnapshot snapshot(const fs::path& root) {
  TreeSnapshot out;
  // A missing root gives an empty snapshot, so a removed tree equals only an empty one.
  if (!fs::exists(root)) return out;
  for (const auto& e : tree_entries(root)) {
    const char* kind = e.type == TarEntry::Type::dir ? "dir" : e.type == TarEntry::Type::symlink ? "link" : "file";
    // Each value is kind, octal mode and content, for example "file 755 #!/bin/sh\necho v1\n".
    out[e.path] = fmt::format("{} {:o} {}", kind, e.mode, e.content);
  }
  return out;
}

void make_installed_tree(const fs::path& root, const std::string& marker) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  // The script prints the marker, which is what run_installed reads back.
  write_file(root / "bin/ondrel_signing_agent", "#!/bin/sh\necho " + marker + "\n");
  fs::permissions(root / "bin/ondrel_signing_agent", fs::perms(0755));
  write_file(root / "lib/data.txt", marker + " data\n");
  // The link target is relative, resolved from bin, so it stays valid wherever root is.
  fs::create_symlink("../lib/data.txt", root / "bin/data.txt");
}

void add_version(const fs::path& owned, const std::string& version, const std::string& marker) {
  make_installed_tree(owned / version, marker);
  // The mark as the installation writes it: a header line, then each entry, folders ending in "/".
  std::string mark = fs::exists(owned / ".ondrel-installation") ? read_file(owned / ".ondrel-installation")
                                                                 : "ondrel-signing-agent installation\n";
  mark += version + "/\n";
  for (const auto& e : tree_entries(owned / version)) {
    // For version "0.1.0" this adds lines such as "0.1.0/bin/" and
    // "0.1.0/bin/ondrel_signing_agent".
    mark += version + "/" + e.path + (e.type == TarEntry::Type::dir ? "/" : "") + "\n";
  }
  write_file(owned / ".ondrel-installation", mark);
}

fs::path make_installation(const fs::path& prefix, const std::string& version, const std::string& marker) {
  const fs::path owned = prefix / "lib/ondrel-signing-agent";
  add_version(owned, version, marker);
  // current points at the bare version name, so it resolves inside the owned folder.
  fs::create_directory_symlink(version, owned / "current");
  fs::create_directories(prefix / "bin");
  // The chain runs PREFIX/bin link, then current, then the version's bin/ondrel_signing_agent, so
  // switching current changes what runs.
  fs::create_symlink("../lib/ondrel-signing-agent/current/bin/ondrel_signing_agent", prefix / "bin/ondrel_signing_agent");
  return owned;
}

std::string run_installed(const fs::path& prefix) {
  // Standard error is discarded; only standard output is read.
  const std::string command = quote(prefix / "bin/ondrel_signing_agent") + " 2>/dev/null";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return "failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  // The pipe is released before pclose so the unique_ptr does not close it a second time; any
  // nonzero exit status yields "failed".
  const int status = pclose(pipe.release());
  if (status != 0) return "failed";
  // One trailing newline is dropped, so a script running "echo v1" gives "v1".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace ondrel::test
