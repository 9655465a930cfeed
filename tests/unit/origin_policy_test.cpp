/*
 * Tests how launch origins are normalised and checked. normalize_origin must give one canonical
 * text per origin and refuse anything beyond scheme, host and port. origin_policy merges the
 * settings' list and a trusted file, named by ONDREL_AGENT_TRUSTED, into one ordered list without
 * repeats. check_origin either reports whether an origin is missing from that list or returns an
 * error for an unsafe scheme, plain HTTP or a malformed origin. The Expect rows carry either the
 * normalised text or the error's code and message.
 */
#include "core/trust/origin_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/url/url.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::core {
namespace {

// An empty code marks a success row; text then holds the normalised origin.
struct Expect {
  std::string_view code;  // empty: success
  std::string_view text;  // the normalised origin, or the error's message
};

// Special schemes get a lowercased scheme and host. A port is dropped only when it is that
// scheme's default, so http with 443 keeps it. A lone "/" is removed, and surrounding whitespace
// is trimmed. A non-ASCII host and its uppercase ASCII form give the same text. IPv4 shorthand and
// a bare number expand to dotted form, and IPv6 is compressed. A non-special scheme keeps its case
// and port. An empty "@" passes, but any user or password is refused, as is a path, an empty query
// or an empty fragment. Parser errors follow the fixed prefix.
TEST(NormalizeOrigin, GivesOneTextPerOriginAndRefusesAnythingElse) {
  const struct {
    std::string_view in;
    Expect out;
  } cases[] = {
      {"https://a.example", {"", "https://a.example"}},
      {"HTTPS://A.Example", {"", "https://a.example"}},
      {"https://a.example/", {"", "https://a.example"}},
      {"https://a.example:443", {"", "https://a.example"}},
      {"http://a.example:80/", {"", "http://a.example"}},
      {"https://a.example:8443/", {"", "https://a.example:8443"}},
      {"http://a.example:443", {"", "http://a.example:443"}},
      {" \thttps://a.example\n", {"", "https://a.example"}},
      {"https://@a.example", {"", "https://a.example"}},  // empty credentials are no credentials
      {"https://ação.example", {"", "https://xn--ao-siap.example"}},
      {"https://XN--AO-SIAP.example", {"", "https://xn--ao-siap.example"}},
      {"http://127.1:8080", {"", "http://127.0.0.1:8080"}},
      {"http://2130706433", {"", "http://127.0.0.1"}},
      {"http://[0:0::1]:3000/", {"", "http://[::1]:3000"}},
      {"wss://a.example:443", {"", "wss://a.example"}},
      {"web+app://Host.Example:99", {"", "web+app://Host.Example:99"}},  // not special: case kept
      {"a.example",
       {"invalid_launch_url", "URL de lançamento inválido: origem inválida: relative URL without a base"}},
      {"https://a.example:99999",
       {"invalid_launch_url", "URL de lançamento inválido: origem inválida: invalid port number"}},
      {"mailto:someone@a.example", {"invalid_launch_url", "URL de lançamento inválido: origem sem host"}},
      {"file:///etc/passwd", {"invalid_launch_url", "URL de lançamento inválido: origem sem host"}},
      {"web+app:///x", {"invalid_launch_url", "URL de lançamento inválido: origem sem host"}},
      {"https://user@a.example",
       {"invalid_launch_url", "URL de lançamento inválido: origem com credenciais"}},
      {"https://:secret@a.example",
       {"invalid_launch_url", "URL de lançamento inválido: origem com credenciais"}},
      {"https://a.example/app",
       {"invalid_launch_url", "URL de lançamento inválido: origem deve ser só esquema://host[:porta]"}},
      {"https://a.example//",
       {"invalid_launch_url", "URL de lançamento inválido: origem deve ser só esquema://host[:porta]"}},
      {"https://a.example?",
       {"invalid_launch_url", "URL de lançamento inválido: origem deve ser só esquema://host[:porta]"}},
      {"https://a.example#",
       {"invalid_launch_url", "URL de lançamento inválido: origem deve ser só esquema://host[:porta]"}},
      {"https://a.example/?x=1",
       {"invalid_launch_url", "URL de lançamento inválido: origem deve ser só esquema://host[:porta]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = normalize_origin(c.in);
    if (c.out.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.out.text);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().code(), c.out.code);
      EXPECT_EQ(got.error().message(), c.out.text);
    }
  }
}

// normalize_origin returning the built-in origin unchanged shows it is already in normal form.
TEST(DefaultOrigins, OneNormalisedHttpsOrigin) {
  const auto origins = default_origins();
  ASSERT_EQ(origins.size(), 1u);
  EXPECT_TRUE(origins[0].starts_with("https://")) << origins[0];
  EXPECT_EQ(normalize_origin(origins[0]), origins[0]);
}

// Expected order: the built-in origin, then the settings' b and localhost entries, then the file's
// c entry. Every other entry either fails to parse and is dropped, or repeats one already listed
// after normalising, such as the uppercase B with a slash or the built-in origin with ":443" or
// "/".
TEST(OriginPolicy, ListsEachOriginOnceInItsFirstPlace) {
  const std::string builtin = default_origins()[0];
  test::TempDir dir;
  const auto file = dir / "trusted_origins.toml";
  test::ScopedEnv trusted("ONDREL_AGENT_TRUSTED", file.c_str());
  test::write_file(
      file, fmt::format("origins = [\"https://b.example\", \"HTTPS://C.example/\", \"not a url\", \"{}/\"]\n",
                        builtin));
  AgentConfig settings;
  settings.allowed_origins = {builtin + ":443", "no url at all", "https://B.example/", "https://b.example",
                              "http://localhost:8080"};
  const auto policy = origin_policy(settings, false);
  EXPECT_EQ(policy.allowed, (std::vector<std::string>{builtin, "https://b.example", "http://localhost:8080",
                                                      "https://c.example"}));
}

// Neither a missing file nor an "origins" value of the wrong type causes a failure: the list is
// just the defaults.
TEST(OriginPolicy, ADamagedOrMissingFileStillLeavesTheBuiltInOrigin) {
  test::TempDir dir;
  test::ScopedEnv trusted("ONDREL_AGENT_TRUSTED", (dir / "missing.toml").c_str());
  EXPECT_EQ(origin_policy(AgentConfig{}, false).allowed, default_origins());
  test::write_file(dir / "missing.toml", "origins = 1\n");
  EXPECT_EQ(origin_policy(AgentConfig{}, false).allowed, default_origins());
}

// All four combinations: insecure localhost is on when either the setting or development mode asks
// for it.
TEST(OriginPolicy, InsecureLocalhostFromTheSettingsOrDevelopmentMode) {
  test::TempDir dir;
  test::ScopedEnv trusted("ONDREL_AGENT_TRUSTED", (dir / "none.toml").c_str());
  for (const bool setting : {false, true}) {
    for (const bool development : {false, true}) {
      AgentConfig settings;
      settings.allow_insecure_localhost = setting;
      EXPECT_EQ(origin_policy(settings, development).allow_insecure_localhost, setting || development)
          << setting << development;
    }
  }
}

TEST(CheckOrigin, DecidesByTheNormalisedOrigin) {
  // listed has insecure localhost on; strict is the same list with it off.
  const OriginPolicy listed{
      {"https://listed.example", "http://localhost:8080", "https://xn--ao-siap.example"}, true};
  OriginPolicy strict = listed;
  strict.allow_insecure_localhost = false;

  const struct {
    const OriginPolicy* policy;
    std::string_view origin;
    std::variant<bool, Expect> out;
  } cases[] = {
      {&listed, "https://listed.example", false},
      {&listed, "HTTPS://LISTED.example:443/", false},
      {&listed, "https://listed.example:8443", true},
      {&listed, "https://other.example", true},
      {&listed, "https://ação.example", false},
      {&listed, "http://localhost:8080", false},
      {&listed, "http://localhost:3000", true},
      {&listed, "http://127.0.0.1", true},
      {&listed, "http://127.1:5000", true},
      {&strict, "https://listed.example", false},
      {&strict, "http://localhost:8080",
       Expect{"origin_not_allowed", "origem não reconhecida: http://localhost:8080 não usa HTTPS"}},
      {&listed, "http://[::1]:8080",
       Expect{"origin_not_allowed", "origem não reconhecida: http://[::1]:8080 não usa HTTPS"}},
      {&listed, "http://127.0.0.2",
       Expect{"origin_not_allowed", "origem não reconhecida: http://127.0.0.2 não usa HTTPS"}},
      {&listed, "http://localhost.example",
       Expect{"origin_not_allowed", "origem não reconhecida: http://localhost.example não usa HTTPS"}},
      {&listed, "ws://localhost:8080",
       Expect{"origin_not_allowed", "origem não reconhecida: esquema ws não é permitido"}},
      {&listed, "WSS://listed.example",
       Expect{"origin_not_allowed", "origem não reconhecida: esquema wss não é permitido"}},
      {&listed, "ftp://listed.example",
       Expect{"origin_not_allowed", "origem não reconhecida: esquema ftp não é permitido"}},
      {&listed, "https://listed.example/app",
       Expect{"invalid_launch_url", "URL de lançamento inválido: origem deve ser só esquema://host[:porta]"}},
      {&listed, "https://me@listed.example",
       Expect{"invalid_launch_url", "URL de lançamento inválido: origem com credenciais"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // check_origin takes an already parsed URL, so every row must parse. The refusals come from
    // check_origin itself.
    const auto parsed = url::parse(c.origin);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    const auto got = check_origin(*c.policy, *parsed);
    // get_if selects the success branch without throwing on an Expect row.
    if (const bool* unlisted = std::get_if<bool>(&c.out)) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *unlisted);
    } else {
      const auto& e = std::get<Expect>(c.out);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), e.code);
      EXPECT_EQ(got.error().message(), e.text);
    }
  }
}

}  // namespace
}  // namespace ondrel::core
