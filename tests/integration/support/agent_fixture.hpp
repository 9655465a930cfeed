#pragma once
// The agent's commands without a window: a SoftHSM2 token behind the fault module, a loopback
// signing server, the application state and the dispatcher, called the way the shell calls it.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "core/base/log.hpp"
#include "core/base/runtime.hpp"
#include "core/base/stop.hpp"
#include "support/loopback_server.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::test {

/// One settled page call.
struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
};

class AgentFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tok-1=";
  static inline const std::string kBase = "/api/signing-agent/requests/tok-1%3D";

  AgentFixture();
  ~AgentFixture() override;

  /// Starts a call as the shell does: names outside the table and arguments that are missing or not
  /// texts are refused with a plain text before the dispatcher sees them.
  std::future<Answer> start(const std::string& name, nlohmann::json args = nlohmann::json::object());
  /// Starts a call and waits for its answer (a test failure after 60 s). The operation that an
  /// `open_request` answers becomes `operation_`.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object());
  /// `args` naming the operation that the last `open_request` through `call` answered, as the page
  /// names the operation of its screen in every step.
  [[nodiscard]] nlohmann::json of_open(nlohmann::json args = nlohmann::json::object()) const;

  /// The server's answers for a whole operation at `base`; `algorithm` in the certificate answer.
  void script_server(const std::string& algorithm = "RSA_SHA256", const std::string& base = kBase);
  [[nodiscard]] std::string link() const;
  [[nodiscard]] std::string origin() const { return server_->origin(); }
  /// "GET", "POST certificate", "POST cancel:<reason>" ... in the order the server saw them; a request
  /// for another token is written with its whole path.
  [[nodiscard]] std::vector<std::string> seen() const;
  /// The status name of the open operation, or "none".
  [[nodiscard]] std::string status();

  SoftHsm token_;
  ScopedEnv fault_{"ONDREL_FAULT", nullptr};
  TempDir home_;
  ScopedEnv xdg_;
  ScopedEnv config_;
  ScopedEnv trusted_;
  ScopedEnv log_dir_;
  ScopedEnv modules_env_{"ONDREL_PKCS11_MODULE", nullptr};
  std::unique_ptr<LoopbackServer> server_ = LoopbackServer::http();
  std::vector<std::uint8_t> bytes_ = {'d', 'o', 'c', 0, 1, 2, 0xFF};
  std::string ana_id_;
  /// The operation that the last successful `open_request` through `call` answered, else empty.
  std::string operation_;
  core::log::CaptureSink capture_;
  /// The operations' transports watch this signal in place of the process's own.
  core::StopSignal stop_;
  std::shared_ptr<app::AppState> state_;
  // Declared last, so its pools are joined before anything the tasks use goes away.
  core::Runtime runtime_{2, 4, 2};
  app::commands::Dispatcher dispatcher_;
};

/// The server's description of the operation, as the page receives it from `fetch_request`.
inline constexpr const char* kRequestInfo =
    R"({"request_id":"r-42","status":"pending","expires_at":"2026-12-31T00:00:00Z",)"
    R"("document":{"name":"Contrato.pdf","version_number":3},"project":{"name":"Obra"},)"
    R"("user":{"name":"Ana"},"meaning":"aprovação","agent":null})";

}  // namespace ondrel::test
