#pragma once
// The bodies of the page's commands. Each takes its arguments already checked by the shell and
// answers JSON or a `CommandError`; the dispatcher decides the thread each runs on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_error.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"
#include "core/base/secret.hpp"

namespace ondrel::app::commands {

// Main thread.
[[nodiscard]] nlohmann::ordered_json agent_info(const AppState& state);
[[nodiscard]] nlohmann::ordered_json take_pending_url(AppState& state);
[[nodiscard]] CommandResult trust_origin(const std::string& origin);

// Step pool: each waits in turn for the operation's lock.
/// `link` numbers the call in the order the page made it: an earlier link never replaces a later one.
[[nodiscard]] CommandResult open_request(AppState& state, const std::string& url, std::uint64_t link);
// Each acts only on `operation`, the id that `open_request` answered, and only while it is the open one.
[[nodiscard]] CommandResult fetch_request(AppState& state, const std::string& operation);
[[nodiscard]] CommandResult choose_certificate(AppState& state, core::Runtime& runtime, const std::string& operation,
                                               const std::string& cert_id);
[[nodiscard]] CommandResult sign(AppState& state, core::Runtime& runtime, const std::string& operation,
                                 core::SecretBuffer pin);
[[nodiscard]] CommandResult cancel(AppState& state, const std::string& operation);

/// `body`'s answer, or the failure `internal` with what it threw: every call gets its one answer, also
/// when a command fails in a way nothing foresaw.
template <class F>
[[nodiscard]] CommandResult answer_caught(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e));
  }
}

/// Receives a command's answer once, on the task pool.
using Done = std::function<void(CommandResult)>;

// Task pool: none touches the operation. The listing and the diagnostics hand their module calls to
// the blocking pool and return at once; `done` gets the answer when the blocking job has ended, so a
// driver that never answers holds a blocking thread and no task thread.
void certificate_listing(AppState& state, core::Runtime& runtime, bool rescan, Done done);
void diagnostics(AppState& state, core::Runtime& runtime, Done done);
[[nodiscard]] CommandResult check_update(AppState& state);
/// None once the agent has been restarted from the installed update (a restart that returns: tests).
[[nodiscard]] std::optional<CommandResult> install_update(AppState& state);

/// One certificate as the page shows it.
struct CertificateView {
  std::string id;
  std::string name;
  std::optional<std::string> document;
  std::string kind;
  std::string issuer;
  std::string not_after;
  bool valid = false;
  std::string token_label;
  std::string module;
  std::size_t chain_len = 0;
  bool test_only = false;

  friend bool operator==(const CertificateView&, const CertificateView&) = default;
};

/// The view of `record` with `test_only` false, judged valid at `now`.
[[nodiscard]] CertificateView make_certificate_view(const core::CertificateRecord& record,
                                                    std::chrono::system_clock::time_point now);
[[nodiscard]] CertificateView make_certificate_view(const core::CertificateRecord& record);
/// The JSON array of the views, members in their fixed order.
[[nodiscard]] nlohmann::ordered_json write_certificate_list(std::vector<CertificateView> views);

}  // namespace ondrel::app::commands
