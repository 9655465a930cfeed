/*
 * Implements percent-encoding and decoding of URL text and converts between UTF-8 and code points.
 * append_percent_encoded chooses per code point between a literal ASCII byte and "%XX" escapes,
 * using in_encode_set for ASCII and escaping every UTF-8 byte of anything else. percent_decode
 * works byte by byte and never validates the bytes it produces, so callers that need code points
 * pass its result through decode_utf8.
 */
#include "core/url/percent.hpp"

#include "core/base/utf8.hpp"

namespace ondrel::core::url::detail {

// Anything below 0x20 or above 0x7E is escaped in every set. Each set is a smaller set plus some
// characters, nested as Query within SpecialQuery, and Query within Path within Userinfo within
// Component within Form. For example, '|' is kept in a path but escaped in userinfo.
bool in_encode_set(char32_t c, EncodeSet set) noexcept {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_encode_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::kComponent:
      return in_encode_set(c, EncodeSet::kUserinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::kForm:
      return in_encode_set(c, EncodeSet::kComponent) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  // Reached only for a value outside the enumerators; such a value escapes everything.
  return true;
}

void append_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // The high nibble picks the first digit and the low nibble the second, so 0xE9 becomes "%E9".
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set) {
  if (code_point < 0x80) {
    if (in_encode_set(code_point, set)) {
      append_escape(out, static_cast<unsigned char>(code_point));
    } else {
      out.push_back(static_cast<char>(code_point));
    }
    return;
  }
  // A non-ASCII code point has every UTF-8 byte escaped whatever the set, so U+00E9 becomes
  // "%C3%A9".
  std::string bytes;
  utf8::append(bytes, code_point);
  for (const char b : bytes) append_escape(out, static_cast<unsigned char>(b));
}

namespace {
unsigned hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  // Callers check is_ascii_hex first, so only 'A' to 'F' reach this line.
  return static_cast<unsigned>(c - 'A' + 10);
}
}  // namespace

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A "%" without two hex digits after it is copied as is: "%4G" stays "%4G", while "%41"
    // becomes "A".
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

std::u32string decode_utf8(std::string_view text) {
  // Invalid sequences are replaced first, so each step below reads one complete, valid sequence.
  const std::string valid = utf8::to_valid(text);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    const std::size_t n = utf8::valid_sequence_length(std::string_view(valid).substr(i));
    // The lead byte keeps only its payload bits for the sequence length. For C3 A9, n is 2, giving
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t c : code_points) utf8::append(out, c);
  return out;
}

}  // namespace ondrel::core::url::detail
