// The signing-server client against a real HTTP(S) server on loopback: the exact requests it
// sends, every status family, broken and slow answers, refused and untrusted connections.

#include "core/server/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/platform/platform.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::core {
namespace {

using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;

// The token mixes characters a URL path keeps as they are ("-", ".", "_") with "=", which kPath
// shows escaped as "%3D", so every request checks how the client puts the token into the path.
constexpr std::string_view kToken = "Ab9-x.y_z==";
// Target of every request from a client built with kToken; path_of appends an endpoint segment to
// it.
constexpr std::string_view kPath = "/api/signing-agent/requests/Ab9-x.y_z%3D%3D";
// The smallest request record the tests accept; load_request cases check that its request_id "r-1"
// comes back.
const std::string kRequestInfo = R"({"request_id":"r-1","status":"pending","expires_at":"2026-01-01T00:00:00Z"})";
// A prepared-signature answer; the CertificateWithChain case expects "AQID" to decode to the bytes
// {1, 2, 3}.
const std::string kPrepared = R"({"bytes_to_sign":"AQID","signature_algorithm":"RSA_SHA256"})";
// The answer the Signature case must read as status "completed" with signature sequence 1.
const std::string kCompleted = R"({"status":"completed","signature":{"sequence":1}})";

/// The product's time-outs, for every case that is not about time: a loaded machine must not
/// turn a refusal into a time-out.
ClientOptions patient(std::optional<std::filesystem::path> ca = std::nullopt) {
  // The first value stays the connect time-out in both helpers; the second is the total time-out
  // that impatient shortens; the third, when given, is the CA certificate the TLS cases trust.
  return ClientOptions{std::chrono::seconds(10), std::chrono::seconds(120), std::move(ca)};
}
/// A short total time-out, so that the cases about an answer that never ends finish quickly.
ClientOptions impatient() { return ClientOptions{std::chrono::seconds(10), std::chrono::milliseconds(2000), std::nullopt}; }

/// Proxy variables of the machine would send loopback requests elsewhere.
class ClientHttp : public testing::Test {
 protected:
  // Lower- and upper-case spellings are both cleared, since either may be read from the
  // environment; ProxyFromTheEnvironment then sets one back for its own run.
  test::ScopedEnv no_proxy_vars_[8]{{"http_proxy", nullptr},  {"https_proxy", nullptr}, {"HTTP_PROXY", nullptr},
                                    {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},   {"ALL_PROXY", nullptr},
                                    {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
  // One plain-HTTP loopback server per test; the refused, raw-socket and proxy cases build clients
  // for other origins and only use it to show nothing reached it.
  std::unique_ptr<LoopbackServer> server_ = LoopbackServer::http();

  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  OndrelClient client_for(const std::string& origin, const ClientOptions& options = patient()) {
    auto parsed = url::parse(origin);
    EXPECT_TRUE(parsed) << origin;
    auto client = build_client(LaunchRequest{*parsed, std::string(kToken)}, options);
    EXPECT_TRUE(client);
    return *client;
  }
  OndrelClient client(const ClientOptions& options = patient()) { return client_for(server_->origin(), options); }
};

// An empty segment gives kPath itself; "cancel" gives kPath followed by "/cancel".
std::string path_of(std::string_view segment) {
  return segment.empty() ? std::string(kPath) : fmt::format("{}/{}", kPath, segment);
}

// Both the code and the exact message text are compared, so any change of wording fails a case.
void expect_error(const AgentError& e, std::string_view code, std::string_view message) {
  EXPECT_EQ(e.code(), code);
  EXPECT_EQ(e.message(), message);
}

// Names are lowercased into a set, so the check ignores case and order; a repeated header
// collapses to one name, which is why ClientPost also counts Content-Type on its own.
std::set<std::string> header_names(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.insert(lower);
  }
  return names;
}

// ---- the requests as the server receives them --------------------------------------------------

TEST_F(ClientHttp, LoadRequestIsAPlainGet) {
  server_->on("GET", path_of(""), Reply::json(200, kRequestInfo));
  auto info = load_request(client());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->request_id, "r-1");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, kPath);
  EXPECT_EQ(r.version, "HTTP/1.1");
  // The agent version and the platform's OS and architecture names form the User-Agent.
  EXPECT_EQ(r.header("User-Agent"), fmt::format("Ondrel-Signing-Agent/0.1.3 ({}; {})", platform::os_name(), platform::arch_name()));
  EXPECT_EQ(r.header("Accept"), "*/*");
  // The Host header carries the loopback address and the server's own port, not a name.
  EXPECT_EQ(r.header("Host"), fmt::format("127.0.0.1:{}", server_->port()));
  // No body, so no Content-Type; and nothing the agent was not asked to send.
  EXPECT_EQ(header_names(r), (std::set<std::string>{"accept", "host", "user-agent"}));
  EXPECT_EQ(r.body, "");
}

