// The program's last steps: the application context, the window and its event loop. Only the program
// links the desktop layer (GTK and WebKit); the steps before it stay in the agent library, testable
// without a display.

#include "app/start.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/launch.hpp"
#include "app/logging.hpp"
#include "app/run.hpp"
#include "app/shell/application.hpp"
#include "app/shell/context.hpp"
#include "app/update/install.hpp"
#include "app/update/restart.hpp"
#include "core/base/log.hpp"
#include "core/base/runtime.hpp"
#include "core/base/stop.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/process.hpp"

namespace ondrel::app {

namespace {

constexpr std::size_t kContextStackBytes = 8388608;  // 8 MiB, reserved

// Steps after the commands: the application context on its own thread, then the application builder
// and the desktop event loop. The result is the process's exit status.
int start_application(shell::AppCallbacks callbacks, const std::vector<std::string>& args) {
  shell::ContextThreadStart start{shell::embedded_page_assets(), std::nullopt, {}};
  auto ran = core::platform::run_on_thread(kContextStackBytes, std::string(shell::kContextThreadName),
                                           [&start] { shell::context_thread_main(start); });
  if (!ran) {
    fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", ran.error());
    return 101;
  }
  if (!start.result) {
    fmt::print(stderr, "the generated application context failed during its creation: {}\n", start.failure);
    return 101;
  }
  auto status = shell::run_application(std::move(*start.result), std::move(callbacks), args);
  if (!status) {
    fmt::print(stderr, "falha ao iniciar o Ondrel Signing Agent: {}\n", status.error());
    return 101;
  }
  return *status;
}

// The window has closed: from here nothing the agent still runs may reach a server, install or start
// an update, or answer the page (the shell drops answers itself).
void stop_agent() {
  core::process_stop().request();
  core::log::info(kAppTarget, "janela fechada; encerrando o Ondrel Signing Agent");
}

}  // namespace

void run() {
  // Before any thread exists: changing the environment races with every other thread's getenv.
  shell::prepare_process_environment();
  init_logging();
  // Before anything else can tidy: while this process lives, no agent removes the version it runs from.
  const auto own_version = update::hold_running_version(update::running_program());
  if (!own_version) {
    core::log::warn(kAppTarget,
                    fmt::format("a pasta da versão em uso não pôde ser reservada: {}", own_version.error()));
  }
  const std::vector<std::string> args = core::platform::process_arguments();
  auto state = build_app_state(args);
  core::Runtime runtime(4, 8, 4);
  commands::Dispatcher dispatcher(state, runtime);
  auto callbacks = app_callbacks(state, dispatcher, runtime);
  callbacks.on_closed = stop_agent;
  const int status = start_application(std::move(callbacks), args);
  core::process_stop().request();
  // The process ends here without waiting for its pools: a task may sit in a transfer that only its
  // time-out ends, or a blocking thread in a driver call that never returns, and joining them would
  // keep a process without a window alive. Nor may it run static destructors (std::exit) while
  // those threads still use what they destroy. Every log line has already been written to the
  // file and the standard error stream when its event returned (they are unbuffered), and nothing
  // else holds data that must reach the disk, so std::_Exit ends the process at once and safely.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ondrel::app
