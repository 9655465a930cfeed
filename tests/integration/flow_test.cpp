// The signing operation end to end on real parts: a SoftHSM2 token behind the fault module, the
// provider, and a loopback HTTP server that plays the signing server and records every request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <stdexcept>

#include "core/base/crypto.hpp"
#include "core/operation/flow.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/base/log.hpp"
#include "support/loopback_server.hpp"
#include "support/posted_signature.hpp"
#include "support/softhsm.hpp"

namespace ondrel::core::flow {
namespace {

using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;
using test::SoftHsm;
using test::verifies_with_posted_certificate;

// The '=' in the token must reach the server percent-encoded as %3D, which kBase spells out.
constexpr std::string_view kToken = "tok-1=";
const std::string kBase = "/api/signing-agent/requests/tok-1%3D";

// `agent` is spliced in as raw JSON, so callers pass an object literal such as a min_version, or
// the default null.
std::string request_info_json(const std::string& agent = "null") {
  return R"({"request_id":"r-42","status":"pending","expires_at":"2026-12-31T00:00:00Z",)"
         R"("document":{"name":"Contrato.pdf","version_number":3},"project":{"name":"Obra"},)"
         R"("user":{"name":"Ana"},"meaning":"aprovação","agent":)" +
         agent + "}";
}

class Flow : public ::testing::Test {
 protected:
  SoftHsm token_;
  // ONDREL_FAULT starts unset, so the fault module injects nothing until a test sets it for one
  // step.
  test::ScopedEnv fault_{"ONDREL_FAULT", nullptr};
  std::unique_ptr<LoopbackServer> server_ = LoopbackServer::http();
  // The provider loads the fault module rather than SoftHSM2 directly, which lets tests inject
  // token failures through ONDREL_FAULT.
  std::shared_ptr<pkcs11::Pkcs11Provider> provider_ = std::make_shared<pkcs11::Pkcs11Provider>(
      std::vector<pkcs11::DiscoveredModule>{{ONDREL_FAULT_MODULE, "fault", false}},
      std::vector<pkcs11::MissingModule>{});
  Runtime runtime_{4, 4};
  // Holds the one open operation. The steps below reach it through the slot using id_.
  OperationSlot slot_;
  /// The operation that `open` put in the slot, and the number of the last link opened.
  std::string id_;
  // Incremented by each `put`. It is the link number the slot uses to order links, and the
  // stale-link test passes links_ - 1.
  std::uint64_t links_ = 0;
  // Seven bytes including 0 and 0xFF, so the base64 round trip and the logged byte count of 7 are
  // both exercised.
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>{'d', 'o', 'c', 0, 1, 2, 0xFF};
  // A certificate id is the lowercase SHA-256 hex of the certificate's DER; the unknown-id test
  // shows an uppercase form is not found.
  std::string ana_id_ = crypto::sha256_hex(SoftHsm::der("ana"));
  log::CaptureSink capture_;

  // Default replies for every endpoint of kBase. Tests re-register a route to change one answer,
  // and the later registration is the one served.
  void SetUp() override {
    server_->on("GET", kBase, Reply::json(200, request_info_json()));
    prepare_answer("RSA_SHA256");
    server_->on("POST", kBase + "/signature",
                Reply::json(200, R"({"status":"completed","signature":{"sequence":1,"validation_status":"valid",)"
                                 R"("signer_name":"ANA MARIA DA SILVA"},"extra":true})"));
    server_->on("POST", kBase + "/cancel", Reply::json(200, R"({"ok":true})"));
  }

  // Re-registers the certificate reply with the given algorithm name, echoing bytes_ in base64.
  void prepare_answer(const std::string& algorithm) {
    server_->on("POST", kBase + "/certificate",
                Reply::json(200, R"({"bytes_to_sign":")" + crypto::base64_encode(bytes_) + R"(","signature_algorithm":")" +
                                     algorithm + R"(","signer":{"cpf":"123"},"policy":null})"));
  }

