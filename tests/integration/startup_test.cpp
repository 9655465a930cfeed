// Start-up without a window: the command line and environment, the settings, the set-up hook, and
// launch links on a stand-in for the running application.

#include <gtest/gtest.h>

#include <functional>

#include "app/launch.hpp"
#include "app/logging.hpp"
#include "app/run.hpp"
#include "app/update/install.hpp"
#include "core/base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"

namespace ondrel::app {
namespace {

using test::ScopedEnv;

// Records what the agent asked of the application, in order.
class FakeApp final : public shell::AppHandle {
 public:
  // Each entry is either "emit EVENT JSON", with " pending" or " none" appended when `state` is
  // set, or "OPERATION LABEL" from a window call.
  std::vector<std::string> calls;
  // When false, `has_window("main")` says no. The NoMainWindow case expects only the emit then,
  // with no show, unminimize or focus.
  bool has_main = true;
  // When set, `emit` still records its entry and then fails with this text.
  std::optional<std::string> emit_error;
  // What `deep_link_current` answers: by default an empty list, or an error to test the warning.
  std::expected<std::vector<std::string>, std::string> current = std::vector<std::string>{};
  // Kept so a test can deliver a later start's links the way the shell would.
  std::function<void(const std::string&)> listener;
  AppState* state = nullptr;  // when set, `emit` records the pending link it sees

  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override {
    std::string entry = "emit " + std::string(event) + " " + payload.dump();
    // The pending link's lock must be free by now: a page answering the event may take the link.
    if (state != nullptr) {
      auto taken = state->pending_url.take();
      entry += taken ? " pending" : " none";
      // Putting the taken link back leaves the pending link as the code under test left it, so the
      // test's own `take` still sees it.
      if (taken) state->pending_url.set(*taken);
    }
    calls.push_back(entry);
    if (emit_error) return std::unexpected(*emit_error);
    return {};
  }
  bool has_window(std::string_view label) override { return label == "main" && has_main; }
  std::expected<void, std::string> show_window(std::string_view label) override { return op("show", label); }
  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    return op("unminimize", label);
  }
  std::expected<void, std::string> focus_window(std::string_view label) override { return op("focus", label); }
  std::expected<std::vector<std::string>, std::string> deep_link_current() override { return current; }
  void listen_deep_link(std::function<void(const std::string&)> l) override { listener = std::move(l); }
  // Posted tasks run at once on the caller's thread, so everything posted has finished when the
  // call returns, in posting order.
  void post(std::function<void()> task) override { task(); }
  void exit(int) override {}

 private:
  std::expected<void, std::string> op(const char* name, std::string_view label) {
    calls.push_back(std::string(name) + " " + std::string(label));
    return std::unexpected("falhou");  // failures are dropped, and the next operation still runs
  }
};

const std::vector<std::string> kFocus = {"show main", "unminimize main", "focus main"};

// Takes `a` by copy and appends `b`. For example, concat({"emit ..."}, kFocus) gives four entries,
// the emit first.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `args` follow the program path. A null `dev_env` or `request_env` stands for a variable the case
// leaves unset.
struct OptionsCase {
  std::string name;
  std::vector<std::string> args;
  const char* dev_env;
  const char* request_env;
  StartOptions expected;
  // Makes gtest print the case's name rather than its bytes.
  friend void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }
};