// One POST endpoint: its path segment, the answer the server gives, the call that sends it, and
// the exact body expected on the wire.
struct PostCase {
  std::string name;
  std::string segment;
  std::string answer;
  // Reduces each endpoint's result to Result<void>; AgentError::Cancelled is used only as a marker
  // that the answer read but held wrong values.
  std::function<Result<void>(const OndrelClient&)> send;
  std::string body;
};
// Lets gtest print the case name in failure output instead of the struct's raw bytes.
void PrintTo(const PostCase& c, std::ostream* os) { *os << c.name; }

class ClientPost : public ClientHttp, public testing::WithParamInterface<PostCase> {};

TEST_P(ClientPost, CompactJsonBodyWithContentType) {
  const PostCase& c = GetParam();
  server_->on("POST", path_of(c.segment), Reply::json(200, c.answer));
  auto result = c.send(client());
  ASSERT_TRUE(result) << result.error().message();

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, path_of(c.segment));
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // header_count catches a duplicated Content-Type that the set of names would hide.
  EXPECT_EQ(r.header_count("Content-Type"), 1u);
  // Content-Length must equal the compact body's size, so any extra whitespace in the JSON fails
  // here as well as in the body check.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  EXPECT_EQ(header_names(r), (std::set<std::string>{"accept", "content-length", "content-type", "host", "user-agent"}));
  EXPECT_EQ(r.body, c.body);
}

// Its newlines must appear escaped as "\n" inside the JSON body.
const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUJ\n-----END CERTIFICATE-----\n";
// Long enough that a client might otherwise ask for "100-continue".
const std::string kLongPem = "-----BEGIN CERTIFICATE-----\n" + std::string(3000, 'Q') + "\n-----END CERTIFICATE-----\n";

// 256 bytes holding 0 to 255, each byte value once, so the base64 body covers every value.
std::vector<std::uint8_t> signature_256() {
  std::vector<std::uint8_t> s(256);
  std::iota(s.begin(), s.end(), std::uint8_t{0});
  return s;
}

// The last lambda names each instantiated test after PostCase::name.
INSTANTIATE_TEST_SUITE_P(
    Requests, ClientPost,
    testing::Values(
        PostCase{"CertificateWithChain", "certificate", kPrepared,
                 [](const OndrelClient& c) -> Result<void> {
                   // "B" is not PEM text; the expected body shows it passed through unchanged.
                   const std::vector<std::string> chain{kLongPem, "B"};
                   auto r = send_certificate(c, kPem, chain);
                   if (!r) return std::unexpected(r.error());
                   if (r->bytes_to_sign != std::vector<std::uint8_t>{1, 2, 3}) return std::unexpected(AgentError::Cancelled{});
                   return {};
                 },
                 R"({"certificate":"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUJ\n-----END CERTIFICATE-----\n",)"
                 R"("chain":["-----BEGIN CERTIFICATE-----\n)" + std::string(3000, 'Q') +
                     R"(\n-----END CERTIFICATE-----\n","B"]})"},
        PostCase{"CertificateWithoutChain", "certificate", kPrepared,
                 [](const OndrelClient& c) -> Result<void> {
                   auto r = send_certificate(c, "P", {});
                   if (!r) return std::unexpected(r.error());
                   return {};
                 },
                 R"({"certificate":"P","chain":[]})"},
        PostCase{"Signature", "signature", kCompleted,
                 [](const OndrelClient& c) -> Result<void> {
                   auto r = send_signature(c, signature_256());
                   if (!r) return std::unexpected(r.error());
                   if (r->status != "completed" || r->signature.sequence != 1u) return std::unexpected(AgentError::Cancelled{});
                   return {};
                 },
                 R"({"signature_value":")" + crypto::base64_encode(signature_256()) + R"("})"},
        PostCase{"Cancel", "cancel", "{}", [](const OndrelClient& c) { return cancel_operation(c, "user_cancelled"); },
                 R"({"reason":"user_cancelled"})"}),
    [](const auto& info) { return info.param.name; });

