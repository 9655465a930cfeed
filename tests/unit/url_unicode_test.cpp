// The host mapping's Unicode data, generated at build time: code points of recent Unicode versions,
// the joining types behind a zero width non-joiner, and Normalization Form C.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/url/percent.hpp"
#include "core/url/unicode.hpp"
#include "core/url/url.hpp"

namespace ondrel::core::url {
namespace {

struct DomainCase {
  std::string_view in;
  std::optional<std::string_view> out;  // none: refused
};

void expect_domains(const DomainCase& c) {
  const auto got = domain_to_ascii(c.in);
  if (c.out) {
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text;
    EXPECT_EQ(*got, *c.out) << c.in;
  } else {
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().text, "invalid international domain name") << c.in;
  }
}

TEST(DomainToAscii, CodePointsOfRecentUnicodeVersions) {
  const DomainCase cases[] = {
      {"\xE1\xB2\x89", "xn--d4f"},           // U+1C89 (Unicode 16) maps to U+1C8A
      {"a\xF0\x91\xBC\x84", "xn--a-m03j"},   // U+11F04 Kawi letter (Unicode 15)
      {"\xF0\xAE\xAF\xB0", "xn--8g0n"},      // U+2EBF0 CJK extension I (Unicode 15.1)
      {"\xF0\x90\xB5\x90.a", "xn--dh0d.a"},  // U+10D50 Garay capital: right-to-left, mapped
      {"\xF0\x90\xB5\x90"
       "a",
       std::nullopt},  // ... so no Latin letter in its label
      {"a\xE1\xA0\x86"
       "b",
       "xn--ab-h0o"},  // U+1806 Mongolian todo soft hyphen: valid now, once disallowed
      // A joiner after the virama of a Unicode 16 script (Tulu-Tigalari), and without one.
      {"\xF0\x91\x8E\x92\xF0\x91\x8F\x8E\xE2\x80\x8D\xF0\x91\x8E\x92", "xn--1ugy307gba2v"},
      {"\xF0\x91\x8E\x92\xE2\x80\x8D\xF0\x91\x8E\x92", std::nullopt},
      {"\xF0\x9E\x9B\x80", std::nullopt},         // U+1E6C0: unassigned in the tables' Unicode version
      {"\xCD\xB8", std::nullopt},                 // U+0378: unassigned
      {"\xEF\xBF\xBD", std::nullopt},             // U+FFFD: disallowed
      {"\xF3\xA0\x80\x81", std::nullopt},         // U+E0001 language tag: disallowed
      {"\xC3\xA9.xn--zva", std::nullopt},         // Punycode of U+0378
      {"\xC3\xA9.xn--dh0d", "xn--9ca.xn--dh0d"},  // Punycode of U+10D70, valid as it stands
  };
  for (const auto& c : cases) expect_domains(c);
}

TEST(DomainToAscii, ZeroWidthNonJoinerBetweenJoiningLetters) {
  const DomainCase cases[] = {
      {"\xD8\xA8\xE2\x80\x8C\xD8\xA8", "xn--ngba799q"},  // beh ZWNJ beh: dual-joining on both sides
      {"\xD8\xA8\xD9\x8B\xE2\x80\x8C\xD9\x8B\xD8\xA8",
       "xn--ngba8ha8704a"},                            // transparent marks between count for nothing
      {"\xD8\xA7\xE2\x80\x8C\xD8\xA8", std::nullopt},  // alef joins only to the right
      {"\xD8\xA8\xE2\x80\x8C", std::nullopt},          // nothing after it
      {"a\xE2\x80\x8C"
       "b",
       std::nullopt},  // Latin letters do not join
      {"\xF0\x91\xBC\x92\xF0\x91\xBD\x82\xE2\x80\x8C\xF0\x91\xBC\x92",
       "xn--0ugz651hba4q"},  // after the Kawi conjoiner, a virama
      {"\xCC\x81"
       "a",
       std::nullopt},  // a label may not begin with a mark
  };
  for (const auto& c : cases) expect_domains(c);
}

// An ASCII host with an "xn--" label is decoded and checked like the international label it
// stands for; other ASCII hosts are only lower-cased.
TEST(DomainToAscii, AceLabelsAreDecodedAndChecked) {
  const DomainCase cases[] = {
      {"xn--a", std::nullopt},                     // decodes to U+0080, a control: disallowed
      {"XN--A", std::nullopt},                     // the prefix in any case
      {"xn--ls8h=", std::nullopt},                 // "=" is no Punycode digit
      {"xn--1ug.example", std::nullopt},           // a lone zero width joiner
      {"xn--zn7c.com", std::nullopt},              // U+FFFD
      {"a.xn--", std::nullopt},                    // an empty label after the prefix
      {"xn--example-.com", std::nullopt},          // decodes to ASCII "example"
      {"xn--a-yoc", std::nullopt},                 // Arabic yeh then Latin a: breaks the Bidi rule
      {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},  // "münchen", valid: kept as it is
      {"XN--MNCHEN-3YA.DE", "xn--mnchen-3ya.de"},  // ... and lower-cased
      {"xn--r8jz45g.xn--zca", "xn--r8jz45g.xn--zca"},
      {"m\xC3\xBCnchen.de", "xn--mnchen-3ya.de"},  // the Unicode spelling gives the same host
      {"EXAMPLE.xn", "example.xn"},                // "xn" alone, or "xn-" inside a label, is no prefix
      {"a.bxn--c", "a.bxn--c"},
  };
  for (const auto& c : cases) expect_domains(c);
}

TEST(DomainToAscii, AceLabelsInUrls) {
  for (const std::string_view input :
       {"https://xn--a/", "https://xn--/", "file://xn--/p", "https://xn--ls8h=.example/"}) {
    const auto url = parse(input);
    if (url) {
      ADD_FAILURE() << input << " gave " << url->href();
      continue;
    }
    EXPECT_EQ(url.error().text, "invalid international domain name") << input;
  }
  const auto url = parse("https://XN--Mnchen-3ya.de:443/a");
  ASSERT_TRUE(url.has_value()) << url.error().text;
  EXPECT_EQ(url->href(), "https://xn--mnchen-3ya.de/a");
}

TEST(UnicodeNfc, DecomposesReordersAndComposes) {
  const struct {
    std::u32string_view in;
    std::u32string_view out;
  } cases[] = {
      {U"e\u0301", U"\u00E9"},
      {U"\u212B", U"\u00C5"},                    // singleton decomposition to A with ring
      {U"a\u0301\u0323", U"\u1EA1\u0301"},       // dot below (220) moves before acute (230)
      {U"\u0958", U"\u0915\u093C"},              // composition exclusion stays decomposed
      {U"a\u0304\u0304", U"\u0101\u0304"},       // the second macron is blocked by the first
      {U"\u1100\u1161\u11A8", U"\uAC01"},        // Hangul jamo L V T compose to a syllable
      {U"\uAC00\u11A8", U"\uAC01"},              // an LV syllable takes a trailing consonant
      {U"\u1E0B\u0323", U"\u1E0D\u0307"},        // recomposed around the mark of lower class
      {U"\U0001109A", U"\U0001109A"},            // Kaithi: composed, stays
      {U"\U00011099\U000110BA", U"\U0001109A"},  // ... and its parts compose
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::to_nfc(c.in), c.out) << detail::encode_utf8(c.in);
  }
}

}  // namespace
}  // namespace ondrel::core::url
