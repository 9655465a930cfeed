// Domain to ASCII: UTS #46 processing with the URL Standard's flags (nontransitional, CheckHyphens
// off, CheckBidi and CheckJoiners on, STD3 rules and DNS lengths only when strict).
//
// libidn2 holds the UTS #46 mapping table but applies it only inside idn2_lookup_u8, which also
// runs IDNA2008 checks (hyphen positions, label and name lengths, code points IDNA2008 disallows
// though UTS #46 allows them, such as U+2665) that the URL Standard leaves out. So we use libidn2
// for what only it knows (the mapping of each code point, normalisation to NFC, the joining types
// of letters) and run the steps of UTS #46 ourselves, with the Bidi classes and viramas of the
// Unicode Character Database in tables of our own (scripts/gen_unicode_tables.py):
// https://www.unicode.org/reports/tr46/#Processing

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/url/url.hpp"
#include "core/url/bidi.hpp"
#include "core/url/percent.hpp"
#include "core/url/punycode.hpp"

namespace ondrel::core::url {
namespace {

using detail::decode_utf8;
using detail::encode_utf8;

ParseError idna_error() { return {"invalid international domain name"}; }

// A domain is at most 253 bytes in DNS; far longer ones only cost time (Punycode is quadratic).
constexpr std::size_t kMaxCodePoints = 2048;

// The four code points that nontransitional processing keeps as they are ("deviations").
constexpr std::array<char32_t, 4> kDeviations{0x00DF, 0x03C2, 0x200C, 0x200D};
bool is_deviation(char32_t c) { return std::ranges::find(kDeviations, c) != kDeviations.end(); }

// Entries where the UTS #46 mapping table changed after the Unicode version of libidn2's table
// (such as U+1E9E, which now maps to sharp s rather than to "ss"), measured against a newer table
// by scripts/gen_idna_updates.py. Code points assigned since then remain refused.
struct TableUpdate {
  char32_t code_point;
  std::u32string_view mapping;  // empty: ignored
};
constexpr TableUpdate kTableUpdates[] = {
#include "core/url/idna_updates.inc"
};

struct IdnFree {
  void operator()(void* p) const noexcept { idn2_free(p); }
};

// Runs idn2_lookup_u8 and reads its answer back as code points: libidn2's result has each
// non-ASCII label in Punycode.
int lookup(std::u32string_view domain, int flags, std::u32string* result) {
  const std::string in = encode_utf8(domain);
  uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), result ? &raw : nullptr, flags);
  const std::unique_ptr<uint8_t, IdnFree> owner(raw);
  if (rc != IDN2_OK || !result) return rc;
  const std::string_view out(reinterpret_cast<const char*>(raw));
  result->clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = out.find('.', start);
    const std::string_view label = out.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.starts_with("xn--")) {
      const auto decoded = detail::punycode_decode(label.substr(4));
      if (!decoded) return IDN2_PUNYCODE_BAD_INPUT;
      *result += *decoded;
    } else {
      for (const char c : label) result->push_back(static_cast<unsigned char>(c));
    }
    if (dot == std::string_view::npos) return IDN2_OK;
    result->push_back('.');
    start = dot + 1;
  }
}

// Transitional lookups skip libidn2's IDNA2008 checks; the mapping differs from nontransitional
// only for the deviations, which we never hand to it. The text is framed by "000" and "0" so that
// libidn2's rules on a label's first, last, third and fourth code points cannot fire: none of
// them applies to the URL Standard's domains.
constexpr int kProbeFlags = IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;

std::optional<std::u32string> probe(std::u32string_view text, bool std3) {
  std::u32string framed = U"000";
  framed += text;
  framed += U'0';
  std::u32string out;
  if (lookup(framed, kProbeFlags | (std3 ? IDN2_USE_STD3_ASCII_RULES : 0), &out) != IDN2_OK)
    return std::nullopt;
  if (out.size() < 4 || !out.starts_with(U"000") || !out.ends_with(U'0')) return std::nullopt;
  return out.substr(3, out.size() - 4);
}

