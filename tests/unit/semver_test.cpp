// Semantic versions: the program's own version and the versions an update offers, read and ordered.

#include "core/base/semver.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondrel::core {
namespace {

TEST(SemVer, ReadsOnlyWhatTheGrammarAllows) {
  for (const char* good : {"0.1.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y.z.--",
                           "1.0.0+build.1", "1.0.0-rc.1+build.1-x"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  // Leading zeros, empty identifiers, underscores or non-ASCII text, surrounding blanks and a `v`
  // prefix are refused. So is a major part of 18446744073709551616, one more than the largest
  // 64-bit value.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ", "1.2.-3", "1.2.3-é",
                          "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardsExampleChain) {
  // semver.org, item 11: each is lower than the next.
  const std::vector<std::string> chain{"0.1.3",         "0.1.4-alpha",      "0.1.4-alpha.1", "0.1.4-alpha.beta",
                                       "0.1.4-beta",    "0.1.4-beta.2",     "0.1.4-beta.11", "0.1.4-rc.1",
                                       "0.1.4",         "0.2.0",            "0.10.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    // Comparing both ways along the chain checks that compare agrees in each direction. Numeric
    // identifiers order by value (beta.2 before beta.11), and a release ranks above its
    // pre-releases.
    const auto a = *parse_semver(chain[i]);
    const auto b = *parse_semver(chain[i + 1]);
    EXPECT_EQ(compare(a, b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare(b, a), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(compare(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
}

TEST(SemVer, KeepsEveryPartAndRefusesTheRest) {
  EXPECT_EQ(parse_semver("0.1.3"), (SemVer{0, 1, 3, {}, ""}));
  // Pre-release identifiers are split on dots, while build metadata is kept as one string.
  EXPECT_EQ(parse_semver("10.20.30-rc.1+build.5"), (SemVer{10, 20, 30, {"rc", "1"}, "build.5"}));
  // A hyphen inside a pre-release identifier does not split it.
  EXPECT_EQ(parse_semver("1.0.0-alpha-1"), (SemVer{1, 0, 0, {"alpha-1"}, ""}));
  for (const auto* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "v1.2.3",
                          "1.2.x", "1.2.3 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace ondrel::core
