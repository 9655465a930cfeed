#pragma once
// Locks on the agent's folders: a flock on a descriptor of the folder, which the system drops when the
// process ends however it ends, and which an exec drops too (the descriptor is close-on-exec, so the
// restart into a new version lets go of the old one).
//
//   the owned folder     exclusive, while its contents change (a tidy, a new work folder, the swap)
//   a version folder     shared by every agent that runs from it, for the agent's whole life; a tidy
//                        removes a version only under its exclusive lock, taken without waiting
//
// No lock is ever waited for without a bound: a stopped or hung agent in another session may hold one
// for ever.

#include <chrono>
#include <expected>
#include <filesystem>
#include <utility>

#include "core/base/stop.hpp"

namespace ondrel::app::update {

/// Why a lock was not had.
struct LockRefused {
  enum class Why {
    busy,      // another descriptor holds it
    stopping,  // the agent began ending while it waited
    failed,    // the folder could not be opened or locked; `error` is the errno
  };
  Why why = Why::failed;
  int error = 0;
};

/// One folder's lock, held until the object ends.
class FolderLock {
 public:
  enum class Kind { shared, exclusive };

  /// Holds nothing.
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  ~FolderLock();

  /// The lock of `folder` (never through a symbolic link) when it is free now.
  [[nodiscard]] static std::expected<FolderLock, LockRefused> try_take(const std::filesystem::path& folder,
                                                                       Kind kind);

  /// The exclusive lock of `folder`, tried again until `wait` has passed or `stop` (when given) is raised.
  [[nodiscard]] static std::expected<FolderLock, LockRefused> take_within(const std::filesystem::path& folder,
                                                                          std::chrono::milliseconds wait,
                                                                          const core::StopSignal* stop);

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ondrel::app::update
