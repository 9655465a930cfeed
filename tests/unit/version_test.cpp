/*
 * Checks how parse_version reads version texts into numeric triples and how the agent's own
 * version compares with server minimums. The first test pins the reading of odd inputs: a
 * lower-case "v" prefix is skipped, a part that is not a number reads as 0, parts past the third
 * are ignored, and an overflowing part becomes 0. The second test relies on the triple's ordering,
 * with kAgentVersion reading as 0.1.3.
 */
#include <gtest/gtest.h>

#include "core/operation/flow.hpp"
#include "core/base/version.hpp"

namespace ondrel::core::flow {
namespace {

TEST(ParseVersion, ReadsDottedTextsAsTheAlgorithmSays) {
  const struct {
    std::string_view text;
    VersionTriple triple;
  } cases[] = {
      {"v1.2.3", {1, 2, 3}},     {"1.2", {1, 2, 0}},   {"2.0.0-beta.1", {2, 0, 0}}, {"1.x.7", {1, 0, 7}},
      {"1..2", {1, 0, 2}},       {"1.2.3.4", {1, 2, 3}}, {"vv3", {3, 0, 0}},        {"", {0, 0, 0}},
      {" 9.9.9", {0, 9, 9}},     {"V1.2.3", {0, 2, 3}}, {"0.1.3", {0, 1, 3}},
      {"18446744073709551615.18446744073709551616.1", {18446744073709551615ull, 0, 1}},
  };
  // The failure message quotes the text, so cases with a leading space or an empty string can be
  // told apart.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.triple) << '"' << c.text << '"';
}

// The load step refuses the agent when its triple is smaller than the server's minimum.
TEST(ParseVersion, MinimumVersionsAgainstThisAgent) {
  const struct {
    std::string_view minimum;
    bool refused;
  } cases[] = {
      {"0.1.4", true},  {"0.2", true},   {"1", true},         {"v0.2.0", true}, {" 9.9.9", true},
      {"0.1.3", false}, {"0.1", false},  {"0.0.9", false},    {"v0.1.3", false}, {"", false},
      {"abc", false},   {"0.1.3.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(kAgentVersion) < parse_version(c.minimum), c.refused) << '"' << c.minimum << '"';
  }
}

}  // namespace
}  // namespace ondrel::core::flow
