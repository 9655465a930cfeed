// check_update and install_update. The updater itself is not part of this build yet: a check finds
// nothing, so nothing is ever stored and an installation has nothing to take.

#include "app/commands/commands.hpp"

namespace ondrel::app::commands {

CommandResult check_update(AppState&) { return nullptr; }

CommandResult install_update(AppState& state) {
  if (!state.pending_update.take()) {
    return std::unexpected(CommandError{"no_update", "nenhuma atualização pendente", std::nullopt});
  }
  return std::unexpected(CommandError{"update_failed",
                                      "falha ao instalar a atualização: o atualizador não faz parte desta versão",
                                      std::nullopt});
}

}  // namespace ondrel::app::commands
