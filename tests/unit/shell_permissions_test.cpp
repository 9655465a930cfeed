// The permission set of the window "main" and the checker's decisions.

#include "app/shell/permissions.hpp"

#include <map>

#include <gtest/gtest.h>

namespace ondrel::app::shell {
namespace {

TEST(Permissions, ResolvedSetOfMain) {
  const auto set = main_window_permissions();
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : set.granted) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_EQ(grants.size(), 1U) << key;
    EXPECT_EQ(grants[0].context, ExecutionContext::local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope);
    // The plugin name lies between the 7-character "plugin:" prefix and the '|'. For
    // "plugin:window|close" the '|' is at 13, so substr(7, 6) gives "window".
    ++per_plugin[key.substr(7, key.find('|') - 7)];
  }
  EXPECT_EQ(set.granted.size(), 103U);
  // The counts add up to the 103 above: 8+1+4+5+22+2+8+1+12+4+4+32.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"deep-link", 1}, {"event", 4}, {"image", 5},
                                                    {"menu", 22}, {"opener", 2}, {"path", 8}, {"resources", 1},
                                                    {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 32}}));
  EXPECT_TRUE(set.denied.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  // With this flag off, keys without the plugin: prefix pass regardless of window and context, as
  // the last two CheckerDecisions cases show.
  EXPECT_FALSE(set.app_commands_checked);
  // Only the opener plugin has a URL scope; url_in_scope for any other plugin finds no entry.
  ASSERT_EQ(set.plugin_scopes.size(), 1U);
  const auto& opener = set.plugin_scopes.at("opener");
  EXPECT_EQ(nlohmann::json(opener.allow), nlohmann::json::parse(
                                              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(Permissions, CheckerDecisions) {
  const PermissionChecker checker(main_window_permissions());
  struct Case {
    std::string key;
    std::string window;
    ExecutionContext context;
    bool allowed;
  };
  const auto local = ExecutionContext::local;
  const auto remote = ExecutionContext::remote;
  // A key passes only when granted exactly. Another case of the window name, an empty or different
  // window, the remote context, or a trailing space in the key each turn a granted key into a
  // refusal. Commands such as window|hide simply have no grant.
  const std::vector<Case> cases{
      {"plugin:event|listen", "main", local, true},
      {"plugin:window|close", "main", local, true},
      {"plugin:window|set_focus", "main", local, true},
      {"plugin:updater|check", "main", local, true},
      {"plugin:window|hide", "main", local, false},
      {"plugin:window|destroy", "main", local, false},
      {"plugin:opener|open_path", "main", local, false},
      {"plugin:deep-link|register", "main", local, false},
      {"plugin:event|listen", "main2", local, false},
      {"plugin:event|listen", "Main", local, false},
      {"plugin:event|listen", "", local, false},
      {"plugin:event|listen", "main", remote, false},
      {"plugin:window|close", "main", remote, false},
      {"plugin:event|listen ", "main", local, false},
      {"agent_info", "main", local, true},
      {"sign", "other", remote, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checker.allows(c.key, c.window, c.context), c.allowed) << c.key << " in " << c.window;
}

TEST(Permissions, AppCommandsCheckedWhenTheFlagIsOn) {
  auto set = main_window_permissions();
  // Once the flag is on, app commands need a grant of their own, and agent_info has none.
  set.app_commands_checked = true;
  const PermissionChecker checker(std::move(set));
  EXPECT_FALSE(checker.allows("agent_info", "main", ExecutionContext::local));
}

TEST(Permissions, DeniedWinsOverGranted) {
  auto set = main_window_permissions();
  // A deny for every window ("*") blocks only its own key; grants for the other window commands
  // still stand.
  set.denied["plugin:window|close"] = {CommandGrant{ExecutionContext::local, {"*"}, {}, std::nullopt}};
  const PermissionChecker checker(std::move(set));
  EXPECT_FALSE(checker.allows("plugin:window|close", "main", ExecutionContext::local));
  EXPECT_TRUE(checker.allows("plugin:window|show", "main", ExecutionContext::local));
}

TEST(Permissions, OpenerScope) {
  const PermissionChecker checker(main_window_permissions());
  for (const auto* url : {"https://ondrel.com.br/ajuda", "http://x", "mailto:a@b.c", "tel:+5511"})
    EXPECT_TRUE(checker.url_in_scope("opener", url)) << url;
  // Matching is case-sensitive, so an upper-case scheme falls outside the https pattern.
  for (const auto* url : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "HTTPS://x", "ondrel-sign://sign"})
    EXPECT_FALSE(checker.url_in_scope("opener", url)) << url;
  // A plugin with no scope entry allows no URL.
  EXPECT_FALSE(checker.url_in_scope("updater", "https://x"));
}

TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // * matches any run, including an empty one, and ? matches exactly one character. The whole text
  // must be consumed, so any character after the last literal makes the match fail.
  for (const auto& c : std::vector<Case>{{"main", "main", true}, {"main", "mainx", false}, {"main", "mai", false},
                                         {"*", "", true}, {"m*n", "main", true}, {"m*n", "mainx", false},
                                         {"m?in", "main", true}, {"m?in", "min", false}, {"*a*b", "xaxxb", true},
                                         {"*a*b", "xaxxbc", false}, {"https://*", "https://", true}})
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace ondrel::app::shell