  std::string link() const {
    return "ondrel-sign://sign?origin=" + server_->origin() + "&request=" + std::string(kToken);
  }
  // The server's origin is the only listed one. With an empty list, the link still opens but is
  // marked origin_unknown.
  OriginPolicy policy() const { return OriginPolicy{{server_->origin()}, true}; }

  void open(std::shared_ptr<CertificateProvider> provider = nullptr) {
    // With no provider given, the fixture's provider is used.
    auto operation = open_operation(link(), policy(), provider ? std::move(provider) : provider_);
    ASSERT_TRUE(operation.has_value()) << operation.error().message();
    put(std::move(*operation));
  }

  // Opens `operation` as the latest link; it becomes the operation the steps below name.
  void put(Operation operation) {
    // ++links_ numbers each put above every earlier one, so the slot accepts it as the latest
    // link.
    auto id = slot_.replace(std::move(operation), ++links_);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    id_ = *id;
  }

  Result<RequestInfo> load() { return slot_.load(id_).result; }

  // A copy of the preparation: the step's pointer is good only while its lock is held.
  Result<PreparedSignature> choose(const std::string& id) {
    auto chosen = find_certificate_by_id(runtime_, provider_, id);
    if (!chosen) return std::unexpected(std::get<AgentError>(chosen.error()));
    auto step = slot_.choose(id_, std::move(*chosen));
    if (!step.result) return std::unexpected(std::move(step.result.error()));
    // Dereferences twice (the Result, then the step's pointer) and copies the preparation before
    // the step's lock is released.
    return **step.result;
  }

  Result<CompletedSignature> sign(std::string_view pin) { return slot_.sign(id_, runtime_, SecretBuffer(pin)).result; }

  // The user's cancel, leaving the operation in place to look at its status.
  void cancel() {
    // `held` keeps the slot locked for the cancel and releases it at the end of the scope.
    auto held = slot_.lock();
    cancel_by_user(*held);
  }

  std::string status() {
    auto held = slot_.lock();
    return std::string(status_name(held->state));
  }

  // "GET", "POST certificate", "POST cancel:<reason>" ... in the order the server saw them.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      std::string path = r.path();
      std::string entry = r.method;
      // Cuts kBase and the following slash, so kBase + "/certificate" becomes "POST certificate"
      // and a GET of kBase stays "GET".
      if (path != kBase) entry += " " + path.substr(kBase.size() + 1);
      // Cancels add the reason from their JSON body, for example "POST cancel:pin_locked".
      if (path == kBase + "/cancel") entry += ":" + nlohmann::json::parse(r.body).at("reason").get<std::string>();
      out.push_back(entry);
    }
    return out;
  }

  void fetch_and_choose() {
    open();
    ASSERT_TRUE(load().has_value());
    auto prepared = choose(ana_id_);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  }
};

using Seen = std::vector<std::string>;

