/*
 * Fills the fixed application configuration. It sets one window labelled main that loads
 * index.html, centred at 520 by 640 with a 480 by 560 minimum, and the page policy and bundle
 * icons. Its plugin settings register the ondrel-sign link scheme and give the updater the build's
 * endpoint and key.
 */
#include "app/shell/config.hpp"

#include <fmt/format.h>

#include "app/update/build_options.hpp"

namespace ondrel::app::shell {

AppConfig build_configuration() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = "0.1.3";
  c.identifier = kIdentifier;
  c.windows.push_back(WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "Ondrel — Assinatura digital",
      .width = 520,
      .height = 640,
      .min_width = 480,
      .min_height = 560,
      .resizable = true,
      .maximizable = true,
      .center = true,
      .visible = true,
      .focus = true,
  });
  // The IPC origin from the header is the last source of connect-src, after the ipc: scheme.
  c.security.csp = fmt::format(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: {}", kIpcOrigin);
  c.with_global_api = true;
  c.frontend_dist = "../../ui";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // The updater's endpoint and key are the build's options (ONDREL_UPDATE_ENDPOINT, ONDREL_UPDATE_PUBKEY), the
  // same values the updater itself uses.
  c.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {"ondrel-sign"}}}}}},
      {"updater",
       {{"endpoints", {std::string(update::kBuildUpdateEndpoint)}},
        {"pubkey", std::string(update::kBuildUpdatePubkey)},
        {"windows", {{"installMode", "passive"}}}}},
  };
  return c;
}

}  // namespace ondrel::app::shell
