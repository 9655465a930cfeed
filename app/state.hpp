#pragma once
// The application state: built once at start-up and shared by every command until the process ends.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/update/pending.hpp"
#include "app/update/settings.hpp"
#include "app/update/update_commands.hpp"
#include "core/operation/flow.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/trust/config.hpp"

namespace ondrel::app {

/// The launch link waiting for the page. The lock is held only to replace or take the link, never
/// across a wait, an event to the page or a window operation.
class PendingUrl {
 public:
  explicit PendingUrl(std::optional<std::string> initial = std::nullopt) : url_(std::move(initial)) {}
  void set(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }
  /// The link, leaving none.
  [[nodiscard]] std::optional<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(url_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> url_;
};

/// `config`, `provider`, `pkcs11_provider` and `dev` never change after start-up; the other members
/// carry their own locks.
struct AppState {
  AppState(core::AgentConfig settings, std::shared_ptr<core::pkcs11::Pkcs11Provider> provider,
           std::optional<std::string> pending, bool development)
      : config(std::move(settings)),
        provider(provider),
        pkcs11_provider(std::move(provider)),
        pending_url(std::move(pending)),
        dev(development) {}

  core::AgentConfig config;
  /// The same provider object twice: as the interface for listing and signing, and as itself for
  /// diagnostics, the test-only marks and rescans.
  std::shared_ptr<core::CertificateProvider> provider;
  std::shared_ptr<core::pkcs11::Pkcs11Provider> pkcs11_provider;
  PendingUrl pending_url;
  core::flow::OperationSlot operation;
  update::PendingUpdate pending_update;
  /// The updater's settings (the build's endpoint and key) and the way the agent starts again after an
  /// installation; tests point both elsewhere.
  update::UpdaterSettings updater = update::build_updater_settings();
  update::Restart restart = update::restart_in_place;
  /// The HTTP transport of each operation's server: the product's settings and the process's stop;
  /// tests give their own stop.
  core::ClientOptions client_options;
  bool dev = false;
};

}  // namespace ondrel::app
