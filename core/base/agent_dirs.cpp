/*
 * Resolves the agent's folder and the path of each of its files, where a set environment variable
 * overrides the folder-based default.
 */
#include "core/base/agent_dirs.hpp"

#include "core/platform/platform.hpp"

namespace ondrel::core {

std::optional<std::filesystem::path> app_data_dir() {
  auto base = platform::roaming_app_data();
  if (!base) return std::nullopt;
  return *base / "Ondrel Signing Agent";
}

std::optional<std::filesystem::path> agent_file_path(std::string_view variable, std::string_view file_name) {
  if (const auto value = platform::env_var(variable); value.text) return platform::path_from_text(*value.text);
  auto folder = app_data_dir();
  // Without the variable and without the roaming folder there is no fallback location, so none
  // propagates.
  if (!folder) return std::nullopt;
  return *folder / file_name;
}

}  // namespace ondrel::core
