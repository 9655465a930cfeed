#pragma once
// The application configuration fixed at build time: identity, the window "main", the page's
// security policy, bundle icons and plugin settings. Nothing here is read at run time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::app::shell {

/// The maker's reverse-domain identifier; the single-instance name on the session bus.
inline constexpr std::string_view kIdentifier = "br.com.ondrel.SigningAgent";

/// The custom URI scheme under which the shell serves the page; registered as secure so that the
/// page is a secure context. The page's origin is `ondrel-app://localhost`.
inline constexpr std::string_view kPageScheme = "ondrel-app";
inline constexpr std::string_view kPageOrigin = "ondrel-app://localhost";

/// The local IPC origin named at the end of the page's policy. On Linux the page's calls travel
/// through a WebKit script message handler and never reach it; a Windows build on WebView2 would
/// serve its calls there, as desktop frameworks on that web view commonly do.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

struct WindowConfig {
  std::string label;
  std::string url;  ///< a path within the embedded page files
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool center = false;
  bool visible = true;
  bool focus = true;
};

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_api = true;
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  std::vector<std::string> bundle_icons;
  /// One JSON object per plugin that takes settings, under the plugin's name.
  nlohmann::json plugins;
};

/// Every value of the configuration.
[[nodiscard]] AppConfig build_configuration();

inline constexpr std::string_view kProductName = "Ondrel Signing Agent";
inline constexpr std::string_view kAuthors = "Ondrel Tecnologia Ltda.";
inline constexpr std::string_view kDescription =
    "Ondrel Signing Agent — assinatura digital com certificado A3 (token/cartão) para o Ondrel";
inline constexpr std::string_view kPackageName = "ondrel-signing-agent";

}  // namespace ondrel::app::shell
