/*
 * Turns a launch link into a LaunchRequest. The link is trimmed of Unicode white space and parsed
 * as a URL, and it must use the ondrel-sign scheme with the action "sign", taken from the host or
 * from the path. The origin and request values then come from the query. The origin goes through
 * normalize_origin and is parsed again, and the token must be 1 to 2048 bytes from a narrow set.
 * Each rejection is an InvalidLaunchUrl error, except a normalize_origin failure, which is passed
 * on as it came.
 */
#include "core/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/origin_policy.hpp"
#include "core/utf8.hpp"

namespace ondrel::core {
namespace {

constexpr std::string_view kScheme = "ondrel-sign";
constexpr std::size_t kMaxTokenBytes = 2048;

AgentError invalid(std::string text) { return AgentError::InvalidLaunchUrl{std::move(text)}; }

/// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// The code point of the valid UTF-8 sequence `s` (whose length the caller has checked).
char32_t decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return b0;
  // The mask keeps the lead byte's payload bits: 0xFF >> 3 = 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For "\xC2\xA0", (0x02 << 6) | 0x20 gives 0xA0, the no-break space.
  char32_t c = b0 & (0xFF >> (s.size() + 1));
  for (std::size_t i = 1; i < s.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

/// `text` without Unicode white space at either end; bytes that are not valid UTF-8 are not white space.
std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    const auto n = utf8::valid_sequence_length(text);
    // A length of zero means the text is empty or starts with bytes that are not valid UTF-8, so
    // the front trimming stops there.
    if (n == 0 || !is_white_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  for (;;) {
    // The last sequence starts at the last byte that is not a continuation byte, at most 4 back.
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    // Reaching the start means the text is empty or holds only continuation bytes, and nothing
    // more is trimmed.
    if (start == 0) break;
    --start;
    const auto tail = text.substr(start);
    // The tail must be exactly one valid sequence that is white space, so a stray byte at the end
    // stops the trimming and is kept.
    if (utf8::valid_sequence_length(tail) != tail.size() || !is_white_space(decode(tail))) break;
    text.remove_suffix(tail.size());
  }
  return text;
}

bool is_token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '=';
}

}  // namespace

Result<LaunchRequest> parse_launch_url(std::string_view link) {
  auto parsed = url::parse(trim_white_space(link));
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
  // Names other than origin and request are ignored, and a repeated name keeps its last value:
  // "origin=a&origin=b" gives b.
  for (auto& [name, value] : url::parse_form_urlencoded(u.query.value_or(""))) {
    if (name == "origin") {
      origin_text = std::move(value);
    } else if (name == "request") {
      token = std::move(value);
    }
  }

  if (!origin_text) return std::unexpected(invalid("falta o parâmetro origin"));
  auto normalised = normalize_origin(*origin_text);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  // The normalised text is parsed once more, so the request carries a parsed URL rather than the
  // link's own spelling.
  auto origin = url::parse(*normalised);
  if (!origin) return std::unexpected(invalid(fmt::format("origem inválida: {}", origin.error().text)));

  if (!token) return std::unexpected(invalid("falta o parâmetro request"));
  if (token->empty() || token->size() > kMaxTokenBytes)
    return std::unexpected(invalid("token vazio ou grande demais"));
  // Only ASCII letters, digits and "-._=" are allowed, so the token never holds a slash, a percent
  // sign or white space.
  if (!std::ranges::all_of(*token, is_token_byte))
    return std::unexpected(invalid("token com caracteres inválidos"));

  return LaunchRequest{.origin = std::move(*origin), .request = std::move(*token)};
}

}  // namespace ondrel::core
