/*
 * Tests parse_launch_url, which turns an `ondrel-sign:` link into an origin and a request token,
 * or into an invalid_launch_url error. Accepted links may vary in scheme case, slashes after the
 * scheme, surrounding white space, fragment, extra parameters and percent-encoding; the origin is
 * compared through its normalised href. A rejection carries the text of the first failing check,
 * in the order URL parse, scheme, action, origin, token.
 */
#include "core/trust/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace ondrel::core {
namespace {

// Expected successful result: the origin's normalised href and the decoded token.
struct Accepted {
  std::string origin_href;
  std::string request;
};

/// The message of `InvalidLaunchUrl` with `text`.
std::string rejected(std::string_view text) { return fmt::format("URL de lançamento inválido: {}", text); }

// Percent-encoded origin parameter reused by most cases.
constexpr std::string_view kOrigin = "origin=https%3A%2F%2Fa.example";

TEST(ParseLaunchUrl, AcceptsEveryFormOfTheLink) {
  // 2048 characters is the largest token accepted; 2049 is rejected below.
  const std::string token2048(2048, 'x');
  const struct {
    std::string link;
    Accepted out;
  } cases[] = {
      {fmt::format("ondrel-sign://sign?{}&request=abc", kOrigin), {"https://a.example/", "abc"}},
      {fmt::format("ondrel-sign:sign?{}&request=abc", kOrigin), {"https://a.example/", "abc"}},
      {fmt::format("ondrel-sign:///sign?{}&request=abc", kOrigin), {"https://a.example/", "abc"}},
      {fmt::format("ONDREL-SIGN://sign?{}&request=abc", kOrigin), {"https://a.example/", "abc"}},
      {fmt::format("ondrel-sign://sign/ignored/path?{}&request=abc", kOrigin), {"https://a.example/", "abc"}},
      {fmt::format("  \n ondrel-sign://sign?{}&request=abc\r\n\t", kOrigin), {"https://a.example/", "abc"}},
      // Unicode white space that the URL parser itself would keep (no-break space, line separator).
      {fmt::format("\u00A0\u3000ondrel-sign://sign?{}&request=abc\u2028\u00A0", kOrigin),
       {"https://a.example/", "abc"}},
      {fmt::format("ondrel-sign://sign?{}&request=abc#fragment", kOrigin), {"https://a.example/", "abc"}},
      {fmt::format("ondrel-sign://sign?request=abc&unknown=1&{}", kOrigin), {"https://a.example/", "abc"}},
      {"ondrel-sign://sign?origin=HTTPS://A.Example:443/&request=abc", {"https://a.example/", "abc"}},
      {"ondrel-sign://sign?origin=http%3A%2F%2F127.1%3A8080&request=abc", {"http://127.0.0.1:8080/", "abc"}},
      {"ondrel-sign://sign?origin=https://xn--ao-siap.example:8443&request=abc",
       {"https://xn--ao-siap.example:8443/", "abc"}},
      {fmt::format("ondrel-sign://sign?{}&request=Az09-._=", kOrigin), {"https://a.example/", "Az09-._="}},
      {fmt::format("ondrel-sign://sign?{}&request=ab%2Dc", kOrigin), {"https://a.example/", "ab-c"}},
      {fmt::format("ondrel-sign://sign?{}&request=&request=last", kOrigin), {"https://a.example/", "last"}},
      {fmt::format("ondrel-sign://sign?origin=bad&{}&request=abc", kOrigin), {"https://a.example/", "abc"}},
      {fmt::format("ondrel-sign://sign?{}&request={}", kOrigin, token2048),
       {"https://a.example/", token2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto got = parse_launch_url(c.link);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->origin.href(), c.out.origin_href);
    EXPECT_EQ(got->request, c.out.request);
  }
}

// Parameter names are case-sensitive, so "Origin" and "Request" count as missing. The action must
// be exactly "sign", while the scheme is compared lowercased. Percent-decoding happens before the
// token character check, so %2D is accepted but %2B, %20 and non-ASCII bytes are rejected. A
// literal "+" is rejected rather than read as a space.
TEST(ParseLaunchUrl, RejectsWithTheFirstFailingCheck) {
  // One character past the token length limit.
  const std::string token2049(2049, 'x');
  const struct {
    std::string link;
    std::string text;
  } cases[] = {
      {"sign?origin=x&request=y", "relative URL without a base"},
      {"", "relative URL without a base"},
      {fmt::format("https://sign?{}&request=abc", kOrigin), "esquema esperado ondrel-sign, recebido https"},
      {fmt::format("Ondrel-Signer://sign?{}&request=abc", kOrigin),
       "esquema esperado ondrel-sign, recebido ondrel-signer"},
      {fmt::format("ondrel-sign://SIGN?{}&request=abc", kOrigin), "ação desconhecida: SIGN"},
      {fmt::format("ondrel-sign:Sign?{}&request=abc", kOrigin), "ação desconhecida: Sign"},
      {fmt::format("ondrel-sign://verify?{}&request=abc", kOrigin), "ação desconhecida: verify"},
      {fmt::format("ondrel-sign:sign/extra?{}&request=abc", kOrigin), "ação desconhecida: sign/extra"},
      {fmt::format("ondrel-sign:///sign/extra?{}&request=abc", kOrigin), "ação desconhecida: sign/extra"},
      {fmt::format("ondrel-sign://?{}&request=abc", kOrigin), "ação desconhecida: "},
      {"ondrel-sign://sign", "falta o parâmetro origin"},
      {"ondrel-sign://sign?request=abc", "falta o parâmetro origin"},
      {"ondrel-sign://sign?Origin=https://a.example&request=abc", "falta o parâmetro origin"},
      {"ondrel-sign://sign?origin=nonsense", "origem inválida: relative URL without a base"},
      {"ondrel-sign://sign?origin=mailto:a%40b.example&request=abc", "origem sem host"},
      {"ondrel-sign://sign?origin=https://u:p@a.example&request=abc", "origem com credenciais"},
      {"ondrel-sign://sign?origin=https://a.example/app&request=abc",
       "origem deve ser só esquema://host[:porta]"},
      {"ondrel-sign://sign?origin=https://a.example%3F&request=abc",
       "origem deve ser só esquema://host[:porta]"},
      {"ondrel-sign://sign?origin=https://a.example%23top&request=abc",
       "origem deve ser só esquema://host[:porta]"},
      {fmt::format("ondrel-sign://sign?{}", kOrigin), "falta o parâmetro request"},
      {fmt::format("ondrel-sign://sign?{}&Request=abc", kOrigin), "falta o parâmetro request"},
      {fmt::format("ondrel-sign://sign?{}&request=", kOrigin), "token vazio ou grande demais"},
      {fmt::format("ondrel-sign://sign?{}&request=abc&request=", kOrigin), "token vazio ou grande demais"},
      {fmt::format("ondrel-sign://sign?{}&request={}", kOrigin, token2049), "token vazio ou grande demais"},
      {fmt::format("ondrel-sign://sign?{}&request=a+b", kOrigin), "token com caracteres inválidos"},
      {fmt::format("ondrel-sign://sign?{}&request=a%20b", kOrigin), "token com caracteres inválidos"},
      {fmt::format("ondrel-sign://sign?{}&request=a%2Bb", kOrigin), "token com caracteres inválidos"},
      {fmt::format("ondrel-sign://sign?{}&request=a%C3%A7b", kOrigin), "token com caracteres inválidos"},
      {fmt::format("ondrel-sign://sign?{}&request=a%FFb", kOrigin), "token com caracteres inválidos"},
      {fmt::format("ondrel-sign://sign?{}&request=a/b", kOrigin), "token com caracteres inválidos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 120));
    const auto got = parse_launch_url(c.link);
    // If the link is unexpectedly accepted, the parsed token is printed.
    ASSERT_FALSE(got.has_value()) << got->request;
    EXPECT_EQ(got.error().code(), "invalid_launch_url");
    // The message must be the common prefix built by rejected() plus the check's text.
    EXPECT_EQ(got.error().message(), rejected(c.text));
  }
}

TEST(ParseLaunchUrl, TheOriginIsCheckedBeforeTheToken) {
  // Both wrong: the origin is reported.
  const auto got = parse_launch_url("ondrel-sign://sign?origin=https://a.example/app&request=");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), rejected("origem deve ser só esquema://host[:porta]"));
}

}  // namespace
}  // namespace ondrel::core
