#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/url/url.hpp"

namespace ondrel::core::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, ParsesPairsAsTheStandardDoes) {
  const struct {
    std::string_view in;
    Pairs out;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},                                  // empty sequences skipped
      {"a", {{"a", ""}}},                                         // no "=": empty value
      {"=v", {{"", "v"}}},                                        // empty name kept
      {"a==b=c", {{"a", "=b=c"}}},                                // split at the first "=" only
      {"a+b=c+d%2Be", {{"a b", "c d+e"}}},                        // "+" is a blank, "%2B" a plus
      {"x=%41%62%zz%4", {{"x", "Ab%zz%4"}}},                      // bad escapes stay as written
      {"x=%C3%A7%C3%A3o", {{"x", "\xC3\xA7\xC3\xA3o"}}},          // UTF-8 decoded bytes
      {"x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},          // invalid UTF-8: one U+FFFD each
      {"x=\xC3", {{"x", "\xEF\xBF\xBD"}}},                        // raw invalid byte too
      {"origin=a&origin=b", {{"origin", "a"}, {"origin", "b"}}},  // order and repeats kept
      {"n=%00", {{"n", std::string(1, '\0')}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.in), c.out) << c.in;
}

TEST(FormUrlencoded, ByteSerialiserKeepsOnlyTheUnreservedSet) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"abc=", "abc%3D"},
      {"~!'()+&%/:?#", "%7E%21%27%28%29%2B%26%25%2F%3A%3F%23"},
      {"\xC3\xA7", "%C3%A7"},  // upper-case hexadecimal, byte by byte
      {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode_bytes(c.in), c.out) << c.in;
}

TEST(FormUrlencoded, SerialisedBytesParseBackUnchanged) {
  const std::string value = "tok=en+with &odd/bytes\xC3\xA7";
  const auto pairs = parse_form_urlencoded("k=" + form_urlencode_bytes(value));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].second, value);
}

}  // namespace
}  // namespace ondrel::core::url
