// The agent's own core runs whole operations against the demo signing server on loopback, with the
// demo token that demo/make-token writes (SoftHSM2): the server judges each signature itself, sees
// the agent's cancellations and ends operations that outlive their time.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <httplib.h>

#include "core/operation/flow.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/x509/x509.hpp"
#include "demo/server.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::demo {
namespace {

using core::AgentError;
using core::CertificateRecord;
using core::CompletedSignature;
using core::Result;
using core::ServerFailure;

// PIN of the demo token. `sign` with any other PIN, such as "0000" below, fails locally as
// pin_incorrect.
constexpr std::string_view kPin = "1234";
// Display name that `holder_record` matches exactly to pick the holder's certificate. The server's
// answers and views are expected to name this same signer.
constexpr std::string_view kHolder = "MARIA DEMONSTRAÇÃO DA SILVA";

// The demo token, made once per test program by the script that scripts/demo runs.
const std::filesystem::path& demo_token() {
  // Static storage keeps one temporary directory for the whole test program, so every fixture
  // instance and every test shares the same token.
  static test::TempDir dir;
  // The lambda runs once, on the first call, and C++ makes that static initialization thread-safe.
  // Later calls reuse its result, so a failed script is not rerun, and each call throws again
  // instead.
  static const bool made = [] {
    // Both paths are wrapped in single quotes for the shell, so a directory with spaces stays one
    // argument. Stdout and stderr go to make-token.log, which the exception below quotes.
    // ONDREL_SOURCE_DIR is a string literal joined at compile time.
    const std::string command = "'" ONDREL_SOURCE_DIR "/demo/make-token' '" + dir.path().string() + "' > '" +
                                (dir / "make-token.log").string() + "' 2>&1";
    return std::system(command.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("demo/make-token failed: " + test::read_file(dir / "make-token.log"));
  return dir.path();
}

// A CPF's two check digits, computed here independently of the token script.
bool cpf_digits_valid(std::string_view cpf) {
  // Anything other than 11 characters fails at once; characters are assumed to be ASCII digits.
  if (cpf.size() != 11) return false;
  // Length 9 checks the first check digit against digits 0–8. Length 10 checks the second against
  // digits 0–9, which include the first check digit.
  for (const int length : {9, 10}) {
    int sum = 0;
    // Weights run from length+1 down to 2: 10..2 for the first pass and 11..2 for the second.
    for (int i = 0; i < length; ++i) sum += (cpf[static_cast<std::size_t>(i)] - '0') * (length + 1 - i);
    const int rest = sum % 11;
    // A remainder of 0 or 1 requires digit 0; otherwise the digit is 11 minus the remainder. For
    // example, a sum of 162 leaves 162 % 11 = 8, so the digit must be 3.
    if (cpf[static_cast<std::size_t>(length)] - '0' != (rest < 2 ? 0 : 11 - rest)) return false;
  }
  return true;
}

// Each test gets a fresh server, provider and runtime. Members initialise in declaration order,
// which the comments below depend on.
class DemoServerRun : public ::testing::Test {
 protected:
  // Declared before provider_ so SOFTHSM2_CONF already points at the demo token's configuration
  // when the provider is built. If demo_token() throws here, the test errors.
  test::ScopedEnv conf_{"SOFTHSM2_CONF", (demo_token() / "softhsm2.conf").c_str()};
  // The provider sees only the SoftHSM2 module and no missing modules, so every certificate listed
  // comes from the demo token.
  std::shared_ptr<core::pkcs11::Pkcs11Provider> provider_ = std::make_shared<core::pkcs11::Pkcs11Provider>(
      std::vector<core::pkcs11::DiscoveredModule>{{ONDREL_SOFTHSM_MODULE, "SoftHSM2", true}},
      std::vector<core::pkcs11::MissingModule>{});
  core::Runtime runtime_{2, 2};
  std::optional<core::flow::Operation> operation_;  // one test thread: no slot or lock needed

  // Seconds added to the server's clock. It is atomic because server threads read it through the
  // clock callback while the test thread writes it. The expiry test sets it to 300, matching the
  // 300 seconds passed below.
  std::atomic<std::int64_t> elapsed_{0};
  // log_mu_ guards log_, and log_changed_ wakes `log_lines` whenever the server appends a line.
  std::mutex log_mu_;
  std::condition_variable log_changed_;
  std::vector<std::string> log_;
  // Declared after elapsed_ and the log members, so the callbacks that capture `this` only touch
  // members already built. Reverse destruction order also tears the server down before those
  // members.
  DemoServer server_{ServerOptions{0, std::chrono::seconds(300),
                                   [this] { return Clock::now() + std::chrono::seconds(elapsed_.load()); },
                                   [this](std::string_view line) {
                                     std::lock_guard lock(log_mu_);
                                     log_.emplace_back(line);
                                     log_changed_.notify_all();
                                   }}};
  // Token from the creation response. `view` uses it to read the server's record of the operation.
  std::string token_;

  // Creates the operation through the page's endpoint and opens its launch link in the agent's core.
  void open() {
    httplib::Client page(server_.origin());
    // The page's creation endpoint answers 201 with JSON holding the operation's token and its
    // launch link.
    const auto created = page.Post("/demo/operations", "", "application/json");
    // ASSERT in a void helper only returns from `open`. The caller keeps running, but the test is
    // already marked failed.
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201);
    const auto json = Json::parse(created->body);
    token_ = json.at("token").get<std::string>();
    auto operation = core::flow::open_operation(json.at("link").get<std::string>(),
                                                core::OriginPolicy{{server_.origin()}, true}, provider_);
    ASSERT_TRUE(operation.has_value()) << operation.error().message();
    // emplace replaces any earlier operation, which lets the looped tests open a new one on each
    // pass.
    operation_.emplace(std::move(*operation));
  }

  Result<core::RequestInfo> load() {
    return core::flow::load_operation(*operation_);
  }

  // Lists the token afresh on each call and returns the first record whose display name equals
  // kHolder. Throwing rather than asserting lets it return a value.
  CertificateRecord holder_record() {
    auto records = provider_->list();
    if (!records) throw std::runtime_error(records.error().message());
    for (auto& record : *records) {
      if (record.info.display_name == kHolder) return record;
    }
    throw std::runtime_error("the demo token has no certificate of its holder");
  }

  Result<const core::PreparedSignature*> choose() {
    auto chosen = core::flow::find_certificate_by_id(runtime_, provider_, holder_record().id);
    // find_certificate_by_id reports its error as a variant; the AgentError alternative is taken
    // out to fit this helper's Result.
    if (!chosen) return std::unexpected(std::get<AgentError>(chosen.error()));
    return core::flow::choose_certificate(*operation_, std::move(*chosen));
  }

  Result<CompletedSignature> sign(std::string_view pin) {
    // The PIN is wrapped in a SecretBuffer before it enters the flow.
    return core::flow::sign_and_complete(runtime_, *operation_, core::SecretBuffer(pin));
  }

  std::string agent_status() {
    return std::string(core::flow::status_name(operation_->state));
  }

  Json view() { return *server_.operations().view(token_); }

  std::vector<std::string> log_lines(std::size_t count) {
    std::unique_lock lock(log_mu_);
    // Waits at most 10 seconds for `count` lines. If fewer arrive, it returns what is there, so
    // the caller's size check reports the shortfall instead of hanging.
    log_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return log_.size() >= count; });
    return log_;
  }
};

