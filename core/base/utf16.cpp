// Conversions between UTF-16 (Windows' wide strings) and UTF-8, declared in utf8.hpp.

#include "core/base/utf8.hpp"

namespace ondrel::core::utf8 {
namespace {

// Decodes `units` into `out`; an unpaired surrogate becomes U+FFFD when `lossy`, else fails.
bool decode_utf16(std::u16string_view units, std::string& out, bool lossy) {
  // One byte per unit is a lower bound; append grows the string for longer sequences.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    char32_t cp = u;
    // A high surrogate followed by a low one combines, and ++i consumes the low one. For example,
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return false;
      cp = 0xFFFD;
    }
    append(out, cp);
  }
  return true;
}

}  // namespace

std::optional<std::string> from_utf16(std::u16string_view units) {
  std::string out;
  if (!decode_utf16(units, out, false)) return std::nullopt;
  return out;
}

std::string from_utf16_lossy(std::u16string_view units) {
  std::string out;
  decode_utf16(units, out, true);
  return out;
}

std::u16string to_utf16(std::string_view text) {
  // After repair, each step sees one whole valid sequence, so n is never 0 and decode's
  // precondition holds.
  const std::string valid = to_valid(text);
  std::u16string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t n = valid_sequence_length(std::string_view(valid).substr(i));
    const char32_t cp = decode(std::string_view(valid).substr(i, n));
    i += n;
    // For U+1F600, subtracting 0x10000 leaves 0xF600. Its top ten bits, 0x3D, give D83D, and its
    // low ten bits, 0x200, give DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace ondrel::core::utf8
