#pragma once
// The agent's own folder in the user's roaming application data.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ondrel::core {

/// The roaming application-data folder joined with "Ondrel Signing Agent", or none when the known
/// folder cannot be found. No environment variable of ours changes it.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

/// A file of the agent: the path that `variable` names when it is set and valid Unicode (as it
/// stands, even empty), else `file_name` in the agent's folder; none when that folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> agent_file_path(std::string_view variable,
                                                                   std::string_view file_name);

}  // namespace ondrel::core