// A copy of a client shares its connection: all three requests, from c and copy alike, arrive from
// one client port.
TEST_F(ClientHttp, ConnectionsAreKeptForTheNextRequest) {
  server_->on("GET", path_of(""), Reply::json(200, kRequestInfo));
  const OndrelClient c = client();
  const OndrelClient copy = c;
  ASSERT_TRUE(load_request(c));
  ASSERT_TRUE(load_request(copy));
  ASSERT_TRUE(load_request(c));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // One connection: every request came from the same client port.
  EXPECT_NE(requests[0].client_port, 0);
  for (const auto& r : requests) EXPECT_EQ(r.client_port, requests[0].client_port);
}

// Six threads of ten requests each must give 60 successes and 60 recorded requests; each thread
// captures its own copy of one client.
TEST_F(ClientHttp, OneTransportServesManyThreadsAtOnce) {
  server_->on("GET", path_of(""), Reply::json(200, kRequestInfo));
  const OndrelClient shared = client();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, copy = shared] {
      for (int i = 0; i < 10; ++i)
        if (auto r = load_request(copy); r && r->request_id == "r-1") ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 60);
  EXPECT_EQ(server_->requests().size(), 60u);
}

// ---- answers -----------------------------------------------------------------------------------

struct StatusCase {
  std::string name;
  Reply reply;
  std::string code;      // AgentError code
  std::string message;   // AgentError message
  std::string reason;    // ServerFailure code, for server errors
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class LoadAnswer : public ClientHttp, public testing::WithParamInterface<StatusCase> {};

// The "/elsewhere" handler would answer a followed redirect, so following it would show as a
// second request.
TEST_P(LoadAnswer, MapsToRecordOrError) {
  const StatusCase& c = GetParam();
  server_->on("GET", path_of(""), c.reply);
  server_->on("GET", "/elsewhere", Reply::json(200, kRequestInfo));
  auto result = load_request(client());
  // An empty code marks a case whose answer must read as the record.
  if (c.code.empty()) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->request_id, "r-1");
  } else {
    ASSERT_FALSE(result);
    expect_error(result.error(), c.code, c.message);
    // Server errors carry the reason code, the same message and the HTTP status; any other error
    // must have no reason in its case.
    if (const ServerFailure* f = result.error().server_failure()) {
      EXPECT_EQ(f->code, c.reason);
      EXPECT_EQ(f->message, c.message);
      EXPECT_EQ(f->status, c.reply.status);
    } else {
      EXPECT_EQ(c.reason, "");
    }
  }
  // Redirects are never followed: one request only.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Builds a reply with a chosen status, body, content type and extra headers, replacing the content
// type Reply::json sets.
Reply with(int status, std::string body, std::string content_type = "application/json",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r = Reply::json(status, std::move(body));
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  return r;
}

