#include "demo/server.hpp"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "demo/page_assets.hpp"

namespace ondrel::demo {
namespace {

constexpr std::string_view kAgentPrefix = "/api/signing-agent/requests/";
constexpr std::string_view kPagePrefix = "/demo/operations/";
// Bodies above 64 KiB are refused by httplib before any handler sees them.
constexpr std::size_t kMaxBody = 64 * 1024;

// The page runs only its own script and style, and nothing may frame it or send a form elsewhere.
const httplib::Headers kPageHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
     "form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Invalid UTF-8 in any string, such as certificate text, is replaced rather than making the dump
  // throw.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // Six-digit microseconds, so 42 µs past a second ends in ".000042Z".
  return fmt::format("{}.{:06}Z", text, micros);
}

// The token of a path below one of the two prefixes, or empty.
std::string_view token_of(std::string_view path) {
  for (const auto prefix : {kAgentPrefix, kPagePrefix}) {
    if (path.starts_with(prefix)) {
      const auto rest = path.substr(prefix.size());
      // "/api/signing-agent/requests/abc/signature" gives "abc"; "/demo/operations" without the
      // trailing slash gives empty.
      return rest.substr(0, rest.find('/'));
    }
  }
  return {};
}

// Control bytes written as \xNN, so that a path cannot add lines to the log.
std::string printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string redact_token(std::string_view path) {
  const std::string_view token = token_of(path);
  if (token.size() <= 6) return std::string(path);
  // The token is a view into `path`, so its offset comes from pointer difference;
  // "/demo/operations/AbCdEfGh" is logged as "/demo/operations/AbCdEf…", while tokens of six or
  // fewer characters are left whole.
  const auto at = static_cast<std::size_t>(token.data() - path.data());
  return std::string(path.substr(0, at)) + std::string(token.substr(0, 6)) + "…" +
         std::string(path.substr(at + token.size()));
}

DemoServer::DemoServer(ServerOptions options) : options_(std::move(options)), http_(std::make_unique<httplib::Server>()) {
  http_->set_payload_max_length(kMaxBody);
  http_->set_read_timeout(std::chrono::seconds(10));
  http_->set_keep_alive_timeout(1);
  // Port 0 asks for any free port; a failed fixed bind maps to -1, so one test covers both
  // failures.
  const int port = options_.port == 0 ? http_->bind_to_any_port("127.0.0.1")
                                      : (http_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  if (port <= 0) throw std::runtime_error(fmt::format("não foi possível abrir 127.0.0.1:{}", options_.port));
  origin_ = fmt::format("http://127.0.0.1:{}", port);
  // Built only after binding, since each launch link carries the origin with the real port.
  operations_ = std::make_unique<Operations>(origin_, options_.lifetime, options_.now);
  routes();
  // Routes are registered before listening starts; the loop below returns only once the server
  // runs, so origin() can be reached right away.
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DemoServer::~DemoServer() {
  // Stopping first is needed, since the listen thread returns only after stop.
  stop();
  if (thread_.joinable()) thread_.join();
}

void DemoServer::stop() { http_->stop(); }

void DemoServer::wait() {
  if (thread_.joinable()) thread_.join();
}

void DemoServer::routes() {
  // Registered only for the three paths that page_asset serves.
  const auto asset = [](const httplib::Request& req, httplib::Response& res) {
    const auto page = page_asset(req.path);
    res.set_content(std::string(page->body), std::string(page->content_type));
    for (const auto& [name, value] : kPageHeaders) res.set_header(name, value);
  };
  http_->Get("/", asset).Get("/demo.js", asset).Get("/demo.css", asset);

  http_->Post("/demo/operations", [this](const httplib::Request&, httplib::Response& res) {
    const auto created = operations_->create();
    if (!created) return send_json(res, 503, Json{{"error", "operações demais abertas"}, {"reason", "busy"}});
    send_json(res, 201, Json{{"token", created->token}, {"link", created->link}, {"expires_at", created->expires_at}});
  });
  // Page tokens must match the request-token alphabet plus '.' and '=', 1 to 2048 characters;
  // anything else matches no route.
  http_->Get(R"(/demo/operations/([A-Za-z0-9._=-]{1,2048}))", [this](const httplib::Request& req, httplib::Response& res) {
    const auto view = operations_->view(req.matches[1]);
    res.set_header("Cache-Control", "no-store");
    if (!view) return send_json(res, 404, Json{{"error", "operação desconhecida"}});
    send_json(res, 200, *view);
  });

  const std::string agent = std::string(kAgentPrefix) + "([^/]+)";
  http_->Get(agent, [this](const httplib::Request& req, httplib::Response& res) {
    const Answer answer = operations_->load(req.matches[1]);
    send_json(res, answer.status, answer.body);
  });
  http_->Post(agent + "/(certificate|signature|cancel)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.matches[1];
    const std::string step = req.matches[2];
    // The route pattern admits only three step names, so the last branch always means cancel.
    const Answer answer = step == "certificate" ? operations_->certificate(token, req.body)
                          : step == "signature" ? operations_->signature(token, req.body)
                                                : operations_->cancel(token, req.body);
    send_json(res, answer.status, answer.body);
  });

  http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log_line(req.method, req.path, res.status);
  });
}

void DemoServer::log_line(const std::string& method, const std::string& path, int status) {
  if (!options_.log) return;
  std::string line = fmt::format("{} {} {} {}", now_text(), status, printable(method), printable(redact_token(path)));
  const std::string_view token = token_of(path);
  if (!token.empty()) {
    // stage() applies expiry, so logging a request can itself mark an operation expired.
    if (const auto stage = operations_->stage(std::string(token))) line += fmt::format(" estado={}", stage_name(*stage));
  }
  // The callback runs on httplib's worker threads; the lock keeps lines from interleaving.
  std::lock_guard lock(log_mu_);
  options_.log(line);
}

}  // namespace ondrel::demo
