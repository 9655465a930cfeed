// Focused cases of the URL parser that the launch link and the origin rules lean on; the
// Standard's full suite runs in url_conformance_test.

#include "core/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ondrel::core::url {
namespace {

struct Parts {
  std::string_view input;
  std::string_view href;
  std::string_view scheme;
  std::optional<std::string_view> host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

void expect_parts(const Parts& c, const Url* base = nullptr) {
  const auto url = parse(c.input, base);
  ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().text;
  EXPECT_EQ(url->href(), c.href) << c.input;
  EXPECT_EQ(url->scheme, c.scheme) << c.input;
  EXPECT_EQ(url->host, c.host) << c.input;
  EXPECT_EQ(url->port, c.port) << c.input;
  EXPECT_EQ(url->path, c.path) << c.input;
  EXPECT_EQ(url->query, c.query) << c.input;
  EXPECT_EQ(url->fragment, c.fragment) << c.input;
}

TEST(UrlParse, SchemesHostsAndPorts) {
  const Parts cases[] = {
      // Non-special scheme: the host keeps its case; the action may stand as host or path.
      {"ondrel-sign://Sign?origin=x",
       "ondrel-sign://Sign?origin=x",
       "ondrel-sign",
       "Sign",
       {},
       "",
       "origin=x",
       {}},
      {"ONDREL-SIGN:sign?a=1#f", "ondrel-sign:sign?a=1#f", "ondrel-sign", {}, {}, "sign", "a=1", "f"},
      {"ondrel-sign:///sign?", "ondrel-sign:///sign?", "ondrel-sign", "", {}, "/sign", "", {}},
      {" \t\nondrel-sign://sign/x\n ", "ondrel-sign://sign/x", "ondrel-sign", "sign", {}, "/x", {}, {}},
      // Special schemes: lower-cased host, default port dropped (leading zeros too), "/" path.
      {"HTTPS://Exemplo.COM.br:443", "https://exemplo.com.br/", "https", "exemplo.com.br", {}, "/", {}, {}},
      {"https://h:0443/", "https://h/", "https", "h", {}, "/", {}, {}},
      {"http://h:80/", "http://h/", "http", "h", {}, "/", {}, {}},
      {"ws://h:80/", "ws://h/", "ws", "h", {}, "/", {}, {}},
      {"wss://h:443/", "wss://h/", "wss", "h", {}, "/", {}, {}},
      {"https://h:80/", "https://h:80/", "https", "h", 80, "/", {}, {}},
      {"https://h:8443", "https://h:8443/", "https", "h", 8443, "/", {}, {}},
      {"ondrel-sign://h:443/", "ondrel-sign://h:443/", "ondrel-sign", "h", 443, "/", {}, {}},
      // Every IPv4 notation ends up dotted decimal.
      {"http://127.1", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://2130706433", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://0x7f.0.0.1", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://0177.0.0.1.", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://%31%32%37.0.0.1", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      // IPv6, compressed in lower case.
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/", "http", "[::1]", 8080, "/", {}, {}},
      {"http://[::FFFF:192.168.0.1]", "http://[::ffff:c0a8:1]/", "http", "[::ffff:c0a8:1]", {}, "/", {}, {}},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/", "http", "[1:0:0:2::3]", {}, "/", {}, {}},
      // International names through UTS #46, nontransitional (sharp s is kept).
      {"https://B\xC3\xBC"
       "cher.example",
       "https://xn--bcher-kva.example/",
       "https",
       "xn--bcher-kva.example",
       {},
       "/",
       {},
       {}},
      {"https://fa\xC3\x9F.de", "https://xn--fa-hia.de/", "https", "xn--fa-hia.de", {}, "/", {}, {}},
      {"https://EXAMPLE.\xEF\xBC\xA3\xEF\xBC\xAF\xEF\xBC\xAD",
       "https://example.com/",
       "https",
       "example.com",
       {},
       "/",
       {},
       {}},
      // Opaque host of a non-special scheme: percent-encoded, case kept.
      {"sc://\xC3\xA9X/", "sc://%C3%A9X/", "sc", "%C3%A9X", {}, "/", {}, {}},
      // Query and fragment: present but empty differs from absent.
      {"https://h/?#", "https://h/?#", "https", "h", {}, "/", "", ""},
      {"https://h/p", "https://h/p", "https", "h", {}, "/p", {}, {}},
      // Path dot segments, also percent-encoded ones; the percent-encode sets per component.
      {"http://h/a/./b/../c", "http://h/a/c", "http", "h", {}, "/a/c", {}, {}},
      {"http://h/a/%2e%2E/c/.", "http://h/c/", "http", "h", {}, "/c/", {}, {}},
      {"http://h\\a\\b", "http://h/a/b", "http", "h", {}, "/a/b", {}, {}},
      {"sc://h/a\\b", "sc://h/a\\b", "sc", "h", {}, "/a\\b", {}, {}},  // "\\" only separates in special URLs
      {"http://h/a b\"<>`{}?q 'x#f `",
       "http://h/a%20b%22%3C%3E%60%7B%7D?q%20%27x#f%20%60",
       "http",
       "h",
       {},
       "/a%20b%22%3C%3E%60%7B%7D",
       "q%20%27x",
       "f%20%60"},
      {"sc://h/?'", "sc://h/?'", "sc", "h", {}, "/", "'", {}},
      // A path that begins with an empty segment and no host is written with "/.".
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", "web+demo", {}, {}, "//not-a-host/", {}, {}},
  };
  for (const auto& c : cases) expect_parts(c);
}

TEST(UrlParse, Credentials) {
  const auto url = parse("https://us%65r:p@ss:w@h/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "us%65r");
  // The last "@" ends the credentials; the first ":" separates them, later ones are encoded.
  EXPECT_EQ(url->password, "p%40ss%3Aw");
  EXPECT_EQ(url->href(), "https://us%65r:p%40ss%3Aw@h/");
  EXPECT_TRUE(url->has_credentials());
  const auto empty = parse("https://:@h/");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_credentials());
  EXPECT_EQ(empty->href(), "https://h/");
}

TEST(UrlParse, RelativeToBase) {
  const auto base = parse("https://h:8443/a/b?q#f");
  ASSERT_TRUE(base.has_value());
  const Parts cases[] = {
      {"c", "https://h:8443/a/c", "https", "h", 8443, "/a/c", {}, {}},
      {"../c", "https://h:8443/c", "https", "h", 8443, "/c", {}, {}},
      {"?x", "https://h:8443/a/b?x", "https", "h", 8443, "/a/b", "x", {}},
      {"#g", "https://h:8443/a/b?q#g", "https", "h", 8443, "/a/b", "q", "g"},
      {"", "https://h:8443/a/b?q", "https", "h", 8443, "/a/b", "q", {}},
      {"//other/x", "https://other/x", "https", "other", {}, "/x", {}, {}},
      {"http:x", "http://x/", "http", "x", {}, "/", {}, {}},
  };
  for (const auto& c : cases) expect_parts(c, &*base);
}

TEST(UrlParse, FailuresSayWhy) {
  const struct {
    std::string_view input;
    std::string_view text;
  } cases[] = {
      {"", "relative URL without a base"},
      {"/sign?origin=x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://:443", "empty host"},
      {"http://h:65536", "invalid port number"},
      {"http://h:8a", "invalid port number"},
      {"http://h:99999999999999999999", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://0x100000000", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"http://[::1.2.3.256]", "invalid IPv6 address"},
      {"http://a b", "invalid domain character"},
      {"http://a%25b", "invalid domain character"},
      {"http://a<b", "invalid domain character"},
      {"https://\xEF\xBF\xBD.com", "invalid international domain name"},
      {"https://xn--a.\xC3\x9F", "invalid international domain name"},
      {"https://\xD9\x8A"
       "a",
       "invalid international domain name"},  // right-to-left label ending in Latin
      {"https://\xE2\x80\x8D.example", "invalid international domain name"},  // lone joiner
      {"ondrel-sign://a b/", "invalid host character"},
      {"ondrel-sign://[x]/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().text, c.text) << c.input;
  }
  const auto opaque_base = parse("mailto:someone");
  ASSERT_TRUE(opaque_base.has_value());
  const auto relative = parse("other", &*opaque_base);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().text, "relative URL with a base that cannot have one");
}

TEST(UrlParse, InvalidUtf8ReadsAsReplacementCharacter) {
  const auto url = parse("sc:\xFF?\xC3#\xE2\x82");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "sc:%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

TEST(UrlApi, GettersFollowTheUrlObject) {
  const auto url = parse("https://u:p@H:8443/p?#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->hostname(), "h");
  EXPECT_EQ(url->host_and_port(), "h:8443");
  EXPECT_EQ(url->port_text(), "8443");
  EXPECT_EQ(url->pathname(), "/p");
  EXPECT_EQ(url->search(), "");  // empty query and fragment read as "" like absent ones
  EXPECT_EQ(url->hash(), "");
  EXPECT_EQ(url->href_without_fragment(), "https://u:p@h:8443/p?");
  EXPECT_TRUE(is_special("wss"));
  EXPECT_FALSE(is_special("ondrel-sign"));
  EXPECT_FALSE(is_special("HTTP"));  // schemes reach here lower-cased
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("ondrel-sign"), std::nullopt);
}

TEST(DomainToAscii, FlagsOfTheUrlStandard) {
  const struct {
    std::string in;
    bool strict;
    std::optional<std::string> out;
  } cases[] = {
      {"Example.COM", false, "example.com"},
      {"a_b.example", false, "a_b.example"},  // STD3 rules only when strict
      {"a_b.example", true, std::nullopt},
      {"-x.ab--c.\xC3\x9F", false, "-x.ab--c.xn--zca"},                                // CheckHyphens is off
      {std::string(64, 'a') + ".\xC3\xA9", false, std::string(64, 'a') + ".xn--9ca"},  // no DNS lengths
      {std::string(64, 'a') + ".\xC3\xA9", true, std::nullopt},
      {"\xE2\x99\xA5.net", false, "xn--g6h.net"},  // a symbol IDNA2008 forbids but UTS #46 allows
      {"a\xE2\x80\x8D"
       "b.\xC3\xA9",
       false, std::nullopt},  // joiner without a virama before it
      {"\xE0\xB7\x81\xE0\xB7\x8A\xE2\x80\x8D\xE0\xB6\xBB\xE0\xB7\x93", false,
       "xn--10cl1a0b660p"},                 // after a virama
      {"1.\xD8\xA7", false, std::nullopt},  // a domain with right-to-left text: "1" cannot start a label
      {"a1.\xD8\xA7", false, "a1.xn--mgb"},
      {"xn--99999999999999.\xC3\xA9", false, std::nullopt},  // not valid Punycode
      {"xn--ab-.\xC3\xA9", false, std::nullopt},             // Punycode of plain ASCII
      {"xn--ls8h.\xC3\xA9", false, "xn--ls8h.xn--9ca"},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = domain_to_ascii(c.in, c.strict);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
    }
  }
}

TEST(DomainToAscii, MappingChangesOfLaterUnicodeVersions) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"\xE1\xBA\x9E", "xn--zca"},         // U+1E9E maps to sharp s (once "ss")
      {"\xE1\x82\xA0", "xn--rkj"},         // Georgian capital, once disallowed
      {"\xE3\x88\x80", "xn--()-dmk"},      // parenthesised Hangul, parentheses kept
      {"\xF0\xAF\xA5\x9F", "xn--ruz"},     // corrected CJK compatibility ideograph
      {"a\xF0\x9E\x80\xB0", "xn--a-8sb"},  // modifier letter mapped to Cyrillic
      {"a\xE1\xA0\x8E"
       "b",
       "ab"},  // Mongolian vowel separator ignored
  };
  for (const auto& c : cases) {
    const auto got = domain_to_ascii(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text;
    EXPECT_EQ(*got, c.out) << c.in;
  }  // Under STD3 rules the parentheses make the parenthesised form disallowed.
  EXPECT_FALSE(domain_to_ascii("\xE3\x88\x80", true).has_value());
}

TEST(DomainToAscii, BidiRuleOnceADomainHoldsRightToLeftText) {
  const struct {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"\xD7\x90.a", "xn--4db.a"},     // Hebrew label beside a Latin one
      {"\xC3\xA9-.x", "xn----9fa.x"},  // no right-to-left text: no rule
      {"1.\xD7\x90", std::nullopt},    // 1: a label cannot begin with a digit
      {"\xD7\x90"
       "a",
       std::nullopt},               // 2: no Latin letter in a right-to-left label
      {"\xD7\x90-", std::nullopt},  // 3: nor may it end with a hyphen
      {"\xD7\x90"
       "1",
       "xn--1-zhc"},                       // 3: a digit may end it
      {"\xD7\x90\xCC\x88", "xn--ssa73l"},  // 3: marks after the end count for nothing
      {"\xD7\x90"
       "1\xD9\xA1",
       std::nullopt},                             // 4: European and Arabic digits mixed
      {"\xD7\x90\xD9\xA1", "xn--4db40a"},         // 4: Arabic digits alone
      {"\xC3\xA9\xD7\x90", std::nullopt},         // 5: no Hebrew letter in a left-to-right label
      {"\xC3\xA9-.\xD7\x90", std::nullopt},       // 6: a left-to-right label ends in a letter or digit
      {"a\xCC\x88.\xD7\x90", "xn--4ca.xn--4db"},  // 6: marks after the end count for nothing
  };
  for (const auto& c : cases) {
    const auto got = domain_to_ascii(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
    }
  }
}

TEST(DomainToAscii, LongLabelsOfIdeographsAndSyllables) {
  // Longer than DNS allows a label; the URL Standard sets no length limit.
  std::string han, hangul;
  for (int i = 0; i < 20; ++i) han += "\xE6\xBC\xA2\xE5\xAD\x97";  // U+6F22 U+5B57
  for (int i = 0; i < 5; ++i) {
    hangul +=
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\xEB\x8F\x84\xEB\xA9\x94\xEC\x9D\xB8\xEC\x9D\xB4\xEB\xA6\x84";
  }
  EXPECT_EQ(domain_to_ascii(han + ".example"), "xn--p8saaaaaaaaaaaaaaaaaaa1057hbabbbbbbbbbbbbbbbbbb.example");
  EXPECT_EQ(domain_to_ascii(hangul),
            "xn--3e0baaaa848gbabbb892ncaccc924adaddd8422deaeee447ifafff3hgggg7909jhahhh");
}

TEST(DomainToAscii, VeryLongInternationalNameIsRefused) {
  std::string name;
  for (int i = 0; i < 3000; ++i) name += "\xC3\xA9";
  const auto got = domain_to_ascii(name);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "invalid international domain name");
}

}  // namespace
}  // namespace ondrel::core::url
