#pragma once
// The update manifest that the update server publishes at "/agent/latest.json", the same address for
// every installed version:
//
//   {"version": "0.2.0", "notes": "…" or null (optional), "pub_date": "2026-12-01T12:00:00Z",
//    "packages": {"linux-x86_64": {"url": "https://…/pacote.tar.gz", "signature": "<Base64 of the
//    .minisig file>"}, "windows-x86_64": {…}}}
//
// Members of other names are skipped, so later manifests may add some; a platform this agent does not
// know is skipped likewise. Agents of 0.1.3 and earlier, whose updater replaced the whole prefix, read
// the packages from a required "platforms" instead: a manifest without it is one they refuse, so they
// are never offered a package of this layout.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/minisign.hpp"
#include "core/base/semver.hpp"

namespace ondrel::app::update {

/// The download of one platform.
struct PlatformPackage {
  std::string url;  // https only
  Signature signature;
};

struct Manifest {
  std::string version;
  core::SemVer semver;
  std::optional<std::string> notes;
  std::string pub_date;  // RFC 3339 date and time
  std::optional<PlatformPackage> linux_x86_64;
  std::optional<PlatformPackage> windows_x86_64;

  /// The package for `platform` ("linux-x86_64", "windows-x86_64"), or none.
  [[nodiscard]] const std::optional<PlatformPackage>& package_for(std::string_view platform) const;
};

/// Reads a manifest strictly; the failure text says what was wrong and where.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view text);

/// Whether `url` is an absolute https URL with a host, as packages and the endpoint must be.
[[nodiscard]] bool is_https_url(std::string_view url);

}  // namespace ondrel::app::update
