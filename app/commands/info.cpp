// The two commands the dispatcher answers itself, on the main thread.

#include "app/commands/commands.hpp"
#include "app/logging.hpp"
#include "core/base/utf8.hpp"
#include "core/base/version.hpp"
#include "core/platform/platform.hpp"
#include "core/trust/origin_policy.hpp"

namespace ondrel::app::commands {

nlohmann::ordered_json agent_info(const AppState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = core::kAgentVersion;
  out["dev"] = state.dev;
  // The trusted-origins file is read again at each call, so a remembered origin shows at once.
  out["known_origins"] = core::origin_policy(state.config, state.dev).allowed;
  const auto dir = log_dir();
  out["log_path"] =
      dir ? nlohmann::ordered_json(core::platform::path_to_text(*dir / "agent.log")) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json take_pending_url(AppState& state) {
  auto url = state.pending_url.take();
  return url ? nlohmann::ordered_json(core::utf8::to_valid(*url)) : nlohmann::ordered_json(nullptr);
}

}  // namespace ondrel::app::commands