TEST_F(Flow, OpenLoadChooseSignCompletesAndTheServerVerifiesTheSignature) {
  open();
  EXPECT_EQ(status(), "created");
  // The origin is in the policy's list, so it is not marked unknown.
  EXPECT_FALSE(slot_.lock()->origin_unknown);

  auto info = load();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->document.name, "Contrato.pdf");
  EXPECT_EQ(status(), "fetched");

  auto prepared = choose(ana_id_);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->bytes_to_sign, bytes_);
  EXPECT_EQ(status(), "prepared");

  auto done = sign(SoftHsm::kPinA);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->signature.sequence, 1u);
  EXPECT_EQ(status(), "completed");

  EXPECT_EQ(seen(), (Seen{"GET", "POST certificate", "POST signature"}));
  const auto requests = server_->requests();
  // ordered_json keeps the posted key order. The chain is expected as PEM, leaf's issuer first,
  // then root.
  const auto certificate = nlohmann::ordered_json::parse(requests[1].body);
  EXPECT_EQ(certificate.at("certificate"), der_to_pem(SoftHsm::der("ana")));
  EXPECT_EQ(certificate.at("chain"), nlohmann::ordered_json::array({der_to_pem(SoftHsm::der("ac")),
                                                                      der_to_pem(SoftHsm::der("raiz"))}));
  // Checks the posted signature over bytes_ against the certificate posted in the earlier request.
  EXPECT_TRUE(verifies_with_posted_certificate(requests[1].body, requests[2].body, bytes_));

  const auto loaded = capture_.with_message("operação carregada");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].fields, (std::vector<log::Field>{log::display("request", "r-42"),
                                                       log::display("document", "Contrato.pdf")}));
  const auto received = capture_.with_message("bytes_to_sign recebidos");
  ASSERT_EQ(received.size(), 1u);
  // The log records the byte count of bytes_to_sign (7), not its content.
  EXPECT_EQ(received[0].field("bytes"), "7");
  const auto concluded = capture_.with_message("operação concluída");
  ASSERT_EQ(concluded.size(), 1u);
  EXPECT_EQ(concluded[0].fields, (std::vector<log::Field>{log::display("status", "completed")}));
  // No captured event, once formatted, may contain the PIN.
  for (const auto& e : capture_.events()) {
    EXPECT_EQ(format_body(e.message, e.fields).find(SoftHsm::kPinA), std::string::npos) << e.message;
  }
}

TEST_F(Flow, AWrongPinKeepsThePreparationAndTheRightPinSignsWithoutANewCertificateRequest) {
  fetch_and_choose();
  auto wrong = sign("000000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), "pin_incorrect");
  EXPECT_EQ(status(), "prepared");

  auto right = sign(SoftHsm::kPinA);
  ASSERT_TRUE(right.has_value()) << right.error().message();
  // The right PIN reuses the kept preparation, so no second certificate request appears.
  EXPECT_EQ(seen(), (Seen{"GET", "POST certificate", "POST signature"}));
}

class FlowRefusedAlgorithm : public Flow, public ::testing::WithParamInterface<std::string> {};

TEST_P(FlowRefusedAlgorithm, FailsTheOperationAndCancelsWithReasonServer) {
  const std::string algorithm = GetParam();
  // Overrides SetUp's certificate reply before the operation opens.
  prepare_answer(algorithm);
  open();
  ASSERT_TRUE(load().has_value());
  auto prepared = choose(ana_id_);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().code(), "server");
  ASSERT_NE(prepared.error().server_failure(), nullptr);
  // The algorithm name must equal RSA_SHA256 exactly: lower case and a trailing space are refused
  // like ECDSA_SHA256. The 200 is the HTTP status of the certificate reply that carried the
  // request.
  EXPECT_EQ(*prepared.error().server_failure(),
            (ServerFailure{"unsupported_algorithm",
                           "o servidor pediu " + algorithm + ", mas o Agent só produz RSA_SHA256", 200}));
  EXPECT_EQ(status(), "failed");
  // The agent tells the server it cannot go on, with reason "server".
  EXPECT_EQ(seen(), (Seen{"GET", "POST certificate", "POST cancel:server"}));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, FlowRefusedAlgorithm,
                         ::testing::Values("rsa_sha256", "RSA_SHA256 ", "ECDSA_SHA256"));

// `fault` is passed as-is in ONDREL_FAULT; `code` is the error code that fault must produce.
// PrintTo makes gtest print the code instead of raw bytes.
struct TokenFailure {
  const char* fault;
  std::string code;
  friend void PrintTo(const TokenFailure& c, std::ostream* os) { *os << c.code; }
};

class FlowTokenFailure : public Flow, public ::testing::WithParamInterface<TokenFailure> {};

