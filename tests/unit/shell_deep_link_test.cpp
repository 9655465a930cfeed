// The URL-scheme facility's rule for a command line.

#include "app/shell/deep_link.hpp"

#include <gtest/gtest.h>

#include "app/shell/config.hpp"

namespace ondrel::app::shell {
namespace {

TEST(DeepLink, SchemesOfTheConfiguration) {
  EXPECT_EQ(deep_link_schemes(build_configuration().plugins), std::vector<std::string>{"ondrel-sign"});
  // Plugins without a deep-link section yield no schemes.
  EXPECT_TRUE(deep_link_schemes(nlohmann::json::object()).empty());
}

TEST(DeepLink, ExactlyProgramAndOneUrlOfARegisteredScheme) {
  const std::vector<std::string> schemes{"ondrel-sign"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;
  };
  // A link is taken only when the command line is the program plus exactly one argument. Leading
  // spaces are trimmed, the scheme is lower-cased while the rest keeps its case, and a bare scheme
  // with its colon counts. A different or longer scheme, a flag, a flag before the URL, or two
  // URLs all yield nothing.
  const std::vector<Case> cases{
      {{"agent", "ondrel-sign://sign?origin=a&request=b"}, {"ondrel-sign://sign?origin=a&request=b"}},
      // Written back as the URL parser serialises it.
      {{"agent", "  ONDREL-SIGN://Sign?x=1"}, {"ondrel-sign://Sign?x=1"}},
      {{"agent", "ondrel-sign:"}, {"ondrel-sign:"}},
      {{"agent"}, {}},
      {{"agent", "https://example.com/"}, {}},
      {{"agent", "ondrel-sign-x://a"}, {}},
      {{"agent", "--dev"}, {}},
      {{"agent", "--request-url", "ondrel-sign://sign"}, {}},
      {{"agent", "ondrel-sign://a", "ondrel-sign://b"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_links(c.args, schemes), c.links) << nlohmann::json(c.args).dump();
}

}  // namespace
}  // namespace ondrel::app::shell
