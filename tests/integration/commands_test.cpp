// The page's commands through the dispatcher, JSON in and JSON out, on a SoftHSM2 token and a
// loopback signing server: each case is a sequence of calls as the page makes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "core/base/secret.hpp"
#include "support/agent_fixture.hpp"

namespace ondrel::test {
namespace {

using Seen = std::vector<std::string>;
using nlohmann::json;

// One call the page makes and what it must get back: `ok` is checked against the answer's flag and
// `answer` against the answer's compact dump, after placeholders are filled in both.
struct Call {
  std::string name;
  json args;
  // Checked with a non-fatal expectation, so a wrong flag and a wrong answer text are both
  // reported for the same call.
  bool ok;
  std::string answer;  // the compact JSON expected ("{origin}", "{ana}", "{link}" filled in); a final
                       // "*" matches any rest, for texts another module owns
};
// In the arguments and answers, "{operation}" is the operation that the last successful
// `open_request` answered before the call and "{previous}" the one it replaced; in the answer of
// `open_request`, "{fresh}" is an operation that none of the calls before was answered.

struct Scenario {
  std::string name;
  std::string fault;  // ONDREL_FAULT for the whole case
  // Given to `script_server` for both the fixture's base and `kOtherBase`, so a scenario such as
  // AlgorithmRefused gets the same algorithm from either request.
  std::string algorithm = "RSA_SHA256";
  // Any value other than 200 replaces the scripted reply to `POST kBase/signature` with that
  // status and an empty body; the request at `kOtherBase` keeps its scripted reply.
  int signature_status = 200;
  std::vector<Call> calls;
  // Compared with `status()` once every call has answered.
  std::string final_status;
  // Compared in order with `seen()`; the scenarios write requests to the other token with their
  // path, as "GET " + kOtherBase.
  Seen server;
  std::vector<std::string> warnings;  // the commands' own warnings, in order; "*" as in `Call`
  // Prints only the name, so gtest shows a failing case by its scenario name and not as a dump of
  // its fields.
  friend void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }
};

// "{fresh}" is filled only after an `open_request` succeeds; if the operation it names was
// answered earlier, the value put in cannot match, so a reused operation fails the check.
const std::string kOpened = R"({"origin":"{origin}","origin_known":true,"operation":"{fresh}"})";
// The link of another request on the same server.
const std::string kOtherToken = "tok-2";
// Must stay the path of `kOtherToken`: the test body scripts this base so that `kOpenOther`'s
// operation can be fetched.
const std::string kOtherBase = "/api/signing-agent/requests/tok-2";
const std::string kChosen = R"({"signer_name":"ANA MARIA DA SILVA","policy_id":"pol-7","bytes_to_sign_len":7})";
const std::string kCompleted =
    R"({"status":"completed","signature":{"sequence":1,"validation_status":"valid","signer_name":"ANA MARIA DA SILVA"}})";
// The same text `invalid_state("nenhuma operação aberta")` gives; answered by steps when nothing
// is open, as after a cancel.
const std::string kNoOperation =
    R"({"code":"invalid_state","message":"estado inválido da operação: nenhuma operação aberta","reason":null})";

// The detail is spliced raw into the JSON text, so it must need no escaping (no quotes or
// backslashes) for the compared dump to match.
std::string invalid_state(const std::string& detail) {
  return R"({"code":"invalid_state","message":"estado inválido da operação: )" + detail + R"(","reason":null})";
}
// The warning logged for a failed call; the shell's argument refusals in
// ArgumentsRefusedByTheShell log none of these, so that scenario expects no warnings.
std::string failure_warning(const std::string& text) { return "operação falhou: " + text; }
// The message inside `kOtherOpen`, repeated for the warnings its refusals log.
const std::string kOtherOpenText = "estado inválido da operação: outra operação está aberta";

// Opens the fixture's link; the answer must name an operation no earlier call was answered with.
const Call kOpen{"open_request", {{"url", "{link}"}}, true, kOpened};
// The same link again while its operation is unfinished: the answer names that operation.
const Call kOpenSame{"open_request", {{"url", "{link}"}}, true,
                     R"({"origin":"{origin}","origin_known":true,"operation":"{operation}"})"};
// Another request on the same origin, so its origin is known too and it opens a fresh operation
// that replaces the open one.
const Call kOpenOther{"open_request", {{"url", "ondrel-sign://sign?origin={origin}&request=" + kOtherToken}}, true,
                      kOpened};
// Expects the scripted request info back verbatim.
const Call kFetch{"fetch_request", {{"operation", "{operation}"}}, true, kRequestInfo};
const Call kChoose{"choose_certificate", {{"certId", "{ana}"}, {"operation", "{operation}"}}, true, kChosen};
const Call kSign{"sign", {{"pin", SoftHsm::kPinA}, {"operation", "{operation}"}}, true, kCompleted};
// Cancel answers JSON `null` both when an operation is open and when none is, as
// CancelWithoutOperation shows.
const Call kCancel{"cancel", {{"operation", "{operation}"}}, true, "null"};

// A failing sign with the given PIN; the answer is the full compact error JSON or a "*"-ended
// prefix.
Call sign_fails(const std::string& pin, const std::string& answer) {
  return {"sign", {{"pin", pin}, {"operation", "{operation}"}}, false, answer};
}
Call fetch_fails(const std::string& answer) { return {"fetch_request", {{"operation", "{operation}"}}, false, answer}; }
Call choose_fails(const std::string& answer) {
  return {"choose_certificate", {{"certId", "{ana}"}, {"operation", "{operation}"}}, false, answer};
}
// A step of the operation that a later link replaced.
Call of_previous(Call step) {
  // `step` is taken by value, so the shared constant keeps "{operation}"; only this copy names the
  // replaced operation.
  step.args["operation"] = "{previous}";
  return step;
}
// The refusal for a step naming an operation other than the open one, whether it was replaced or
// never opened.
const std::string kOtherOpen = invalid_state("outra operação está aberta");

const std::string kPinIncorrect = R"({"code":"pin_incorrect","message":"PIN incorreto","reason":null})";

// Each entry lists, in field order: name, fault, algorithm, signature status, calls, final status,
// server log and warnings.
std::vector<Scenario> scenarios() {
  return {
      {"WholeRoad", "", "RSA_SHA256", 200, {kOpen, kFetch, kChoose, kSign}, "completed",
       {"GET", "POST certificate", "POST signature"}, {}},
      {"WrongPinThenRightPin", "", "RSA_SHA256", 200,
       {kOpen, kFetch, kChoose, sign_fails("000000", kPinIncorrect), kSign}, "completed",
       {"GET", "POST certificate", "POST signature"}, {failure_warning("PIN incorreto")}},
      {"LastTryWarning", "token_flags=0x20000", "RSA_SHA256", 200,
       {kOpen, kFetch, kChoose,
        sign_fails("000000", R"({"code":"pin_incorrect","message":"PIN incorreto — atenção: última tentativa antes do bloqueio","reason":null})")},
       "prepared", {"GET", "POST certificate"},
       {failure_warning("PIN incorreto — atenção: última tentativa antes do bloqueio")}},
      {"LockedPin", "Login=a4", "RSA_SHA256", 200,
       {kOpen, kFetch, kChoose,
        sign_fails(SoftHsm::kPinA, R"({"code":"pin_locked","message":"PIN bloqueado; desbloqueie o token com o software do fabricante","reason":null})"),
        sign_fails(SoftHsm::kPinA, invalid_state("sign_and_complete em failed"))},
       "failed", {"GET", "POST certificate", "POST cancel:pin_locked"},
       {failure_warning("PIN bloqueado; desbloqueie o token com o software do fabricante"),
        failure_warning("estado inválido da operação: sign_and_complete em failed")}},
      {"TokenRemoved", "Sign=32", "RSA_SHA256", 200,
       {kOpen, kFetch, kChoose,
        sign_fails(SoftHsm::kPinA, R"({"code":"token_removed","message":"o token foi removido durante a operação","reason":null})")},
       "failed", {"GET", "POST certificate", "POST cancel:token_removed"},
       {failure_warning("o token foi removido durante a operação")}},
      {"AlgorithmRefused", "", "ECDSA_SHA256", 200,
       {kOpen, kFetch,
        choose_fails(
            R"({"code":"server","message":"o servidor pediu ECDSA_SHA256, mas o Agent só produz RSA_SHA256","reason":"unsupported_algorithm"})")},
       "failed", {"GET", "POST certificate", "POST cancel:server"},
       {failure_warning("o servidor pediu ECDSA_SHA256, mas o Agent só produz RSA_SHA256")}},
      {"SignatureGone410", "", "RSA_SHA256", 410,
       {kOpen, kFetch, kChoose,
        sign_fails(SoftHsm::kPinA, R"({"code":"server","message":"operação expirada","reason":"request_expired"})")},
       "failed", {"GET", "POST certificate", "POST signature"}, {failure_warning("operação expirada")}},
      {"CancelWithoutOperation", "", "RSA_SHA256", 200, {kCancel, kCancel}, "none", {}, {}},
      {"CancelCreated", "", "RSA_SHA256", 200,
       {kOpen, kCancel, fetch_fails(kNoOperation)}, "none",
       {"POST cancel:user_cancelled"}, {failure_warning("estado inválido da operação: nenhuma operação aberta")}},
      {"CancelFetched", "", "RSA_SHA256", 200, {kOpen, kFetch, kCancel}, "none",
       {"GET", "POST cancel:user_cancelled"}, {}},
      {"CancelPrepared", "", "RSA_SHA256", 200,
       {kOpen, kFetch, kChoose, kCancel, sign_fails(SoftHsm::kPinA, kNoOperation)}, "none",
       {"GET", "POST certificate", "POST cancel:user_cancelled"},
       {failure_warning("estado inválido da operação: nenhuma operação aberta")}},
      {"CancelCompleted", "", "RSA_SHA256", 200, {kOpen, kFetch, kChoose, kSign, kCancel}, "none",
       {"GET", "POST certificate", "POST signature"}, {}},
      {"CancelFailed", "Login=a4", "RSA_SHA256", 200,
       {kOpen, kFetch, kChoose,
        sign_fails(SoftHsm::kPinA, R"({"code":"pin_locked","message":"PIN bloqueado; desbloqueie o token com o software do fabricante","reason":null})"),
        kCancel},
       "none", {"GET", "POST certificate", "POST cancel:pin_locked", "POST cancel:user_cancelled"},
       {failure_warning("PIN bloqueado; desbloqueie o token com o software do fabricante")}},
      {"SecondOpenReplacesAnOpenOperation", "", "RSA_SHA256", 200, {kOpen, kFetch, kOpenOther}, "created",
       {"GET", "POST cancel:user_cancelled"}, {"operação anterior substituída; cancelando no servidor"}},
      {"SecondOpenReplacesACreatedOperationOfAKnownServer", "", "RSA_SHA256", 200, {kOpen, kOpenOther}, "created",
       {"POST cancel:user_cancelled"}, {"operação anterior substituída; cancelando no servidor"}},
      {"OpenAfterCompletedReplacesSilently", "", "RSA_SHA256", 200, {kOpen, kFetch, kChoose, kSign, kOpen},
       "created", {"GET", "POST certificate", "POST signature"}, {}},
      {"SameLinkAfterCancelOpensAnew", "", "RSA_SHA256", 200, {kOpen, kFetch, kCancel, kOpen, kFetch}, "fetched",
       {"GET", "POST cancel:user_cancelled", "GET"}, {}},
      // A link handed over twice (a double click on the web page's button) keeps its operation: no
      // cancel, no second load, and the steps go on with the operation the answer names.
      {"SameLinkTwiceWhileCreated", "", "RSA_SHA256", 200, {kOpen, kOpenSame, kFetch, kChoose, kSign}, "completed",
       {"GET", "POST certificate", "POST signature"}, {}},
      {"SameLinkTwiceWhileFetched", "", "RSA_SHA256", 200, {kOpen, kFetch, kOpenSame, kChoose, kSign}, "completed",
       {"GET", "POST certificate", "POST signature"}, {}},
      {"SameLinkTwiceWhilePrepared", "", "RSA_SHA256", 200, {kOpen, kFetch, kChoose, kOpenSame, kSign}, "completed",
       {"GET", "POST certificate", "POST signature"}, {}},
      // Steps that name the operation a later link replaced reach no server and change nothing.
      {"StepsOfAReplacedOperationAreRefused", "", "RSA_SHA256", 200,
       {kOpen, kOpenOther, of_previous(fetch_fails(kOtherOpen)), of_previous(choose_fails(kOtherOpen)),
        of_previous(sign_fails(SoftHsm::kPinA, kOtherOpen)), of_previous(kCancel), kFetch},
       "fetched", {"POST cancel:user_cancelled", "GET " + kOtherBase},
       {"operação anterior substituída; cancelando no servidor", failure_warning(kOtherOpenText),
        failure_warning(kOtherOpenText), failure_warning(kOtherOpenText)}},
      {"StepsNamingNoOperationThatWasOpenedAreRefused", "", "RSA_SHA256", 200,
       {kOpen, kFetch,
        {"choose_certificate", {{"certId", "{ana}"}, {"operation", "op-0"}}, false, kOtherOpen},
        {"cancel", {{"operation", ""}}, true, "null"}, kChoose},
       "prepared", {"GET", "POST certificate"}, {failure_warning(kOtherOpenText)}},
      {"UnknownCertificateIdSendsNothing", "", "RSA_SHA256", 200,
       {kOpen, kFetch,
        {"choose_certificate", {{"certId", "ABC"}, {"operation", "{operation}"}}, false,
         R"({"code":"certificate_not_found","message":"certificado não encontrado no token: o token foi removido?","reason":null})"}},
       "fetched", {"GET"}, {failure_warning("certificado não encontrado no token: o token foi removido?")}},
      {"StepsOutOfOrderNameTheStatus", "", "RSA_SHA256", 200,
       {fetch_fails(kNoOperation), sign_fails(SoftHsm::kPinA, kNoOperation), choose_fails(kNoOperation), kOpen,
        choose_fails(invalid_state("choose_certificate em created")),
        sign_fails(SoftHsm::kPinA, invalid_state("sign_and_complete em created")), kFetch,
        sign_fails(SoftHsm::kPinA, invalid_state("sign_and_complete em fetched"))},
       "fetched", {"GET"},
       {failure_warning("estado inválido da operação: nenhuma operação aberta"),
        failure_warning("estado inválido da operação: nenhuma operação aberta"),
        failure_warning("estado inválido da operação: nenhuma operação aberta"),
        failure_warning("estado inválido da operação: choose_certificate em created"),
        failure_warning("estado inválido da operação: sign_and_complete em created"),
        failure_warning("estado inválido da operação: sign_and_complete em fetched")}},
      {"ArgumentsRefusedByTheShell", "", "RSA_SHA256", 200,
       {{"open_request", json::object(), false, R"("comando open_request: falta o argumento obrigatório url")"},
        {"sign", {{"pin", 123456}, {"operation", "{operation}"}}, false,
         R"("comando sign: o argumento pin deve ser um texto")"},
        {"choose_certificate", {{"certid", "{ana}"}, {"operation", "{operation}"}}, false,
         R"("comando choose_certificate: falta o argumento obrigatório certId")"},
        {"fetch_request", json::object(), false, R"("comando fetch_request: falta o argumento obrigatório operation")"},
        {"sign", {{"pin", SoftHsm::kPinA}}, false, R"("comando sign: falta o argumento obrigatório operation")"},
        {"cancel", {{"operation", 7}}, false, R"("comando cancel: o argumento operation deve ser um texto")"},
        {"trust_origin", {{"origin", nullptr}}, false, R"("comando trust_origin: o argumento origin deve ser um texto")"}},
       "none", {}, {}},
      {"ABadLinkLeavesThePreparedOperationSignable", "", "RSA_SHA256", 200,
       {kOpen, kFetch, kChoose,
        {"open_request", {{"url", "ondrel-sign://sign?origin={origin}&request=a%20b"}}, false,
         R"({"code":"invalid_launch_url","message":"URL de lançamento inválido: *)"},
        kSign},
       "completed", {"GET", "POST certificate", "POST signature"},
       {failure_warning("URL de lançamento inválido: *")}},
  };
}

// Replaces every occurrence of each key; the search resumes after the inserted value, so a value
// that contains its own key cannot loop. Example: "{a}-{a}" with {"{a}": "x"} gives "x-x". Used on
// JSON text, so values must need no escaping.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Equal, or equal up to the expected text's final "*".
bool matches(const std::string& actual, const std::string& expected) {
  // Example: an expected `{"code":"invalid_launch_url","message":"URL de lançamento inválido: *`
  // matches any actual dump with that prefix, whatever message detail and closing follow.
  if (expected.ends_with('*')) return actual.starts_with(expected.substr(0, expected.size() - 1));
  return actual == expected;
}

// Three instantiations below (scenarios, PIN refusals, signature lengths) share this one test
// body.
class CommandRoads : public AgentFixture, public ::testing::WithParamInterface<Scenario> {};

TEST_P(CommandRoads, AnswerEachCallAsThePageExpects) {
  const Scenario& s = GetParam();
  // An empty fault passes a null value instead of an empty string; the variable is set for the
  // whole case.
  ScopedEnv fault("ONDREL_FAULT", s.fault.empty() ? nullptr : s.fault.c_str());
  script_server(s.algorithm);
  // Both bases are scripted in every case, whether or not the scenario opens the other link.
  script_server(s.algorithm, kOtherBase);
  // Applied after scripting, so it replaces the scripted signature reply only for the fixture's
  // base.
  if (s.signature_status != 200) server_->on("POST", kBase + "/signature", Reply::json(s.signature_status, ""));

  // Lets "{fresh}" tell a new operation from one answered before.
  std::vector<std::string> answered;  // every operation that open_request answered, in order
  // The operation that the latest open naming a new one replaced; empty until such an open, so
  // "{previous}" fills in as "" before that.
  std::string previous;
  for (const Call& c : s.calls) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    // Rebuilt before each call so "{operation}" is `operation_` as it stood before this call, the
    // one a step must name.
    std::map<std::string, std::string> values = {{"{link}", link()},           {"{origin}", origin()},
                                                 {"{ana}", ana_id_},           {"{operation}", operation_},
                                                 {"{previous}", previous}};
    const std::string before = operation_;
    // Placeholders are filled in the dumped arguments, then parsed back, so a filled value lands
    // inside its JSON string.
    const Answer answer = call(c.name, json::parse(fill(c.args.dump(), values)));
    EXPECT_EQ(answer.ok, c.ok) << answer.value.dump();
    // Example: in SameLinkAfterCancelOpensAnew the second `kOpen` must name an id not in
    // `answered`; in SameLinkTwiceWhileCreated `kOpenSame` names `before`, so `previous` stays
    // unchanged and its answer uses "{operation}" instead of "{fresh}".
    if (c.name == "open_request" && answer.ok) {
      const auto named = answer.value.at("operation").get<std::string>();
      values["{fresh}"] = std::ranges::find(answered, named) == answered.end() ? named : "(an operation answered before)";
      answered.push_back(named);
      if (named != before) previous = before;
    }
    // "{fresh}" is in `values` only when this call was a successful open, which is the only call
    // whose expected answer uses it.
    EXPECT_PRED2(matches, answer.value.dump(), fill(c.answer, values));
  }
  EXPECT_EQ(status(), s.final_status);
  // Checks the exact order of requests, so an extra cancel or a repeated load fails the case.
  EXPECT_EQ(seen(), s.server);

