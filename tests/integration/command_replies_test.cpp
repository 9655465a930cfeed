// The answers of the commands around the operation: agent_info, take_pending_url, trust_origin, the
// certificate listings, diagnostics and the choice's reply; the PIN's road through the dispatcher;
// and names the dispatcher does not handle.

#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>

#include "core/base/crypto.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/trust/origin_policy.hpp"
#include "core/x509/x509.hpp"
#include "support/agent_fixture.hpp"
#include "support/posted_signature.hpp"

namespace ondrel::test {
namespace {

using nlohmann::json;

using Replies = AgentFixture;

// Drives open, fetch and choose through call(), then hands sign to the dispatcher directly. That
// way the test still holds the argument object after invoke_handler returns and can inspect it. It
// then checks what the server received, the single completion log event, and that no captured log
// line holds either the right PIN or a wrong one.
TEST_F(Replies, TheWholeRoadSignsWhatTheServerVerifiesAndThePinIsWipedAndNeverLogged) {
  ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
  ASSERT_TRUE(call("fetch_request", of_open()).ok);
  ASSERT_TRUE(call("choose_certificate", of_open({{"certId", ana_id_}})).ok);

  // The dispatcher takes the PIN out of the call's arguments before it returns, leaving zeros there.
  json args = of_open({{"pin", SoftHsm::kPinA}});
  // The promise receives the one answer the handler gives through reply. get_future().get() below
  // blocks until that answer is settled, whichever thread settles it.
  std::promise<Answer> settled;
  app::shell::Reply reply([&settled](bool ok, nlohmann::ordered_json value) {
    settled.set_value(Answer{ok, std::move(value)});
  });
  // True means the dispatcher owns this name. The answer itself may arrive later through reply, so
  // its result is read afterwards.
  ASSERT_TRUE(dispatcher_.invoke_handler("sign", args, reply));
  // The PIN keeps its length and only its bytes are zeroed: a PIN of n characters leaves a string
  // of n NUL bytes in the arguments.
  EXPECT_EQ(args.at("pin").get<std::string>(), std::string(std::string_view(SoftHsm::kPinA).size(), '\0'));
  const Answer signed_ = settled.get_future().get();
  ASSERT_TRUE(signed_.ok) << signed_.value.dump();

  // The count of three is a rule on its own. The second and third bodies are given to
  // verifies_with_posted_certificate together with bytes_, and the first body is not checked here.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(verifies_with_posted_certificate(requests[1].body, requests[2].body, bytes_));
  const auto done = capture_.with_message("assinatura concluída pela interface");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "ondrel_signing_agent_lib::commands");
  // Comparing the whole field list means the event carries exactly one field, status, and nothing
  // else.
  EXPECT_EQ(done[0].fields, (std::vector<core::log::Field>{core::log::display("status", "completed")}));
  // A wrong PIN too goes through the log only as its error.
  ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
  ASSERT_TRUE(call("fetch_request", of_open()).ok);
  ASSERT_TRUE(call("choose_certificate", of_open({{"certId", ana_id_}})).ok);
  // A PIN that is not the token's makes sign answer not ok. That puts a second PIN value through
  // the same logging as the first.
  EXPECT_FALSE(call("sign", of_open({{"pin", "9871"}})).ok);
  // Each captured event is formatted with format_body, then searched for both PIN texts; npos
  // means neither appears in any line.
  for (const auto& e : capture_.events()) {
    const std::string line = core::log::format_body(e.message, e.fields);
    EXPECT_EQ(line.find(SoftHsm::kPinA), std::string::npos) << line;
    EXPECT_EQ(line.find("9871"), std::string::npos) << line;
  }
}

// The exact dump fixes the key order and values. known_origins lists the first built-in default,
// then the fixture's origin, and log_path sits under the fixture's home directory.
TEST_F(Replies, AgentInfoAnswersVersionDevOriginsAndLogPath) {
  const std::string builtin = core::default_origins().front();
  const Answer info = call("agent_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value.dump(),
            R"({"version":"0.1.3","dev":false,"known_origins":[")" + builtin + R"(",")" + origin() +
                R"("],"log_path":")" + (home_.path() / "logs/agent.log").string() + R"("})");
  // The log directory is asked anew at each call.
  ScopedEnv other_log_dir("ONDREL_AGENT_LOG_DIR", "relative/logs");
  // A relative directory from the environment is used as given, with agent.log appended, which
  // shows the path is not cached from the first call.
  EXPECT_EQ(call("agent_info").value.at("log_path"), "relative/logs/agent.log");
}

