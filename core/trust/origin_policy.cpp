#include "core/trust/origin_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/trust/trusted_origins.hpp"

#ifndef ONDREL_DEFAULT_ORIGIN
#error "ONDREL_DEFAULT_ORIGIN must be set by the build (CMake cache variable of the same name)"
#endif

namespace ondrel::core {
namespace {

AgentError invalid(std::string text) { return AgentError::InvalidLaunchUrl{std::move(text)}; }

void add_normalised(std::vector<std::string>& list, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    auto origin = normalize_origin(entry);
    if (!origin) continue;
    if (std::ranges::find(list, *origin) == list.end()) list.push_back(std::move(*origin));
  }
}

}  // namespace

Result<std::string> normalize_origin(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(invalid(fmt::format("origem inválida: {}", parsed.error().text)));
  const url::Url& u = *parsed;
  // An empty host ("file:///", "foo://") names no server either.
  if (!u.host || u.host->empty()) return std::unexpected(invalid("origem sem host"));
  if (u.has_credentials()) return std::unexpected(invalid("origem com credenciais"));
  if (u.query || u.fragment || !(u.path.empty() || u.path == "/")) {
    return std::unexpected(invalid("origem deve ser só esquema://host[:porta]"));
  }
  // The port is appended only when the parser kept one, so the output never carries a port the
  // parser dropped.
  std::string origin = fmt::format("{}://{}", u.scheme, *u.host);
  if (u.port) origin += fmt::format(":{}", *u.port);
  return origin;
}

std::vector<std::string> default_origins() { return {ONDREL_DEFAULT_ORIGIN}; }

OriginPolicy origin_policy(const AgentConfig& settings, bool development) {
  OriginPolicy policy{.allowed = default_origins(),
                      .allow_insecure_localhost = settings.allow_insecure_localhost || development};
  add_normalised(policy.allowed, settings.allowed_origins);
  add_normalised(policy.allowed, load_trusted_origins());
  return policy;
}

Result<bool> check_origin(const OriginPolicy& policy, const url::Url& origin) {
  auto normalised = normalize_origin(origin.href());
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  // Scheme and host are taken from the canonical form, whoever built `origin`.
  const auto canonical = url::parse(*normalised);
  if (!canonical) return std::unexpected(invalid(fmt::format("origem inválida: {}", canonical.error().text)));
  // Only these two spellings count as the local machine; the test looks at the parsed host, so
  // "127.1" (written by the parser as 127.0.0.1) counts too.
  const bool local = canonical->host == "localhost" || canonical->host == "127.0.0.1";
  if (canonical->scheme == "http") {
    if (!(policy.allow_insecure_localhost && local)) {
      return std::unexpected(AgentError::OriginNotAllowed{fmt::format("{} não usa HTTPS", *normalised)});
    }
  } else if (canonical->scheme != "https") {
    return std::unexpected(
        AgentError::OriginNotAllowed{fmt::format("esquema {} não é permitido", canonical->scheme)});
  }
  // True means not listed, so the caller must ask the user; false means already trusted.
  return std::ranges::find(policy.allowed, *normalised) == policy.allowed.end();
}

}  // namespace ondrel::core
