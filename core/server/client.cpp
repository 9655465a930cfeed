/*
 * Talks to the Ondrel server for one signing operation through libcurl. make_client and
 * build_client fix the operation URL from the origin and the request token. load_request,
 * send_certificate, send_signature and cancel_operation each build their JSON body and pass
 * through exchange to HttpTransport::send, then hand the answer to check_response with a reader.
 * One share handle, guarded by a mutex for each kind of data, lets easy handles reuse connections,
 * name lookups and TLS sessions. send gathers the status and body through callbacks, caps the body
 * at 8 MiB and stops when asked, and failures become AgentError values.
 */
#include "core/server/client.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/crypto.hpp"
#include "core/platform/platform.hpp"
#include "core/base/utf8.hpp"
#include "core/base/version.hpp"

namespace ondrel::core {
namespace {

constexpr std::string_view kOperationPath = "/api/signing-agent/requests/";

/// Answers larger than this are not read to the end: no record of the server comes near it, and
/// the body of an outside peer must not decide how much memory the agent takes.
constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;
constexpr std::string_view kBodyTooLarge = "resposta maior que 8 MiB";

using JsonOut = nlohmann::ordered_json;

std::string dump(const JsonOut& value) {
  // Our texts are UTF-8; replacing rather than throwing keeps a stray byte from ending the request.
  return value.dump(-1, ' ', false, JsonOut::error_handler_t::replace);
}

// ---- libcurl owners ----------------------------------------------------------------------------

struct EasyDeleter {
  // These deleters let unique_ptr release libcurl's easy handles and header lists on every return
  // path of send.
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool global_init() {
  // A static local is set up once, even with many threads calling; a failed setup is remembered
  // and never tried again.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

/// What one exchange collects while libcurl runs it.
struct Exchange {
  // Holds the body bytes received so far, never more than kMaxBodyBytes.
  std::string body;
  // Stays 0 until a status line arrives, and is replaced by each later status line.
  long status = 0;
  bool headers_done = false;  // the final answer's header block has ended
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (1xx) may come before the final one.
    const auto blank = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 200 OK\r\n" gives 200. A status
    // line with no space leaves 0.
    ex->status = blank == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    ex->headers_done = false;
  } else if ((line == "\r\n" || line == "\n") && (ex->status >= 200 || ex->status < 100)) {
    // The blank line closes a header block. It counts only for a final status, so "100 Continue"
    // followed by its blank line leaves headers_done false; a status of 0 counts as well.
    ex->headers_done = true;
  }
  // Returning the full size tells libcurl the data was taken, and any other count would abort the
  // transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The whole chunk is refused, and no part of it is appended. With 8 MiB less 10 bytes held, a
  // 16-byte chunk would reach 6 bytes over the cap, so too_large is set.
  if (ex->body.size() + n > kMaxBodyBytes) {
    ex->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex->body.append(data, n);
  return n;
}

/// Called by libcurl while a transfer runs, at least about once a second even when nothing moves;
/// a non-zero answer abandons the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The signal is read on each call, so a stop asked for mid-transfer ends it within about a
  // second.
  return static_cast<const StopSignal*>(user)->requested() ? 1 : 0;
}

/// Which rule of `from_http_error` a libcurl failure before the answer's headers falls under.
HttpError::Kind kind_of(CURLcode code) {
  // Codes not listed, such as a write error from on_body, fall under other.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::connect;
    // The connection stood, but the exchange failed before any answer began: the request could
    // not be written, or the server closed or garbled the line instead of answering it.
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_READ_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpError::Kind::request;
    default:
      return HttpError::Kind::other;
  }
}

}  // namespace

// ---- failure mapping ---------------------------------------------------------------------------

AgentError from_http_error(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::body:
      // Only body failures carry their own cause text to the user; every other kind gets a fixed
      // message.
      return AgentError::InvalidResponse{error.cause.empty() ? std::string("corpo ilegível") : error.cause};
    case HttpError::Kind::timeout:
      return AgentError::Network{"tempo esgotado"};
    case HttpError::Kind::connect:
      return AgentError::Network{"não foi possível conectar ao servidor"};
    case HttpError::Kind::request:
      return AgentError::Network{"requisição inválida"};
    case HttpError::Kind::other:
      break;
  }
  return AgentError::Network{"erro de comunicação"};
}

std::string status_error_code(std::uint16_t status) {
  // 404 gives invalid_token, 410 gives request_expired, 418 gives unexpected and 503 gives
  // server_error. Statuses below 200, such as 302, also count as unexpected.
  if (status == 401 || status == 403 || status == 404) return "invalid_token";
  if (status == 410) return "request_expired";
  if (status < 500) return "unexpected";
  return "server_error";
}

