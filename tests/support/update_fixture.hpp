#pragma once
// Update packages made at test time: minisign keys and signatures from Debian's minisign tool, tar
// archives written entry by entry (so a test can put in what no honest packer would), snapshots of a
// folder tree to prove it unchanged, and the skip of tests that need the updater's fault points.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/update/fault_points.hpp"

/// Skips the running test, saying why, in a build whose updater has no fault points (every build type
/// but Debug compiles them out): such a build installs where the test expects a stop or a failure.
#define ONDREL_SKIP_WITHOUT_FAULT_POINTS()                                                            \
  do {                                                                                                \
    if (!::ondrel::app::update::fault_points_enabled())                                               \
      GTEST_SKIP() << "this build has no updater fault points (ONDREL_UPDATE_TEST_FAULT): Debug only"; \
  } while (false)

namespace ondrel::test {

/// A minisign key pair made with `minisign -G` in its own folder.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  /// The public-key file's text in Base64, the updater's setting.
  std::string pubkey_base64;
};
[[nodiscard]] MinisignKey make_minisign_key(const std::filesystem::path& dir);

/// The trusted comment that scripts/publish-update signs for 0.2.0 on this test's platform.
inline constexpr const char* kPackageComment = "ondrel-signing-agent 0.2.0 linux-x86_64";

/// Signs `file` with `minisign -S` (the pre-hashed form, or the legacy one with `legacy`) and returns
/// the signature file's text.
[[nodiscard]] std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                                        const std::string& trusted_comment = kPackageComment);

/// Standard Base64 with padding.
[[nodiscard]] std::string base64(const std::string& bytes);

/// One archive entry.
struct TarEntry {
  enum class Type { file, dir, symlink, hardlink, fifo };
  std::string path;
  Type type = Type::file;
  std::string content;  // file contents, or the link's target
  unsigned mode = 0644;
};
/// Writes a gzip-compressed tar archive with exactly these entries, in order.
void write_tar_gz(const std::filesystem::path& archive, const std::vector<TarEntry>& entries);
/// Each entry's path in a compressed tar archive with its mode's permission bits, in archive order.
[[nodiscard]] std::vector<std::pair<std::string, unsigned>> tar_modes(const std::filesystem::path& archive);
/// A version tree's `entries` as an update package holds them: under the folder `version`, which
/// comes first.
[[nodiscard]] std::vector<TarEntry> in_version_folder(const std::string& version, std::vector<TarEntry> entries);
/// The entries of a folder tree, folders before their contents, in name order.
[[nodiscard]] std::vector<TarEntry> tree_entries(const std::filesystem::path& root);

/// A folder tree as data: each path (relative) with its type, mode and contents or link target.
using TreeSnapshot = std::map<std::string, std::string>;
[[nodiscard]] TreeSnapshot snapshot(const std::filesystem::path& root);

/// A small version tree, what an update package holds: bin/ondrel_signing_agent (a shell script that
/// prints `marker`), a library folder and a relative link.
void make_installed_tree(const std::filesystem::path& root, const std::string& marker);

/// Another version's tree of `marker` in the owned folder `owned`, listed in its mark (which is made
/// when there is none), as an update or an installation leaves it there.
void add_version(const std::filesystem::path& owned, const std::string& version, const std::string& marker);

/// The agent installed under `prefix` as `cmake --install` lays it out: the version tree of `marker`
/// in PREFIX/lib/ondrel-signing-agent/`version`, its `current` link, the mark listing it, and
/// PREFIX/bin/ondrel_signing_agent linked to the current program. Returns the owned folder.
std::filesystem::path make_installation(const std::filesystem::path& prefix, const std::string& version,
                                        const std::string& marker);

/// What PREFIX/bin/ondrel_signing_agent prints when run (the marker of the version it starts), or
/// "failed" when it does not run.
[[nodiscard]] std::string run_installed(const std::filesystem::path& prefix);

}  // namespace ondrel::test
