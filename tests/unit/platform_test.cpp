/*
 * Tests the platform layer and the UTF-8/UTF-16 helpers. It covers replacement of invalid UTF-8
 * and environment reads that tell unset, invalid and empty apart. It also checks the agent folder
 * chosen from XDG_CONFIG_HOME or HOME, lossy path text, dynamic library loading, white-space
 * trimming, and UTF-16 conversion in both directions. Variables are set through test::ScopedEnv,
 * so each expectation depends on those settings being active during the call.
 */
#include <gtest/gtest.h>

#include "core/base/agent_dirs.hpp"
#include "core/platform/platform.hpp"
#include "core/base/utf8.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::core {
namespace {

namespace fs = std::filesystem;

// A truncated but otherwise well-formed prefix becomes a single replacement. Bytes that can never
// be part of a valid sequence are replaced one each, which is why the overlong pair yields two
// replacements.
TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA7\xC3\xA3o", "a\xC3\xA7\xC3\xA3o"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x80", "a\xEF\xBF\xBD"},                          // truncated: one maximal subpart
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::to_valid(c.in), c.out);
    // is_valid must agree with to_valid: text is valid exactly when replacement leaves it
    // unchanged.
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
  }
}

// env_var reports presence separately from `text`, which is empty of value when the content is not
// UTF-8. non_empty() has no value for both invalid and empty content.
TEST(Platform, EnvVarTellsUnsetInvalidAndEmptyApart) {
  {
    test::ScopedEnv v("ONDREL_TEST_VAR", nullptr);
    EXPECT_FALSE(platform::env_var("ONDREL_TEST_VAR").present);
  }
  {
    test::ScopedEnv v("ONDREL_TEST_VAR", "\xC3\x28");
    const auto e = platform::env_var("ONDREL_TEST_VAR");
    EXPECT_TRUE(e.present);
    EXPECT_FALSE(e.text.has_value());
    EXPECT_FALSE(e.non_empty().has_value());
  }
  {
    test::ScopedEnv v("ONDREL_TEST_VAR", "");
    const auto e = platform::env_var("ONDREL_TEST_VAR");
    EXPECT_EQ(e.text, "");
    EXPECT_FALSE(e.non_empty().has_value());
  }
}

// An absolute XDG_CONFIG_HOME wins; otherwise HOME/.config is used. The agent's folder name is
// appended in both cases.
TEST(Platform, AgentFolderFollowsXdgThenHome) {
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(app_data_dir(), fs::path("/x/cfg/Ondrel Signing Agent"));
  }
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");  // not absolute: ignored, as XDG says
  test::ScopedEnv home("HOME", "/home/ana");
  EXPECT_EQ(app_data_dir(), fs::path("/home/ana/.config/Ondrel Signing Agent"));
  // profile_dir follows HOME.
  EXPECT_EQ(platform::profile_dir(), fs::path("/home/ana"));
}

TEST(Platform, PathToTextReplacesInvalidBytes) {
  EXPECT_EQ(platform::path_to_text(fs::path("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

// A failed open returns null and fills `error` with the loader's message, which includes the path.
// A library loaded by soname resolves a known symbol, and symbol returns null for an unknown name.
TEST(Platform, DynamicLibraryReportsTheLoadersText) {
  std::string error;
  EXPECT_EQ(platform::DynamicLibrary::open("/nonexistent/lib.so", error), nullptr);
  EXPECT_NE(error.find("/nonexistent/lib.so"), std::string::npos) << error;
  auto libc = platform::DynamicLibrary::open("libc.so.6", error);
  ASSERT_NE(libc, nullptr) << error;
  EXPECT_NE(libc->symbol("strlen"), nullptr);
  EXPECT_EQ(libc->symbol("no_such_symbol_here"), nullptr);
}

}  // namespace
}  // namespace ondrel::core

namespace ondrel::core {
namespace {

// Trimming stops at the first byte sequence that is not a white-space character, so invalid or
// truncated bytes at an edge are kept.
TEST(Utf8, TrimsUnicodeWhiteSpaceButNotInvalidBytes) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xE3\x80\x80" "a" "\xC2\xA0\xE2\x80\xA8", "a"},  // U+3000, U+00A0, U+2028
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},           // U+200B is not White_Space
      {"\xFF a \xFF", "\xFF a \xFF"},                     // invalid bytes stop the trim
      {" \xC2", "\xC2"},                                  // a truncated sequence is kept
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ondrel::core

namespace ondrel::core {
namespace {

// Strict conversion rejects any unpaired surrogate. Lossy conversion replaces each unpaired unit
// with one replacement character.
TEST(Utf16, UnpairedSurrogatesAreInvalidOrReplaced) {
  const struct {
    std::u16string_view in;
    std::optional<std::string_view> strict;  // none: not valid Unicode
    std::string_view lossy;
  } cases[] = {
      {u"", "", ""},
      {u"C:\\Users\\ana", "C:\\Users\\ana", "C:\\Users\\ana"},
      {u"a\u00E7\u00E3o", "a\xC3\xA7\xC3\xA3o", "a\xC3\xA7\xC3\xA3o"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},               // a surrogate pair
      {std::u16string_view(u"a\xD800" "b", 3), std::nullopt, "a\xEF\xBF\xBD" "b"},  // lone high
      {std::u16string_view(u"\xDC00", 1), std::nullopt, "\xEF\xBF\xBD"},             // lone low
      {std::u16string_view(u"\xDC00\xD800", 2), std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
      {std::u16string_view(u"x\xD83D", 2), std::nullopt, "x\xEF\xBF\xBD"},           // high at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::from_utf16(c.in), c.strict);
    EXPECT_EQ(utf8::from_utf16_lossy(c.in), c.lossy);
  }
}

// to_utf16 replaces invalid bytes by the same rule as to_valid, so converting back must equal
// to_valid of the input.
TEST(Utf16, FromUtf8RoundTripsAndReplacesInvalidBytes) {
  const struct {
    std::string_view in;
    std::u16string_view out;
  } cases[] = {
      {"", u""},
      {"a\xC3\xA7\xC3\xA3o", u"a\u00E7\u00E3o"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF" "b", u"a\uFFFD" "b"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is three invalid bytes
      {"a\xE2\x80", u"a\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::to_utf16(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::from_utf16(utf8::to_utf16(c.in)), utf8::to_valid(c.in));
  }
}

}  // namespace
}  // namespace ondrel::core
