// A small application on the shell with a command handler of its own, for the GUI tests and the
// benchmark. It serves the real page and answers what the page asks at start with empty values,
// plus a few test commands. Every line it prints on stdout is one event the tests wait for:
//   pid N | setup | command NAME MS | second-instance ARGS-JSON CWD | exit STATUS
// where MS is the time since the process started.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/shell/application.hpp"

namespace shell = ondrel::app::shell;

namespace {

// Milliseconds since the kernel started this process (its start time in /proc), so that the
// benchmark's "start" includes everything before main.
double ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const double now_ms = static_cast<double>(boot.tv_sec) * 1e3 + static_cast<double>(boot.tv_nsec) / 1e6;
  return now_ms - static_cast<double>(start_ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Probe {
  std::optional<std::string> pending;

  void accept(shell::AppHandle& app, const std::string& url) {
    pending = url;
    if (auto sent = app.emit("ondrel://open-url", url); !sent) say("emit-failed " + sent.error());
    (void)app.show_window("main");
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");
  }
};

}  // namespace

int main(int argc, char** argv) {
  say(fmt::format("pid {}", getpid()));
  shell::ContextThreadStart start{shell::embedded_page_assets(), std::nullopt, {}};
  shell::context_thread_main(start);
  if (!start.result) return 101;

  Probe probe;
  shell::AppHandle* handle = nullptr;
  shell::AppCallbacks callbacks;
  callbacks.commands = {{"agent_info", {}}, {"check_update", {}}, {"take_pending_url", {}}, {"diagnostics", {}},
                        {"cancel", {}},     {"open_request", {"url"}}, {"echo", {"text"}},
                        {"emit_test", {"event", "payload"}}, {"drop", {}}, {"exit_with", {"status"}}};
  callbacks.handler = [&](const std::string& name, nlohmann::json& args, shell::Reply reply) {
    say(fmt::format("command {} {:.1f}", name, ms_since_process_start()));
    if (name == "agent_info") {
      reply.resolve({{"version", "0.1.3"}, {"dev", false}, {"known_origins", nlohmann::json::array()}, {"log_path", nullptr}});
    } else if (name == "take_pending_url") {
      reply.resolve(probe.pending ? nlohmann::json(*probe.pending) : nlohmann::json(nullptr));
      probe.pending.reset();
    } else if (name == "diagnostics") {
      reply.resolve({{"modules", nlohmann::json::array()}, {"missing", nlohmann::json::array()},
                     {"tokens", nlohmann::json::array()}, {"config_path", nullptr}});
    } else if (name == "open_request") {
      reply.reject({{"code", "invalid_launch_url"}, {"message", "link de teste"}, {"reason", nullptr}});
    } else if (name == "echo") {
      // Answered from another thread: the shell must bring the answer back to the main thread.
      std::thread([reply, text = args["text"].get<std::string>()] {
        reply.resolve({{"text", text}, {"from", "worker"}});
      }).detach();
    } else if (name == "emit_test") {
      auto payload = nlohmann::json::parse(args["payload"].get<std::string>());
      auto sent = handle->emit(args["event"].get<std::string>(), payload);
      sent ? reply.resolve(nullptr) : reply.reject(sent.error());
    } else if (name == "exit_with") {
      handle->exit(std::stoi(args["status"].get<std::string>()));  // never answers, as an installed update
    } else if (name == "drop") {
      // Leaves the call without an answer.
    } else {
      reply.resolve(nullptr);
    }
  };
  callbacks.setup = [&](shell::AppHandle& app) {
    handle = &app;
    app.listen_deep_link([&](const std::string& payload) {
      for (const auto& url : nlohmann::json::parse(payload)) probe.accept(app, url.get<std::string>());
    });
    if (auto links = app.deep_link_current())
      for (const auto& url : *links) probe.accept(app, url);
    say("setup");
  };
  callbacks.on_second_instance = [&](shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
    say(fmt::format("second-instance {} {}", nlohmann::json(args).dump(), cwd));
    (void)app.focus_window("main");
  };

  auto status = shell::run_application(std::move(*start.result), std::move(callbacks),
                                       std::vector<std::string>(argv, argv + argc));
  if (!status) {
    std::fprintf(stderr, "falha ao iniciar o Ondrel Signing Agent: %s\n", status.error().c_str());
    return 101;
  }
  say(fmt::format("exit {}", *status));
  return *status;
}
