#pragma once
// Which server origins the agent talks to without asking the user. Every comparison of origins is
// byte for byte on one canonical text form, so that two spellings of one origin cannot disagree.

#include <string>
#include <string_view>
#include <vector>

#include "core/trust/config.hpp"
#include "core/base/error.hpp"
#include "core/url/url.hpp"

namespace ondrel::core {

/// The trusted origins and whether plain HTTP to the local machine is accepted. Built afresh for each
/// use, so a change of the trusted-origins file counts at once.
struct OriginPolicy {
  /// Built-in origin first, then the settings' origins, then the remembered ones; normalised, each once.
  std::vector<std::string> allowed;
  /// The settings ask for it, or the agent runs in development mode.
  bool allow_insecure_localhost = false;

  friend bool operator==(const OriginPolicy&, const OriginPolicy&) = default;
};

/// The canonical form "scheme://host[:port]" (the port only when not the scheme's default), with the
/// scheme and host as a browser's URL parser writes them; `InvalidLaunchUrl` for anything that is not
/// a bare origin.
[[nodiscard]] Result<std::string> normalize_origin(std::string_view text);

/// The built-in origin of the maker's web application (a build setting), already normalised.
[[nodiscard]] std::vector<std::string> default_origins();

/// The policy from the built-in origin, the settings, the trusted-origins file and the development
/// flag. Entries that do not normalise are left out without a message.
[[nodiscard]] OriginPolicy origin_policy(const AgentConfig& settings, bool development);

/// Whether a launch link's origin may be used: false when it is listed, true when it is acceptable but
/// the user must confirm it; `OriginNotAllowed` for plain HTTP off the local machine or another scheme.
[[nodiscard]] Result<bool> check_origin(const OriginPolicy& policy, const url::Url& origin);

}  // namespace ondrel::core
