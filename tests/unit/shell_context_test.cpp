// The application context built at start-up and the configuration values it carries.

#include "app/shell/context.hpp"
#include "app/update/build_options.hpp"
#include "app/update/settings.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace ondrel::app::shell {
namespace {

TEST(Context, ThreadBodyBuildsTheWholeContext) {
  ContextThreadStart start{embedded_page_assets(), std::nullopt, {}};
  // context_thread_main fills start in place: result on success, or failure, whose text the ASSERT
  // prints.
  context_thread_main(start);
  ASSERT_TRUE(start.result) << start.failure;
  const AppContext& c = *start.result;

  EXPECT_EQ(c.package_info.name, "Ondrel Signing Agent");
  EXPECT_EQ(c.package_info.version, (core::SemVer{0, 1, 3, {}, ""}));
  EXPECT_EQ(c.package_info.description,
            "Ondrel Signing Agent — assinatura digital com certificado A3 (token/cartão) para o Ondrel");
  EXPECT_EQ(c.package_info.crate_name, "ondrel-signing-agent");

  EXPECT_EQ(c.window_icon.width, 32U);
  EXPECT_EQ(c.window_icon.height, 32U);
  // 32 × 32 pixels × 4 RGBA bytes = 4096. The loop starts at index 3 and steps by 4, so it visits
  // every alpha byte and demands full opacity.
  ASSERT_EQ(c.window_icon.rgba.size(), 4096U);
  for (std::size_t i = 3; i < 4096; i += 4) ASSERT_EQ(c.window_icon.rgba[i], 255) << "pixel " << i / 4;
  // The outermost ring is the black background, the inside the page's primary colour #2b1e4f.
  const auto px = [&](int x, int y) { return c.window_icon.rgba.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 3); };
  // px reads row-major, so pixel (3, 16) begins at byte (16 × 32 + 3) × 4 = 2060.
  EXPECT_TRUE(std::ranges::equal(px(0, 0), std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_TRUE(std::ranges::equal(px(3, 16), std::vector<std::uint8_t>{0x2b, 0x1e, 0x4f}));

  ASSERT_TRUE(c.permission_checker);
  // This is the same granted count that the permissions test expects of main_window_permissions().
  EXPECT_EQ(c.permission_checker->set().granted.size(), 103U);
  // Comparing data pointers rather than contents shows the context refers to the embedded table
  // instead of holding a copy.
  EXPECT_EQ(c.assets.files.data(), embedded_page_assets().files.data()) << "refers to the program's table";
  ASSERT_EQ(c.plugin_scripts.size(), 4U);
  // Only the first script is checked for content, namely the text that defines the global object;
  // the other three are only counted.
  EXPECT_NE(c.plugin_scripts[0].find("window.__SHELL__ = {"), std::string_view::npos);
}

TEST(Configuration, Values) {
  const auto c = build_configuration();
  EXPECT_EQ(c.product_name, "Ondrel Signing Agent");
  EXPECT_EQ(c.version, "0.1.3");
  EXPECT_EQ(c.identifier, "br.com.ondrel.SigningAgent");
  ASSERT_EQ(c.windows.size(), 1U);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Ondrel — Assinatura digital");
  // Comparing one tuple reports all four sizes at once when any of them differs.
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(520, 640, 480, 560));
  EXPECT_TRUE(w.center && w.resizable && w.maximizable && w.visible && w.focus);
  EXPECT_EQ(c.security.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
            "http://ipc.localhost");
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_TRUE(c.with_global_api);
  EXPECT_EQ(c.frontend_dist, "../../ui");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.plugins["deep-link"], nlohmann::json::parse(R"({"desktop":{"schemes":["ondrel-sign"]}})"));
  const auto& updater = c.plugins["updater"];
  // One endpoint and one key in the whole build: the configuration carries what the updater uses.
  const auto updater_settings = update::build_updater_settings();
  EXPECT_EQ(updater, (nlohmann::json{{"endpoints", {updater_settings.endpoint}},
                                     {"pubkey", updater_settings.pubkey},
                                     {"windows", {{"installMode", "passive"}}}}));
  // Both values come straight from the build constants, so the configuration, the updater settings
  // and the build share one source.
  EXPECT_EQ(updater_settings.endpoint, update::kBuildUpdateEndpoint);
  EXPECT_EQ(updater_settings.pubkey, update::kBuildUpdatePubkey);
  EXPECT_TRUE(updater_settings.endpoint.starts_with("https://"));
  EXPECT_TRUE(updater_settings.endpoint.ends_with("/agent/latest.json"));
  // Only the key's length is fixed here, not its content.
  EXPECT_EQ(updater_settings.pubkey.size(), 152U);
  // Exactly two plugin sections, deep-link and updater; adding a plugin section means updating
  // this count.
  EXPECT_EQ(c.plugins.size(), 2U);
}

}  // namespace
}  // namespace ondrel::app::shell