// The first call returns the stored link and empties the slot, so the second call answers JSON
// null.
TEST_F(Replies, TakePendingUrlAnswersTheLinkOnceThenNull) {
  state_->pending_url.set("ondrel-sign://sign?origin=x&request=y");
  EXPECT_EQ(call("take_pending_url").value.dump(), R"("ondrel-sign://sign?origin=x&request=y")");
  EXPECT_EQ(call("take_pending_url").value.dump(), "null");
}

TEST_F(Replies, ARememberedOriginIsKnownFromTheNextOpen) {
  // An https origin in no list, on a closed port: nothing may be sent there.
  const std::string unknown = "https://127.0.0.1:" + std::to_string(unused_port());
  const std::string unknown_link = "ondrel-sign://sign?origin=" + unknown + "&request=abc";
  const std::string first = call("open_request", {{"url", unknown_link}}).value.dump();
  const std::string opened = operation_;
  // Before trust_origin, the open answers origin_known false; opened keeps the operation id so the
  // reopen can be compared with it.
  EXPECT_EQ(first, R"({"origin":")" + unknown + R"(","origin_known":false,"operation":")" + opened + R"("})");
  // The form with a trailing slash is accepted and answers null.
  EXPECT_EQ(call("trust_origin", {{"origin", unknown + "/"}}).value.dump(), "null");
  // Trusting the same origin a second time is not an error.
  EXPECT_EQ(call("trust_origin", {{"origin", unknown}}).value.dump(), "null");  // already there: still null
  // The same link again keeps its operation, whose origin is now known.
  EXPECT_EQ(call("open_request", {{"url", unknown_link}}).value.dump(),
            R"({"origin":")" + unknown + R"(","origin_known":true,"operation":")" + opened + R"("})");
  // Both trust calls log an event, the repeat included. The first event's field keeps the trailing
  // slash as the page sent it.
  const auto remembered = capture_.with_message("origem memorizada");
  ASSERT_EQ(remembered.size(), 2u);
  EXPECT_EQ(remembered[0].fields, (std::vector<core::log::Field>{core::log::display("origin", unknown + "/")}));
  // The stored entry has no trailing slash, so the list holds the bare origin even though it was
  // first given with one.
  EXPECT_EQ(call("agent_info").value.at("known_origins").back(), unknown);

  // A plain http origin is refused with origin_not_allowed and a null reason, and nothing is
  // stored.
  const Answer plain = call("trust_origin", {{"origin", "http://example.com"}});
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(plain.value.at("code"), "origin_not_allowed");
  EXPECT_TRUE(plain.value.at("reason").is_null());
}

TEST_F(Replies, ListingsAnswerOneViewPerCertificateSortedByNameThenId) {
  const auto ana = core::parse_certificate(SoftHsm::der("ana"));
  ASSERT_TRUE(ana.has_value());
  // Expiry is rendered as year-month-day, the form the view uses for not_after.
  const std::string not_after = fmt::format("{:%Y-%m-%d}", ana->not_after);
  // Both commands must give the same listing shape, so the same checks run for each.
  for (const char* command : {"list_certificates", "rescan_certificates"}) {
    SCOPED_TRACE(command);
    const Answer listed = call(command);
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& view : listed.value) keys.emplace_back(view.at("name"), view.at("id"));
    // The pairs compare lexicographically, so sorted means ordered by name and, for equal names,
    // by id.
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << listed.value.dump();
    EXPECT_EQ(keys.size(), 5u);  // anon, ana, ana2, daniel, eva
    const auto it = std::ranges::find_if(listed.value, [&](const auto& v) { return v.at("id") == ana_id_; });
    ASSERT_NE(it, listed.value.end());
    // The full dump fixes the key order, the masked document, the chain length and test_only false
    // for the regular fixture module.
    EXPECT_EQ(it->dump(), R"({"id":")" + ana_id_ +
                              R"(","name":"ANA MARIA DA SILVA","document":"***.456.789-**","kind":"e-CPF",)"
                              R"("issuer":"Ondrel Teste AC","not_after":")" +
                              not_after +
                              R"(","valid":true,"token_label":"Ondrel Teste A","module":"libondrel_fault_pkcs11.so",)"
                              R"("chain_len":2,"test_only":false})");
  }
}

TEST_F(Replies, ACertificateOfATestOnlyModuleIsMarked) {
  // Both provider fields are replaced so that every command path sees the new provider. The
  // module's third field, true, marks it as test-only.
  state_->pkcs11_provider = std::make_shared<core::pkcs11::Pkcs11Provider>(
      std::vector<core::pkcs11::DiscoveredModule>{{ONDREL_FAULT_MODULE, "fault", true}},
      std::vector<core::pkcs11::MissingModule>{});
  state_->provider = state_->pkcs11_provider;
  const Answer listed = call("list_certificates");
  ASSERT_TRUE(listed.ok);
  for (const auto& view : listed.value) EXPECT_EQ(view.at("test_only"), true) << view.dump();
}

