/*
 * Reads the registered schemes from the plugin settings and picks a launch link out of a command
 * line.
 */
#include "app/shell/deep_link.hpp"

#include <algorithm>

#include "core/url/url.hpp"

namespace ondrel::app::shell {

std::vector<std::string> deep_link_schemes(const nlohmann::json& plugins) {
  std::vector<std::string> out;
  const auto it = plugins.find("deep-link");
  if (it == plugins.end() || !it->contains("desktop")) return out;
  const auto& desktop = (*it)["desktop"];
  if (!desktop.contains("schemes") || !desktop["schemes"].is_array()) return out;
  // Entries that are not strings are skipped without an error.
  for (const auto& s : desktop["schemes"])
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::vector<std::string> launch_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  // With three arguments, such as the program, a link and a flag, no link is returned.
  if (args.size() != 2) return {};
  const auto url = core::url::parse(args[1]);
  if (!url || std::ranges::find(schemes, url->scheme) == schemes.end()) return {};
  return {url->href()};
}

}  // namespace ondrel::app::shell
