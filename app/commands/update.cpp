// check_update and install_update: the updater's check and installation (app/update) with the
// application state's settings, pending update and restart.

#include "app/commands/commands.hpp"
#include "app/update/update_commands.hpp"

namespace ondrel::app::commands {

CommandResult check_update(AppState& state) {
  auto info = update::check_update(state.updater, state.pending_update);
  return info ? info->to_json() : nlohmann::ordered_json(nullptr);
}

std::optional<CommandResult> install_update(AppState& state) {
  auto failure = update::install_update(state.updater, state.pending_update, state.restart);
  if (!failure) return std::nullopt;  // restarted: the call is never answered
  return std::unexpected(CommandError{std::move(failure->code), std::move(failure->message), std::nullopt});
}

}  // namespace ondrel::app::commands
