// The demo signing server: serves the demo page and the signing-server interface on 127.0.0.1 until
// SIGINT or SIGTERM. Prints its origin on the first line of the standard output; logs each request
// on the standard error stream.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "demo/server.hpp"

namespace {

int usage() {
  std::cerr << "uso: ondrel_demo_server [--port N] [--lifetime-seconds N]\n";
  return 2;
}

bool read_number(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  out = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  ondrel::demo::ServerOptions options;
  options.log = [](std::string_view line) { std::cerr << line << std::endl; };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    unsigned long value = 0;
    if (i + 1 >= argc) return usage();
    if (arg == "--port" && read_number(argv[++i], 65535, value)) {
      options.port = static_cast<std::uint16_t>(value);
    } else if (arg == "--lifetime-seconds" && read_number(argv[++i], 86400, value) && value > 0) {
      options.lifetime = std::chrono::seconds(value);
    } else {
      return usage();
    }
  }
  // The signals are taken by one waiting thread, so every other thread starts with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    ondrel::demo::DemoServer server(options);
    std::cout << server.origin() << std::endl;
    std::thread stopper([&] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      server.stop();
    });
    server.wait();
    // A stop that did not come from a signal leaves the waiting thread blocked: wake it.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  } catch (const std::exception& e) {
    std::cerr << "ondrel_demo_server: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
