// The agent's entry point. The desktop window, the commands and the launch-link handling are not
// part of this build yet; until they are, the program says so instead of pretending to run.

#include <fmt/format.h>

#include "app/logging.hpp"
#include "core/base/version.hpp"

int main() {
  ondrel::app::init_logging();
  fmt::print(stderr,
             "Ondrel Signing Agent {}: this build holds the core library only; the window, the commands "
             "and launch-link handling are not built yet, so there is nothing to run.\n",
             ondrel::core::kAgentVersion);
  return 1;
}
