#pragma once
// The updater's settings: the build's endpoint and public key, the running version and platform, and
// the bounds of its downloads. Tests replace any of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/stop.hpp"

namespace ondrel::app::update {

struct UpdaterSettings {
  /// The manifest's https address, the same for every installed version.
  std::string endpoint;
  /// The Base64 text of the minisign public-key file that signs the packages.
  std::string pubkey;
  /// Only a version strictly newer than this one is offered.
  std::string current_version;
  /// The manifest's platform key: "linux-x86_64".
  std::string platform;
  /// The running program (symbolic links resolved); its installed tree is what an update replaces.
  std::filesystem::path program;

  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_package_bytes = std::uint64_t{256} << 20;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds package_timeout{std::chrono::minutes(15)};
  /// Trusted CA certificates in place of the system's trust store (tests only).
  std::optional<std::filesystem::path> ca_file;
  /// Once raised, no download goes on, nothing is installed and the agent does not start again; the
  /// process's own signal unless a test gives another.
  const core::StopSignal* stop = &core::process_stop();
};

/// The settings this build was made with: the endpoint and key chosen at configure time, the agent's
/// version, this system's platform and the running program.
[[nodiscard]] UpdaterSettings build_updater_settings();

/// The manifest's key for a system and processor as `uname` names them ("Linux", "x86_64" give
/// "linux-x86_64"; "amd64" counts as "x86_64").
[[nodiscard]] std::string platform_key(std::string os, std::string arch);

}  // namespace ondrel::app::update
