/*
 * Finds the agent's folder under the roaming application-data location, or gives none without it.
 */
#include "core/agent_dirs.hpp"

#include "core/platform/platform.hpp"

namespace ondrel::core {

std::optional<std::filesystem::path> app_data_dir() {
  auto base = platform::roaming_app_data();
  if (!base) return std::nullopt;
  return *base / "Ondrel Signing Agent";
}

}  // namespace ondrel::core