TEST_F(DemoServerRun, TheDemoTokenHoldsAnECpfWithItsCaAndAValidCpf) {
  const CertificateRecord record = holder_record();
  ASSERT_TRUE(record.info.cpf.has_value());
  EXPECT_TRUE(cpf_digits_valid(*record.info.cpf)) << *record.info.cpf;
  // The subject CN joins the holder's name and the CPF with a colon.
  EXPECT_EQ(record.info.subject_cn, std::string(kHolder) + ":" + *record.info.cpf);
  EXPECT_EQ(record.info.issuer_cn, "AC Ondrel Demonstração");
  EXPECT_TRUE(record.info.can_sign);
  EXPECT_FALSE(record.info.is_ca);
  // The chain holds only the issuing CA, which must itself be a self-signed CA certificate.
  ASSERT_EQ(record.chain.size(), 1u);
  const auto ca = core::parse_certificate(record.chain[0]);
  ASSERT_TRUE(ca.has_value());
  EXPECT_TRUE(ca->is_ca);
  EXPECT_TRUE(ca->self_signed);
  EXPECT_EQ(record.token_label, "Ondrel Demonstracao");
  EXPECT_EQ(record.key_id, (std::vector<std::uint8_t>{0x01}));
}

// Each step is checked against the server's stage: fetched after load, prepared after choose, and
// valid after sign.
TEST_F(DemoServerRun, AWholeOperationEndsWithTheSignatureTheServerVerified) {
  open();
  auto info = load();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->document.name, "Documento de exemplo");
  EXPECT_EQ(view().at("stage"), "fetched");

  auto prepared = choose();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(view().at("stage"), "prepared");

  auto done = sign(kPin);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Sequence 1 shows this is the first signature the server accepted for the operation.
  EXPECT_EQ(*done, (CompletedSignature{"completed", {1, "valid", std::string(kHolder)}}));
  EXPECT_EQ(agent_status(), "completed");
  EXPECT_EQ(view().at("stage"), "valid");
  EXPECT_EQ(view().at("text"), "assinatura válida nº 1: MARIA DEMONSTRAÇÃO DA SILVA, CPF ***.533.447-**, "
                               "emitido por AC Ondrel Demonstração");

  // One line per request, the token cut short.
  const auto lines = log_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  // Expected form of the token in log lines: its first six characters followed by an ellipsis.
  const std::string cut = "/" + token_.substr(0, 6) + "…";
  const std::vector<std::string> endings = {
      "201 POST /demo/operations", "200 GET /api/signing-agent/requests" + cut + " estado=fetched",
      "200 POST /api/signing-agent/requests" + cut + "/certificate estado=prepared",
      "200 POST /api/signing-agent/requests" + cut + "/signature estado=valid"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with(endings[i])) << lines[i];
    // The full token must appear in no line.
    EXPECT_EQ(lines[i].find(token_), std::string::npos) << lines[i];
  }
}

