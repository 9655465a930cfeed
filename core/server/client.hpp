#pragma once
// The agent's client of one signing server: the operation URL of one launch link and a shared
// HTTP transport (libcurl). Each request blocks its caller until the answer is read or a time-out
// ends it, and gives the expected record or an AgentError; the requests of one operation are made
// by steps that hold the operation's lock, so they never overlap, but one transport may serve many
// threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/stop.hpp"
#include "core/trust/protocol.hpp"
#include "core/server/records.hpp"
#include "core/url/url.hpp"

namespace ondrel::core {

/// The settings of the HTTP transport that may differ from the product's: tests shorten the
/// time-outs and trust a test CA. Everything else about the connection is fixed.
struct ClientOptions {
  /// Name resolution, TCP connection and TLS handshake together (to the server or its proxy).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  /// Each request from its start until its answer's body has been read completely.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  /// A PEM file of trusted CA certificates in place of the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  /// Once raised, no request starts and a request under way is abandoned within about a second.
  const StopSignal* stop = &process_stop();
};

/// A failure of the HTTP transport, in the terms that `from_http_error` needs.
struct HttpError {
  enum class Kind {
    body,     // the answer's headers arrived but its body could not be read, or is not the record
    timeout,  // a time-out before the answer's headers
    connect,  // no connection: name resolution, TCP, proxy or TLS handshake (certificate included)
    request,  // the request failed while being sent, before an answer began
    other,    // anything else, a transport that could not be built included
  };
  Kind kind = Kind::other;
  /// The underlying cause, for `body` failures: the JSON reader's text with its position, or the
  /// transport's description of the broken body. Empty when there is none.
  std::string cause;
};

/// The first rule that applies: a body failure is `InvalidResponse` with its cause (else "corpo
/// ilegível"); a time-out "tempo esgotado", no connection "não foi possível conectar ao servidor",
/// a failure while sending "requisição inválida", anything else "erro de comunicação" (`Network`).
[[nodiscard]] AgentError from_http_error(const HttpError& error);

/// The reason word that stands in for a server's missing `reason`.
[[nodiscard]] std::string status_error_code(std::uint16_t status);
/// The Portuguese text that stands in for a server's missing `error`.
[[nodiscard]] std::string status_error_message(std::uint16_t status);

/// An answer as the transport received it. `body_complete` is false when the body broke off or a
/// time-out ended its reading; `body_failure` then holds the transport's description.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
  bool body_complete = true;
  std::string body_failure;
};

/// The answer handling shared by every request: a 2xx answer's body is handed to `read` (which
/// gives the record or the JSON reader's fault); any other status becomes a `Server` error built
/// from a `ServerError` body, else from the status.
template <class T, class Read>
[[nodiscard]] Result<T> check_response(const HttpAnswer& answer, Read&& read);

/// The `Server` error of a non-2xx answer (its body read as UTF-8 text, invalid bytes as U+FFFD).
[[nodiscard]] AgentError server_failure_of(const HttpAnswer& answer);

class HttpTransport;

/// The client of one operation: the operation URL and a handle of the shared transport (copies
/// share one pool of connections).
struct OndrelClient {
  url::Url operation_url;
  std::shared_ptr<HttpTransport> transport;
};

/// The User-Agent value: "Ondrel-Signing-Agent/<version> (<system>; <architecture>)".
[[nodiscard]] std::string user_agent();

/// Makes the libcurl transfer `curl_handle` (a CURL*) watch `stop`: once it is raised, the transfer is
/// abandoned within about a second. False when libcurl refuses the settings. The updater's downloads
/// use it too.
[[nodiscard]] bool abandon_on_stop(void* curl_handle, const StopSignal& stop);

/// The client for a launch link. Nothing is sent; the first contact is `load_request`.
[[nodiscard]] Result<OndrelClient> build_client(const LaunchRequest& request, const ClientOptions& options = {});
/// The same for an origin URL and a request token, with a transport that is already built.
[[nodiscard]] OndrelClient make_client(const url::Url& origin, std::string_view token,
                                       std::shared_ptr<HttpTransport> transport);

/// A copy of `url` whose path is extended by "/" and `segment`; an empty segment changes nothing.
[[nodiscard]] url::Url endpoint(const url::Url& url, std::string_view segment);

/// GET of the operation URL: the server's description of the operation.
[[nodiscard]] Result<RequestInfo> load_request(const OndrelClient& client);
/// POST of the chosen certificate and its issuers (nearest first) as PEM texts.
[[nodiscard]] Result<PreparedSignature> send_certificate(const OndrelClient& client, std::string_view certificate_pem,
                                                         std::span<const std::string> chain_pem);
/// POST of the signature, in Base64.
[[nodiscard]] Result<CompletedSignature> send_signature(const OndrelClient& client,
                                                        std::span<const std::uint8_t> signature);
/// POST of a cancellation with the caller's reason; the answer must be JSON of any kind.
[[nodiscard]] Result<void> cancel_operation(const OndrelClient& client, std::string_view reason);

// The three request bodies, compact JSON with the members in order.
[[nodiscard]] std::string certificate_body(std::string_view certificate_pem, std::span<const std::string> chain_pem);
[[nodiscard]] std::string signature_body(std::span<const std::uint8_t> signature);
[[nodiscard]] std::string cancel_body(std::string_view reason);

/// The HTTP/1.1 transport: one libcurl easy handle per request over a shared connection cache,
/// the User-Agent on every request, no redirects followed, proxies from the environment, server
/// certificates checked against the trust store (or `ClientOptions::ca_file`).
class HttpTransport {
 public:
  /// A transport, or the failure to build one.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpTransport>, HttpError> create(const ClientOptions& options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// Sends one request and reads its answer. A body makes it carry Content-Type
  /// "application/json". Fails only when no answer's headers arrived.
  [[nodiscard]] std::expected<HttpAnswer, HttpError> send(std::string_view method, const std::string& url,
                                                          const std::optional<std::string>& json_body);

  struct Shared;

 private:
  HttpTransport(ClientOptions options, std::string user_agent, std::unique_ptr<Shared> shared);

  ClientOptions options_;
  std::string user_agent_;
  std::unique_ptr<Shared> shared_;
};

// ---- template definitions ----------------------------------------------------------------------

template <class T, class Read>
Result<T> check_response(const HttpAnswer& answer, Read&& read) {
  if (answer.status < 200 || answer.status > 299) return std::unexpected(server_failure_of(answer));
  if (!answer.body_complete) {
    return std::unexpected(from_http_error(HttpError{HttpError::Kind::body, answer.body_failure}));
  }
  auto record = std::forward<Read>(read)(std::string_view(answer.body));
  if (!record) return std::unexpected(from_http_error(HttpError{HttpError::Kind::body, record.error().text()}));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*record);
  }
}

}  // namespace ondrel::core
