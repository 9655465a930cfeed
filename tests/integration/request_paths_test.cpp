// The request token is one literal segment of every request path, whatever its bytes: a token made
// only of dots must not climb out of the operation's path, and every other token keeps its form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/secret.hpp"
#include "support/agent_fixture.hpp"

namespace ondrel::test {
namespace {

using nlohmann::json;

struct PathCase {
  std::string name;
  std::string token;        // as the launch link carries it
  std::string base;         // the operation's path, as the server must receive it
  std::string fault;        // ONDREL_FAULT: "Login=a4" locks the PIN, so the failure is reported
  std::vector<std::string> calls;
  std::vector<std::string> expected;  // "METHOD target" and, for a cancel, its reason
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::string> road(const std::string& base, bool fails) {
  if (!fails) return {"GET " + base, "POST " + base + "/certificate", "POST " + base + "/signature"};
  return {"GET " + base, "POST " + base + "/certificate", "POST " + base + "/cancel pin_locked",
          "POST " + base + "/cancel user_cancelled"};
}

const std::vector<std::string> kComplete = {"open_request", "fetch_request", "choose_certificate", "sign"};
const std::vector<std::string> kFailThenCancel = {"open_request", "fetch_request", "choose_certificate", "sign",
                                                  "cancel"};

std::vector<PathCase> cases() {
  const std::string prefix = "/api/signing-agent/requests/";
  std::vector<PathCase> out;
  for (const auto& [name, token, segment] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"OneDot", ".", "."}, {"TwoDots", "..", ".."}, {"Ordinary", "a.b_c-9==", "a.b_c-9%3D%3D"}}) {
    const std::string base = prefix + segment;
    out.push_back({name + "Completes", token, base, "", kComplete, road(base, false)});
    out.push_back({name + "FailsThenIsCancelled", token, base, "Login=a4", kFailThenCancel, road(base, true)});
  }
  return out;
}

class RequestPaths : public AgentFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RequestPaths, EveryRequestKeepsTheTokenAsOneSegment) {
  const PathCase& c = GetParam();
  ScopedEnv fault("ONDREL_FAULT", c.fault.empty() ? nullptr : c.fault.c_str());
  // Every path the server may be asked, also those a dot segment would lead to, answers as an
  // operation would: a wrong path then shows in the record, not as an early failure.
  for (const std::string& base :
       {c.base, std::string("/api/signing-agent/requests"),
        std::string("/api/signing-agent/requests/"), std::string("/api/signing-agent"),
        std::string("/api/signing-agent/")}) {
    script_server("RSA_SHA256", base);
  }

  const std::string url = "ondrel-sign://sign?origin=" + origin() + "&request=" + c.token;
  for (const std::string& name : c.calls) {
    json args = name == "open_request" ? json::object() : of_open();
    if (name == "open_request") args["url"] = url;
    if (name == "choose_certificate") args["certId"] = ana_id_;
    if (name == "sign") args["pin"] = SoftHsm::kPinA;
    const Answer answer = call(name, args);
    // Only the locked PIN may fail; the record below tells where each request went.
    EXPECT_EQ(answer.ok, !(name == "sign" && !c.fault.empty())) << name << " " << answer.value.dump();
  }

  std::vector<std::string> received;
  for (const auto& r : server_->requests()) {
    std::string entry = r.method + " " + r.target;
    if (r.target.ends_with("/cancel")) entry += " " + json::parse(r.body).at("reason").get<std::string>();
    received.push_back(entry);
  }
  EXPECT_EQ(received, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Tokens, RequestPaths, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::test
