/*
 * Holds a flock on a folder's own descriptor, which FolderLock owns and closes when it is
 * destroyed or assigned over. try_take makes one attempt without blocking. take_within repeats
 * that attempt every 50 ms until the lock is had, a refusal other than busy comes back, the stop
 * is raised or the wait has passed.
 */
#include "app/update/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace ondrel::app::update {
namespace {

/// Between two tries of a busy lock: short against the whole wait, long enough not to spin.
constexpr std::chrono::milliseconds kRetryPause{50};

}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderLock, LockRefused> FolderLock::try_take(const std::filesystem::path& folder, Kind kind) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(LockRefused{LockRefused::Why::failed, errno});
  // Owned before flock, so the descriptor is closed on the failing return as well.
  FolderLock lock(fd);
  if (::flock(fd, (kind == Kind::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int error = errno;
    return std::unexpected(
        LockRefused{error == EWOULDBLOCK ? LockRefused::Why::busy : LockRefused::Why::failed, error});
  }
  return lock;
}

std::expected<FolderLock, LockRefused> FolderLock::take_within(const std::filesystem::path& folder,
                                                               std::chrono::milliseconds wait,
                                                               const core::StopSignal* stop) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = try_take(folder, Kind::exclusive);
    // A failure other than busy, such as a missing folder, ends the wait at once because trying
    // again cannot change it.
    if (lock || lock.error().why != LockRefused::Why::busy) return lock;
    if (stop && stop->requested()) return std::unexpected(LockRefused{LockRefused::Why::stopping, 0});
    // With a wait of 200 ms on a lock that stays busy, tries run about every 50 ms, roughly five
    // in all, and the last busy refusal is returned.
    if (std::chrono::steady_clock::now() >= give_up) return lock;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace ondrel::app::update
