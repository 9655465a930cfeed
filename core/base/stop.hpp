#pragma once
// The agent's end: once its window has closed, nothing it still runs may reach a server, install an
// update or answer the page. Work that may take long (an HTTP transfer, a download) looks at a
// StopSignal while it runs and gives up when it is raised.

#include <atomic>

namespace ondrel::core {

/// A one-way flag: raised once, never lowered. Any thread may raise or read it.
class StopSignal {
 public:
  void request() noexcept { requested_.store(true, std::memory_order_release); }
  [[nodiscard]] bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> requested_{false};
};

/// The process's own signal, raised when the last window closes. Transports and downloads look at it
/// unless they are given another (tests give their own).
[[nodiscard]] StopSignal& process_stop() noexcept;

}  // namespace ondrel::core
