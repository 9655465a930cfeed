#pragma once
// The JSON records exchanged with the signing server. Each reader takes the whole body of an
// answer and gives the record or the reader's description of the fault with its position; the
// records own all their data, so nothing refers back to the body.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server/json_reader.hpp"

namespace ondrel::core {

/// The document to be signed.
struct DocumentInfo {
  std::string name;
  std::optional<std::uint32_t> version_number;

  friend bool operator==(const DocumentInfo&, const DocumentInfo&) = default;
};

/// The project or the user of an operation.
struct NamedInfo {
  std::string name;

  friend bool operator==(const NamedInfo&, const NamedInfo&) = default;
};

/// What the server asks of the agent.
struct AgentRequirements {
  std::optional<std::string> min_version;

  friend bool operator==(const AgentRequirements&, const AgentRequirements&) = default;
};

/// The server's description of an operation (answer of the load request).
struct RequestInfo {
  std::string request_id;
  std::string status;      // as sent; never parsed
  std::string expires_at;  // as sent; never parsed
  DocumentInfo document;
  NamedInfo project;
  NamedInfo user;
  std::optional<std::string> meaning;
  std::optional<AgentRequirements> agent;

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

/// The server's preparation of a signature (answer of the certificate request).
struct PreparedSignature {
  std::vector<std::uint8_t> bytes_to_sign;          // decoded from strict Base64
  std::optional<std::string> bytes_to_sign_sha256;  // stored as sent, never compared
  std::string signature_algorithm;
  nlohmann::ordered_json signer;  // as sent; null when absent
  nlohmann::ordered_json policy;  // as sent; null when absent

  friend bool operator==(const PreparedSignature&, const PreparedSignature&) = default;
};

/// The server's account of a registered signature.
struct SignatureSummary {
  std::optional<std::uint32_t> sequence;
  std::optional<std::string> validation_status;
  std::optional<std::string> signer_name;

  friend bool operator==(const SignatureSummary&, const SignatureSummary&) = default;
};

/// The server's acknowledgement of a signature (answer of the signature request).
struct CompletedSignature {
  std::string status;
  SignatureSummary signature;

  friend bool operator==(const CompletedSignature&, const CompletedSignature&) = default;
};

/// The body of a refused request.
struct ServerError {
  std::optional<std::string> error;   // a message for people
  std::optional<std::string> reason;  // a code word for programs

  friend bool operator==(const ServerError&, const ServerError&) = default;
};

// Each reader: exactly one JSON value of the record's form, then nothing but white space.
[[nodiscard]] json::ReadResult<RequestInfo> read_request_info(std::string_view body);
[[nodiscard]] json::ReadResult<PreparedSignature> read_prepared_signature(std::string_view body);
[[nodiscard]] json::ReadResult<CompletedSignature> read_completed_signature(std::string_view body);
[[nodiscard]] json::ReadResult<ServerError> read_server_error(std::string_view body);
/// Any JSON text (the answer to a cancellation, which is checked and dropped).
[[nodiscard]] json::ReadResult<void> read_any_json(std::string_view body);

/// The `RequestInfo` as the page receives it: compact JSON, every member present in order, absent
/// optional values as null and names as texts (empty when the server left them out).
[[nodiscard]] nlohmann::ordered_json request_info_json(const RequestInfo& info);
[[nodiscard]] std::string write_request_info(const RequestInfo& info);

}  // namespace ondrel::core
