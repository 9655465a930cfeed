#pragma once
// The agent's end: once its window has closed, nothing it still runs may reach a server, install an
// update or answer the page. Work that may take long (an HTTP transfer, a download) looks at a
// StopSignal while it runs and gives up when it is raised; a step that cannot be undone once begun
// (the restart after an update) runs guarded, so that the close either comes before it and stops it,
// or waits for it.

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

namespace ondrel::core {

/// Why work was abandoned because the agent is ending, as failure texts say it.
inline constexpr std::string_view kStoppingText = "o agente está encerrando";

/// A one-way flag: raised once, never lowered. Any thread may raise or read it.
class StopSignal {
 public:
  /// Raises the signal; a guarded action under way ends first.
  void request() {
    std::lock_guard lock(guard_);
    requested_.store(true, std::memory_order_release);
  }
  [[nodiscard]] bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

  /// Runs `action` only if the signal is not raised, and holds every `request()` back until it
  /// returns (an action that replaces the process never returns, and the request never completes).
  /// Whether it ran. The action must not raise this signal itself.
  template <class Action>
  bool run_unless_requested(Action&& action) const {
    std::lock_guard lock(guard_);
    if (requested_.load(std::memory_order_relaxed)) return false;
    std::forward<Action>(action)();
    return true;
  }

 private:
  mutable std::mutex guard_;
  std::atomic<bool> requested_{false};
};

/// The process's own signal, raised when the last window closes. Transports and downloads look at it
/// unless they are given another (tests give their own).
[[nodiscard]] StopSignal& process_stop() noexcept;

}  // namespace ondrel::core
