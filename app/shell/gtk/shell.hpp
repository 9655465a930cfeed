#pragma once
// The running application's state, shared by the GTK pieces of the shell (internal header).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"

namespace ondrel::app::shell::gtk {

/// The label of the one window the configuration declares.
inline constexpr std::string_view kMainLabel = "main";

/// Where answers settled on any thread find the shell: open while the window "main" lives. Closing it
/// under its lock means no thread posts to a shell that is going or gone.
struct ReplyGate {
  std::mutex mu;
  class Shell* shell = nullptr;  ///< none once closed
};

class Shell final : public AppHandle {
 public:
  Shell(AppContext context, AppCallbacks callbacks, std::vector<std::string> args);

  AppContext context;
  AppCallbacks callbacks;
  std::vector<std::string> args;
  std::vector<std::string> schemes;  ///< of the URL-scheme facility

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;  ///< "main", until destroyed
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool automation = false;  ///< a WebDriver session may take the window's web view (debug builds)
  bool engine_menu = false;  ///< the engine's own context menu is shown (debug builds in development mode)
  int exit_status = 0;

  std::shared_ptr<ReplyGate> gate = std::make_shared<ReplyGate>();

  std::vector<std::string> current_links;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners;

  // AppHandle
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override;
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<std::vector<std::string>, std::string> deep_link_current() override;
  void listen_deep_link(std::function<void(const std::string& payload)> listener) override;
  void post(std::function<void()> task) override;
  void exit(int status) override;

  /// A command line that reached this instance (its own at start, or a second start's): the
  /// URL-scheme facility records its link and tells its listeners.
  void deep_link_from_args(const std::vector<std::string>& argv, bool notify);
  /// No more answers to the page. True the first time only.
  bool close_channel();
  /// The main window's start address within the embedded page.
  [[nodiscard]] std::string start_url() const;
};

// application.cpp
void log_warning(const std::string& text);

// webview.cpp
void setup_web_context(Shell& shell);
WebKitWebView* create_web_view(Shell& shell, bool controlled_by_automation);
void place_web_view(Shell& shell, WebKitWebView* view);

// channel.cpp
void connect_channel(Shell& shell);

}  // namespace ondrel::app::shell::gtk