TEST_F(DemoServerRun, AWrongPinSendsNothingAndTheRightOneStillSigns) {
  open();
  ASSERT_TRUE(load().has_value());
  ASSERT_TRUE(choose().has_value());
  auto wrong = sign("0000");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), "pin_incorrect");
  // The stage staying prepared shows a wrong PIN fails before anything reaches the server.
  EXPECT_EQ(view().at("stage"), "prepared");
  auto right = sign(kPin);
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(view().at("stage"), "valid");
}

TEST_F(DemoServerRun, ASignatureThatDoesNotMatchIsJudgedInvalid) {
  struct Case {
    const char* name;
    bool sign_other_bytes;
    bool flip_bit;
  };
  // Both cases skip sign_and_complete. The test signs with the provider directly and posts via
  // send_signature, so only the server's verification can catch the mismatch.
  for (const Case c : {Case{"other bytes signed", true, false}, Case{"one bit flipped", false, true}}) {
    SCOPED_TRACE(c.name);
    open();
    ASSERT_TRUE(load().has_value());
    auto prepared = choose();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    std::vector<std::uint8_t> data = (*prepared)->bytes_to_sign;
    // Changes the last byte of the bytes the server asked for, so a correct signature over the
    // wrong data is sent.
    if (c.sign_other_bytes) data.back() ^= 0x01;
    auto signature = provider_->sign(holder_record(), kPin, data);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    // Flips one bit in byte 7 of an otherwise correct signature.
    if (c.flip_bit) signature->at(7) ^= 0x10;

    auto answer = core::send_signature(operation_->client, *signature);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    // A rejected signature gets no sequence number, but the signer is still named.
    EXPECT_EQ(*answer, (CompletedSignature{"rejected", {std::nullopt, "invalid", std::string(kHolder)}}));
    EXPECT_EQ(view().at("stage"), "invalid");
    EXPECT_EQ(view().at("text"), "assinatura inválida: não confere com o certificado de MARIA DEMONSTRAÇÃO DA "
                                 "SILVA, CPF ***.533.447-**, emitido por AC Ondrel Demonstração");
  }
}

TEST_F(DemoServerRun, TheServerSeesTheUserCancelAtEveryStage) {
  // Steps 0, 1 and 2 cancel in the created, fetched and prepared states.
  for (const int steps : {0, 1, 2}) {
    SCOPED_TRACE(steps);
    open();
    if (steps >= 1) {
      ASSERT_TRUE(load().has_value());
    }
    if (steps >= 2) {
      ASSERT_TRUE(choose().has_value());
    }
    core::flow::cancel_by_user(*operation_);
    EXPECT_EQ(agent_status(), "cancelled");
    EXPECT_EQ(view().at("stage"), "cancelled");
    EXPECT_EQ(view().at("reason"), "user_cancelled");
  }
}

TEST_F(DemoServerRun, AnOperationPastItsTimeFailsInTheAgentWithTheServersWord) {
  const ServerFailure expired{"request_expired", "operação expirada", 410};
  for (const int steps : {0, 1, 2}) {
    SCOPED_TRACE(steps);
    // Resets the server clock before open, so each new operation starts with its full 300 seconds.
    elapsed_ = 0;
    open();
    if (steps >= 1) {
      ASSERT_TRUE(load().has_value());
    }
    if (steps >= 2) {
      ASSERT_TRUE(choose().has_value());
    }
    // Moves the server clock forward 300 seconds, which the stage check below expects to end the
    // operation as expired.
    elapsed_ = 300;
    const auto error_of = [](const auto& result) -> std::optional<AgentError> {
      if (result.has_value()) return std::nullopt;
      return result.error();
    };
    // Each pass attempts the step that comes next for its state: load after 0 steps, choose after
    // 1, sign after 2.
    const auto error = steps == 0   ? error_of(load())
                       : steps == 1 ? error_of(choose())
                                    : error_of(sign(kPin));
    ASSERT_TRUE(error.has_value());
    ASSERT_NE(error->server_failure(), nullptr) << error->message();
    EXPECT_EQ(*error->server_failure(), expired);
    EXPECT_EQ(view().at("stage"), "expired");
    // A failed first load leaves the agent in created; a later step that meets the expiry moves it
    // to failed.
    EXPECT_EQ(agent_status(), steps == 0 ? "created" : "failed");
  }
}

}  // namespace
}  // namespace ondrel::demo
