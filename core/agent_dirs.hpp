#pragma once
// The agent's own folder in the user's roaming application data.

#include <filesystem>
#include <optional>

namespace ondrel::core {

/// The roaming application-data folder joined with "Ondrel Signing Agent", or none when the known
/// folder cannot be found. No environment variable of ours changes it.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

}  // namespace ondrel::core
