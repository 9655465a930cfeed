#pragma once
// The agent's one error type: every fallible core operation returns its value or an AgentError.
// The codes are a stable contract with the page and the signing server: never renumber or reuse one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace ondrel::core {

/// What the signing server said when it refused a request: its own reason code (else one derived
/// from the HTTP status), its message (else one derived from the status) and the HTTP status.
struct ServerFailure {
  std::string code;
  std::string message;
  std::uint16_t status = 0;

  friend bool operator==(const ServerFailure&, const ServerFailure&) = default;
};

class AgentError {
 public:
  // Variants in their fixed order; the order indexes the code table.
  struct InvalidLaunchUrl { std::string text; };
  struct OriginNotAllowed { std::string text; };
  struct InvalidCertificate { std::string text; };
  struct ModuleNotFound { std::string text; };
  struct ModuleLoad { std::string module; std::string detail; };
  struct NoToken {};
  struct CertificateNotFound { std::string text; };
  struct NoPrivateKey {};
  struct PinIncorrect { bool last_try = false; };
  struct PinLocked {};
  struct TokenRemoved {};
  struct Pkcs11 { std::string function; std::string detail; };
  struct Server { ServerFailure failure; };
  struct AgentOutdated { std::string current; std::string minimum; };
  struct Network { std::string text; };
  struct InvalidResponse { std::string text; };
  struct Config { std::string text; };
  struct Cancelled {};
  struct InvalidState { std::string text; };

  using Variant = std::variant<InvalidLaunchUrl, OriginNotAllowed, InvalidCertificate, ModuleNotFound,
                               ModuleLoad, NoToken, CertificateNotFound, NoPrivateKey, PinIncorrect,
                               PinLocked, TokenRemoved, Pkcs11, Server, AgentOutdated, Network,
                               InvalidResponse, Config, Cancelled, InvalidState>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, AgentError>)
  AgentError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant on purpose

  /// The stable lower-case code ("pin_incorrect"); depends on the variant alone.
  [[nodiscard]] std::string_view code() const noexcept;
  /// The Portuguese text shown to people and written to the log.
  [[nodiscard]] std::string message() const;

  [[nodiscard]] const Variant& variant() const noexcept { return value_; }
  [[nodiscard]] std::size_t index() const noexcept { return value_.index(); }
  template <class V>
  [[nodiscard]] bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept { return std::get_if<V>(&value_); }

  /// The server's own reason for a `Server` error, else nothing.
  [[nodiscard]] const ServerFailure* server_failure() const noexcept;

 private:
  Variant value_;
};

/// The code of the variant at `index`, for tables that run over every variant.
[[nodiscard]] std::string_view agent_error_code(std::size_t index) noexcept;

template <class T>
using Result = std::expected<T, AgentError>;

}  // namespace ondrel::core

template <>
struct fmt::formatter<ondrel::core::AgentError> : fmt::formatter<std::string_view> {
  auto format(const ondrel::core::AgentError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
