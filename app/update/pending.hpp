#pragma once
// The update that a check last found, kept in the application state until `install_update` takes it.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ondrel::app::update {

/// What a check found: the announced version, the running version it was compared with, the notes.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

/// The stored update behind its own lock, held only to replace or take it, never across a download.
class PendingUpdate {
 public:
  /// Replaces what was stored.
  void store(UpdateInfo update) {
    std::lock_guard lock(mu_);
    update_ = std::move(update);
  }
  /// Takes the stored update out, leaving none: two callers never get the same update.
  [[nodiscard]] std::optional<UpdateInfo> take() {
    std::lock_guard lock(mu_);
    return std::exchange(update_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<UpdateInfo> update_;
};

}  // namespace ondrel::app::update
