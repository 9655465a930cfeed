// Domain to ASCII: UTS #46 processing with the URL Standard's flags (nontransitional, CheckHyphens
// off, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules and VerifyDnsLength only when strict),
// over the mapping table and the Unicode properties generated at build time (core/url/unicode.hpp):
// https://www.unicode.org/reports/tr46/#Processing

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/url/bidi.hpp"
#include "core/url/percent.hpp"
#include "core/url/punycode.hpp"
#include "core/url/unicode.hpp"
#include "core/url/url.hpp"

namespace ondrel::core::url {
namespace {

using detail::decode_utf8;
using detail::encode_utf8;

ParseError idna_error() { return {"invalid international domain name"}; }

// A domain is at most 253 bytes in DNS; far longer ones only cost time (Punycode is quadratic).
constexpr std::size_t kMaxCodePoints = 2048;

// The mapping step; none when a code point is disallowed. Nontransitional processing keeps the
// deviations (sharp s, final sigma, the joiners) as they are.
std::optional<std::u32string> map_domain(const std::u32string& domain) {
  std::u32string mapped;
  for (const char32_t c : domain) {
    const auto [status, mapping] = detail::idna_entry(c);
    switch (status) {
      case detail::IdnaStatus::kValid:
      case detail::IdnaStatus::kDeviation:
        mapped.push_back(c);
        break;
      case detail::IdnaStatus::kMapped:
        mapped += mapping;
        break;
      case detail::IdnaStatus::kIgnored:
        break;
      case detail::IdnaStatus::kDisallowed:
        return std::nullopt;
    }
    if (mapped.size() > kMaxCodePoints) return std::nullopt;
  }
  return mapped;
}

bool is_ldh(char32_t c) { return (c >= 'a' && c <= 'z') || detail::is_ascii_digit(c) || c == '-'; }

std::vector<std::u32string> split_labels(std::u32string_view domain) {
  std::vector<std::u32string> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find(U'.', start);
    labels.emplace_back(domain.substr(start, dot == std::u32string_view::npos ? dot : dot - start));
    if (dot == std::u32string_view::npos) return labels;
    start = dot + 1;
  }
}

constexpr std::uint8_t kVirama = 9;  // Canonical_Combining_Class

// Whether the first code point before `i` that is not transparent joins to the right (L or D).
bool joins_from_before(const std::u32string& label, std::size_t i) {
  while (i > 0) {
    const auto type = detail::joining_type(label[--i]);
    if (type != detail::JoiningType::kT)
      return type == detail::JoiningType::kL || type == detail::JoiningType::kD;
  }
  return false;
}

// Whether the first code point after `i` that is not transparent joins to the left (R or D).
bool joins_from_after(const std::u32string& label, std::size_t i) {
  while (++i < label.size()) {
    const auto type = detail::joining_type(label[i]);
    if (type != detail::JoiningType::kT)
      return type == detail::JoiningType::kR || type == detail::JoiningType::kD;
  }
  return false;
}

// CheckJoiners: the CONTEXTJ rules of RFC 5892 appendix A.1 and A.2. Either joiner may follow a
// virama; a zero width non-joiner may also stand between letters that would otherwise join
// across it: (Joining_Type L or D) T* ZWNJ T* (R or D).
bool joiners_allowed(const std::u32string& label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    if (i > 0 && detail::combining_class(label[i - 1]) == kVirama) continue;
    if (label[i] == 0x200D || !joins_from_before(label, i) || !joins_from_after(label, i)) return false;
  }
  return true;
}

