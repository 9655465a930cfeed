#pragma once
// Installing an unpacked update on Linux. The agent owns one folder, PREFIX/lib/ondrel-signing-agent,
// and an update touches nothing outside it:
//
//   PREFIX/bin/ondrel_signing_agent -> ../lib/ondrel-signing-agent/current/bin/ondrel_signing_agent
//   PREFIX/lib/ondrel-signing-agent/
//     .ondrel-installation       the mark: written by `cmake --install`, it lists what the
//                                installation put in the folder
//     current -> 0.1.3           the version that starts; replaced by one rename of a new link
//     0.1.3/bin/ondrel_signing_agent ...   one folder per version: an update package's root holds
//                                exactly its version's folder, 0.2.0/bin/ondrel_signing_agent ...
//     .update-*                  the updater's own work (downloads, staging, a new link, a new mark),
//                                each at a fresh, random name made exclusively
//
// A new version is unpacked inside the folder, moved in beside the running one and made current by
// renaming a new link over `current`, so at every instant `current` names a complete version. The
// previous version stays until the new program has started, and any version stays while an agent runs
// from it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/update/folder_lock.hpp"
#include "core/base/stop.hpp"

namespace ondrel::app::update {

/// The folder the installation gives the agent, under the prefix's "lib".
inline constexpr std::string_view kOwnedFolderName = "ondrel-signing-agent";
/// The mark's file name in the owned folder, and its first line.
inline constexpr std::string_view kMarkName = ".ondrel-installation";
inline constexpr std::string_view kMarkHeader = "ondrel-signing-agent installation";
/// The link naming the version that starts.
inline constexpr std::string_view kCurrentLink = "current";
/// The names of the updater's own work in the owned folder begin so.
inline constexpr std::string_view kWorkPrefix = ".update-";

/// Where the running agent is installed.
struct Installation {
  std::filesystem::path folder;   // PREFIX/lib/ondrel-signing-agent
  std::string running;            // the version folder the program runs from, "0.1.3"
  std::filesystem::path program;  // relative to a version folder: "bin/ondrel_signing_agent"

  /// The program that `current` names, the one a restart starts.
  [[nodiscard]] std::filesystem::path current_program() const {
    return folder / std::string(kCurrentLink) / program;
  }
};

/// The installation of `program` (an absolute path without symbolic links) from its path alone:
/// FOLDER/VERSION/bin/PROGRAM. A program that does not run from a "bin" folder (a build folder) has
/// no installation to update.
[[nodiscard]] std::expected<Installation, std::string> installation_of(const std::filesystem::path& program);

/// The installation of `program` when its folder carries the mark; none otherwise.
[[nodiscard]] std::optional<Installation> marked_installation_of(const std::filesystem::path& program);

/// Fails with a text that says why when this user cannot change the owned folder: a system-wide
/// prefix, or a folder that is not writable.
[[nodiscard]] std::expected<void, std::string> check_replaceable(const Installation& inst);

/// The entries of the tree at `root`, relative and prefixed with `prefix`; folders end with "/".
[[nodiscard]] std::set<std::string> tree_listing(const std::filesystem::path& root,
                                                 const std::string& prefix = {});

/// The entries the mark lists; fails when the folder has no mark.
[[nodiscard]] std::expected<std::set<std::string>, std::string> read_mark(
    const std::filesystem::path& folder);
/// Replaces the mark with one listing `entries`, by one rename of a file written at a fresh name.
[[nodiscard]] std::expected<void, std::string> write_mark(const std::filesystem::path& folder,
                                                          const std::set<std::string>& entries);

/// Fails, naming the first one, when the owned folder holds anything the mark does not list (besides
/// the mark, `current` and the updater's own work), or has no mark.
[[nodiscard]] std::expected<void, std::string> check_owned(const Installation& inst);

/// The version folder that `current` names, or empty when it names none.
[[nodiscard]] std::string current_version(const std::filesystem::path& folder);

/// How long each change of the owned folder (a tidy, a new work folder, the swap) waits for another
/// installation or update to let it go; then it fails saying the folder is busy.
inline constexpr std::chrono::seconds kOwnedFolderWait{3};

/// Why `tidy` did not finish. `busy`: the folder's lock stayed with another installation or update for
/// the whole wait (or the agent began ending meanwhile), and nothing was changed.
struct TidyFailure {
  std::string text;
  bool busy = false;
};

/// Under the folder's lock, after `check_owned`: removes the updater's work of earlier runs that no
/// process holds any more, and every version that is neither current nor running nor held by an agent
/// running from it (`hold_running_version`); the mark then lists what is left. Waits for the folder's
/// lock at most `kOwnedFolderWait`, less when `stop` is raised.
[[nodiscard]] std::expected<void, TidyFailure> tidy(const Installation& inst,
                                                    const core::StopSignal* stop = nullptr);

/// When `program` runs from a marked installation, the shared lock of its version folder, which no
/// `tidy` removes while it is held: keep it for the process's life. An exec lets it go. Holds nothing
/// for a program outside a marked installation (a build folder).
[[nodiscard]] std::expected<FolderLock, std::string> hold_running_version(
    const std::filesystem::path& program);

/// A new, empty, private folder of the updater's own naming inside the owned folder, held with a lock
/// (so that `tidy` in this or another process leaves it alone) and removed with everything in it when
/// the object ends.
class WorkDir {
 public:
  [[nodiscard]] static std::expected<WorkDir, std::string> create(const std::filesystem::path& folder,
                                                                  std::string_view role);
  WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
  }
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// The folder the updater made, open: whatever is put at its name later, this is still it.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  WorkDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

/// Unpacks the verified package open as `package` (read from its start: the very file whose signature
/// was checked), whose root must hold the folder `version` and nothing else, installs that folder as
/// version `version` of the installation, checks that it holds the program, and makes it current unless
/// `stop` (when given) is raised by then, which fails with `core::kStoppingText`. Refuses a version that
/// is not newer than the one `current` names, and a version whose folder is there already while an
/// agent runs from it. The running version stays. On failure the folder is as it was.
[[nodiscard]] std::expected<void, std::string> install_version(const Installation& inst, int package,
                                                               const std::string& version,
                                                               const core::StopSignal* stop);

}  // namespace ondrel::app::update
