#pragma once
// The URL-scheme facility's rule for a command line: it carries a launch link when it holds exactly
// the program and one argument that parses as a URL in a registered scheme.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::app::shell {

/// The schemes under the "deep-link" plugin settings ("desktop" → "schemes").
[[nodiscard]] std::vector<std::string> deep_link_schemes(const nlohmann::json& plugins);

/// The link of `args` (program path first) as the URL parser writes it back, in a one-element list;
/// empty when the rule does not hold.
[[nodiscard]] std::vector<std::string> launch_links(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& schemes);

}  // namespace ondrel::app::shell
