#pragma once
// Launch links reaching the running agent: from the command line that started it (replayed by the
// set-up hook), from a second start (through the URL-scheme facility), and their road to the page.

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/state.hpp"

namespace ondrel::app {

inline constexpr std::string_view kAppTarget = "ondrel_signing_agent_lib";
inline constexpr std::string_view kOpenUrlEvent = "ondrel://open-url";
inline constexpr std::string_view kMainWindow = "main";

/// Accepts a link that begins with "ondrel-sign:": it becomes the pending link, goes to the page as
/// the event "ondrel://open-url", and the window "main" comes to the front. Any other text is only
/// logged. Main thread.
void handle_launch_url(shell::AppHandle& app, AppState& state, const std::string& url);

/// Shows, restores and focuses the window "main", each whatever the previous one did; nothing when
/// there is no such window.
void focus_main_window(shell::AppHandle& app);

/// The URL-scheme facility's new-URL event: a JSON array of URL texts, each handed on as the URL
/// parser writes it back. A payload that does not read that way is dropped without a word.
void open_url_listener(shell::AppHandle& app, AppState& state, const std::string& payload);

/// A second start handed over its command line (any link in it went through the URL-scheme facility
/// already): bring the window forward.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace ondrel::app