  std::vector<std::string> warnings;
  // Only warnings logged under the commands target count; warnings from other targets are left out
  // of the comparison.
  for (const auto& e : capture_.events()) {
    if (e.level == core::log::Level::warn && e.target == "ondrel_signing_agent_lib::commands") {
      warnings.push_back(e.message);
    }
  }
  // Asserting the count first keeps the loop below inside both vectors.
  ASSERT_EQ(warnings.size(), s.warnings.size()) << ::testing::PrintToString(warnings);
  for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_PRED2(matches, warnings[i], s.warnings[i]);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CommandRoads, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// Each return value a token gives a wrong PIN, with and without the last-try flag: a typo the user
// corrects, never the end of the operation. SoftHSM refuses the wrong PIN; the fault module renames
// the refusal, and the right PIN then signs.
std::vector<Scenario> pin_refusals() {
  // The message the token's last-try flag adds to a wrong PIN, as LastTryWarning expects.
  const std::string last_try = "PIN incorreto — atenção: última tentativa antes do bloqueio";
  std::vector<Scenario> out;
  // Each pair is the `pin_refused` value handed to the fault module and the name part of its
  // scenario.
  const std::pair<std::string, std::string> refusals[] = {
      {"a0", "PinIncorrect"}, {"a1", "PinInvalid"}, {"a2", "PinLenRange"}};
  for (const auto& [rv, name] : refusals) {
    for (const bool final_try : {false, true}) {
      const std::string message = final_try ? last_try : "PIN incorreto";
      // Example: the second pair with the flag gives "PinInvalidLastTry" with fault
      // "pin_refused=a1,token_flags=0x20000"; six scenarios in all, each of which must end
      // completed after the right PIN.
      out.push_back({name + (final_try ? "LastTry" : ""),
                     "pin_refused=" + rv + (final_try ? ",token_flags=0x20000" : ""), "RSA_SHA256", 200,
                     {kOpen, kFetch, kChoose,
                      sign_fails("000000", R"({"code":"pin_incorrect","message":")" + message + R"(","reason":null})"),
                      kSign},
                     "completed", {"GET", "POST certificate", "POST signature"}, {failure_warning(message)}});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(PinRefusals, CommandRoads, ::testing::ValuesIn(pin_refusals()),
                         [](const auto& info) { return info.param.name; });

// A signature length no RSA key has fails the operation like any token failure: the server hears a
// cancel and never a signature.
std::vector<Scenario> signature_lengths() {
  // After the failed Sign the operation is failed, so the retry is refused by state and the server
  // hears only a cancel with reason pkcs11, never a signature.
  const auto refused = [](const char* name, const char* fault, const std::string& detail) {
    const std::string message = "erro PKCS#11 em Sign: " + detail;
    return Scenario{name, fault, "RSA_SHA256", 200,
                    {kOpen, kFetch, kChoose,
                     sign_fails(SoftHsm::kPinA, R"({"code":"pkcs11","message":")" + message + R"(","reason":null})"),
                     sign_fails(SoftHsm::kPinA, invalid_state("sign_and_complete em failed"))},
                    "failed", {"GET", "POST certificate", "POST cancel:pkcs11"},
                    {failure_warning(message), failure_warning("estado inválido da operação: sign_and_complete em failed")}};
  };
  // The detail is the module check's own text, matched exactly; `sign_length=ffffffff` must be
  // reported as 4294967295 bytes.
  return {
      refused("SizeQueryOfNoBytes", "sign_length=0", "the module reported a signature of 0 bytes, outside 1 to 2048"),
      refused("SizeQueryBeyondAnyRsaKey", "sign_length=ffffffff",
              "the module reported a signature of 4294967295 bytes, outside 1 to 2048"),
      refused("SignatureOfNoBytes", "signed_length=0", "the module reported a signature of 0 bytes, outside 1 to 256"),
  };
}

// Shares the scenario test body; each case fails the operation, so none reaches `kSign`.
INSTANTIATE_TEST_SUITE_P(SignatureLengths, CommandRoads, ::testing::ValuesIn(signature_lengths()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::test
