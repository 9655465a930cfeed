/*
 * Builds the fixed permission set of the window "main" and answers permission questions against
 * it. `main_window_permissions` gives each of the 103 keys one grant for local pages in a window
 * labelled exactly "main", and gives the opener plugin four URL patterns.
 * `PermissionChecker::allows` consults denial grants before permission grants, and both match on
 * the exact context and on window labels through `glob_match`. `url_in_scope` likewise tries a
 * plugin's deny patterns before its allow patterns, using the same matcher on the "url" member.
 */
#include "app/shell/permissions.hpp"

#include <array>

namespace ondrel::app::shell {

namespace {

// The resolved grants of core:default, deep-link:default, opener:default and updater:default, plus
// core:window:allow-close, -show, -set-focus and -unminimize, in byte order of the keys. The app
// plugin's query of this shell's own version is "framework_version".
constexpr std::array<std::string_view, 103> kGrantedKeys = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:deep-link|get_current",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|unminimize",
};

}  // namespace

// With pattern "a*c" and text "abxc": "a" matches, the star is recorded with mark 1, then "c"
// fails against "b" and "x", so the star absorbs one more character each time, until "c" meets "c"
// at the end and the function returns true.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing; `mark` is the text position from which it may grow.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch, the last star takes one more character and matching resumes just after it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest, so "main*" matches "main"; an empty pattern matches only
  // an empty text.
  return p == pattern.size();
}

WindowPermissionSet main_window_permissions() {
  WindowPermissionSet set;
  for (const auto key : kGrantedKeys)
    set.granted[std::string(key)] = {CommandGrant{ExecutionContext::local, {"main"}, {}, std::nullopt}};
  set.plugin_scopes["opener"] = GrantScope{
      {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}, {}};
  // With this off, keys without the "plugin:" prefix pass `allows` with no lookup at all.
  set.app_commands_checked = false;
  return set;
}

namespace {

// Only a grant's context and window patterns are compared; its `webviews` and `scope` are not
// consulted.
bool grant_matches(const std::vector<CommandGrant>& grants, std::string_view window, ExecutionContext context) {
  for (const auto& g : grants) {
    if (g.context != context) continue;
    for (const auto& pattern : g.windows)
      if (glob_match(pattern, window)) return true;
  }
  return false;
}

// An entry that is not an object with a string "url" matches nothing, so it neither allows nor
// denies.
bool scope_value_matches(const nlohmann::json& value, std::string_view url) {
  return value.is_object() && value.contains("url") && value["url"].is_string() &&
         glob_match(value["url"].get_ref<const std::string&>(), url);
}

}  // namespace

bool PermissionChecker::allows(std::string_view key, std::string_view window, ExecutionContext context) const {
  // A key such as "sign" passes here whatever the window or context; any "plugin:" key always goes
  // on to the lookups.
  if (!key.starts_with("plugin:") && !set_.app_commands_checked) return true;
  const auto denied = set_.denied.find(key);
  // A matching denial wins over any grant of the same key.
  if (denied != set_.denied.end() && grant_matches(denied->second, window, context)) return false;
  const auto granted = set_.granted.find(key);
  // A key that is absent from the granted table is refused; for example, "plugin:window|minimize"
  // is not in the table, so it fails even for "main".
  return granted != set_.granted.end() && grant_matches(granted->second, window, context);
}

bool PermissionChecker::url_in_scope(std::string_view plugin, std::string_view url) const {
  const auto scope = set_.plugin_scopes.find(plugin);
  // A plugin with no scope allows no URL.
  if (scope == set_.plugin_scopes.end()) return false;
  for (const auto& d : scope->second.deny)
    if (scope_value_matches(d, url)) return false;
  for (const auto& a : scope->second.allow)
    if (scope_value_matches(a, url)) return true;
  return false;
}

}  // namespace ondrel::app::shell