// Each case builds a provider from its own module list and sets ONDREL_FAULT. The first case has
// no modules at all; the second makes the fault module report zero slots. The provider's error
// text and code then reach the answer unchanged.
TEST_F(Replies, ListingErrorsReachThePageAsTheProvidersError) {
  struct Case {
    std::vector<core::pkcs11::DiscoveredModule> modules;
    const char* fault;
    std::string expected;
  };
  const Case cases[] = {
      {{}, nullptr,
       R"({"code":"module_not_found","message":"módulo PKCS#11 não encontrado: nenhum driver PKCS#11 encontrado nesta máquina","reason":null})"},
      {{{ONDREL_FAULT_MODULE, "fault", false}}, "GetSlotList=0",
       R"({"code":"no_token","message":"nenhum token ou cartão conectado","reason":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv fault("ONDREL_FAULT", c.fault);
    state_->pkcs11_provider =
        std::make_shared<core::pkcs11::Pkcs11Provider>(c.modules, std::vector<core::pkcs11::MissingModule>{});
    state_->provider = state_->pkcs11_provider;
    const Answer listed = call("rescan_certificates");
    EXPECT_FALSE(listed.ok);
    EXPECT_EQ(listed.value.dump(), c.expected);
  }
}

// A provider whose listing never delivers: the job throws on the blocking pool.
class ThrowingLister final : public core::CertificateProvider {
 public:
  // Answers to the name "pkcs11", yet list and sign throw instead of returning a Result.
  std::string_view name() const override { return "pkcs11"; }
  core::Result<std::vector<core::CertificateRecord>> list() override { throw std::runtime_error("driver travou"); }
  core::Result<std::vector<std::uint8_t>> sign(const core::CertificateRecord&, std::string_view,
                                               std::span<const std::uint8_t>) override {
    throw std::runtime_error("driver travou");
  }
};

// The request is fetched first, so that choose_certificate reaches the listing. The thrown message
// is wrapped into an internal answer, nothing is logged after the clear, and the operation stays
// at fetched.
TEST_F(Replies, AListingJobThatDoesNotDeliverAnswersInternalWithoutAWarning) {
  ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
  ASSERT_TRUE(call("fetch_request", of_open()).ok);
  state_->provider = std::make_shared<ThrowingLister>();
  capture_.clear();
  const std::string internal =
      R"({"code":"internal","message":"a tarefa em segundo plano terminou de forma anormal: driver travou","reason":null})";
  EXPECT_EQ(call("list_certificates").value.dump(), internal);
  EXPECT_EQ(call("choose_certificate", of_open({{"certId", ana_id_}})).value.dump(), internal);
  EXPECT_TRUE(capture_.events().empty());
  EXPECT_EQ(status(), "fetched");
}

// signer_name is filled only when signer is an object with a string "name", and policy_id only
// when policy is an object with a string "id". bytes_to_sign_len is the decoded size: 44 Base64
// characters with one '=' give 44/4*3-1 = 32 bytes.
TEST_F(Replies, TheChoiceAnswersSignerAndPolicyOnlyWhenTheyAreTexts) {
  const struct {
    std::string signer;
    std::string policy;
    std::string bytes;  // Base64
    std::string expected;
  } cases[] = {
      {R"({"name":"ANA"})", R"({"id":"p1"})", "", R"({"signer_name":"ANA","policy_id":"p1","bytes_to_sign_len":0})"},
      {R"({"name":7})", R"({"id":7})", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       R"({"signer_name":null,"policy_id":null,"bytes_to_sign_len":32})"},
      {R"({"Name":"ANA"})", R"("p1")", "", R"({"signer_name":null,"policy_id":null,"bytes_to_sign_len":0})"},
      {R"("ANA")", R"(["p1"])", "", R"({"signer_name":null,"policy_id":null,"bytes_to_sign_len":0})"},
      {R"(["ANA"])", "null", "", R"({"signer_name":null,"policy_id":null,"bytes_to_sign_len":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case registers its own certificate reply, then opens and fetches anew so that the
    // choice reads this reply.
    server_->on("POST", kBase + "/certificate",
                Reply::json(200, R"({"bytes_to_sign":")" + c.bytes + R"(","signature_algorithm":"RSA_SHA256","signer":)" +
                                     c.signer + R"(,"policy":)" + c.policy + "}"));
    ASSERT_TRUE(call("open_request", {{"url", link()}}).ok);
    ASSERT_TRUE(call("fetch_request", of_open()).ok);
    EXPECT_EQ(call("choose_certificate", of_open({{"certId", ana_id_}})).value.dump(), c.expected);
  }
}

TEST_F(Replies, DiagnosticsReportsModulesMissingPathsTokensAndTheSettingsPath) {
  TempDir dir;
  // The file exists but is not a library, so loading it fails while the other module still loads.
  write_file(dir / "broken.so", "not a library");
  state_->pkcs11_provider = std::make_shared<core::pkcs11::Pkcs11Provider>(
      std::vector<core::pkcs11::DiscoveredModule>{{ONDREL_FAULT_MODULE, "fault", true},
                                                  {dir / "broken.so", "configurado (agent.toml)", false}},
      std::vector<core::pkcs11::MissingModule>{{dir / "nowhere.so", "ONDREL_PKCS11_MODULE"}});
  const Answer report = call("diagnostics");
  ASSERT_TRUE(report.ok) << report.value.dump();
  const std::string modules = R"([{"name":"fault","path":")" + std::string(ONDREL_FAULT_MODULE) +
                              R"x(","test_only":true},{"name":"configurado (agent.toml)","path":")x" +
                              (dir / "broken.so").string() + R"(","test_only":false}])";
  EXPECT_EQ(report.value.at("modules").dump(), modules);
  EXPECT_EQ(report.value.at("missing").dump(),
            R"([{"path":")" + (dir / "nowhere.so").string() + R"(","source":"ONDREL_PKCS11_MODULE"}])");
  EXPECT_EQ(report.value.at("config_path"), (home_.path() / "agent.toml").string());

  std::vector<std::string> tokens;
  for (const auto& token : report.value.at("tokens")) tokens.push_back(token.dump());
  ASSERT_EQ(tokens.size(), 3u) << report.value.dump();
  // SoftHSM's slot order differs between fixtures; the failed module comes after the fault module's tokens.
  std::sort(tokens.begin(), tokens.begin() + 2);
  EXPECT_EQ(tokens[0],
            R"({"label":"Ondrel Teste A","module_name":"fault","manufacturer":"SoftHSM project","model":"SoftHSM v2",)"
            R"("certificates":7,"user_pin_locked":false,"user_pin_final_try":false,"error":null})");
  EXPECT_EQ(tokens[1],
            R"({"label":"Ondrel Teste B","module_name":"fault","manufacturer":"SoftHSM project","model":"SoftHSM v2",)"
            R"("certificates":2,"user_pin_locked":false,"user_pin_final_try":false,"error":null})");
  // The failed module still gets a token entry: an empty label, the file name as module_name, zero
  // certificates and a load error.
  const auto failed = json::parse(tokens[2]);
  EXPECT_EQ(failed.at("label"), "");
  EXPECT_EQ(failed.at("module_name"), "broken.so");
  EXPECT_EQ(failed.at("certificates"), 0);
  EXPECT_TRUE(failed.at("error").get<std::string>().starts_with("falha ao carregar o módulo PKCS#11 ")) << tokens[2];
  // A module that fails to load is part of the report, not a failed command.
  for (const auto& event : capture_.events())
    EXPECT_FALSE(event.message.starts_with("operação falhou: ")) << event.message;
}

