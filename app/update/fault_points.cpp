/*
 * Lets a test build halt, fail or close the process at a named point of an installation, chosen
 * through one environment variable; other builds compile the check out and every call passes.
 */
#include "app/update/fault_points.hpp"

#include <fmt/format.h>

#include <csignal>

#include "core/base/stop.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app::update {

std::expected<void, std::string> fault_point([[maybe_unused]] std::string_view point) {
#ifdef ONDREL_UPDATE_TEST_OVERRIDES
  const auto asked = core::platform::env_var("ONDREL_UPDATE_TEST_FAULT").non_empty();
  if (!asked) return {};
  // Only an exact match of point and action counts, so a value naming another point lets this one
  // pass.
  if (*asked == fmt::format("{}:stop", point)) {
    ::raise(SIGSTOP);
  } else if (*asked == fmt::format("{}:fail", point)) {
    return std::unexpected(fmt::format("falha de teste em {}", point));
  } else if (*asked == fmt::format("{}:close", point)) {
    core::process_stop().request();
  }
#endif
  return {};
}

bool fault_points_enabled() {
#ifdef ONDREL_UPDATE_TEST_OVERRIDES
  return true;
#else
  return false;
#endif
}

}  // namespace ondrel::app::update