class StartOptionsFrom : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(StartOptionsFrom, ArgumentsAndEnvironment) {
  const OptionsCase& c = GetParam();
  ScopedEnv dev("ONDREL_AGENT_DEV", c.dev_env);
  ScopedEnv request("ONDREL_DEV_REQUEST", c.request_env);
  // `read_start_options` gets the whole argument list with the program first, as in argv. For
  // example, RequestUrl passes {"/opt/ondrel/agent", "--request-url", kLink}.
  std::vector<std::string> args = {"/opt/ondrel/agent"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  EXPECT_EQ(read_start_options(args), c.expected);
}

const std::string kLink = "ondrel-sign://sign?origin=https://a.example&request=r";

// The rules these cases pin down are as follows. Only an exact "--dev" or a variable of exactly
// "1" turns dev on, and the switch beats a variable of "0". The first "--request-url" takes the
// next argument whatever it is, so "--request-url --dev" gives both dev and the URL "--dev". Only
// when the option is last does the variable fill in. An argument that is not UTF-8 is mended to
// U+FFFD, while such a variable is dropped. A bare link is no pending link.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartOptionsFrom,
    ::testing::Values(
        OptionsCase{"Nothing", {}, nullptr, nullptr, {false, std::nullopt}},
        OptionsCase{"DevSwitch", {"--dev"}, nullptr, nullptr, {true, std::nullopt}},
        OptionsCase{"DevSwitchOtherCase", {"--DEV", "--dev=1", "-dev"}, nullptr, nullptr, {false, std::nullopt}},
        OptionsCase{"DevSwitchWinsOverTheVariable", {"--dev"}, "0", nullptr, {true, std::nullopt}},
        OptionsCase{"DevVariableOne", {}, "1", nullptr, {true, std::nullopt}},
        OptionsCase{"DevVariableTrue", {}, "true", nullptr, {false, std::nullopt}},
        OptionsCase{"DevVariableBlankOne", {}, " 1", nullptr, {false, std::nullopt}},
        OptionsCase{"DevVariableNotUnicode", {}, "\xff", nullptr, {false, std::nullopt}},
        OptionsCase{"RequestUrl", {"--request-url", kLink}, nullptr, "ignored", {false, kLink}},
        OptionsCase{"RequestUrlThenDev", {"--request-url", "--dev"}, nullptr, nullptr, {true, "--dev"}},
        OptionsCase{"FirstRequestUrlWins", {"--request-url", "x", "--request-url", "y"}, nullptr, nullptr, {false, "x"}},
        OptionsCase{"RequestUrlEmpty", {"--request-url", ""}, nullptr, "env", {false, ""}},
        OptionsCase{"RequestUrlLastTakesTheVariable", {"--request-url"}, nullptr, "env", {false, "env"}},
        OptionsCase{"RequestVariableEmpty", {}, nullptr, "", {false, ""}},
        OptionsCase{"RequestVariableNotUnicode", {}, nullptr, "a\xff", {false, std::nullopt}},
        OptionsCase{"RequestUrlNotUnicodeIsMended", {"--request-url", "ondrel-sign:\xff"}, nullptr, nullptr,
                    {false, "ondrel-sign:\xEF\xBF\xBD"}},
        OptionsCase{"NotUnicodeArgumentIsNoSwitch", {"--dev\xff"}, nullptr, nullptr, {false, std::nullopt}},
        OptionsCase{"LaunchLinkAloneIsNoPendingLink", {kLink}, nullptr, nullptr, {false, std::nullopt}}),
    [](const auto& info) { return info.param.name; });

// Every test starts with no settings file and with its logs and settings paths under its own
// temporary folder.
class Startup : public ::testing::Test {
 protected:
  test::TempDir dir_;
  ScopedEnv config_{"ONDREL_AGENT_CONFIG", (dir_.path() / "agent.toml").c_str()};
  ScopedEnv trusted_{"ONDREL_AGENT_TRUSTED", (dir_.path() / "trusted.toml").c_str()};
  ScopedEnv log_dir_{"ONDREL_AGENT_LOG_DIR", (dir_.path() / "logs").c_str()};
  ScopedEnv modules_{"ONDREL_PKCS11_MODULE", nullptr};
  ScopedEnv dev_{"ONDREL_AGENT_DEV", nullptr};
  ScopedEnv request_{"ONDREL_DEV_REQUEST", nullptr};
  core::log::CaptureSink capture_;
  FakeApp app_;
  // A state built from default settings and an empty provider list, for the hooks that take a
  // state from outside.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(
      core::AgentConfig{}, core::pkcs11::new_provider({}), std::nullopt, false);

  // Keeps only the application's own log messages, in the order they were logged.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.target == kAppTarget) out.push_back(e.message);
    }
    return out;
  }
};

