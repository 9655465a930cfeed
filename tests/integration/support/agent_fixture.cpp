/*
 * Sets up a whole agent with no window, bound to the test's own folder, token and loopback server.
 * The constructor points the settings, trusted-origins and log paths under a temporary home. It
 * builds the state with the fault module as its only module and the server's origin allowed, then
 * lets the dispatcher serve it on the fixture's runtime. `start` refuses bad names and arguments
 * the way the shell does and hands the rest to the dispatcher, settling a future from the reply.
 * `call` waits on that future and remembers the operation `open_request` returns, and `seen` and
 * `status` read what the server and the state hold afterwards.
 */
#include "support/agent_fixture.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/base/crypto.hpp"
#include "core/pkcs11/provider.hpp"

namespace ondrel::test {

// Members are set up in the header's order, not this list's. `home_` and `server_` come before the
// variables and `state_`, so their paths and `origin()` are ready when used here.
AgentFixture::AgentFixture()
    : xdg_("XDG_CONFIG_HOME", (home_.path() / "config").c_str()),
      config_("ONDREL_AGENT_CONFIG", (home_.path() / "agent.toml").c_str()),
      trusted_("ONDREL_AGENT_TRUSTED", (home_.path() / "trusted_origins.toml").c_str()),
      log_dir_("ONDREL_AGENT_LOG_DIR", (home_.path() / "logs").c_str()),
      ana_id_(core::crypto::sha256_hex(SoftHsm::der("ana"))),
      state_(std::make_shared<app::AppState>(
          core::AgentConfig{{}, {server_->origin()}, true},
          std::make_shared<core::pkcs11::Pkcs11Provider>(
              std::vector<core::pkcs11::DiscoveredModule>{{ONDREL_FAULT_MODULE, "fault", false}},
              std::vector<core::pkcs11::MissingModule>{}),
          std::nullopt, false)),
      dispatcher_(state_, runtime_) {
  // No test of this fixture asks the maker's update server: checks end at once, refused on loopback.
  state_->updater.endpoint = fmt::format("https://127.0.0.1:{}/agent/latest.json", unused_port());
  // The fixture owns `stop_`, and it is declared before `state_`, so the pointer stays valid for
  // as long as the state lives.
  state_->client_options.stop = &stop_;
  script_server();
}

// Shutting the runtime down first, in the body, ends its tasks before any member is destroyed,
// including the state and dispatcher those tasks use.
AgentFixture::~AgentFixture() { runtime_.shutdown(); }

// The routes answer a whole operation: request info, a certificate answer carrying `bytes_` in
// base64 and `algorithm`, a completed signature and an accepted cancel.
void AgentFixture::script_server(const std::string& algorithm, const std::string& base) {
  server_->on("GET", base, Reply::json(200, kRequestInfo));
  server_->on("POST", base + "/certificate",
              Reply::json(200, R"({"bytes_to_sign":")" + core::crypto::base64_encode(bytes_) +
                                   R"(","signature_algorithm":")" + algorithm +
                                   R"(","signer":{"name":"ANA MARIA DA SILVA"},"policy":{"id":"pol-7"}})"));
  server_->on("POST", base + "/signature",
              Reply::json(200, R"({"status":"completed","signature":{"sequence":1,"validation_status":"valid",)"
                               R"("signer_name":"ANA MARIA DA SILVA"},"extra":true})"));
  server_->on("POST", base + "/cancel", Reply::json(200, R"({"ok":true})"));
}

std::string AgentFixture::link() const {
  return "ondrel-sign://sign?origin=" + server_->origin() + "&request=" + kToken;
}

std::future<Answer> AgentFixture::start(const std::string& name, nlohmann::json args) {
  // The promise is shared so the reply's callback keeps it alive wherever and whenever the reply
  // is settled.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  app::shell::Reply reply([promise](bool ok, nlohmann::ordered_json value) {
    promise->set_value(Answer{ok, std::move(value)});
  });
  const auto specs = app::commands::command_specs();
  const auto spec = std::ranges::find(specs, name, &app::shell::CommandSpec::name);
  if (spec == specs.end()) {
    reply.reject("comando desconhecido: " + name);
  } else if (auto refused = app::shell::check_arguments(*spec, args)) {
    reply.reject(*refused);
  } else {
    EXPECT_TRUE(dispatcher_.invoke_handler(name, args, reply)) << name;
  }
  return future;
}

Answer AgentFixture::call(const std::string& name, nlohmann::json args) {
  auto future = start(name, std::move(args));
  // On timeout the test gets a failure and a default Answer with `ok` false, so it goes on without
  // blocking.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return {};
  }
  Answer answer = future.get();
  // Only a successful `open_request` updates `operation_`, and `at` throws if the answer has no
  // "operation".
  if (name == "open_request" && answer.ok) operation_ = answer.value.at("operation").get<std::string>();
  return answer;
}

nlohmann::json AgentFixture::of_open(nlohmann::json args) const {
  args["operation"] = operation_;
  return args;
}

std::vector<std::string> AgentFixture::seen() const {
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) {
    const std::string path = r.path();
    std::string entry = r.method;
    // For example, a POST to kBase + "/cancel" with reason "user" becomes "POST cancel:user", a
    // GET of kBase itself becomes just "GET", and a GET of "/other" becomes "GET /other".
    if (!path.starts_with(kBase)) {
      entry += " " + path;
    } else if (path != kBase) {
      entry += " " + path.substr(kBase.size() + 1);
    }
    if (path == kBase + "/cancel") entry += ":" + nlohmann::json::parse(r.body).at("reason").get<std::string>();
    out.push_back(entry);
  }
  return out;
}

std::string AgentFixture::status() {
  // An empty lock result means no operation is open.
  auto held = state_->operation.lock();
  return held ? std::string(core::flow::status_name(held->state)) : "none";
}

}  // namespace ondrel::test
