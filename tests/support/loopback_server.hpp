#pragma once
// A real HTTP(S) server on 127.0.0.1 that plays the signing server in tests: each test scripts the
// answer of a method and path, and afterwards reads every request exactly as it arrived.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace ondrel::test {

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;   // the request target as sent: path and query, percent escapes kept
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t client_port = 0;  // the client's end of the connection: one value per connection

  /// The path part of the target, escapes kept ("/api/x/abc%3D").
  [[nodiscard]] std::string path() const;
  /// The value of the first header of that name (any letter case), or none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  /// How many headers of that name arrived.
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

/// The scripted answer to a request.
struct Reply {
  enum class Mode {
    complete,    // status, headers and the whole body
    cut_body,    // announce the whole body's length, send `sent_before_break` bytes, close
    stall,       // read the request and never answer (until the server stops)
    stall_body,  // send the headers and `sent_before_break` bytes of the body, then never go on
  };

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::complete;
  std::size_t sent_before_break = 0;

  static Reply json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  /// Plain HTTP on an unused port of 127.0.0.1.
  [[nodiscard]] static std::unique_ptr<LoopbackServer> http();
  /// HTTPS with the given PEM certificate (chain) and key.
  [[nodiscard]] static std::unique_ptr<LoopbackServer> https(const std::filesystem::path& certificate,
                                                             const std::filesystem::path& key);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// Answers `method` on `path` (the target without query, escapes kept) with `reply`; a later
  /// script for the same route replaces the earlier one. Unscripted routes get 404 with an empty body.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);

  /// Every request received so far, in order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  /// Waits until `count` requests have arrived (or `limit` passed) and returns them.
  [[nodiscard]] std::vector<RecordedRequest> wait_for_requests(std::size_t count,
                                                               std::chrono::seconds limit = std::chrono::seconds(30)) const;
  /// Lets every stalled answer end (their connections are closed).
  void release_stalled();

  /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  LoopbackServer(std::unique_ptr<httplib::Server> server, bool tls);
  void start();

  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
};

/// A port on 127.0.0.1 on which nothing listens (a connection to it is refused).
[[nodiscard]] std::uint16_t unused_port();

/// A TCP socket bound to a free port of 127.0.0.1, not yet listening; the caller owns and closes `fd`.
struct BoundSocket {
  int fd;
  std::uint16_t port;
};
[[nodiscard]] BoundSocket bind_loopback();

/// A test certification authority and a server certificate it issued for 127.0.0.1 and localhost,
/// made with the openssl command in `dir`.
struct TestPki {
  std::filesystem::path ca_certificate;      // PEM
  std::filesystem::path server_certificate;  // PEM
  std::filesystem::path server_key;          // PEM
};
[[nodiscard]] TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace ondrel::test
