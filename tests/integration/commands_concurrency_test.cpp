// The ten task commands called many at once while an operation runs, and the promise that the steps
// of the operation, however long they wait on its server, never hold up the other commands.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "support/agent_fixture.hpp"
#include "support/fault_probe.hpp"

namespace ondrel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using CommandsConcurrency = AgentFixture;

// What each command that does not touch the operation answers in this fixture: the token's
// certificates, the fault module in the diagnostics, no update (the check is refused on loopback),
// the agent's version, no pending link.
void expect_normal_answer(const std::string& name, const nlohmann::ordered_json& value) {
  if (name == "list_certificates" || name == "rescan_certificates") {
    ASSERT_TRUE(value.is_array()) << name << " " << value.dump();
    EXPECT_FALSE(value.empty()) << name;
    const std::string module = std::filesystem::path(ONDREL_FAULT_MODULE).filename().string();
    for (const auto& view : value) EXPECT_EQ(view.at("module").get<std::string>(), module) << name;
  } else if (name == "diagnostics") {
    ASSERT_EQ(value.at("modules").size(), 1u) << value.dump();
    EXPECT_EQ(value.at("modules")[0].at("path").get<std::string>(), ONDREL_FAULT_MODULE);
  } else if (name == "check_update" || name == "take_pending_url") {
    EXPECT_TRUE(value.is_null()) << name << " " << value.dump();
  } else if (name == "agent_info") {
    EXPECT_EQ(value.at("version"), "0.1.3");
  } else {
    ADD_FAILURE() << "no expected answer for " << name;
  }
}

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
  ASSERT_TRUE(call("fetch_request", of_open()).ok);
  const std::vector<std::pair<std::string, json>> commands = {
      {"open_request", {{"url", link()}}},     {"list_certificates", json::object()},
      {"rescan_certificates", json::object()}, {"diagnostics", json::object()},
      {"check_update", json::object()},        {"install_update", json::object()},
      {"fetch_request", of_open()},            {"choose_certificate", of_open({{"certId", ana_id_}})},
      {"sign", of_open({{"pin", SoftHsm::kPinA}})}, {"cancel", of_open()},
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
  for (int i = 0; i < 6; ++i) loads.push_back(start("fetch_request", of_open()));
  ASSERT_EQ(server_->wait_for_requests(1).size(), 1u);
  while (state_->operation.queued() < 2) std::this_thread::sleep_for(1ms);

  for (const char* name : {"list_certificates", "rescan_certificates", "diagnostics", "check_update", "agent_info",
                           "take_pending_url"}) {
    auto future = start(name);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    const Answer answer = future.get();
    ASSERT_TRUE(answer.ok) << name << " " << answer.value.dump();
    expect_normal_answer(name, answer.value);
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

TEST_F(CommandsConcurrency, OnceTheAgentEndsAStepWaitingBehindAStalledOneSendsNothing) {
  ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
  Reply stall;
  stall.mode = Reply::Mode::stall;
  server_->on("GET", kBase, stall);
  auto load = start("fetch_request", of_open());
  ASSERT_EQ(server_->wait_for_requests(1).size(), 1u);
  // The operation's server is known, so a cancel would be sent: it waits for the lock the load holds.
  auto cancel = start("cancel", of_open());
  while (state_->operation.queued() < 1) std::this_thread::sleep_for(1ms);

  stop_.request();
  server_->release_stalled();
  ASSERT_EQ(load.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(cancel.wait_for(60s), std::future_status::ready);
  // The operation is dropped without a cancellation: nothing reached the server after the stop.
  EXPECT_EQ(seen(), std::vector<std::string>{"GET"});
  EXPECT_EQ(status(), "none");
}

}  // namespace
}  // namespace ondrel::test

namespace ondrel::test {
namespace {

using BlockedDrivers = AgentFixture;

// A driver that holds every listing call: each listing waits on a blocking thread, and the task
// threads stay free for the commands behind them.
TEST_F(BlockedDrivers, ListingsStuckInTheDriverLeaveTheTaskPoolFree) {
  FaultProbe probe;
  ASSERT_TRUE(call("list_certificates").ok);  // the module is loaded before the driver holds calls
  probe.block("FindObjects");
  // Released on every way out, so that the fixture's pools can end.
  const std::unique_ptr<FaultProbe, void (*)(FaultProbe*)> release(&probe, [](FaultProbe* p) { p->release(); });
  constexpr int kListings = 3;  // more than the fixture's two task threads, fewer than its four blocking ones
  std::vector<std::future<Answer>> listings;
  for (int i = 0; i < kListings; ++i) listings.push_back(start(i % 2 == 0 ? "list_certificates" : "rescan_certificates"));
  probe.wait_blocked(2);

  for (const char* name : {"check_update", "agent_info"}) {
    auto future = start(name);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << name << " waited behind the stuck listings";
    const Answer answer = future.get();
    ASSERT_TRUE(answer.ok) << name;
    expect_normal_answer(name, answer.value);
  }
  // Every listing reached the driver, none answered while it held them.
  probe.wait_blocked(kListings);
  for (auto& listing : listings) EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);

  probe.release();
  for (auto& listing : listings) {
    ASSERT_EQ(listing.wait_for(60s), std::future_status::ready);
    const Answer answer = listing.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    expect_normal_answer("list_certificates", answer.value);
  }
}

// The id of the open operation, or "none".
std::string open_operation(app::AppState& state) {
  auto held = state.operation.lock();
  return held ? held->id : "none";
}

const std::string kStale =
    R"({"code":"invalid_state","message":"estado inválido da operação: um link mais recente já abriu outra operação","reason":null})";
const std::string kOtherOpen =
    R"({"code":"invalid_state","message":"estado inválido da operação: outra operação está aberta","reason":null})";

class EarlierLink : public AgentFixture, public ::testing::WithParamInterface<bool> {};

// Two links handed over one right after the other: a long one to another server, then one to a
// trusted server. Whichever reaches the operation's lock first, the later link is the operation that
// stays open, so the page (which shows the later one, with no confirmation since its origin is known)
// loads it from the trusted server. The earlier link's server hears the same in either order: nothing
// when nobody confirmed it, else one cancel, whether its operation was opened and then replaced or
// refused for the later one.
TEST_P(EarlierLink, NeverReplacesALaterOneAndItsServerHearsTheSameWhateverTheOrder) {
  const bool trusted = GetParam();
  auto stranger = LoopbackServer::http();
  // A long token makes the earlier link slower to check, so it often reaches the lock second.
  const std::string token(2000, 'x');
  stranger->on("POST", "/api/signing-agent/requests/" + token + "/cancel", Reply::json(200, R"({"ok":true})"));
  // As if read from the settings at start-up, before any command.
  if (trusted) state_->config.allowed_origins.push_back(stranger->origin());
  const std::string earlier_link = "ondrel-sign://sign?origin=" + stranger->origin() + "&request=" + token;
  constexpr int kRounds = 100;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto earlier = start("open_request", {{"url", earlier_link}});
    auto later = start("open_request", {{"url", link()}});
    ASSERT_EQ(earlier.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
    const Answer first = earlier.get();
    const Answer latest = later.get();
    ASSERT_TRUE(latest.ok) << latest.value.dump();
    EXPECT_EQ(latest.value.at("origin_known"), true);
    if (!first.ok) {
      EXPECT_EQ(first.value.dump(), kStale);
      ++refused;
    }
    // Sent before either call answered, whichever way it went.
    EXPECT_EQ(stranger->requests().size(), trusted ? static_cast<std::size_t>(round) + 1 : 0u)
        << (first.ok ? "opened, then replaced" : "refused");
    const std::string shown = latest.value.at("operation").get<std::string>();
    EXPECT_EQ(open_operation(*state_), shown);
    const Answer loaded = call("fetch_request", {{"operation", shown}});
    EXPECT_EQ(loaded.value.dump(), nlohmann::ordered_json::parse(kRequestInfo).dump());
    ASSERT_TRUE(call("cancel", {{"operation", shown}}).ok);
  }
  for (const auto& r : stranger->requests()) {
    EXPECT_EQ(r.method + " " + r.body, R"(POST {"reason":"user_cancelled"})");
  }
  // Each refusal is logged once, as the failure of its call.
  EXPECT_EQ(capture_
                .with_message("operação falhou: estado inválido da operação: um link mais recente já abriu outra operação")
                .size(),
            static_cast<std::size_t>(refused));
}

INSTANTIATE_TEST_SUITE_P(FirstServer, EarlierLink, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Trusted" : "Unconfirmed"; });

struct StepCase {
  std::string name;
  std::vector<std::string> before;  // the steps that bring the shown operation to where this one runs
  json args;
  std::string answer;
  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class StepOfAReplacedOperation : public AgentFixture, public ::testing::WithParamInterface<StepCase> {};

// The page shows an operation of a trusted server and calls one of its steps; a link to a server
// nobody confirmed reaches the lock just before that step does. The step names the operation it was
// meant for, so it is refused and never reaches the server of the operation that replaced it.
TEST_P(StepOfAReplacedOperation, NeverReachesTheServerOfTheOneThatReplacedIt) {
  const StepCase& c = GetParam();
  auto stranger = LoopbackServer::http();
  ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
  const std::string shown = operation_;
  for (const std::string& step : c.before) {
    json args = of_open();
    if (step == "choose_certificate") args["certId"] = ana_id_;
    ASSERT_TRUE(call(step, args).ok) << step;
  }

  // Held by the test until both calls wait for it; it serves them in the order they arrived.
  std::optional<core::flow::OperationSlot::Guard> held(state_->operation.lock());
  auto replacing = start("open_request", {{"url", "ondrel-sign://sign?origin=" + stranger->origin() + "&request=r"}});
  while (state_->operation.queued() < 2) std::this_thread::sleep_for(1ms);
  json args = c.args;
  args["operation"] = shown;
  if (args.contains("certId")) args["certId"] = ana_id_;
  auto step = start(c.name, args);
  while (state_->operation.queued() < 3) std::this_thread::sleep_for(1ms);
  held.reset();

  ASSERT_EQ(replacing.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(step.wait_for(60s), std::future_status::ready);
  const Answer opened = replacing.get();
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value.at("origin_known"), false);
  EXPECT_EQ(step.get().value.dump(), c.answer);
  EXPECT_EQ(open_operation(*state_), opened.value.at("operation").get<std::string>());
  EXPECT_EQ(status(), "created");
  EXPECT_TRUE(stranger->requests().empty()) << stranger->requests().size() << " requests";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepOfAReplacedOperation,
    ::testing::Values(StepCase{"fetch_request", {}, json::object(), kOtherOpen},
                      StepCase{"choose_certificate", {"fetch_request"}, {{"certId", "ana"}}, kOtherOpen},
                      StepCase{"sign", {"fetch_request", "choose_certificate"}, {{"pin", SoftHsm::kPinA}}, kOtherOpen},
                      // Cancelling the replaced operation leaves the one that replaced it open.
                      StepCase{"cancel", {"fetch_request"}, json::object(), "null"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::test
