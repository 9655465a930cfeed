#pragma once
// The updater: asks the update server's manifest whether a newer agent is published, and downloads,
// verifies and installs it. Every failure is a Portuguese text that the commands pass on.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/update/fetch.hpp"
#include "app/update/manifest.hpp"
#include "app/update/minisign.hpp"
#include "app/update/settings.hpp"

namespace ondrel::app::update {

/// An update found by a check: what the page is told, and what the download needs.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string pub_date;
  std::string url;
  Signature signature;
};

class Updater {
 public:
  /// An updater for `settings`; fails when the endpoint is not https or the key is not a minisign key.
  [[nodiscard]] static std::expected<Updater, std::string> create(UpdaterSettings settings);

  /// Fetches the manifest: an update when it offers a version newer than the running one and than the
  /// one the installation's `current` names (with a package for this platform), none when it does not.
  [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;

  /// Downloads the update's package into the agent's own folder, verifies its signature and that its
  /// signed comment names the update's version and this platform, and makes it the current version.
  /// `on_chunk` hears of each piece received, `on_finish` of the download's end.
  [[nodiscard]] std::expected<void, std::string> download_and_install(const Update& update, const OnChunk& on_chunk,
                                                                      const std::function<void()>& on_finish) const;

  /// The program to start after an installation: the one the installation's `current` link names.
  [[nodiscard]] std::filesystem::path program() const;

 private:
  Updater(UpdaterSettings settings, PublicKey key) : settings_(std::move(settings)), key_(key) {}

  UpdaterSettings settings_;
  PublicKey key_;
};

}  // namespace ondrel::app::update
