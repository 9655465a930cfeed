#pragma once
// The program's start-up, step by step: each step before the hand-over to the shell is a function of
// its own, so that tests can run it without a window.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/shell/bridge.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"
#include "core/trust/config.hpp"

namespace ondrel::app {

/// What the command line and the environment ask for.
struct StartOptions {
  bool dev = false;
  std::optional<std::string> pending_url;

  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

/// Development mode and the pending link from the argument list (program path first) and the
/// environment. Arguments are compared as bytes, so one that is not UTF-8 never equals a switch; such
/// an argument taken as the pending link is kept with each invalid sequence replaced by U+FFFD.
[[nodiscard]] StartOptions read_start_options(const std::vector<std::string>& args);

/// The settings, or the defaults after the warning "configuração ignorada: …" when they cannot be read.
[[nodiscard]] core::AgentConfig settings_or_defaults();

/// The start-up up to the application state: options, settings, the provider (which finds the driver
/// modules here, once for the run) and the state.
[[nodiscard]] std::shared_ptr<AppState> build_app_state(const std::vector<std::string>& args);

/// The set-up hook: listens for further links, hands on the links of this process's own command
/// line, and logs the start.
void setup_app(shell::AppHandle& app, const std::shared_ptr<AppState>& state, bool dev);

/// The program has started, so the version an update replaced, and any work a killed update left, can
/// go; an installation without the updater's mark is not touched, nor a version another agent runs
/// from. Waits a while for the installation's lock and may remove a whole version: run it off the main
/// thread. A busy installation is one warning, and is tidied at the next start or check.
void tidy_installation(const AppState& state);

/// The commands, the dispatcher as their handler, the set-up hook and the second-instance callback.
/// The set-up hook also starts `tidy_installation` on `runtime`: it runs only in the instance that
/// opens the window, never in a second start, which must not remove the version the first one runs.
/// `dispatcher` and `runtime` must outlive the application.
[[nodiscard]] shell::AppCallbacks app_callbacks(const std::shared_ptr<AppState>& state,
                                                commands::Dispatcher& dispatcher, core::Runtime& runtime);

}  // namespace ondrel::app
