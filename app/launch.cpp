#include "app/launch.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/url/url.hpp"

namespace ondrel::app {

void handle_launch_url(shell::AppHandle& app, AppState& state, const std::string& url) {
  if (!url.starts_with("ondrel-sign:")) {
    core::log::warn(kAppTarget, "URL ignorado (esquema inesperado)");
    return;
  }
  core::log::info(kAppTarget, "URL de lançamento recebido");  // never the link itself
  state.pending_url.set(url);
  // The pending link's lock is released by now: the page's answer to the event may take the link.
  if (auto sent = app.emit(kOpenUrlEvent, nlohmann::json(url)); !sent) {
    core::log::warn(kAppTarget, fmt::format("emit: {}", sent.error()));
  }
  focus_main_window(app);
}

void focus_main_window(shell::AppHandle& app) {
  if (!app.has_window(kMainWindow)) return;
  // Each failure is dropped: a window that cannot be shown may still take the focus.
  (void)app.show_window(kMainWindow);
  (void)app.unminimize_window(kMainWindow);
  (void)app.focus_window(kMainWindow);
}

void open_url_listener(shell::AppHandle& app, AppState& state, const std::string& payload) {
  const auto urls = nlohmann::json::parse(payload, nullptr, false);
  if (!urls.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : urls) {
    if (!item.is_string()) return;
    auto parsed = core::url::parse(item.get<std::string>());
    if (!parsed) return;
    links.push_back(parsed->href());
  }
  for (const auto& link : links) handle_launch_url(app, state, link);
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  focus_main_window(app);
}

}  // namespace ondrel::app
