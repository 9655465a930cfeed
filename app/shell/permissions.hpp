#pragma once
// The resolved permission set of the window "main" and the checker that every "plugin:…" call of the
// page passes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::app::shell {

/// Where the calling page comes from: the shell's own embedded page, or any other address.
enum class ExecutionContext { local, remote };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;   ///< glob patterns over window labels
  std::vector<std::string> webviews;  ///< glob patterns over web view labels
  std::optional<std::uint64_t> scope;
};

struct GrantScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct WindowPermissionSet {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope, std::less<>> plugin_scopes;
  bool app_commands_checked = false;
};

/// The set of the window "main": 103 granted keys, the opener's URL scope.
[[nodiscard]] WindowPermissionSet main_window_permissions();

/// Glob over labels: "*" any run of characters, "?" one character, everything else literal.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

class PermissionChecker {
 public:
  explicit PermissionChecker(WindowPermissionSet set) : set_(std::move(set)) {}

  /// Whether `key` may run for a page in `context` inside the window `window`. Keys without the
  /// "plugin:" prefix are the application's own and pass unless `app_commands_checked` is on.
  [[nodiscard]] bool allows(std::string_view key, std::string_view window, ExecutionContext context) const;

  /// Whether `url` is allowed by the plugin scope of `plugin` (patterns of the form {"url": glob}).
  [[nodiscard]] bool url_in_scope(std::string_view plugin, std::string_view url) const;

  [[nodiscard]] const WindowPermissionSet& set() const { return set_; }

 private:
  WindowPermissionSet set_;
};

}  // namespace ondrel::app::shell