TEST_F(Startup, ASettingsFileWithASyntaxErrorGivesOneWarningAndTheDefaults) {
  // The array is never closed, which makes the file fail to parse.
  test::write_file(dir_ / "agent.toml", "allowed_origins = [\n");
  const auto config = settings_or_defaults();
  EXPECT_EQ(config, core::AgentConfig{});
  const auto events = capture_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::log::Level::warn);
  EXPECT_EQ(events[0].target, "ondrel_signing_agent_lib");
  EXPECT_TRUE(events[0].message.starts_with("configuração ignorada: configuração: " + (dir_ / "agent.toml").string()))
      << events[0].message;
}

TEST_F(Startup, NoSettingsFileGivesTheDefaultsSilently) {
  EXPECT_EQ(settings_or_defaults(), core::AgentConfig{});
  EXPECT_TRUE(capture_.events().empty());
}

TEST_F(Startup, TheStateHoldsTheSettingsTheOptionsAndOneProviderTwice) {
  test::write_file(dir_ / "agent.toml",
                   "allowed_origins = [\"https://b.example\"]\nallow_insecure_localhost = true\n"
                   "pkcs11_modules = [\"" + (dir_ / "missing.so").string() + "\"]\n");
  // "--dev" and the request link come from the arguments, and the settings come from the file
  // written above.
  const auto state = build_app_state({"agent", "--dev", "--request-url", kLink});
  EXPECT_EQ(state->config.allowed_origins, std::vector<std::string>{"https://b.example"});
  EXPECT_TRUE(state->dev);
  EXPECT_EQ(state->pending_url.take(), kLink);
  // Both fields name the same provider object.
  EXPECT_EQ(state->provider.get(), state->pkcs11_provider.get());
  ASSERT_EQ(state->pkcs11_provider->missing().size(), 1u);
  // The module path does not exist, so it is listed as missing, attributed to the settings file.
  EXPECT_EQ(state->pkcs11_provider->missing()[0].source, "agent.toml");
  // An empty lock result means no operation is open yet.
  EXPECT_FALSE(state->operation.lock());
}

TEST_F(Startup, SetupHandsOnTheStartingLinkListensAndLogsTheStart) {
  // Stands for a link taken from the variable; the launch link then replaces it.
  state_->pending_url.set("from the environment");
  app_.current = std::vector<std::string>{kLink};
  setup_app(app_, state_, true);
  // `app_.state` is unset here, so the emit entry carries no " pending" or " none" suffix.
  EXPECT_EQ(app_.calls, concat({"emit ondrel://open-url \"" + kLink + "\""}, kFocus));
  EXPECT_EQ(state_->pending_url.take(), kLink);  // the launch link replaced the environment's
  EXPECT_EQ(messages(), (std::vector<std::string>{"URL de lançamento recebido", "Ondrel Signing Agent iniciado"}));
  const auto started = capture_.with_message("Ondrel Signing Agent iniciado");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, core::log::Level::info);
  // The body is the message followed by key="value" fields. `dev` is true because `setup_app` got
  // true, and the log path lies under the folder set in the fixture.
  EXPECT_EQ(core::log::format_body(started[0].message, started[0].fields),
            "Ondrel Signing Agent iniciado version=\"0.1.3\" dev=true log=\"" + (dir_ / "logs/agent.log").string() +
                "\"");

  // Links of a second start reach the listener the hook registered.
  ASSERT_TRUE(app_.listener);
  app_.calls.clear();
  // The listener's payload is a JSON array of link strings.
  app_.listener(R"(["ondrel-sign://sign?origin=https://a.example&request=2"])");
  EXPECT_EQ(state_->pending_url.take(), "ondrel-sign://sign?origin=https://a.example&request=2");
}