TEST_P(FlowTokenFailure, FailsTheOperationAndCancelsWithItsCode) {
  fetch_and_choose();
  // Set only after fetch_and_choose, so load and choose run clean and only the sign step meets the
  // fault.
  test::ScopedEnv fault("ONDREL_FAULT", GetParam().fault);
  auto signed_ = sign(SoftHsm::kPinA);
  ASSERT_FALSE(signed_.has_value());
  EXPECT_EQ(signed_.error().code(), GetParam().code);
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(seen(), (Seen{"GET", "POST certificate", "POST cancel:" + GetParam().code}));
  // A later attempt is refused without touching the server.
  auto again = sign(SoftHsm::kPinA);
  ASSERT_FALSE(again.has_value());
  // A failed operation refuses signing by state, naming the step and the state.
  EXPECT_EQ(again.error().message(), "estado inválido da operação: sign_and_complete em failed");
  // Still three requests: the refused attempt sent nothing.
  EXPECT_EQ(server_->requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Faults, FlowTokenFailure,
                         ::testing::Values(TokenFailure{"Login=a4", "pin_locked"},
                                           TokenFailure{"hide_private_keys", "no_private_key"},
                                           TokenFailure{"Sign=32", "token_removed"}),
                         [](const auto& info) { return info.param.code; });

// A provider whose signature never delivers: the job throws on the blocking pool.
class ThrowingSigner final : public CertificateProvider {
 public:
  explicit ThrowingSigner(std::shared_ptr<CertificateProvider> inner) : inner_(std::move(inner)) {}
  // Listing delegates to the wrapped provider so choose finds the real certificate; only signing
  // misbehaves.
  std::string_view name() const override { return inner_->name(); }
  Result<std::vector<CertificateRecord>> list() override { return inner_->list(); }
  Result<std::vector<std::uint8_t>> sign(const CertificateRecord&, std::string_view,
                                         std::span<const std::uint8_t>) override {
    throw std::runtime_error("módulo travou");
  }

 private:
  std::shared_ptr<CertificateProvider> inner_;
};

TEST_F(Flow, ASigningJobThatDoesNotDeliverFailsWithPkcs11AndKeepsThePreparation) {
  // The operation is opened with the throwing provider, while `choose` still looks certificates up
  // through the fixture's provider.
  open(std::make_shared<ThrowingSigner>(provider_));
  ASSERT_TRUE(load().has_value());
  ASSERT_TRUE(choose(ana_id_).has_value());
  auto signed_ = sign(SoftHsm::kPinA);
  ASSERT_FALSE(signed_.has_value());
  EXPECT_EQ(signed_.error().code(), "pkcs11");
  // The exception from the background job is wrapped twice and surfaces as a pkcs11 error with its
  // text at the end.
  EXPECT_EQ(signed_.error().message(),
            "erro PKCS#11 em sign: thread de assinatura falhou: a tarefa em segundo plano terminou de forma "
            "anormal: módulo travou");
  // The preparation stays, so a later sign can retry, and no cancel is sent.
  EXPECT_EQ(status(), "prepared");
  EXPECT_EQ(seen(), (Seen{"GET", "POST certificate"}));
}

TEST_F(Flow, ARefusedSignatureFailsTheOperationWithoutACancel) {
  // A 410 with an empty body is mapped to request_expired with the message "operação expirada".
  server_->on("POST", kBase + "/signature", Reply::json(410, ""));
  fetch_and_choose();
  auto signed_ = sign(SoftHsm::kPinA);
  ASSERT_FALSE(signed_.has_value());
  EXPECT_EQ(signed_.error().code(), "server");
  EXPECT_EQ(signed_.error().server_failure()->code, "request_expired");
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(std::get<Failed>(slot_.lock()->state).message, "operação expirada");
  // The server already refused the signature, so no cancel follows it.
  EXPECT_EQ(seen(), (Seen{"GET", "POST certificate", "POST signature"}));
}

TEST_F(Flow, AnUnreachableServerDuringTheReportStillFailsTheOperationWithOneWarning) {
  fetch_and_choose();
  // Holds the slot's lock for the rest of the test. State is read through `operation` rather than
  // `status()`, which would take that lock again.
  auto held = slot_.lock();
  Operation& operation = *held;
  // A port with nothing listening makes the report's cancel fail with a connection error.
  const auto closed = url::parse("http://127.0.0.1:" + std::to_string(test::unused_port()));
  ASSERT_TRUE(closed.has_value());
  // Only the address changes; the existing transport is reused.
  operation.client = make_client(*closed, kToken, operation.client.transport);
  // Cleared so the single warning below is the only event counted.
  capture_.clear();
  // report_failure sets the failed state even though its cancel cannot be delivered.
  report_failure(operation, AgentError::PinLocked{});
  EXPECT_EQ(status_name(operation.state), "failed");
  EXPECT_EQ(std::get<Failed>(operation.state).message,
            "PIN bloqueado; desbloqueie o token com o software do fabricante");
  const auto warnings = capture_.events();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].target, "ondrel_sign_core::flow");
  EXPECT_EQ(warnings[0].message,
            "cancel após falha não chegou ao servidor: falha de rede: não foi possível conectar ao servidor");
  // The warning carries no fields, only its message.
  EXPECT_TRUE(warnings[0].fields.empty());
}