// Examples from the table: 404 with error and reason gives "Pedido sumiu" and "gone"; 404 with a
// null error falls back to the status text and "invalid_token"; a two-element array reads as
// message, then reason.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LoadAnswer,
    testing::Values(
        StatusCase{"Ok200", with(200, kRequestInfo), "", "", ""},
        StatusCase{"Created201", with(201, kRequestInfo), "", "", ""},
        StatusCase{"NoContent204", with(204, ""), "invalid_response",
                   "o servidor respondeu em formato inesperado: EOF while parsing a value at line 1 column 0", ""},
        StatusCase{"NotTheRecord", with(200, R"({"status":"x"})"), "invalid_response",
                   "o servidor respondeu em formato inesperado: missing field `request_id` at line 1 column 14", ""},
        StatusCase{"RedirectNotFollowed", with(302, "", "text/plain", {{"Location", "/elsewhere"}}), "server",
                   "resposta inesperada do servidor (302)", "unexpected"},
        StatusCase{"Unauthorized401", with(401, ""), "server", "operação não encontrada ou token inválido", "invalid_token"},
        StatusCase{"Forbidden403", with(403, "nope", "text/plain"), "server", "operação não encontrada ou token inválido",
                   "invalid_token"},
        StatusCase{"NotFound404", with(404, ""), "server", "operação não encontrada ou token inválido", "invalid_token"},
        StatusCase{"NotFoundWithServerError", with(404, R"({"error":"Pedido sumiu","reason":"gone"})"), "server",
                   "Pedido sumiu", "gone"},
        StatusCase{"NotFoundWithNullError", with(404, R"({"error":null})"), "server",
                   "operação não encontrada ou token inválido", "invalid_token"},
        StatusCase{"Gone410", with(410, ""), "server", "operação expirada", "request_expired"},
        StatusCase{"Unprocessable422WithError", with(422, R"({"error":"campo inválido"})"), "server", "campo inválido",
                   "unexpected"},
        StatusCase{"Unprocessable422EmptyError", with(422, R"({"error":""})"), "server", "", "unexpected"},
        StatusCase{"ArrayServerError", with(409, R"(["em conflito","conflict"])"), "server", "em conflito", "conflict"},
        StatusCase{"ErrorNotText", with(400, R"({"error":7})"), "server", "resposta inesperada do servidor (400)",
                   "unexpected"},
        StatusCase{"Unavailable503Html", with(503, "<html><body><h1>503</h1></body></html>", "text/html"), "server",
                   "erro interno do servidor", "server_error"},
        StatusCase{"Internal500WithReason", with(500, R"({"reason":"db_down"})"), "server", "erro interno do servidor",
                   "db_down"}),
    [](const auto& info) { return info.param.name; });

