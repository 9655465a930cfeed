/*
 * Builds the agent's start-up from separate steps. The start options come from the argument list
 * and the environment, and the settings fall back to defaults; these feed the provider and the
 * shared application state. app_callbacks then wraps that state for the shell. Its set-up hook
 * handles the links, logs the start and hands tidy_installation to the runtime, so the state must
 * exist before the callbacks that capture it.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/launch.hpp"
#include "app/logging.hpp"
#include "app/update/install.hpp"
#include "core/base/log.hpp"
#include "core/base/utf8.hpp"
#include "core/base/version.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/process.hpp"

namespace ondrel::app {

StartOptions read_start_options(const std::vector<std::string>& args) {
  StartOptions options;
  // Every element counts for "--dev", the program's path and the value of "--request-url" included.
  options.dev = std::ranges::find(args, "--dev") != args.end();
  // Only the exact text 1 in ONDREL_AGENT_DEV turns development mode on, and it is read only when
  // no argument did; any other value, such as true, leaves it off.
  if (!options.dev) options.dev = core::platform::env_var("ONDREL_AGENT_DEV").text == "1";

  const auto flag = std::ranges::find(args, "--request-url");
  // Only the first --request-url counts. When it is the last element, as in {agent,
  // --request-url}, it has no value and the environment is used instead.
  if (flag != args.end() && std::next(flag) != args.end()) {
    options.pending_url = core::utf8::to_valid(*std::next(flag));
  } else {
    options.pending_url = core::platform::env_var("ONDREL_DEV_REQUEST").text;  // also when empty
  }
  return options;
}

core::AgentConfig settings_or_defaults() {
  auto settings = core::load_settings();
  if (settings) return std::move(*settings);
  core::log::warn(kAppTarget, fmt::format("configuração ignorada: {}", settings.error().message()));
  return core::AgentConfig{};
}

std::shared_ptr<AppState> build_app_state(const std::vector<std::string>& args) {
  StartOptions options = read_start_options(args);
  core::AgentConfig config = settings_or_defaults();
  std::vector<std::string> module_texts;
  for (const auto& path : config.pkcs11_modules) module_texts.push_back(core::platform::path_to_text(path));
  auto provider = core::pkcs11::new_provider(module_texts);
  return std::make_shared<AppState>(std::move(config), std::move(provider), std::move(options.pending_url),
                                    options.dev);
}

void setup_app(shell::AppHandle& app, const std::shared_ptr<AppState>& state, bool dev) {
  // The listener keeps the state alive through its own shared copy but holds the handle by
  // reference.
  app.listen_deep_link([&app, state](const std::string& payload) { open_url_listener(app, *state, payload); });
  if (auto current = app.deep_link_current()) {
    for (const auto& url : *current) handle_launch_url(app, *state, url);
  } else {
    core::log::warn(kAppTarget, fmt::format("get_current: {}", current.error()));
  }
  // The logged path is the folder's agent.log, the name init_logging opens, or nothing when there
  // is no folder.
  const auto dir = log_dir();
  core::log::info(kAppTarget, "Ondrel Signing Agent iniciado",
                  {core::log::text("version", core::kAgentVersion), core::log::boolean("dev", dev),
                   core::log::opt_text("log", dir ? std::optional(core::platform::path_to_text(*dir / "agent.log"))
                                                  : std::nullopt)});
}

void tidy_installation(const AppState& state) {
  if (auto inst = update::marked_installation_of(state.updater.program)) {
    if (auto ok = update::tidy(*inst, state.updater.stop); !ok) {
      core::log::warn(kAppTarget, fmt::format("a instalação não pôde ser arrumada: {}", ok.error().text));
    }
  }
}

shell::AppCallbacks app_callbacks(const std::shared_ptr<AppState>& state, commands::Dispatcher& dispatcher,
                                  core::Runtime& runtime) {
  shell::AppCallbacks callbacks;
  callbacks.commands = commands::command_specs();
  callbacks.handler = dispatcher.handler();
  // dev is copied when the hook is made. The value runtime.spawn returns is discarded, so tidying
  // goes on alongside the window and is not waited for.
  callbacks.setup = [state, dev = state->dev, &runtime](shell::AppHandle& app) {
    setup_app(app, state, dev);
    (void)runtime.spawn([state] { tidy_installation(*state); });
  };
  callbacks.on_second_instance = [](shell::AppHandle& app, const std::vector<std::string>& args,
                                    const std::string& cwd) { on_second_instance(app, args, cwd); };
  return callbacks;
}

}  // namespace ondrel::app