TEST_F(Replies, UpdatesWithTheServerUnreachableAnswerNullAndNoUpdate) {
  // An unreachable update server gives a null answer rather than an error, with exactly one
  // warning naming the endpoint.
  EXPECT_EQ(call("check_update").value.dump(), "null");
  const auto warnings = capture_.with_message("verificação de atualização falhou: não foi possível obter o manifesto de " +
                                              state_->updater.endpoint + ": não foi possível conectar ao servidor");
  EXPECT_EQ(warnings.size(), 1u);
  // With no update found, install_update fails with no_update.
  const Answer install = call("install_update");
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.value.dump(), R"({"code":"no_update","message":"nenhuma atualização pendente","reason":null})");
}

TEST_F(Replies, NamesOutsideTheTableAreLeftToTheShell) {
  // Each name differs from a handled one by case, a trailing space, a missing or extra letter, or
  // is empty or plugin-style. The dispatcher refuses each one and never calls reply.
  for (const std::string name : {"Agent_info", "agent_info ", "sig", "signs", "", "plugin:event|listen"}) {
    json args = json::object();
    bool settled = false;
    app::shell::Reply reply([&settled](bool, nlohmann::ordered_json) { settled = true; });
    EXPECT_FALSE(dispatcher_.invoke_handler(name, args, reply)) << name;
    EXPECT_FALSE(settled) << name;
  }
  std::vector<std::string> names;
  // Each spec becomes name:args, with its string arguments joined by commas. The list must match
  // in both content and table order.
  for (const auto& spec : app::commands::command_specs()) names.push_back(spec.name + ":" + fmt::format("{}", fmt::join(spec.string_args, ",")));
  EXPECT_EQ(names, (std::vector<std::string>{"agent_info:", "take_pending_url:", "trust_origin:origin", "open_request:url",
                                             "list_certificates:", "rescan_certificates:", "diagnostics:",
                                             "check_update:", "install_update:", "fetch_request:operation",
                                             "choose_certificate:certId,operation", "sign:pin,operation",
                                             "cancel:operation"}));
}

}  // namespace
}  // namespace ondrel::test