// A cancel answer only has to be JSON: an object, null or an array succeeds, while an empty body
// or "ok" fails with the parser's message.
TEST_F(ClientHttp, CancelAnswerMustBeJsonOfAnyKind) {
  struct Case {
    std::string body;
    std::string failure;  // empty: success
  };
  const std::vector<Case> cases{
      {"{}", ""},
      {"null", ""},
      {" [1, \"x\"] ", ""},
      {"", "o servidor respondeu em formato inesperado: EOF while parsing a value at line 1 column 0"},
      {"ok", "o servidor respondeu em formato inesperado: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    server_->on("POST", path_of("cancel"), Reply::json(200, c.body));
    auto result = cancel_operation(client(), "pin_locked");
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << c.body << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().code(), "invalid_response");
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
  // Only the last request body is checked; it carries the reason passed, "pin_locked".
  EXPECT_EQ(server_->requests().back().body, R"({"reason":"pin_locked"})");
}

TEST_F(ClientHttp, PreparedSignatureWithBadBase64IsInvalidResponse) {
  // A space sits inside the base64 text, which the expected message reports as symbol 32 at offset
  // 2.
  server_->on("POST", path_of("certificate"),
              Reply::json(200, R"({"bytes_to_sign":"AQ ID","signature_algorithm":"RSA_SHA256"})"));
  auto result = send_certificate(client(), kPem, {});
  ASSERT_FALSE(result);
  expect_error(result.error(), "invalid_response",
               "o servidor respondeu em formato inesperado: Invalid symbol 32, offset 2. at line 1 column 24");
}

TEST_F(ClientHttp, SignatureAnswerWithoutStatusIsInvalidResponse) {
  // 201 counts as success here; the failure comes from the missing status field alone.
  server_->on("POST", path_of("signature"), Reply::json(201, R"({"signature":{}})"));
  auto result = send_signature(client(), signature_256());
  ASSERT_FALSE(result);
  expect_error(result.error(), "invalid_response",
               "o servidor respondeu em formato inesperado: missing field `status` at line 1 column 16");
}

// ---- broken and slow answers -------------------------------------------------------------------

TEST_F(ClientHttp, SuccessBodyCutOffIsInvalidResponse) {
  Reply cut = Reply::json(200, kRequestInfo);
  cut.mode = Reply::Mode::cut_body;
  // Only 20 bytes of the body are sent before the connection breaks; on a success status that is
  // invalid_response.
  cut.sent_before_break = 20;
  server_->on("GET", path_of(""), cut);
  auto result = load_request(client());
  ASSERT_FALSE(result);
  expect_error(result.error(), "invalid_response", "o servidor respondeu em formato inesperado: Transferred a partial file");
}

TEST_F(ClientHttp, ErrorBodyCutOffCountsAsEmpty) {
  Reply cut = Reply::json(404, R"({"error":"Pedido sumiu","reason":"gone"})");
  cut.mode = Reply::Mode::cut_body;
  // 30 bytes reach into the "reason" key: the error text arrived but the JSON is incomplete, so
  // the status's default text and "invalid_token" are used instead of "gone".
  cut.sent_before_break = 30;
  server_->on("GET", path_of(""), cut);
  auto result = load_request(client());
  ASSERT_FALSE(result);
  expect_error(result.error(), "server", "operação não encontrada ou token inválido");
  EXPECT_EQ(result.error().server_failure()->code, "invalid_token");
}

TEST_F(ClientHttp, NoAnswerWithinTheTotalTimeOut) {
  Reply stall;
  stall.mode = Reply::Mode::stall;
  server_->on("GET", path_of(""), stall);
  // The server never answers; impatient's two-second total time-out ends it as a network time-out.
  auto result = load_request(client(impatient()));
  ASSERT_FALSE(result);
  expect_error(result.error(), "network", "falha de rede: tempo esgotado");
}

TEST_F(ClientHttp, TimeOutWhileReadingASuccessBodyIsInvalidResponse) {
  Reply slow = Reply::json(200, kRequestInfo);
  slow.mode = Reply::Mode::stall_body;
  // Ten body bytes, then silence; a time-out while reading a success body is invalid_response, not
  // network.
  slow.sent_before_break = 10;
  server_->on("GET", path_of(""), slow);
  auto result = load_request(client(impatient()));
  ASSERT_FALSE(result);
  expect_error(result.error(), "invalid_response", "o servidor respondeu em formato inesperado: Timeout was reached");
}

TEST_F(ClientHttp, TimeOutWhileReadingAnErrorBodyUsesTheStatus) {
  Reply slow = Reply::json(410, R"({"error":"acabou","reason":"late"})");
  slow.mode = Reply::Mode::stall_body;
  slow.sent_before_break = 10;
  server_->on("POST", path_of("cancel"), slow);
  auto result = cancel_operation(client(impatient()), "user_cancelled");
  ASSERT_FALSE(result);
  // On an error status the time-out falls back to the status: 410 gives "operação expirada", not
  // the body's "acabou".
  expect_error(result.error(), "server", "operação expirada");
}

TEST_F(ClientHttp, NothingIsSentOnceTheStopIsRaised) {
  StopSignal stop;
  ClientOptions options = patient();
  options.stop = &stop;
  const OndrelClient stopping = client(options);
  // The stop is raised before any call, so neither request may reach the server.
  stop.request();
  EXPECT_FALSE(load_request(stopping));
  EXPECT_FALSE(cancel_operation(stopping, "user_cancelled"));
  // The server records every request that reaches it: here the one of a client without the stop.
  (void)load_request(client());
  // Waiting for one recorded request first keeps the count below from being read before the
  // control request arrives.
  ASSERT_EQ(server_->wait_for_requests(1).size(), 1u);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ClientHttp, TheStopAbandonsARequestTheServerNeverAnswers) {
  Reply stall;
  stall.mode = Reply::Mode::stall;
  server_->on("GET", path_of(""), stall);
  StopSignal stop;
  ClientOptions options = patient();  // the transfer's own time-out is two minutes away
  options.stop = &stop;
  // The request runs on its own thread so this one can raise the stop while it hangs.
  auto pending = std::async(std::launch::async, [&] { return load_request(client(options)); });
  // Waiting until the server holds the request makes the stop land mid-transfer.
  ASSERT_EQ(server_->wait_for_requests(1).size(), 1u);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);  // really hung
  stop.request();
  // Thirty seconds is far below the 120-second total time-out, so readiness shows that the stop,
  // not the time-out, ended the call.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  // Lets the stalled reply end before the fixture's server is destroyed.
  server_->release_stalled();
}

