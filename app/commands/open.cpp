// open_request and trust_origin: the start of every signing operation.

#include "app/commands/commands.hpp"
#include "core/base/log.hpp"
#include "core/trust/origin_policy.hpp"
#include "core/trust/trusted_origins.hpp"

namespace ondrel::app::commands {

CommandResult open_request(AppState& state, const std::string& url, std::uint64_t link) {
  // Built before the lock: a link that fails its checks leaves the open operation untouched.
  const auto policy = core::origin_policy(state.config, state.dev);
  auto opened = core::flow::open_operation(url, policy, state.provider, state.client_options);
  if (!opened) return std::unexpected(to_command_error(std::move(opened.error())));

  std::string origin = opened->request.origin.href();
  if (origin.ends_with('/')) origin.pop_back();
  const bool origin_known = !opened->origin_unknown;

  // Waits in turn for the lock. A link that arrived before the one applied last is refused there, and
  // its server hears the cancel it would have heard had the later link replaced it; the same link
  // again keeps its operation; an unfinished operation is cancelled on its server before it goes,
  // unless that server was never confirmed and so never sent anything.
  auto placed = state.operation.replace(std::move(*opened), link, [](core::flow::Replacement replacement) {
    switch (replacement) {
      case core::flow::Replacement::cancel_on_server:
        core::log::warn(kTarget, "operação anterior substituída; cancelando no servidor");
        break;
      case core::flow::Replacement::drop_unconfirmed:
        core::log::warn(kTarget, "operação anterior substituída; servidor não confirmado, nada enviado");
        break;
      case core::flow::Replacement::keep_same_link:
        core::log::info(kTarget, "mesmo link da operação aberta; ela continua");
        break;
    }
  });
  if (!placed) return std::unexpected(to_command_error(std::move(placed.error())));

  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["origin"] = std::move(origin);
  reply["origin_known"] = origin_known;
  reply["operation"] = std::move(*placed);
  return reply;
}

CommandResult trust_origin(const std::string& origin) {
  if (auto remembered = core::remember_origin(origin); !remembered) {
    return std::unexpected(to_command_error(std::move(remembered.error())));
  }
  core::log::info(kTarget, "origem memorizada", {core::log::display("origin", origin)});
  return nullptr;
}

}  // namespace ondrel::app::commands
