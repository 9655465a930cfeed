#pragma once
// The one failure form every command hands to the page.

#include <expected>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/runtime.hpp"

namespace ondrel::app::commands {

inline constexpr std::string_view kTarget = "ondrel_signing_agent_lib::commands";

/// `code`, `message`, and the server's reason for a `server` error.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::string> reason;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

/// A command's JSON answer, or its failure.
using CommandResult = std::expected<nlohmann::ordered_json, CommandError>;

/// Logs the warning "operação falhou: …" (fields `code`, and `reason` for a `server` error) and
/// makes the page's copy of the error. The one road from a core error to a command failure.
[[nodiscard]] CommandError to_command_error(core::AgentError error);

/// `internal`: a job of the blocking pool did not deliver. Not logged.
[[nodiscard]] CommandError internal_error(const core::JoinError& failure);
/// `internal`: a command threw what nothing foresaw. Not logged.
[[nodiscard]] CommandError internal_error(const std::exception& failure);

/// {"code":…,"message":…,"reason":…|null}, in this order.
[[nodiscard]] nlohmann::ordered_json command_error_to_json(CommandError error);

}  // namespace ondrel::app::commands
