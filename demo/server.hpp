#pragma once
// The demo signing server over HTTP on 127.0.0.1: the page at "/", its script and style, the page's
// two endpoints (create an operation, watch it) and the agent's four requests. Each request is
// logged on one line, with the request token cut short.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "demo/operations.hpp"

namespace httplib {
class Server;
}

namespace ondrel::demo {

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::chrono::seconds lifetime{std::chrono::minutes(5)};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  /// Takes one line per request (without its line feed), from the server's threads one at a time.
  std::function<void(std::string_view)> log;
};

class DemoServer {
 public:
  /// Binds 127.0.0.1 and starts serving on a thread of its own; throws when it cannot bind.
  explicit DemoServer(ServerOptions options);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  /// "http://127.0.0.1:<port>".
  [[nodiscard]] const std::string& origin() const { return origin_; }
  [[nodiscard]] Operations& operations() { return *operations_; }
  /// Blocks until `stop` is called (from a signal handler's thread, for instance).
  void wait();
  void stop();

 private:
  void routes();
  void log_line(const std::string& method, const std::string& path, int status);

  ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::string origin_;
  std::unique_ptr<Operations> operations_;
  std::thread thread_;
  std::mutex log_mu_;
};

/// `path` with the request token after ".../requests/" or ".../operations/" cut to 6 characters
/// and "…": the token is the operation's only credential.
[[nodiscard]] std::string redact_token(std::string_view path);

}  // namespace ondrel::demo