bool is_ldh(char32_t c) { return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-'; }

// The mapping step for one code point; none when it is disallowed.
std::optional<std::u32string> map_code_point(char32_t c, bool std3) {
  if (c < 0x80) {
    if (std3 && !is_ldh(c) && c != '.') return std::nullopt;
    return std::u32string(1, detail::ascii_lower(c));
  }
  if (is_deviation(c)) return std::u32string(1, c);
  const auto* update = std::ranges::lower_bound(kTableUpdates, c, {}, &TableUpdate::code_point);
  if (update != std::end(kTableUpdates) && update->code_point == c) {
    // Under STD3 rules a mapping to ASCII other than letters, digits and "-" is disallowed.
    if (std3 && std::ranges::any_of(update->mapping, [](char32_t m) { return m < 0x80 && !is_ldh(m); })) {
      return std::nullopt;
    }
    return std::u32string(update->mapping);
  }
  return probe(std::u32string_view(&c, 1), std3);
}

// Code points before which NFC never joins or reorders: starters that are never the second part
// of a composition and have no decomposition. ASCII, CJK ideographs, Hangul syllables and the kana
// letters are such (a voicing mark after a kana letter starts no piece, so it stays with it).
bool starts_nfc_piece(char32_t c) {
  return c < 0x80 || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

// NFC of mapped text, computed by libidn2 piece by piece: pieces begin where NFC cannot join
// across, which keeps each within libidn2's label length (long ASCII, CJK, kana or Hangul runs).
std::optional<std::u32string> to_nfc(std::u32string_view text) {
  std::u32string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start + 1;
    while (end < text.size() && !starts_nfc_piece(text[end])) ++end;
    const std::u32string_view piece = text.substr(start, end - start);
    start = end;
    if (piece.size() == 1) {
      out += piece;
      continue;
    }
    // The deviations would be mapped by a transitional lookup: stand-ins that NFC treats alike
    // (starters that compose with nothing) and that the piece does not hold take their place.
    std::u32string masked(piece);
    std::array<char32_t, kDeviations.size()> stand_in{};
    char32_t next = 0x4E00;  // CJK ideographs: valid, starters, no compositions
    for (std::size_t d = 0; d < kDeviations.size(); ++d) {
      while (masked.find(next) != std::u32string::npos) ++next;
      stand_in[d] = next++;
      std::ranges::replace(masked, kDeviations[d], stand_in[d]);
    }
    auto normal = probe(masked, false);
    if (!normal) return std::nullopt;
    for (std::size_t d = 0; d < kDeviations.size(); ++d)
      std::ranges::replace(*normal, stand_in[d], kDeviations[d]);
    out += *normal;
  }
  return out;
}

bool is_combining_mark(char32_t c) {
  if (c < 0x300 || is_deviation(c)) return false;
  return lookup(std::u32string_view(&c, 1), kProbeFlags, nullptr) == IDN2_LEADING_COMBINING;
}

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

constexpr char32_t kViramas[] = {
#include "core/url/viramas.inc"
};
bool is_virama(char32_t c) { return std::ranges::binary_search(kViramas, c); }

// CheckJoiners: the CONTEXTJ rules of RFC 5892 appendix A.1 and A.2. A joiner right after a
// virama is fine; a zero width non-joiner elsewhere depends on the joining types of the letters
// around it, which only libidn2 knows here. It runs IDNA2008 checks before that one, so such a
// label with a code point IDNA2008 disallows is refused too.
bool joiners_allowed(const std::u32string& label) {
  bool ask_libidn2 = false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    if (i > 0 && is_virama(label[i - 1])) continue;
    if (label[i] == 0x200D) return false;
    ask_libidn2 = true;
  }
  return !ask_libidn2 || lookup(label, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, nullptr) == IDN2_OK;
}

// The validity criteria of UTS #46 section 4.1 for one label, but the Bidi rule, which looks at
// the whole domain. `decoded` marks a label that came from Punycode, whose code points have not
// been through the mapping step.
bool label_is_valid(const std::u32string& label, bool decoded, bool std3) {
  if (label.empty()) return true;
  if (decoded) {
    if (label.starts_with(U"xn--")) return false;
    for (const char32_t c : label) {
      const auto mapped = map_code_point(c, std3);
      if (!mapped || *mapped != std::u32string(1, c)) return false;
    }
    if (to_nfc(label) != label) return false;
  }
  return !is_combining_mark(label.front()) && joiners_allowed(label);
}

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The URL Standard's forbidden domain code points, as far as ASCII holds them.
bool is_forbidden_domain_byte(unsigned char c) {
  static constexpr std::string_view kForbidden(" #%/:<>?@[\\]^|\x7F", 15);
  return c <= 0x1F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::expected<std::string, ParseError> uts46_to_ascii(std::string_view domain, bool std3) {
  // 1. Map.
  std::u32string mapped;
  for (const char32_t c : decode_utf8(domain)) {
    auto m = map_code_point(c, std3);
    if (!m) return std::unexpected(idna_error());
    mapped += *m;
    if (mapped.size() > kMaxCodePoints) return std::unexpected(idna_error());
  }
  // 2. Normalise.
  const auto normal = to_nfc(mapped);
  if (!normal) return std::unexpected(idna_error());
  // 3. Break into labels; 4. convert and validate.
  auto labels = split_labels(*normal);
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
  if (!be_strict && is_ascii(domain)) {
    // An ASCII domain only needs lower-casing; the URL Standard's suite expects "xn--" labels
    // to pass unchecked here.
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