TEST_F(Startup, AFailingCurrentLinkQueryIsOneWarningAndTheStartIsStillLogged) {
  app_.current = std::unexpected(std::string("sem facilidade"));
  setup_app(app_, state_, false);
  EXPECT_EQ(messages(), (std::vector<std::string>{"get_current: sem facilidade", "Ondrel Signing Agent iniciado"}));
  // With no link there is nothing to emit and no window to bring forward.
  EXPECT_TRUE(app_.calls.empty());
}

struct LinkCase {
  std::string name;
  std::string url;
  bool has_main;
  std::optional<std::string> emit_error;
  std::vector<std::string> calls;
  std::vector<std::string> messages;
  // What `take` returns afterwards: the new link when it was accepted, else the "earlier" one set
  // before.
  std::optional<std::string> pending;
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class LaunchLink : public Startup, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LaunchLink, IsAcceptedOrIgnored) {
  const LinkCase& c = GetParam();
  state_->pending_url.set("earlier");
  app_.has_main = c.has_main;
  app_.emit_error = c.emit_error;
  // Lets `emit` record whether a link is pending at that moment. Every accepted case expects "
  // pending", so the link is stored before the event is sent.
  app_.state = state_.get();
  handle_launch_url(app_, *state_, c.url);
  EXPECT_EQ(app_.calls, c.calls);
  EXPECT_EQ(messages(), c.messages);
  EXPECT_EQ(state_->pending_url.take(), c.pending);
  // Launch-link messages carry no fields.
  for (const auto& e : capture_.events()) EXPECT_TRUE(e.fields.empty()) << e.message;
}

// The scheme check is an exact, case-sensitive prefix "ondrel-sign:", so "ondrel-sign" alone and
// upper case are ignored. A failed emit is logged as "emit: ..." and the window is still brought
// forward. With no main window there is nothing to focus.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchLink,
    ::testing::Values(
        LinkCase{"Accepted", kLink, true, std::nullopt,
                 concat({"emit ondrel://open-url \"" + kLink + "\" pending"}, kFocus), {"URL de lançamento recebido"}, kLink},
        LinkCase{"PrefixAlone", "ondrel-sign:", true, std::nullopt,
                 concat({"emit ondrel://open-url \"ondrel-sign:\" pending"}, kFocus), {"URL de lançamento recebido"},
                 "ondrel-sign:"},
        LinkCase{"WebAddress", "https://a.example/", true, std::nullopt, {}, {"URL ignorado (esquema inesperado)"},
                 "earlier"},
        LinkCase{"OtherCase", "ONDREL-SIGN://sign", true, std::nullopt, {}, {"URL ignorado (esquema inesperado)"},
                 "earlier"},
        LinkCase{"Short", "ondrel-sign", true, std::nullopt, {}, {"URL ignorado (esquema inesperado)"}, "earlier"},
        LinkCase{"EmitFails", kLink, true, "sem janela",
                 concat({"emit ondrel://open-url \"" + kLink + "\" pending"}, kFocus),
                 {"URL de lançamento recebido", "emit: sem janela"}, kLink},
        LinkCase{"NoMainWindow", kLink, false, std::nullopt, {"emit ondrel://open-url \"" + kLink + "\" pending"},
                 {"URL de lançamento recebido"}, kLink}),
    [](const auto& info) { return info.param.name; });

