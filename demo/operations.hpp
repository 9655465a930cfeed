#pragma once
// The demo signing server's operations: one per click on the page, addressed by a random request
// token, moving from created to a verdict. Every answer to the agent is decided here from what the
// server itself holds (the document, the bytes it prepared, the certificate it read); nothing the
// agent claims is taken on trust. Safe to call from the HTTP server's threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "demo/signer.hpp"

namespace ondrel::demo {

using Clock = std::chrono::system_clock;
using Json = nlohmann::ordered_json;

/// The document every demo operation signs.
struct Document {
  std::string name;
  std::uint32_t version = 1;
  std::string text;
};
[[nodiscard]] const Document& sample_document();

enum class Stage { created, fetched, prepared, valid, invalid, cancelled, expired };
[[nodiscard]] std::string_view stage_name(Stage stage);

/// An HTTP status with its JSON body.
struct Answer {
  int status = 200;
  Json body;
};

/// A new operation as the page learns of it.
struct NewOperation {
  std::string token;
  std::string link;  // ondrel-sign://sign?origin=…&request=…
  std::string expires_at;
};

class Operations {
 public:
  /// `origin` is the server's own origin, written into each launch link; `now` is the clock.
  Operations(std::string origin, std::chrono::seconds lifetime, std::function<Clock::time_point()> now);

  /// A new operation, or none when too many are open.
  [[nodiscard]] std::optional<NewOperation> create();

  // The agent's four requests, by request token (already percent-decoded) and request body.
  [[nodiscard]] Answer load(const std::string& token);
  [[nodiscard]] Answer certificate(const std::string& token, std::string_view body);
  [[nodiscard]] Answer signature(const std::string& token, std::string_view body);
  [[nodiscard]] Answer cancel(const std::string& token, std::string_view body);

  /// The page's view of an operation, or none for an unknown token.
  [[nodiscard]] std::optional<Json> view(const std::string& token);
  /// The stage of an operation (expiry applied), or none.
  [[nodiscard]] std::optional<Stage> stage(const std::string& token);

 private:
  struct Record {
    std::string request_id;
    Clock::time_point expires_at;
    Stage stage = Stage::created;
    Bytes bytes_to_sign;
    std::optional<AcceptedCertificate> certificate;
    std::string cancel_reason;
    std::uint32_t sequence = 0;
  };

  /// The record of `token` with its expiry applied, or the error answer; the caller holds `mu_`.
  [[nodiscard]] std::expected<Record*, Answer> find_locked(const std::string& token);
  void expire_locked(Record& record);
  void prune_locked();

  std::string origin_;
  std::chrono::seconds lifetime_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;
  std::uint32_t created_ = 0;
  std::uint32_t signed_ = 0;
};

}  // namespace ondrel::demo
