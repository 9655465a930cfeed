/*
 * Turns core errors, blocking-pool failures and stray exceptions into the page's `CommandError`,
 * and that error into JSON. Only the core-error path logs, and only a server failure fills
 * `reason`.
 */
#include "app/commands/command_error.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::app::commands {

CommandError to_command_error(core::AgentError error) {
  const std::string message = error.message();
  const std::string code(error.code());
  const std::string text = fmt::format("operação falhou: {}", message);
  // The server's code appears in both the log and the error's `reason`. For other errors `reason`
  // stays empty.
  if (const auto* server = error.server_failure()) {
    core::log::warn(kTarget, text, {core::log::text("code", code), core::log::text("reason", server->code)});
    return CommandError{code, message, server->code};
  }
  core::log::warn(kTarget, text, {core::log::text("code", code)});
  return CommandError{code, message, std::nullopt};
}

CommandError internal_error(const core::JoinError& failure) {
  return CommandError{"internal", failure.description, std::nullopt};
}

CommandError internal_error(const std::exception& failure) {
  return CommandError{"internal", failure.what(), std::nullopt};
}

nlohmann::ordered_json command_error_to_json(CommandError error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Texts from drivers and servers may hold bytes that are not UTF-8, which JSON cannot carry.
  out["code"] = std::move(error.code);
  // The message and the reason are passed through UTF-8 repair before going into JSON. The code is
  // stored as it came.
  out["message"] = core::utf8::to_valid(error.message);
  out["reason"] = error.reason ? nlohmann::ordered_json(core::utf8::to_valid(*error.reason)) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace ondrel::app::commands
