#pragma once
// The update that a check last found, kept in the application state until `install_update` takes it.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/update/updater.hpp"

namespace ondrel::app::update {

/// What the page is told of a found update: the announced version, the running version it was
/// compared with, the notes.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;

  /// {"version", "current_version", "notes"} in this order, `notes` null when absent.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// The stored update (with everything its download needs) behind its own lock, held only to replace
/// or take it, never across the network.
class PendingUpdate {
 public:
  /// Replaces what was stored.
  void store(Update update) {
    std::lock_guard lock(mu_);
    update_ = std::move(update);
  }
  /// Takes the stored update out, leaving none: two callers never get the same update.
  [[nodiscard]] std::optional<Update> take() {
    std::lock_guard lock(mu_);
    return std::exchange(update_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Update> update_;  // guarded by mu_
};

}  // namespace ondrel::app::update
