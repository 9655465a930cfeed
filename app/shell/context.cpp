/*
 * Builds the application context from build-time values and the given page assets.
 * generated_context checks the version and every window label before it assigns anything, so a
 * throw leaves the context as it was. context_thread_main builds into a local context and moves it
 * into start.result, or stores the exception's message in start.failure.
 */
#include "app/shell/context.hpp"

#include <stdexcept>

#include "app/shell/page_data.hpp"
#include "app/shell/page_scripts.hpp"

namespace ondrel::app::shell {

void generated_context(AppContext& context, const PageAssets& assets) {
  AppConfig configuration = build_configuration();
  const PageAssets owned = assets;
  auto version = core::parse_semver(configuration.version);
  // A version that does not parse stops the build of the context here, before any field of it has
  // changed.
  if (!version) throw std::runtime_error("package version: not a semantic version: " + configuration.version);
  for (const auto& window : configuration.windows)
    if (window.label.empty()) throw std::runtime_error("window label must not be empty");

  const auto scripts = page_scripts();
  context.configuration = std::move(configuration);
  context.package_info = PackageInfo{std::string(kProductName), std::move(*version), kAuthors, kDescription,
                                     kPackageName};
  context.window_icon = WindowIcon{window_icon_rgba(), 32, 32};
  context.permission_checker.emplace(main_window_permissions());
  context.assets = owned;
  context.plugin_scripts.assign(scripts.begin(), scripts.end());
}

AppContext& make_context(AppContext& context, const PageAssets& assets) {
  generated_context(context, assets);
  return context;
}

void context_thread_main(ContextThreadStart& start) {
  try {
    // A local context, so a failed build leaves start.result empty.
    AppContext context;
    make_context(context, start.assets);
    start.result = std::move(context);
  } catch (const std::exception& e) {
    start.failure = e.what();
  }
}

}  // namespace ondrel::app::shell