TEST_F(ClientHttp, RefusedConnection) {
  // Nothing listens on an unused port, so the connection is refused at once.
  auto result = load_request(client_for(fmt::format("http://127.0.0.1:{}", test::unused_port())));
  ASSERT_FALSE(result);
  expect_error(result.error(), "network", "falha de rede: não foi possível conectar ao servidor");
}

TEST_F(ClientHttp, ConnectionNotEstablishedInTimeIsATimeOut) {
  // A listener whose queue of pending connections is full: the kernel drops further handshakes,
  // so a new connection is never established.
  const auto [fd, port] = test::bind_loopback();
  // A backlog of 0 and no accept: the four non-blocking connects below fill the queue without
  // waiting.
  ASSERT_EQ(::listen(fd, 0), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the queue fill

  ClientOptions options = patient();
  // One second to connect; the expected text is the same "tempo esgotado" as a total time-out.
  options.connect_timeout = std::chrono::seconds(1);
  auto result = load_request(client_for(fmt::format("http://127.0.0.1:{}", port), options));
  // The fillers stay open until the request ends, so the queue stays full throughout.
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_FALSE(result);
  expect_error(result.error(), "network", "falha de rede: tempo esgotado");
}

TEST_F(ClientHttp, ConnectionClosedWithoutAnAnswer) {
  // A listener that takes the request and hangs up without a word.
  const auto [fd, port] = test::bind_loopback();
  ASSERT_EQ(::listen(fd, 4), 0);
  std::thread hang_up([fd = fd] {
    // The loop runs once: one connection is accepted.
    for (int i = 0; i < 1; ++i) {
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)::recv(conn, buf, sizeof buf, 0);
      ::close(conn);
    }
  });
  auto result = load_request(client_for(fmt::format("http://127.0.0.1:{}", port)));
  hang_up.join();
  ::close(fd);
  ASSERT_FALSE(result);
  expect_error(result.error(), "network", "falha de rede: requisição inválida");
}

TEST_F(ClientHttp, ProxyFromTheEnvironment) {
  auto proxy = LoopbackServer::http();
  // Nothing listens on the target's port, so only a route through the proxy can succeed.
  const std::string target_origin = fmt::format("http://127.0.0.1:{}", test::unused_port());
  // Through a proxy the request target is the absolute URL, origin included.
  proxy->on("GET", target_origin + std::string(kPath), Reply::json(200, kRequestInfo));
  test::ScopedEnv env("http_proxy", proxy->origin().c_str());
  auto result = load_request(client_for(target_origin));
  ASSERT_TRUE(result) << result.error().message();
  const auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, target_origin + std::string(kPath));
  // The fixture's own server saw nothing: every byte went through the proxy.
  EXPECT_TRUE(server_->requests().empty());
}

// ---- TLS -----------------------------------------------------------------------------------------

class ClientHttps : public ClientHttp {
 protected:
  // Members initialise in declaration order: the folder, then the PKI written into it, then the
  // TLS server using its certificate and key.
  test::TempDir dir_;
  test::TestPki pki_ = test::make_test_pki(dir_.path());
  std::unique_ptr<LoopbackServer> tls_ = LoopbackServer::https(pki_.server_certificate, pki_.server_key);
};

TEST_F(ClientHttps, TrustedCertificateWorks) {
  tls_->on("GET", path_of(""), Reply::json(200, kRequestInfo));
  auto result = load_request(client_for(tls_->origin(), patient(pki_.ca_certificate)));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->request_id, "r-1");
  EXPECT_EQ(tls_->requests().at(0).target, kPath);
}

TEST_F(ClientHttps, UntrustedCertificateIsRefused) {
  tls_->on("GET", path_of(""), Reply::json(200, kRequestInfo));
  // The system's trust store does not know the test CA.
  auto result = load_request(client_for(tls_->origin(), patient()));
  ASSERT_FALSE(result);
  expect_error(result.error(), "network", "falha de rede: não foi possível conectar ao servidor");
  // The handshake fails before any request, so the TLS server records none.
  EXPECT_TRUE(tls_->requests().empty());
}

}  // namespace
}  // namespace ondrel::core
