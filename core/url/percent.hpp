#pragma once
// Percent-encoding and decoding of the URL Standard, shared by the parser, the host parser and
// the form format.

#include <string>
#include <string_view>

namespace ondrel::core::url::detail {

/// The Standard's percent-encode sets (https://url.spec.whatwg.org/#percent-encoded-bytes). Every set
/// holds the C0 controls and all code points past "~"; kForm is the one of the form format.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kForm };

/// Whether the ASCII byte `c` must be escaped in `set`; bytes past 0x7E always are.
[[nodiscard]] bool in_encode_set(char32_t c, EncodeSet set) noexcept;

/// Appends `code_point` in UTF-8, each byte of it that lies in `set` written as "%XX".
void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);

/// Appends "%" and the byte in two upper-case hexadecimal digits.
void append_escape(std::string& out, unsigned char byte);

/// Bytes with every "%" followed by two hexadecimal digits replaced by the byte they name.
[[nodiscard]] std::string percent_decode(std::string_view bytes);

[[nodiscard]] constexpr bool is_ascii_hex(char32_t c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_alpha(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr char32_t ascii_lower(char32_t c) noexcept {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

/// The code points of UTF-8 text; invalid sequences become U+FFFD, as a browser decodes them.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);
[[nodiscard]] std::string encode_utf8(std::u32string_view code_points);

}  // namespace ondrel::core::url::detail