std::string status_error_message(std::uint16_t status) {
  if (status == 401 || status == 403 || status == 404) return "operação não encontrada ou token inválido";
  if (status == 410) return "operação expirada";
  if (status < 500) return fmt::format("resposta inesperada do servidor ({})", status);
  return "erro interno do servidor";
}

AgentError server_failure_of(const HttpAnswer& answer) {
  // A body that could not be read to its end counts as empty.
  const std::string text = answer.body_complete ? utf8::to_valid(answer.body) : std::string();
  ServerFailure failure{status_error_code(answer.status), status_error_message(answer.status), answer.status};
  if (auto server = read_server_error(text)) {
    if (server->error) failure.message = std::move(*server->error);
    if (server->reason) failure.code = std::move(*server->reason);
  }
  return AgentError::Server{std::move(failure)};
}

// ---- client ------------------------------------------------------------------------------------

std::string user_agent() {
  // On a Windows x86_64 build the text ends in "(windows; x86_64)", after kAgentVersion.
  return fmt::format("Ondrel-Signing-Agent/{} ({}; {})", kAgentVersion, platform::os_name(), platform::arch_name());
}

// libcurl calls the progress function only when NOPROGRESS is 0, so all three options are needed.
// The chain stops at the first one that fails. The address of `stop` is stored, so the signal must
// outlive the transfer.
bool abandon_on_stop(void* curl_handle, const StopSignal& stop) {
  return curl_easy_setopt(curl_handle, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
         curl_easy_setopt(curl_handle, CURLOPT_XFERINFODATA, &stop) == CURLE_OK &&
         curl_easy_setopt(curl_handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
}

url::Url endpoint(const url::Url& url, std::string_view segment) {
  url::Url out = url;
  // An empty segment leaves the URL as it is. Otherwise "…/requests/abc" with "certificate"
  // becomes "…/requests/abc/certificate".
  if (segment.empty()) return out;
  out.path += '/';
  out.path += segment;
  return out;
}

OndrelClient make_client(const url::Url& origin, std::string_view token, std::shared_ptr<HttpTransport> transport) {
  url::Url operation = origin;
  // The token is form-encoded into the last path segment. Scheme, host and port stay from the
  // origin, while the query and fragment are dropped. Token "abc" gives path
  // "/api/signing-agent/requests/abc".
  operation.path = std::string(kOperationPath) + url::form_urlencode_bytes(token);
  operation.opaque_path = false;
  operation.query.reset();
  operation.fragment.reset();
  return OndrelClient{std::move(operation), std::move(transport)};
}

Result<OndrelClient> build_client(const LaunchRequest& request, const ClientOptions& options) {
  // A transport that cannot be created becomes a network error before any request is sent.
  auto transport = HttpTransport::create(options);
  if (!transport) return std::unexpected(from_http_error(transport.error()));
  return make_client(request.origin, request.request, std::move(*transport));
}

std::string certificate_body(std::string_view certificate_pem, std::span<const std::string> chain_pem) {
  JsonOut body = JsonOut::object();
  body["certificate"] = certificate_pem;
  // "chain" is always present and is an empty array when no chain is given.
  body["chain"] = JsonOut::array();
  for (const auto& pem : chain_pem) body["chain"].push_back(pem);
  return dump(body);
}

std::string signature_body(std::span<const std::uint8_t> signature) {
  JsonOut body = JsonOut::object();
  body["signature_value"] = crypto::base64_encode(signature);
  return dump(body);
}

std::string cancel_body(std::string_view reason) {
  JsonOut body = JsonOut::object();
  body["reason"] = reason;
  return dump(body);
}

namespace {

template <class T, class Read>
Result<T> exchange(const OndrelClient& client, std::string_view method, const url::Url& target,
                   const std::optional<std::string>& body, Read read) {
  // An empty transport is reported through a default HttpError rather than dereferenced.
  if (!client.transport) return std::unexpected(from_http_error(HttpError{}));
  auto answer = client.transport->send(method, target.href(), body);
  if (!answer) return std::unexpected(from_http_error(answer.error()));
  // Transport errors never reach check_response; any answer does, whatever its status, including
  // one whose body is incomplete.
  return check_response<T>(*answer, read);
}

}  // namespace

Result<RequestInfo> load_request(const OndrelClient& client) {
  // GET sends no body; the three POSTs below send their JSON to a segment under the operation URL.
  return exchange<RequestInfo>(client, "GET", client.operation_url, std::nullopt, read_request_info);
}

Result<PreparedSignature> send_certificate(const OndrelClient& client, std::string_view certificate_pem,
                                           std::span<const std::string> chain_pem) {
  return exchange<PreparedSignature>(client, "POST", endpoint(client.operation_url, "certificate"),
                                     certificate_body(certificate_pem, chain_pem), read_prepared_signature);
}

Result<CompletedSignature> send_signature(const OndrelClient& client, std::span<const std::uint8_t> signature) {
  return exchange<CompletedSignature>(client, "POST", endpoint(client.operation_url, "signature"),
                                      signature_body(signature), read_completed_signature);
}

Result<void> cancel_operation(const OndrelClient& client, std::string_view reason) {
  // The reply is only required to be JSON, and its content is dropped.
  return exchange<void>(client, "POST", endpoint(client.operation_url, "cancel"), cancel_body(reason), read_any_json);
}

// ---- transport ---------------------------------------------------------------------------------

struct HttpTransport::Shared {
  CURLSH* handle = nullptr;
  // Holds one mutex for each kind of shared data, indexed by the curl_lock_data value. The access
  // kind is ignored, so every lock is exclusive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (handle) curl_share_cleanup(handle);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpTransport::HttpTransport(ClientOptions options, std::string user_agent, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), user_agent_(std::move(user_agent)), shared_(std::move(shared)) {}

HttpTransport::~HttpTransport() = default;

std::expected<std::shared_ptr<HttpTransport>, HttpError> HttpTransport::create(const ClientOptions& options) {
  if (!global_init()) return std::unexpected(HttpError{});
  // Shared lives on the heap, so the address given as USERDATA stays valid after it moves into the
  // transport.
  auto shared = std::make_unique<Shared>();
  shared->handle = curl_share_init();
  if (!shared->handle) return std::unexpected(HttpError{});
  // Connections, name lookups and TLS sessions are kept across requests and threads.
  bool ok = curl_share_setopt(shared->handle, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(shared->handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(shared->handle, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK;
  // Only these three kinds are shared, and once an option fails, `ok` stays false and the rest are
  // skipped.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(shared->handle, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) return std::unexpected(HttpError{});
  return std::shared_ptr<HttpTransport>(new HttpTransport(options, core::user_agent(), std::move(shared)));
}

std::expected<HttpAnswer, HttpError> HttpTransport::send(std::string_view method, const std::string& url,
                                                         const std::optional<std::string>& json_body) {
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{});
  CURL* h = easy.get();
  Exchange ex;
  HeaderList headers;
  // curl_slist_append returns the head of the list, which after the first line is the pointer
  // already held. Releasing before reset keeps that list from being freed while it is still in
  // use. If the call fails, the old list is kept and still owned.
  auto append = [&headers](const char* line) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };

  // Redirects are not followed, so a 3xx reaches check_response as an answer. NOSIGNAL lets
  // timeouts work without signals on worker threads. HTTP/1.1 is fixed, and only http and https
  // are allowed.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            // The path is sent as built: a request token "." or ".." is the operation's own
            // segment, not a step out of the operation's path.
            curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count())) == CURLE_OK &&
            // A proxy's answer to CONNECT is not the server's answer.
            curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK;
  // The path text is kept in a local that lives until curl_easy_perform has finished.
  std::string ca_file;
  if (ok && options_.ca_file) {
    ca_file = options_.ca_file->string();
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK;
  }
  // libcurl does not copy POSTFIELDS data, so json_body must stay alive through the transfer, as
  // it does here as the caller's argument. The header list is set only when there is a body.
  if (ok && json_body) {
    // "Expect:" keeps libcurl from adding "Expect: 100-continue" to larger bodies.
    ok = append("Content-Type: application/json") && append("Expect:") &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  }
  if (ok && method != "GET" && method != "POST") {
    ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str()) == CURLE_OK;
  } else if (ok && method == "POST" && !json_body) {
    ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK;
  }
  if (ok && options_.stop) ok = abandon_on_stop(h, *options_.stop);
  if (!ok) return std::unexpected(HttpError{});
  // The agent is ending: nothing more leaves for the server.
  if (options_.stop && options_.stop->requested()) return std::unexpected(HttpError{});

  const CURLcode rc = curl_easy_perform(h);
  // Without a complete final header block there is no answer. A transfer that reported success
  // here still counts as other.
  if (!ex.headers_done) {
    return std::unexpected(HttpError{rc == CURLE_OK ? HttpError::Kind::other : kind_of(rc), {}});
  }
  HttpAnswer answer;
  answer.status = static_cast<std::uint16_t>(ex.status);
  answer.body = std::move(ex.body);
  // The headers arrived but the body failed later, through a timeout, a stop or the cap. The
  // status is still returned, and the body is marked incomplete; the cap gets its own text because
  // libcurl would report only a write error.
  if (rc != CURLE_OK) {
    answer.body_complete = false;
    answer.body_failure = ex.too_large ? std::string(kBodyTooLarge) : std::string(curl_easy_strerror(rc));
  }
  return answer;
}

}  // namespace ondrel::core
