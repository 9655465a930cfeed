#pragma once
// The application builder: takes the application context and the agent's callbacks, creates the
// window "main" with the page, and runs the desktop event loop. GTK stays behind this header.

#include <expected>
#include <string>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"

namespace ondrel::app::shell {

/// Changes the process's environment for the window (a release build removes WebKit's inspector
/// variables). Call it first in the program, before any thread has started.
void prepare_process_environment();

/// Runs the application on the calling (main) thread until its window closes. `args` is the process's
/// argument list, program path first.
///
/// - Single instance on the session bus under the configuration's identifier: when another instance
///   runs, this one hands it `args` and its working directory and the result is 0 at once (the set-up
///   hook never runs here). With no session bus it logs one warning and runs alone.
/// - Otherwise the window "main" is created from the configuration, then `callbacks.setup` runs, then
///   the event loop; the result is the process's exit status when the loop ends (0 when the window
///   closed, or the status given to `AppHandle::exit`).
/// - The error is the reason the application could not be built (no display, for example); start-up
///   reports it and ends the process.
[[nodiscard]] std::expected<int, std::string> run_application(AppContext context, AppCallbacks callbacks,
                                                              std::vector<std::string> args);

}  // namespace ondrel::app::shell
