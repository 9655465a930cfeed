#pragma once
// The application context: everything fixed at build time that the application builder takes over
// (configuration, package information, window icon, permission checker, page files, page scripts).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/assets.hpp"
#include "app/shell/config.hpp"
#include "app/shell/permissions.hpp"
#include "core/base/semver.hpp"

namespace ondrel::app::shell {

struct PackageInfo {
  std::string name;
  core::SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

/// 32x32 RGBA, rows top to bottom; the pixels are the program's constant data.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfig configuration;
  PackageInfo package_info;
  WindowIcon window_icon;
  std::optional<PermissionChecker> permission_checker;
  PageAssets assets;
  std::vector<std::string_view> plugin_scripts;
};

/// Fills `context` from the built-in values and `assets`. Throws `std::runtime_error` when a built-in
/// value does not convert (which would be a build defect), leaving `context` untouched.
void generated_context(AppContext& context, const PageAssets& assets);

/// Thin entry point around `generated_context`.
AppContext& make_context(AppContext& context, const PageAssets& assets);

/// What start-up hands the context thread, and where the thread leaves its result.
struct ContextThreadStart {
  PageAssets assets;
  /// Filled when the context was built; left empty when it failed.
  std::optional<AppContext> result;
  /// Why it failed, for start-up's one-line message.
  std::string failure;
};

/// The thread's body: builds the context into `start.result`; never throws.
void context_thread_main(ContextThreadStart& start);

/// The name start-up gives the context thread.
inline constexpr std::string_view kContextThreadName = "ondrel-context";

}  // namespace ondrel::app::shell