struct CancelCase {
  std::string status;
  Seen expected;
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.status; }
};

class FlowUserCancel : public Flow, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(FlowUserCancel, InEveryStatus) {
  const CancelCase& c = GetParam();
  open();
  // Drives the operation to c.status, one step at a time, before cancelling.
  if (c.status != "created") {
    ASSERT_TRUE(load().has_value());
  }
  if (c.status != "created" && c.status != "fetched") {
    ASSERT_TRUE(choose(ana_id_).has_value());
  }
  if (c.status == "failed") {
    // The fault lives only for this sign, making it fail as pin_locked.
    test::ScopedEnv fault("ONDREL_FAULT", "Login=a4");
    ASSERT_FALSE(sign(SoftHsm::kPinA).has_value());
  }
  if (c.status == "completed") {
    ASSERT_TRUE(sign(SoftHsm::kPinA).has_value());
  }
  ASSERT_EQ(status(), c.status);

  cancel();
  // A completed operation stays completed; every other state becomes cancelled.
  EXPECT_EQ(status(), c.status == "completed" ? "completed" : "cancelled");
  cancel();  // a second cancel never reaches the server
  EXPECT_EQ(seen(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FlowUserCancel,
    ::testing::Values(
        CancelCase{"created", {"POST cancel:user_cancelled"}},
        CancelCase{"fetched", {"GET", "POST cancel:user_cancelled"}},
        CancelCase{"prepared", {"GET", "POST certificate", "POST cancel:user_cancelled"}},
        CancelCase{"failed", {"GET", "POST certificate", "POST cancel:pin_locked", "POST cancel:user_cancelled"}},
        CancelCase{"completed", {"GET", "POST certificate", "POST signature"}}),
    [](const auto& info) { return info.param.status; });

TEST_F(Flow, AServerThatRefusesTheUserCancelStillLeavesItCancelledWithOneWarning) {
  // The 500 reply's "error" text becomes the warning's message below.
  server_->on("POST", kBase + "/cancel", Reply::json(500, R"({"error":"falhou","reason":"boom"})"));
  open();
  capture_.clear();
  cancel();
  EXPECT_EQ(status(), "cancelled");
  const auto events = capture_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "cancel no servidor falhou: falhou");
}

TEST_F(Flow, AnOutdatedAgentIsRefusedAndTheOperationIsUntouched) {
  // A min_version above this agent's version is refused before the operation changes state.
  server_->on("GET", kBase, Reply::json(200, request_info_json(R"({"min_version":"0.1.4"})")));
  open();
  auto info = load();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(),
            "esta versão do Agent (0.1.3) é anterior à mínima exigida pelo servidor (0.1.4); atualize o Agent");
  EXPECT_EQ(status(), "created");
  // Lowering the minimum to the agent's own version lets the same operation load.
  server_->on("GET", kBase, Reply::json(200, request_info_json(R"({"min_version":"0.1.3"})")));
  EXPECT_TRUE(load().has_value());
  EXPECT_EQ(status(), "fetched");
  EXPECT_EQ(seen(), (Seen{"GET", "GET"}));
}

