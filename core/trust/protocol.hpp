#pragma once
// The launch link that web applications open: ondrel-sign://sign?origin=<server origin>&request=<token>.
// The link comes from any web page, so everything in it is checked before the agent talks to anyone.

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/url/url.hpp"

namespace ondrel::core {

/// A launch link that passed every check.
struct LaunchRequest {
  /// The server origin in its normalised form, parsed again (so `href()` ends with "/" for http(s)).
  url::Url origin;
  /// The request token: 1 to 2048 bytes of ASCII letters, digits, "-", ".", "_" and "=".
  std::string request;

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

/// Parses and checks a launch link; every rejection is `InvalidLaunchUrl` with the reason's text.
/// Touches no file, network or state. The origin is only normalised here, not checked for trust.
[[nodiscard]] Result<LaunchRequest> parse_launch_url(std::string_view link);

}  // namespace ondrel::core
