#pragma once
// Starting the agent again after an update: the process replaces itself with the new program, given the
// arguments it was started with.

#include <filesystem>
#include <string>
#include <vector>

namespace ondrel::app::update {

/// The running program's path with symbolic links resolved, or empty when the system cannot tell.
[[nodiscard]] std::filesystem::path running_program();

/// Replaces the process with `program`, passing `args` after the program's own path. Returns only on
/// failure, with the system's text.
[[nodiscard]] std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace ondrel::app::update