TEST_F(Flow, StepsOutOfOrderAreRefusedWithTheStatusNameAndSendNothing) {
  open();
  auto early = choose(ana_id_);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "estado inválido da operação: choose_certificate em created");
  ASSERT_TRUE(load().has_value());
  auto unsigned_ = sign(SoftHsm::kPinA);
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_EQ(unsigned_.error().message(), "estado inválido da operação: sign_and_complete em fetched");
  ASSERT_TRUE(choose(ana_id_).has_value());
  auto twice = choose(ana_id_);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "estado inválido da operação: choose_certificate em prepared");
  // Loading again drops the preparation.
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(status(), "fetched");
  // The second GET drops the preparation without sending a new certificate request.
  EXPECT_EQ(seen(), (Seen{"GET", "POST certificate", "GET"}));
}

TEST_F(Flow, AnUnknownCertificateIdIsNotFoundAndChangesNothing) {
  open();
  ASSERT_TRUE(load().has_value());
  std::string upper = ana_id_;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Ids are matched exactly: an uppercase form, a leading space and an empty string are all not
  // found.
  for (const std::string& id : {upper, " " + ana_id_, std::string()}) {
    auto chosen = choose(id);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().message(), "certificado não encontrado no token: o token foi removido?");
  }
  EXPECT_EQ(status(), "fetched");
  // An id that is not found sends nothing to the server.
  EXPECT_EQ(seen(), (Seen{"GET"}));
}

TEST_F(Flow, ALinkThatFailsItsChecksBuildsNoOperation) {
  const struct {
    std::string link;
    std::string_view code;
  } cases[] = {
      {"https://sign?origin=x&request=y", "invalid_launch_url"},
      {"ondrel-sign://sign?origin=http://elsewhere.test&request=abc", "origin_not_allowed"},
  };
  for (const auto& c : cases) {
    auto operation = open_operation(c.link, policy(), provider_);
    ASSERT_FALSE(operation.has_value());
    EXPECT_EQ(operation.error().code(), c.code);
  }
  // With an empty list the same link opens, marked origin_unknown, for the user to confirm.
  auto unknown = open_operation(link(), OriginPolicy{{}, true}, provider_);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_TRUE(unknown->origin_unknown);
}

// Links take effect in the order they reached the agent: one numbered before the link applied last
// changes nothing of the open operation, whatever it points to. Its own request is told of the
// cancel, as it would have been had it been opened and then replaced.
TEST_F(Flow, ALinkEarlierThanTheOneAppliedLastIsRefusedAndChangesNothing) {
  open();
  ASSERT_TRUE(load().has_value());
  const std::string shown = id_;
  const std::string other_base = "/api/signing-agent/requests/other";
  // Registered so the refused link's cancel gets an answer.
  server_->on("POST", other_base + "/cancel", Reply::json(200, R"({"ok":true})"));
  auto other = open_operation("ondrel-sign://sign?origin=" + server_->origin() + "&request=other", policy(), provider_);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  const std::string other_id = other->id;
  EXPECT_NE(other_id, shown);

  // links_ - 1 is older than the link applied last, so the slot refuses it.
  auto refused = slot_.replace(std::move(*other), links_ - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "estado inválido da operação: um link mais recente já abriu outra operação");
  EXPECT_EQ(slot_.lock()->id, shown);
  EXPECT_EQ(status(), "fetched");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path(), "GET " + kBase);
  // The refused operation's own request is cancelled with user_cancelled.
  EXPECT_EQ(requests[1].method + " " + requests[1].path() + " " + requests[1].body,
            "POST " + other_base + R"(/cancel {"reason":"user_cancelled"})");
  // Its operation was never open: steps that name it are refused as well, and send nothing.
  EXPECT_EQ(slot_.load(other_id).result.error().message(), "estado inválido da operação: outra operação está aberta");
  EXPECT_EQ(server_->requests().size(), 2u);
}

