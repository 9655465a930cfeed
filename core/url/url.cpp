/*
 * Supplies the scheme table and the text getters and serialisers of a parsed Url. Each part is
 * already stored in its serialised form, so href_without_fragment only joins parts, adding
 * separators by which optionals are present. href appends the fragment to that result.
 */
#include "core/url/url.hpp"

#include <fmt/format.h>

#include <array>

namespace ondrel::core::url {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};
// The only schemes is_special accepts. file is special but has no default port.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

}  // namespace

bool is_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return true;
  }
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return s.port;
  }
  return std::nullopt;
}

std::string Url::host_and_port() const {
  if (!host) return "";
  return port ? fmt::format("{}:{}", *host, *port) : *host;
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

// An empty query gives "" here, while href still writes "?" for a query that is present but empty.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::href_without_fragment() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // Credentials are written only when a host is present.
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host_and_port();
  } else if (!opaque_path && path.starts_with("//")) {
    // Without "/." a path whose first segment is empty would read back as an authority.
    out += "/.";
  }
  // A present but empty query still writes "?".
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace ondrel::core::url