// The validity criteria of UTS #46 section 4.1 for one label, but the Bidi rule, which looks at
// the whole domain. `decoded` marks a label that came from Punycode, whose code points have not
// been through the mapping step.
bool label_is_valid(const std::u32string& label, bool decoded, bool std3) {
  if (label.empty()) return true;
  // 1. NFC, which the mapping step already gave every label but one from Punycode; 3. no "xn--".
  if (decoded && (label.starts_with(U"xn--") || detail::to_nfc(label) != label)) return false;
  // 5. No mark at the start.
  if (detail::is_mark(label.front())) return false;
  for (const char32_t c : label) {
    // 4. and 6. Valid or deviation (a Punycode label has not been through the mapping step); under
    // STD3 rules, ASCII only as letters, digits and "-".
    const auto status = detail::idna_entry(c).status;
    if (c == '.' || (status != detail::IdnaStatus::kValid && status != detail::IdnaStatus::kDeviation))
      return false;
    if (std3 && c < 0x80 && !is_ldh(c)) return false;
  }
  // 7. CheckJoiners.
  return joiners_allowed(label);
}

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether a label of `domain` (split at ASCII dots only) begins with "xn--" in any case: such a
// label claims to be Punycode, and only the full processing can tell whether it is.
bool has_ace_label(std::string_view domain) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.size() >= 4 && detail::ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
        detail::ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// The URL Standard's forbidden domain code points, as far as ASCII holds them.
bool is_forbidden_domain_byte(unsigned char c) {
  static constexpr std::string_view kForbidden(" #%/:<>?@[\\]^|\x7F", 15);
  return c <= 0x1F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::expected<std::string, ParseError> uts46_to_ascii(std::string_view domain, bool std3) {
  // 1. Map; 2. normalise; 3. break into labels.
  const auto mapped = map_domain(decode_utf8(domain));
  if (!mapped) return std::unexpected(idna_error());
  auto labels = split_labels(detail::to_nfc(*mapped));
  // 4. Convert ("xn--" labels from Punycode) and validate.
  std::vector<bool> decoded(labels.size(), false);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!labels[i].starts_with(U"xn--")) continue;
    if (!std::ranges::all_of(labels[i], [](char32_t c) { return c < 0x80; }))
      return std::unexpected(idna_error());
    std::string ace;
    for (std::size_t k = 4; k < labels[i].size(); ++k) ace.push_back(static_cast<char>(labels[i][k]));
    auto unicode = detail::punycode_decode(ace);
    if (!unicode || unicode->empty() || std::ranges::all_of(*unicode, [](char32_t c) { return c < 0x80; })) {
      return std::unexpected(idna_error());
    }
    labels[i] = std::move(*unicode);
    decoded[i] = true;
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!label_is_valid(labels[i], decoded[i], std3)) return std::unexpected(idna_error());
  }
  if (!detail::passes_bidi_rule(labels)) return std::unexpected(idna_error());
  // ToASCII: each label with a non-ASCII code point becomes "xn--" and its Punycode.
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    if (std::ranges::all_of(labels[i], [](char32_t c) { return c < 0x80; })) {
      out += encode_utf8(labels[i]);
      continue;
    }
    const auto ace = detail::punycode_encode(labels[i]);
    if (!ace) return std::unexpected(idna_error());
    out += "xn--" + *ace;
  }
  return out;
}

// VerifyDnsLength: 1 to 253 bytes without a final dot, each label 1 to 63 bytes.
bool fits_dns(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::size_t length = (dot == std::string_view::npos ? name.size() : dot) - start;
    if (length == 0 || length > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  if (!be_strict && is_ascii(domain) && !has_ace_label(domain)) {
    // For an ASCII domain without an "xn--" label the full processing only lower-cases: nothing
    // in it is mapped, right-to-left, a joiner or a mark. An "xn--" label must be decoded and
    // checked like any international label, or a host the browser refuses (bad Punycode, a
    // joiner out of place, a disallowed code point) would pass here.
    result = domain;
    for (char& c : result) c = static_cast<char>(detail::ascii_lower(static_cast<unsigned char>(c)));
  } else {
    auto ascii = uts46_to_ascii(domain, be_strict);
    if (!ascii) return ascii;
    result = std::move(*ascii);
  }
  if (be_strict) {
    if (!fits_dns(result)) return std::unexpected(idna_error());
    return result;
  }
  if (result.empty()) return std::unexpected(ParseError{"empty host"});
  for (const char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError{"invalid domain character"});
    }
  }
  return result;
}

}  // namespace ondrel::core::url