// The user refused (or never confirmed) the server: cancelling must not be the agent's first request
// to it. Once loaded, the server holds the request and hears of the cancel.
TEST_F(Flow, ACancelNeverReachesAServerThatWasNeverConfirmed) {
  for (const bool loaded : {false, true}) {
    // An empty list marks the origin unknown, so the link opens unconfirmed.
    auto operation = open_operation(link(), OriginPolicy{{}, true}, provider_);
    ASSERT_TRUE(operation.has_value()) << operation.error().message();
    ASSERT_TRUE(operation->origin_unknown);
    put(std::move(*operation));
    if (loaded) {
      ASSERT_TRUE(load().has_value());
    }
    cancel();
    EXPECT_EQ(status(), "cancelled");
    // The server's record is cumulative: the unconfirmed round adds nothing to it.
    const Seen expected = loaded ? Seen{"GET", "POST cancel:user_cancelled"} : Seen{};
    EXPECT_EQ(seen(), expected) << "loaded: " << loaded;
  }
}

}  // namespace
}  // namespace ondrel::core::flow

namespace ondrel::core::flow {
namespace {

// Many steps fired at one operation at once: none deadlocks or starves, and the operation ends in
// a status that the steps can leave it in.
TEST_F(Flow, ThirtyTwoConcurrentStepsFinishAndLeaveAnAllowedStatus) {
  open();
  ASSERT_TRUE(load().has_value());
  std::vector<std::future<std::string>> steps;
  for (int i = 0; i < 32; ++i) {
    // i % 4 spreads the 32 steps evenly: 8 loads, 8 chooses, 8 signs and 8 cancels, all on the
    // runtime's pool.
    steps.push_back(runtime_.spawn([this, i]() -> std::string {
      switch (i % 4) {
        case 0: {
          auto r = load();
          return r ? "loaded" : std::string(r.error().code());
        }
        case 1: {
          auto r = choose(ana_id_);
          return r ? "chosen" : std::string(r.error().code());
        }
        case 2: {
          auto r = sign(SoftHsm::kPinA);
          return r ? "signed" : std::string(r.error().code());
        }
        default:
          cancel();
          return "cancelled";
      }
    }));
  }
  std::map<std::string, int> outcomes;
  // get() waits for each step, so every step has ended before the counts are read.
  for (auto& step : steps) ++outcomes[step.get()];
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "loaded" || outcome == "chosen" || outcome == "signed" || outcome == "cancelled" ||
                outcome == "invalid_state")
        << outcome << " x" << count;
  }
  EXPECT_EQ(outcomes["loaded"], 8);     // loading runs in every status
  EXPECT_EQ(outcomes["cancelled"], 8);  // cancel never fails
  const std::string final_status = status();
  // Each listed state is one some step can leave the operation in; created is absent because the
  // operation was already loaded.
  EXPECT_TRUE(final_status == "fetched" || final_status == "prepared" || final_status == "completed" ||
              final_status == "cancelled")
      << final_status;
  // Every signature the server accepted followed a certificate request of the same operation.
  const auto log = seen();
  // Checked as counts over the server's cumulative record: signature posts never outnumber
  // certificate posts.
  EXPECT_LE(std::ranges::count(log, std::string("POST signature")),
            std::ranges::count(log, std::string("POST certificate")));
}

}  // namespace
}  // namespace ondrel::core::flow
