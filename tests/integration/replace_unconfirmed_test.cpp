// A second launch link replaces the open operation. A server that the user never confirmed has
// never been sent anything, so it must not learn of the replacement: no connection, no wait. A
// server that was contacted is still told of the cancel. A link that a later one overtook on its way
// to the operation's lock is told the same as one that was replaced.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/commands/commands.hpp"
#include "support/agent_fixture.hpp"

namespace ondrel::test {
namespace {


/// Far below the server client's time-outs (10 s to connect, 120 s per request): an answer that
/// waited on a silent server would not come in time.
constexpr auto kPromptly = std::chrono::seconds(20);

constexpr const char* kNothingSent = "operação anterior substituída; servidor não confirmado, nada enviado";
constexpr const char* kCancelling = "operação anterior substituída; cancelando no servidor";

/// A port of 127.0.0.1 whose kernel accepts connections that nobody ever reads or answers: a client
/// that connects waits until its own time-outs. Accepted connections stay queued, so they can be
/// counted afterwards.
class SilentListener {
 public:
  SilentListener() : socket_(bind_loopback()) { EXPECT_EQ(::listen(socket_.fd, 16), 0); }
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return socket_.port; }

  /// How many connections reached the port so far (each is taken off the queue and closed).
  int connections() {
    int count = 0;
    for (;;) {
      pollfd waiting{socket_.fd, POLLIN, 0};
      if (::poll(&waiting, 1, 0) != 1) return count;
      const int fd = ::accept(socket_.fd, nullptr, nullptr);
      if (fd < 0) return count;
      ::close(fd);
      ++count;
    }
  }

  /// Stops listening; connections still queued are reset, which ends a client's wait at once.
  void close() {
    if (socket_.fd >= 0) ::close(socket_.fd);
    socket_.fd = -1;
  }

 private:
  BoundSocket socket_;
};

class ReplaceUnconfirmed : public AgentFixture {
 protected:
  std::vector<std::string> command_warnings() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.level == core::log::Level::warn && e.target == "ondrel_signing_agent_lib::commands") {
        out.push_back(e.message);
      }
    }
    return out;
  }
  static std::string link_to(const std::string& origin) {
    return "ondrel-sign://sign?origin=" + origin + "&request=" + kToken;
  }
};

struct UnconfirmedCase {
  std::string name;
  std::string scheme;
  bool remembered;  // the user also chose to remember the origin, but nothing was loaded yet
  friend void PrintTo(const UnconfirmedCase& c, std::ostream* os) { *os << c.name; }
};

class ReplaceNeverContacted : public ReplaceUnconfirmed, public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(ReplaceNeverContacted, SendsNothingAndAnswersWithoutWaitingForThatServer) {
  const UnconfirmedCase& c = GetParam();
  SilentListener silent;
  const std::string stranger = c.scheme + "://127.0.0.1:" + std::to_string(silent.port());

