#pragma once
// Semantic versions (https://semver.org, version 2.0.0): reading and precedence. The program's own
// version and the versions an update manifest offers are read by the same rules.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // kept as written; it takes no part in precedence

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

/// Reads "MAJOR.MINOR.PATCH[-pre.release][+build]" exactly as the grammar allows (no "v" prefix, no
/// leading zeros, no blanks); anything else gives none.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

/// Precedence: numbers in order, then a pre-release sorts before its release, identifiers compared one
/// by one (numeric ones as numbers and below alphanumeric ones), fewer identifiers first.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace ondrel::core
