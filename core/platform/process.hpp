#pragma once
// The process's own start: its command line and a thread with a stack of a chosen size. Part of the
// platform interface (posix.cpp serves Linux).

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace ondrel::core::platform {

/// The process's command-line arguments as the system holds them, the program's path first.
[[nodiscard]] std::vector<std::string> process_arguments();

/// Runs `body` on a new thread named `name` whose stack reserves `stack_bytes`, and waits until it has
/// ended. The error is the system's text when the thread cannot be created; `body` must not throw.
[[nodiscard]] std::expected<void, std::string> run_on_thread(std::size_t stack_bytes, const std::string& name,
                                                             const std::function<void()>& body);

}  // namespace ondrel::core::platform
