/*
 * Downloads one HTTPS resource through libcurl into a caller's sink, under the size, time and stop
 * bounds of FetchLimits. fetch sets up the handle and hands a Transfer to libcurl as write data,
 * which on_body fills piece by piece. Once the transfer ends, fetch reads the flags and status
 * that on_body left there to choose one failure text. fetch_text and fetch_to_file differ only in
 * their sink: a growing string, or an open file that is flushed after a success.
 */
#include "app/update/fetch.hpp"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/update/manifest.hpp"
#include "core/server/client.hpp"

namespace ondrel::app::update {
namespace {

// Lets the unique_ptr in fetch clean up the easy handle on every return path, including the early
// ones after curl_easy_init.
struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};

/// What one download collects while libcurl runs it.
struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  // Borrowed from fetch's caller for the length of curl_easy_perform; answers false when a piece
  // could not be stored.
  const std::function<bool(const char*, std::size_t)>* sink = nullptr;
  const OnChunk* on_chunk = nullptr;
  long status = 0;
  // These two flags tell fetch why on_body refused a piece, since libcurl reports every such
  // refusal as the same CURLE_WRITE_ERROR.
  bool too_large = false;
  bool sink_failed = false;
};

// Returning anything but n makes libcurl abandon the transfer, so each refusal below ends the
// download at its first piece.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) return 0;  // the body of a refusal is not the file; the status is reported
  // Checked on every piece, whether or not the server announced a size: with max_bytes 1000 and
  // 900 received, a piece of 200 gives 1100 and is refused.
  if (t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (!(*t->sink)(data, n)) {
    t->sink_failed = true;
    return 0;
  }
  // Counted only after the sink accepted the piece, so received never exceeds max_bytes.
  t->received += n;
  if (t->on_chunk && *t->on_chunk) {
    // Stays -1 when the server announced no length, which reaches on_chunk as nullopt.
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*t->on_chunk)(n, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
  return n;
}

// 8388608 gives "8 MiB", while 1000000 gives "1000000 bytes".
std::string size_text(std::uint64_t bytes) {
  return bytes % (1u << 20) == 0 ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} bytes", bytes);
}

std::expected<void, std::string> fetch(const std::string& url, const FetchLimits& limits, std::string_view what,
                                       const std::function<bool(const char*, std::size_t)>& sink,
                                       const OnChunk* on_chunk) {
  if (!is_https_url(url)) return std::unexpected(fmt::format("o endereço do {} não é HTTPS: {}", what, url));
  // A function-local static, so libcurl's global setup is tried only once per process and a failed
  // result is kept for every later call.
  static const bool global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;  // counted by libcurl
  if (!global_ready) return std::unexpected(std::string("libcurl não pôde ser iniciada"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("libcurl não pôde ser iniciada"));
  CURL* h = easy.get();
  Transfer t{h, limits.max_bytes, 0, &sink, on_chunk};
  const std::string agent = core::user_agent();
  // The && chain stops at the first option libcurl refuses, and any refusal fails the whole
  // download.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  const std::string ca_file = limits.ca_file ? limits.ca_file->string() : std::string();
  if (ok && limits.ca_file) ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK;
  if (ok && limits.stop) ok = core::abandon_on_stop(h, *limits.stop);
  if (!ok) return std::unexpected(std::string("libcurl não pôde ser configurada"));
  // Checked just before the transfer, so a stop raised during setup starts no connection.
  if (limits.stop && limits.stop->requested()) return std::unexpected(std::string(core::kStoppingText));

  const CURLcode rc = curl_easy_perform(h);
  // Read again here because on_body never runs when the body is empty or the transfer fails before
  // any body arrives.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  if (rc == CURLE_OK && t.status == 200) return {};
  std::string problem;
  // The flags come first: a refusal by on_body surfaces as CURLE_WRITE_ERROR and would otherwise
  // be reported as a bad status or a generic error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    problem = fmt::format("maior que {}", size_text(limits.max_bytes));
  } else if (t.sink_failed) {
    problem = "não foi possível gravar o arquivo baixado";
  } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.status != 200)) {
    problem = fmt::format("o servidor respondeu com o status {}", t.status);
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    problem = "redirecionado para um endereço que não é HTTPS";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    problem = "tempo esgotado";
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    problem = "não foi possível conectar ao servidor";
  } else if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR) {
    problem = fmt::format("conexão segura recusada ({})", curl_easy_strerror(rc));
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    problem = core::kStoppingText;
  } else if (rc == CURLE_PARTIAL_FILE) {
    problem = "download interrompido antes do fim";
  } else {
    problem = curl_easy_strerror(rc);
  }
  return std::unexpected(fmt::format("não foi possível obter o {} de {}: {}", what, url, problem));
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, const FetchLimits& limits,
                                                   std::string_view what) {
  std::string body;
  // Never refuses a piece: on_body's bound keeps body at most max_bytes long.
  const std::function<bool(const char*, std::size_t)> sink = [&body](const char* data, std::size_t n) {
    body.append(data, n);
    return true;
  };
  if (auto ok = fetch(url, limits, what, sink, nullptr); !ok) return std::unexpected(std::move(ok.error()));
  return body;
}

std::expected<void, std::string> fetch_to_file(const std::string& url, const FetchLimits& limits, std::FILE* out,
                                               const OnChunk& on_chunk, std::string_view what) {
  const std::function<bool(const char*, std::size_t)> sink = [out](const char* data, std::size_t n) {
    // A short write counts as a failure, which on_body records as sink_failed.
    return std::fwrite(data, 1, n, out) == n;
  };
  if (auto ok = fetch(url, limits, what, sink, &on_chunk); !ok) return ok;
  // Pushes data left in the FILE buffer into the file, so a failure to write it is reported here
  // and not lost.
  if (std::fflush(out) != 0) return std::unexpected(std::string("não foi possível gravar o arquivo baixado"));
  return {};
}

}  // namespace ondrel::app::update