TEST_F(Startup, TheNewUrlListenerHandsOnEachLinkOrDropsTheWholePayload) {
  const std::string two = R"(["ondrel-sign://sign?origin=https://a.example&request=1","ondrel-sign://sign?origin=https://a.example&request=2"])";
  open_url_listener(app_, *state_, two);
  // Each link in the array is handled in turn, so two links give two messages and two focus runs,
  // and the second link replaces the first.
  EXPECT_EQ(messages(), (std::vector<std::string>{"URL de lançamento recebido", "URL de lançamento recebido"}));
  EXPECT_EQ(std::ranges::count(app_.calls, std::string("focus main")), 2);
  EXPECT_EQ(state_->pending_url.take(), "ondrel-sign://sign?origin=https://a.example&request=2");

  app_.calls.clear();
  capture_.clear();
  // None of these are handled: text that is not JSON, a string rather than an array, an object,
  // and arrays holding a number or a text that is not a link. Even the valid first entry is not
  // handed on, and nothing is logged.
  for (const std::string payload : {"not json", R"("ondrel-sign:x")", R"(["ondrel-sign:x", 7])",
                                    R"(["ondrel-sign:x", "no url"])", "{}"}) {
    open_url_listener(app_, *state_, payload);
  }
  EXPECT_TRUE(app_.calls.empty());
  EXPECT_TRUE(capture_.events().empty());
  EXPECT_EQ(state_->pending_url.take(), std::nullopt);
}

TEST_F(Startup, ASecondStartOnlyBringsTheWindowForward) {
  // Even with "--request-url" in its arguments, a second start leaves the pending link untouched.
  on_second_instance(app_, {"agent", "--request-url", kLink}, "/tmp");
  EXPECT_EQ(app_.calls, kFocus);
  EXPECT_EQ(state_->pending_url.take(), std::nullopt);
}

TEST_F(Startup, TheCallbacksCarryTheCommandsAndTheirDispatcher) {
  // The smallest runtime, enough for the commands and the hook.
  core::Runtime runtime(1, 1, 1);
  commands::Dispatcher dispatcher(state_, runtime);
  auto callbacks = app_callbacks(state_, dispatcher, runtime);
  // The callbacks expose 13 commands.
  EXPECT_EQ(callbacks.commands.size(), 13u);
  state_->pending_url.set(kLink);
  nlohmann::json args = nlohmann::json::object();
  std::string answer;
  // `take_pending_url` answers with the pending link as a JSON string.
  callbacks.handler("take_pending_url", args, shell::Reply([&](bool, nlohmann::ordered_json v) { answer = v.dump(); }));
  EXPECT_EQ(answer, "\"" + kLink + "\"");
  callbacks.setup(app_);
  // The state's dev flag is off here, so the hook logs dev=false.
  EXPECT_EQ(capture_.with_message("Ondrel Signing Agent iniciado")[0].field("dev"), "false");
}

// The instance that opens the window tidies the installation once its set-up hook has run: the version
// an update replaced goes. A second start hands its link over and ends without running the hook (the
// shell tests show it), and nothing else of the agent's start tidies, so a second start never removes a
// version, not even one the first instance has not yet reserved.
TEST_F(Startup, TheSetUpHookTidiesTheInstallation) {
  // The installation holds 0.2.0 as the running version and 0.1.3 as the one it replaced.
  const auto owned = test::make_installation(dir_ / "prefix", "0.2.0", "v2");
  test::add_version(owned, "0.1.3", "v1");
  // The program path is resolved to its real path inside the owned folder, as a started agent
  // would see it.
  state_->updater.program = std::filesystem::canonical(owned / "0.2.0/bin/ondrel_signing_agent");

  core::Runtime runtime(1, 1, 1);
  commands::Dispatcher dispatcher(state_, runtime);
  auto callbacks = app_callbacks(state_, dispatcher, runtime);
  callbacks.setup(app_);
  // One task thread runs its tasks in turn: once this one has run, whatever the hook started has ended.
  runtime.spawn([] {}).wait();
  EXPECT_FALSE(std::filesystem::exists(owned / "0.1.3"));
  // Tidying also removes the old version's entry from the mark.
  EXPECT_FALSE(update::read_mark(owned)->contains("0.1.3/"));
  EXPECT_TRUE(std::filesystem::exists(owned / "0.2.0/bin/ondrel_signing_agent"));
  // Tidying logs nothing of its own when it succeeds.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Ondrel Signing Agent iniciado"}));
}

}  // namespace
}  // namespace ondrel::app
