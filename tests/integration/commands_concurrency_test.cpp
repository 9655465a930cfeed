// The ten task commands called many at once while an operation runs, and the promise that the steps
// of the operation, however long they wait on its server, never hold up the other commands.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "support/agent_fixture.hpp"

namespace ondrel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using CommandsConcurrency = AgentFixture;

// What a call may end in while others change the operation under it: its answer's kind ("ok") or
// its error code.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"open_request", {"ok"}},
    {"list_certificates", {"ok"}},
    {"rescan_certificates", {"ok"}},
    {"diagnostics", {"ok"}},
    {"check_update", {"ok"}},
    {"install_update", {"no_update"}},
    {"fetch_request", {"ok", "invalid_state"}},
    {"choose_certificate", {"ok", "invalid_state"}},
    {"sign", {"ok", "invalid_state"}},
    {"cancel", {"ok"}},
};

TEST_F(CommandsConcurrency, ThirtyTwoCallersOfTheTaskCommandsEndInAllowedStates) {
  ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
  ASSERT_TRUE(call("fetch_request").ok);
  const std::vector<std::pair<std::string, json>> commands = {
      {"open_request", {{"url", link()}}},   {"list_certificates", json::object()},
      {"rescan_certificates", json::object()}, {"diagnostics", json::object()},
      {"check_update", json::object()},      {"install_update", json::object()},
      {"fetch_request", json::object()},     {"choose_certificate", {{"certId", ana_id_}}},
      {"sign", {{"pin", SoftHsm::kPinA}}},   {"cancel", json::object()},
  };
  std::vector<std::pair<std::string, std::future<Answer>>> calls;
  for (int i = 0; i < 32; ++i) {
    const auto& [name, args] = commands[static_cast<std::size_t>(i) % commands.size()];
    calls.emplace_back(name, start(name, args));
  }
  for (auto& [name, future] : calls) {
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << name;
    const Answer answer = future.get();
    const std::string outcome = answer.ok ? "ok" : answer.value.at("code").get<std::string>();
    EXPECT_TRUE(kAllowed.at(name).contains(outcome)) << name << " " << answer.value.dump();
  }
  const std::string final_status = status();
  EXPECT_TRUE(final_status == "none" || final_status == "created" || final_status == "fetched" ||
              final_status == "prepared" || final_status == "completed")
      << final_status;
  // Every signature the server received followed a certificate request.
  const auto log = seen();
  EXPECT_LE(std::ranges::count(log, std::string("POST signature")),
            std::ranges::count(log, std::string("POST certificate")));
}

TEST_F(CommandsConcurrency, StepsStalledOnTheServerDoNotHoldUpTheOtherCommands) {
  ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
  Reply stall;
  stall.mode = Reply::Mode::stall;
  server_->on("GET", kBase, stall);
  // More loads than the step pool has threads: one waits on the server holding the lock, the others
  // wait for the lock, and the rest wait for a thread.
  std::vector<std::future<Answer>> loads;
  for (int i = 0; i < 6; ++i) loads.push_back(start("fetch_request"));
  ASSERT_EQ(server_->wait_for_requests(1).size(), 1u);
  while (state_->operation.queued() < 2) std::this_thread::sleep_for(1ms);

  for (const char* name : {"list_certificates", "rescan_certificates", "diagnostics", "check_update", "agent_info",
                           "take_pending_url"}) {
    auto answer = start(name);
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << name;
    EXPECT_NE(answer.get().value.dump(), "") << name;
  }
  // None of the loads has answered meanwhile: the stall was real.
  for (auto& load : loads) EXPECT_EQ(load.wait_for(0s), std::future_status::timeout);
  // The stalled load ends in an error once released; the loads behind it find the server answering.
  server_->on("GET", kBase, Reply::json(200, kRequestInfo));
  server_->release_stalled();
  int loaded = 0;
  for (auto& load : loads) {
    ASSERT_EQ(load.wait_for(60s), std::future_status::ready);
    loaded += load.get().ok ? 1 : 0;
  }
  EXPECT_EQ(loaded, 5);
}

}  // namespace
}  // namespace ondrel::test
