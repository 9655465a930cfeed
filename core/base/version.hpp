#pragma once

#include <string_view>

namespace ondrel::core {

/// The agent's version: the User-Agent, the minimum-version check, `agent_info` and the start event.
inline constexpr std::string_view kAgentVersion = "0.1.3";

}  // namespace ondrel::core