  const Answer first = call("open_request", {{"url", link_to(stranger)}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value.at("origin"), stranger);
  EXPECT_EQ(first.value.at("origin_known"), false);
  if (c.remembered) {
    const Answer trusted = call("trust_origin", {{"origin", stranger}});
    ASSERT_TRUE(trusted.ok) << trusted.value.dump();
  }

  auto second = start("open_request", {{"url", link()}});
  if (second.wait_for(kPromptly) != std::future_status::ready) {
    ADD_FAILURE() << "the second link waited on the server of the first";
    silent.close();  // ends the client's wait, so that the fixture can stop its runtime
    return;
  }
  const Answer replaced = second.get();
  EXPECT_TRUE(replaced.ok) << replaced.value.dump();
  EXPECT_EQ(replaced.value.at("origin"), origin());
  EXPECT_EQ(replaced.value.at("origin_known"), true);

  EXPECT_EQ(silent.connections(), 0);
  EXPECT_EQ(command_warnings(), std::vector<std::string>{kNothingSent});
  EXPECT_EQ(status(), "created");
  EXPECT_EQ(seen(), std::vector<std::string>{});  // the new operation's server is not asked either
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceNeverContacted,
                         ::testing::Values(UnconfirmedCase{"PlainLocalOrigin", "http", false},
                                           UnconfirmedCase{"RememberedButNeverLoaded", "https", true}),
                         [](const auto& info) { return info.param.name; });

// The page loads an operation only after the user confirmed its server: from then on the server
// holds the request, also when it answered the load with an error and the status stayed created.
TEST_F(ReplaceUnconfirmed, AServerThatWasAskedOnceIsToldOfTheCancel) {
  auto stranger = LoopbackServer::http();
  stranger->on("GET", kBase, Reply::json(503, ""));
  stranger->on("POST", kBase + "/cancel", Reply::json(200, "{}"));

  const Answer first = call("open_request", {{"url", link_to(stranger->origin())}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value.at("origin_known"), false);
  const Answer fetched = call("fetch_request", of_open());
  EXPECT_FALSE(fetched.ok);
  EXPECT_EQ(fetched.value.at("reason"), "server_error");
  ASSERT_EQ(status(), "created");

  const Answer replaced = call("open_request", {{"url", link()}});
  EXPECT_TRUE(replaced.ok) << replaced.value.dump();

  const auto requests = stranger->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path(), "GET " + kBase);
  EXPECT_EQ(requests[1].method + " " + requests[1].path(), "POST " + kBase + "/cancel");
  EXPECT_EQ(requests[1].body, R"({"reason":"user_cancelled"})");
  EXPECT_EQ(command_warnings(),
            (std::vector<std::string>{"operação falhou: erro interno do servidor", kCancelling}));
}

enum class FirstLink {
  trusted,      // to another server, one of the settings' origins
  unconfirmed,  // to a server in none of the policy's lists, never confirmed
  same,         // the second link itself, handed over twice
};

struct SupersededCase {
  std::string name;
  FirstLink first;
  bool second_first;  // the second link reaches the operation's lock before the first
  friend void PrintTo(const SupersededCase& c, std::ostream* os) { *os << c.name; }
};

class SupersededLink : public ReplaceUnconfirmed, public ::testing::WithParamInterface<SupersededCase> {};

// Two links handed over back to back, numbered 1 and 2 in the order they reached the agent. In
// whichever order they reach the operation's lock, the second one is the operation left open, and
// the first one's server hears the same: the cancel of an operation opened and at once replaced,
// unless nobody ever confirmed that server, or the first link is the open operation's own.
TEST_P(SupersededLink, ItsServerHearsTheSameInEitherOrder) {
  const SupersededCase& c = GetParam();
  auto other = LoopbackServer::http();
  other->on("POST", kBase + "/cancel", Reply::json(200, R"({"ok":true})"));
  // As if read from the settings at start-up, before any command.
  if (c.first == FirstLink::trusted) state_->config.allowed_origins.push_back(other->origin());
  const std::string first_link = c.first == FirstLink::same ? link() : link_to(other->origin());

  // Called as the dispatcher calls them, with the numbers it gave in the order the links arrived.
  std::optional<app::commands::CommandResult> first;
  std::optional<app::commands::CommandResult> second;
  if (c.second_first) {
    second = app::commands::open_request(*state_, link(), 2);
    first = app::commands::open_request(*state_, first_link, 1);
  } else {
    first = app::commands::open_request(*state_, first_link, 1);
    second = app::commands::open_request(*state_, link(), 2);
  }

  ASSERT_TRUE(second->has_value()) << second->error().message;
  const std::string open = (**second).at("operation").get<std::string>();
  {
    auto held = state_->operation.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->id, open);
    EXPECT_EQ(core::flow::status_name(held->state), "created");
  }
  std::vector<std::string> warnings;
  if (c.second_first) {
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(app::commands::command_error_to_json(first->error()).dump(),
              R"({"code":"invalid_state","message":"estado inválido da operação: um link mais recente já abriu outra operação","reason":null})");
    warnings.push_back("operação falhou: estado inválido da operação: um link mais recente já abriu outra operação");
  } else {
    ASSERT_TRUE(first->has_value()) << first->error().message;
    if (c.first == FirstLink::same) {
      EXPECT_EQ((**first).at("operation"), open);
    }
    if (c.first == FirstLink::trusted) warnings.push_back(kCancelling);
    if (c.first == FirstLink::unconfirmed) warnings.push_back(kNothingSent);
  }
  EXPECT_EQ(command_warnings(), warnings);

  std::vector<std::string> heard;
  for (const auto& r : other->requests()) heard.push_back(r.method + " " + r.path() + " " + r.body);
  const std::vector<std::string> cancelled = {"POST " + kBase + R"(/cancel {"reason":"user_cancelled"})"};
  EXPECT_EQ(heard, c.first == FirstLink::trusted ? cancelled : std::vector<std::string>{});
  // The open operation's server: only created, so not asked yet; for the same link, nothing at all.
  EXPECT_EQ(seen(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SupersededLink,
    ::testing::Values(SupersededCase{"TrustedFirstReachesTheLockFirst", FirstLink::trusted, false},
                      SupersededCase{"TrustedFirstReachesTheLockSecond", FirstLink::trusted, true},
                      SupersededCase{"UnconfirmedFirstReachesTheLockFirst", FirstLink::unconfirmed, false},
                      SupersededCase{"UnconfirmedFirstReachesTheLockSecond", FirstLink::unconfirmed, true},
                      SupersededCase{"SameLinkReachesTheLockFirst", FirstLink::same, false},
                      SupersededCase{"SameLinkReachesTheLockSecond", FirstLink::same, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::test
