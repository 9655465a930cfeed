#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <httplib.h>

namespace ondrel::test {
namespace {

// True only when both texts have the same length and the same characters, ignoring letter case.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Entries that the server library adds to a request's header table without the client sending them.
bool is_server_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

/// The longest that a stalled answer waits for the test to release it.
constexpr auto kStallLimit = std::chrono::seconds(60);

}  // namespace

// Without a '?', find returns npos and the whole target is kept.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Returns the first match in arrival order; later duplicates show up only in header_count.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(headers, [&](const auto& h) { return same_name(h.first, name); }));
}

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, bool tls)
    : server_(std::move(server)), tls_(tls) {
  // Stopping waits for idle kept-alive connections to time out; one second keeps connections
  // reused within a test without making every teardown wait cpp-httplib's default five.
  server_->set_keep_alive_timeout(1);
}

std::unique_ptr<LoopbackServer> LoopbackServer::http() {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer(std::make_unique<httplib::Server>(), false));
  s->start();
  return s;
}

std::unique_ptr<LoopbackServer> LoopbackServer::https(const std::filesystem::path& certificate,
                                                      const std::filesystem::path& key) {
  auto server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
  if (!server->is_valid()) throw std::runtime_error("loopback server: TLS certificate or key not usable");
  std::unique_ptr<LoopbackServer> s(new LoopbackServer(std::move(server), true));
  s->start();
  return s;
}

void LoopbackServer::start() {
  // One handler for every route and method, registered per method so that request bodies are read.
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // The request is recorded before any answer, so even stalled and unscripted requests are
    // visible to the test. The server's own address entries are dropped from the headers.
    RecordedRequest rec{req.method, req.target, req.version, {}, req.body,
                        static_cast<std::uint16_t>(req.remote_port)};
    for (const auto& [name, value] : req.headers)
      if (!is_server_pseudo_header(name)) rec.headers.emplace_back(name, value);
    Handler handler;
    {
      // The handler is copied out under the lock and run after the lock is released. A slow script
      // therefore does not block requests() or the recording of other connections.
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
      if (auto it = routes_.find({rec.method, rec.path()}); it != routes_.end()) handler = it->second;
    }
    // Wakes wait_for_requests, which waits on the same condition variable.
    changed_.notify_all();
    // A method and path with no route get 404 with an empty body.
    Reply reply = handler ? handler(rec) : Reply::json(404, "");

    // Waits at most 60 seconds for release_stalled. released_ is never cleared, so after one
    // release every later stall ends at once.
    auto wait_for_release = [this] {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kStallLimit, [this] { return released_; });
    };
    // A stall writes nothing until it is released or times out, and then returns with status 500.
    if (reply.mode == Reply::Mode::stall) {
      wait_for_release();
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    switch (reply.mode) {
      case Reply::Mode::complete:
        res.set_content(reply.body, reply.content_type);
        break;
      case Reply::Mode::cut_body:
      case Reply::Mode::stall_body: {
        const bool stall = reply.mode == Reply::Mode::stall_body;
        // The announced length is the whole body, but at most sent_before_break bytes go out. A
        // 100-byte body with 10 announces 100 and sends 10.
        const std::size_t sent = std::min(reply.sent_before_break, reply.body.size());
        res.set_content_provider(
            reply.body.size(), reply.content_type,
            [body = reply.body, sent, stall, wait_for_release](std::size_t, std::size_t, httplib::DataSink& sink) {
              if (sent > 0) sink.write(body.data(), sent);
              if (stall) wait_for_release();
              return false;  // breaks the connection before the announced length
            });
        break;
      }
      case Reply::Mode::stall: break;
    }
  };
  // The pattern matches every path, so routing happens only in routes_. Requests with other
  // methods are not recorded.
  const std::string any = ".*";
  server_->Get(any, handle).Post(any, handle).Put(any, handle).Patch(any, handle).Delete(any, handle).Options(any, handle);
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  // Listening runs on its own thread. start spins until the listen loop is running, so a test can
  // connect as soon as the factory returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stalled answers are released first; otherwise stop and join would wait out each stall's
// 60-second limit.
LoopbackServer::~LoopbackServer() {
  release_stalled();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// The reply is copied into the handler and returned again for every request on the route.
void LoopbackServer::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// When the limit passes, returns whatever has arrived, which may be fewer than count.
std::vector<RecordedRequest> LoopbackServer::wait_for_requests(std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

void LoopbackServer::release_stalled() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::string LoopbackServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Port 0 lets the kernel choose, and getsockname reads back the chosen port. On failure the
// descriptor is closed before throwing.
BoundSocket bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("bind_loopback: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind_loopback: bind");
  }
  return {fd, ntohs(addr.sin_port)};
}

// Borrows a kernel-chosen loopback port, closes the socket at once and returns only the number.
std::uint16_t unused_port() {
  const BoundSocket socket = bind_loopback();
  ::close(socket.fd);  // bound but never listening: nothing accepts on this port now
  return socket.port;
}

// Writes the server extension file, then runs three openssl commands in order. First a self-signed
// CA and its key, then a server key and request, then that request signed by the CA with serial 2
// and the extensions. Each certificate is valid for two days.
TestPki make_test_pki(const std::filesystem::path& dir) {
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  {
    // Scoped so the file is flushed and closed before openssl reads it.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string d = dir.string();
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Every path is wrapped in single quotes for the shell.
  const std::string commands[] = {
      "openssl req -x509 " + key + " -keyout '" + d + "/ca.key' -out '" + d +
          "/ca.pem' -days 2 -subj '/CN=Ondrel Loopback Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
          " -addext 'keyUsage=critical,keyCertSign,cRLSign'",
      "openssl req " + key + " -keyout '" + d + "/server.key' -out '" + d + "/server.csr' -subj '/CN=127.0.0.1'",
      "openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d + "/ca.key' -set_serial 2 -days 2 -out '" +
          d + "/server.pem' -extfile '" + d + "/server.ext'",
  };
  for (const auto& command : commands) {
    // Output is discarded. Any nonzero status stops the sequence and throws with the failing
    // command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("make_test_pki failed: " + command);
    }
  }
  return pki;
}

}  // namespace ondrel::test
