/*
 * Validates, repairs, decodes and encodes UTF-8, and escapes text for log lines.
 * invalid_subpart_length follows Unicode's table of well-formed byte ranges. valid_sequence_length
 * accepts a sequence only when that subpart reaches the full length the lead byte asks for.
 * to_valid, is_valid and trim_white_space walk text with it, and decode and append convert between
 * sequences and code points.
 */
#include "core/base/utf8.hpp"

#include <fmt/format.h>

namespace ondrel::core::utf8 {
namespace {

// Length of the longest prefix of `s` that could still begin a valid sequence (at least 1):
// the "maximal subpart" that one U+FFFD replaces.
std::size_t invalid_subpart_length(std::string_view s) noexcept {
  // Callers pass non-empty text. Stray continuation bytes and the lead bytes C0, C1 and F5–FF take
  // the final branch as a one-byte subpart.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 and F0 narrow the second byte to exclude overlong forms, ED excludes surrogates, and F4
  // stops at U+10FFFF. Only the second byte is narrowed, which is why the loop resets the range to
  // 80–BF.
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if (b0 == 0xED) need = 2, hi = 0x9F;
  else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else return 1;
  std::size_t i = 1;
  // Stops at the first out-of-range byte or at the end of s, so a truncated "E2 82" gives 2.
  for (; i <= need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) break;
    lo = 0x80, hi = 0xBF;
  }
  return i;
}

}  // namespace

std::size_t valid_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  const std::size_t subpart = invalid_subpart_length(s);
  // For "E2 82 AC", subpart and need are both 3, so the result is 3. For "E2 82", the subpart of 2
  // falls short of 3, so the result is 0.
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  return subpart == need ? need : 0;
}

bool is_valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = valid_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::string_view rest = s.substr(i);
    if (const std::size_t n = valid_sequence_length(rest)) {
      out.append(rest.substr(0, n));
      i += n;
    } else {
      out.append(kReplacement);
      // For "E2 82 41", the two-byte subpart becomes one U+FFFD, and then 41 is copied as "A".
      i += invalid_subpart_length(rest);
    }
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return b0;
  // The mask keeps the lead byte's payload bits. For the 3-byte "E2 82 AC", 0xFF >> 4 keeps 2, and
  // (2<<12)|(2<<6)|0x2C gives 0x20AC.
  char32_t c = b0 & (0xFF >> (s.size() + 1));
  for (std::size_t i = 1; i < s.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto n = valid_sequence_length(text);
    if (n == 0 || !is_white_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte, at most 4 back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto tail = text.substr(start);
    // A stray or truncated trailing sequence makes the lengths differ, so trimming stops there.
    if (valid_sequence_length(tail) != tail.size() || !is_white_space(decode(tail))) break;
    text.remove_suffix(tail.size());
  }
  return text;
}

namespace {

// Control characters (C0, DEL, C1) always; the quote and the backslash only inside quotes.
std::string escape(std::string_view value, bool quoted) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[++i]));  // C1 control
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string escape_debug(std::string_view value) { return escape(value, true); }

std::string escape_controls(std::string_view value) { return escape(value, false); }

// cp must be a scalar value. For example, U+20AC takes the three-byte branch and gives E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace ondrel::core::utf8
