/*
 * Turns a launch link into a LaunchRequest, or into the first reason to refuse it. The link is
 * trimmed and parsed, its scheme must be ondrel-sign and its action sign; the query is split as
 * form data, the origin parameter is normalised and parsed again, and the request token is held to
 * a length and byte set. Trust is not decided here.
 */
#include "core/trust/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/trust/origin_policy.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core {
namespace {

constexpr std::string_view kScheme = "ondrel-sign";
constexpr std::size_t kMaxTokenBytes = 2048;

AgentError invalid(std::string text) { return AgentError::InvalidLaunchUrl{std::move(text)}; }

// Only ASCII letters, digits and "-", ".", "_", "="; any other byte, a decoded "%2F" among them,
// fails the token.
bool is_token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '=';
}

}  // namespace

Result<LaunchRequest> parse_launch_url(std::string_view link) {
  auto parsed = url::parse(utf8::trim_white_space(link));
  if (!parsed) return std::unexpected(invalid(std::move(parsed.error().text)));
  const url::Url& u = *parsed;
  if (u.scheme != kScheme) {
    return std::unexpected(invalid(fmt::format("esquema esperado {}, recebido {}", kScheme, u.scheme)));
  }

  // "ondrel-sign://sign?…" names the action as the host, "ondrel-sign:sign?…" and
  // "ondrel-sign:///sign?…" as the path.
  std::string_view action;
  if (u.host && !u.host->empty()) {
    action = *u.host;
  } else {
    action = u.path;
    while (action.starts_with('/')) action.remove_prefix(1);
  }
  if (action != "sign") return std::unexpected(invalid(fmt::format("ação desconhecida: {}", action)));

  std::optional<std::string> origin_text;
  std::optional<std::string> token;
  // A repeated parameter overwrites the earlier one, so "origin=a&origin=b" keeps "b"; unknown
  // names are ignored.
  for (auto& [name, value] : url::parse_form_urlencoded(u.query.value_or(""))) {
    if (name == "origin") {
      origin_text = std::move(value);
    } else if (name == "request") {
      token = std::move(value);
    }
  }

  if (!origin_text) return std::unexpected(invalid("falta o parâmetro origin"));
  // Reparsing the normalised text makes LaunchRequest.origin the canonical form, not what the page
  // wrote.
  auto normalised = normalize_origin(*origin_text);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  auto origin = url::parse(*normalised);
  if (!origin) return std::unexpected(invalid(fmt::format("origem inválida: {}", origin.error().text)));

  if (!token) return std::unexpected(invalid("falta o parâmetro request"));
  // The size is counted after form decoding, on the bytes the token actually holds.
  if (token->empty() || token->size() > kMaxTokenBytes)
    return std::unexpected(invalid("token vazio ou grande demais"));
  if (!std::ranges::all_of(*token, is_token_byte))
    return std::unexpected(invalid("token com caracteres inválidos"));

  return LaunchRequest{.origin = std::move(*origin), .request = std::move(*token)};
}

}  // namespace ondrel::core
