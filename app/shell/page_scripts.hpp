#pragma once
// The scripts the shell puts into the page: the global API object and the members of the
// launch-link, opener and updater plugins.

#include <span>
#include <string_view>

namespace ondrel::app::shell {

/// Name of the WebKit script message handler through which the page's calls reach the shell.
inline constexpr std::string_view kMessageHandler = "ondrel";

/// The four page scripts, the global API object's first.
[[nodiscard]] std::span<const std::string_view> page_scripts();

}  // namespace ondrel::app::shell
