// The demo signing server's operations without HTTP: what it answers the agent at each stage, how
// it reaches its verdict, when operations expire, and the bytes it has signed.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <atomic>

#include "core/base/crypto.hpp"
#include "core/server/records.hpp"
#include "core/x509/x509.hpp"
#include "demo/operations.hpp"
#include "demo/server.hpp"
#include "demo/signed_attributes.hpp"
#include "support/x509_fixtures.hpp"

namespace ondrel::demo {
namespace {

using test::TestKey;

// Signs with RSA and SHA-256 through OpenSSL's digest-sign calls. The first call, with a null
// buffer, reports the signature length. The second call writes the signature. Each step is checked
// to return 1.
std::vector<std::uint8_t> rsa_sign(const TestKey& key, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()), 1);
  std::vector<std::uint8_t> signature(length);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()), 1);
  return signature;
}

// Builds a one-member JSON object and returns its compact text.
std::string body_with(const std::string& member, const Json& value) { return Json{{member, value}}.dump(); }

// One 2048-bit RSA key, made on first use and shared by every test, so certificates and signatures
// in different tests come from the same holder key.
const TestKey& holder_key() {
  static const TestKey key = TestKey::rsa(2048);
  return key;
}

// The PEM of a certificate built from a spec and a key. By default it uses the shared holder key
// and the e-CPF spec.
std::string ecpf_pem(const TestKey& key = holder_key(), test::CertSpec spec = test::icp::ecpf_spec()) {
  return core::der_to_pem(test::make_certificate(spec, key));
}

// The clock returns start_ plus elapsed_ seconds, so a test moves time by assigning elapsed_.
// Operations live 300 seconds, and each fixture creates one operation whose token is token_.
// Members initialize in declaration order, so start_ and elapsed_ exist before operations_ can
// read the clock, and operations_ exists before token_ is taken from it.
class DemoOperations : public ::testing::Test {
 public:  // the case tables below reach the fixture through a reference
  const Clock::time_point start_ = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1));
  std::atomic<std::int64_t> elapsed_{0};
  Operations operations_{"http://127.0.0.1:8080", std::chrono::seconds(300),
                         [this] { return start_ + std::chrono::seconds(elapsed_.load()); }};
  std::string token_ = operations_.create()->token;

  // Loads the operation and then posts the certificate with an empty chain. The load must answer
  // 200 first, because the certificate is accepted only in the fetched stage.
  Answer prepare(const std::string& pem = ecpf_pem()) {
    EXPECT_EQ(operations_.load(token_).status, 200);
    return operations_.certificate(token_, Json{{"certificate", pem}, {"chain", Json::array()}}.dump());
  }
  // Decodes the Base64 bytes the prepared answer asks the agent to sign.
  std::vector<std::uint8_t> bytes_to_sign(const Answer& prepared) {
    return *core::crypto::base64_decode_strict(prepared.body.at("bytes_to_sign").get<std::string>());
  }
  Answer post_signature(std::span<const std::uint8_t> signature) {
    return operations_.signature(token_, body_with("signature_value", core::crypto::base64_encode(signature)));
  }
  // The name of the current operation's stage, which is how the tests follow its progress.
  std::string stage() { return std::string(stage_name(*operations_.stage(token_))); }
};

// The link carries the URL-encoded origin and the raw token. Tokens are 32 characters from the
// URL-safe Base64 alphabet and differ on each create. The expiry is the start plus 300 seconds.
// Loading an open operation answers 200 with the fixed demo description in status fetched.
TEST_F(DemoOperations, LinkNamesTheServerOriginAndTheTokenAndTheLoadAnswersTheRequest) {
  const auto created = operations_.create();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->link, "ondrel-sign://sign?origin=http%3A%2F%2F127.0.0.1%3A8080&request=" + created->token);
  EXPECT_EQ(created->token.size(), 32u);
  EXPECT_EQ(created->token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(created->token, token_);
  EXPECT_EQ(created->expires_at, "2026-06-01T00:05:00Z");

  const Answer loaded = operations_.load(token_);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body.dump(),
            R"({"request_id":"demo-1","status":"fetched","expires_at":"2026-06-01T00:05:00Z",)"
            R"("document":{"name":"Documento de exemplo","version_number":1},)"
            R"("project":{"name":"Projeto de demonstração"},"user":{"name":"Usuária de demonstração"},)"
            R"("meaning":"Aprovação do documento","agent":{"min_version":"0.1.3"}})");
}

// The prepared answer names the algorithm, gives the signer with a masked CPF, and gives the
// SHA-256 of the bytes to sign so that they can be checked. A signature over exactly those bytes,
// with the certificate's key, completes with sequence 1 and moves the stage to valid. The view
// text then names the signer, the masked CPF and the issuer.
TEST_F(DemoOperations, ValidOnlyWhenTheSignatureIsOverThePreparedBytesByTheCertificatesKey) {
  const Answer prepared = prepare();
  ASSERT_EQ(prepared.status, 200) << prepared.body.dump();
  EXPECT_EQ(prepared.body.at("signature_algorithm"), "RSA_SHA256");
  EXPECT_EQ(prepared.body.at("signer").dump(), R"({"name":"FULANO DE TAL","cpf":"***.456.789-**"})");
  const auto bytes = bytes_to_sign(prepared);
  EXPECT_EQ(prepared.body.at("bytes_to_sign_sha256"), core::crypto::sha256_hex(bytes));

  const Answer answer = post_signature(rsa_sign(holder_key(), bytes));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.dump(),
            R"({"status":"completed","signature":{"sequence":1,"validation_status":"valid","signer_name":"FULANO DE TAL"}})");
  EXPECT_EQ(stage(), "valid");
  EXPECT_EQ(operations_.view(token_)->at("text"),
            "assinatura válida nº 1: FULANO DE TAL, CPF ***.456.789-**, emitido por AC Intermediaria de Teste");
}

// A signature with any flaw still gets a 200 answer, with status rejected and a null sequence, and
// the stage becomes invalid. The flaws are a flipped bit, a wrong key, changed bytes, one byte
// short, or no signature at all.
TEST_F(DemoOperations, InvalidSignaturesAreRejected) {
  const TestKey other = TestKey::rsa(2048);
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> signature;
  };
  const Case cases[] = {
      {"one bit flipped", [](auto bytes) { auto s = rsa_sign(holder_key(), bytes); s[100] ^= 0x01; return s; }},
      {"another key", [&](auto bytes) { return rsa_sign(other, bytes); }},
      {"other bytes", [](auto bytes) { bytes.back() ^= 0x01; return rsa_sign(holder_key(), bytes); }},
      {"truncated", [](auto bytes) { auto s = rsa_sign(holder_key(), bytes); s.pop_back(); return s; }},
      {"empty", [](auto) { return std::vector<std::uint8_t>{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh operation, because the previous case's verdict is final.
    token_ = operations_.create()->token;
    const Answer prepared = prepare();
    const Answer answer = post_signature(c.signature(bytes_to_sign(prepared)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.dump(),
              R"({"status":"rejected","signature":{"sequence":null,"validation_status":"invalid","signer_name":"FULANO DE TAL"}})");
    EXPECT_EQ(stage(), "invalid");
    // A verdict is final: a second signature is refused.
    EXPECT_EQ(post_signature(rsa_sign(holder_key(), bytes_to_sign(prepared))).status, 409);
  }
}

// Refusals carry a status and a body with the error text and a reason: 404 for an unknown token,
// 409 for the wrong stage, 400 for a malformed body, and 422 for a certificate that cannot be
// used. The expired spec's not_after lies before the clock's start. "AA" is rejected for its
// missing padding, and a reason of 201 characters is too long. No refusal changes the stage, so
// one operation serves every case.
TEST_F(DemoOperations, RefusesWhatItCannotTakeWithTheStatusAndReason) {
  test::CertSpec expired = test::icp::ecpf_spec();
  expired.not_after = test::der::tlv(test::der::kUtcTime, test::der::bytes("250101000000Z"));
  struct Case {
    const char* name;
    std::function<Answer(Operations&, const std::string&)> request;
    int status;
    const char* body;
  };
  const std::string cert = ecpf_pem();
  const Case cases[] = {
      {"unknown token", [](auto& o, auto&) { return o.load("nope"); }, 404,
       R"({"error":"operação não encontrada ou token inválido","reason":"invalid_token"})"},
      {"signature before certificate", [](auto& o, auto& t) { return o.signature(t, R"({"signature_value":"AA=="})"); },
       409, R"({"error":"operação em estado fetched","reason":"invalid_state"})"},
      {"certificate not JSON", [](auto& o, auto& t) { return o.certificate(t, "certificate"); }, 400,
       R"({"error":"corpo inválido: falta certificate","reason":"bad_request"})"},
      {"certificate not a text", [](auto& o, auto& t) { return o.certificate(t, R"({"certificate":1})"); }, 400,
       R"({"error":"corpo inválido: falta certificate","reason":"bad_request"})"},
      {"chain not a list", [&](auto& o, auto& t) { return o.certificate(t, Json{{"certificate", cert}, {"chain", "x"}}.dump()); },
       400, R"({"error":"corpo inválido: chain não é uma lista","reason":"bad_request"})"},
      {"unreadable certificate", [](auto& o, auto& t) { return o.certificate(t, R"({"certificate":"-----BEGIN"})"); }, 422,
       R"({"error":"certificado ilegível","reason":"invalid_certificate"})"},
      {"EC key", [](auto& o, auto& t) { return o.certificate(t, body_with("certificate", ecpf_pem(TestKey::ec()))); }, 422,
       R"({"error":"o certificado não tem chave RSA","reason":"unsupported_key"})"},
      {"expired certificate", [&](auto& o, auto& t) { return o.certificate(t, body_with("certificate", ecpf_pem(holder_key(), expired))); },
       422, R"({"error":"certificado fora da validade","reason":"invalid_certificate"})"},
      {"signature not Base64", [](auto& o, auto& t) { return o.signature(t, R"({"signature_value":"AA"})"); }, 400,
       R"({"error":"corpo inválido: signature_value não é Base64: Invalid padding","reason":"bad_request"})"},
      {"cancel without reason", [](auto& o, auto& t) { return o.cancel(t, "{}"); }, 400,
       R"({"error":"corpo inválido: falta reason","reason":"bad_request"})"},
      {"cancel reason too long", [](auto& o, auto& t) { return o.cancel(t, body_with("reason", std::string(201, 'x'))); }, 400,
       R"({"error":"corpo inválido: reason longo demais","reason":"bad_request"})"},
  };
  // Loaded once before the cases, so every refusal below is checked against the fetched stage.
  ASSERT_EQ(operations_.load(token_).status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = c.request(operations_, token_);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.dump(), c.body);
    EXPECT_EQ(stage(), "fetched");
  }
}

// A second certificate is refused with 409, because the stage is already prepared. A cancel after
// a cancel is answered 200 with an empty object, and the view then shows the later reason. After a
// valid verdict, cancel is refused and the stage stays valid.
TEST_F(DemoOperations, CertificateOnlyOnceAndCancelOnlyBeforeTheVerdict) {
  ASSERT_EQ(prepare().status, 200);
  EXPECT_EQ(prepare().body.dump(), R"({"error":"operação em estado prepared","reason":"invalid_state"})");

  ASSERT_EQ(operations_.cancel(token_, R"({"reason":"pin_locked"})").status, 200);
  // The user's own cancellation after a reported failure is answered like the first.
  const Answer again = operations_.cancel(token_, R"({"reason":"user_cancelled"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.dump(), "{}");
  EXPECT_EQ(operations_.view(token_)->at("text"), "cancelada pelo agente (motivo: user_cancelled)");
  EXPECT_EQ(operations_.load(token_).body.dump(), R"({"error":"operação em estado cancelled","reason":"invalid_state"})");

  token_ = operations_.create()->token;
  const auto bytes = bytes_to_sign(prepare());
  ASSERT_EQ(post_signature(rsa_sign(holder_key(), bytes)).status, 200);
  EXPECT_EQ(operations_.cancel(token_, R"({"reason":"user_cancelled"})").body.dump(),
            R"({"error":"operação em estado valid","reason":"invalid_state"})");
  EXPECT_EQ(stage(), "valid");
}

// Expiry is checked when a request arrives. At 299 seconds the operation is still open. At exactly
// 300, a request at any open stage answers 410 and moves the operation to expired, and the view
// says so. A verdict reached earlier stays valid at 301 seconds.
TEST_F(DemoOperations, OpenOperationsExpireAtTheirLifetimeVerdictsDoNot) {
  const std::string expired_body = R"({"error":"operação expirada","reason":"request_expired"})";
  struct Case {
    const char* name;
    int steps_before;  // 0 nothing, 1 loaded, 2 prepared
    std::function<Answer(DemoOperations&)> request;
  };
  const Case cases[] = {
      {"load", 0, [](auto& t) { return t.operations_.load(t.token_); }},
      {"certificate", 1, [](auto& t) { return t.operations_.certificate(t.token_, body_with("certificate", ecpf_pem())); }},
      {"signature", 2, [](auto& t) { return t.post_signature(std::vector<std::uint8_t>(256, 1)); }},
      {"cancel", 2, [](auto& t) { return t.operations_.cancel(t.token_, R"({"reason":"user_cancelled"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Time is reset before each create, so each operation's lifetime starts at the clock's start.
    elapsed_ = 0;
    token_ = operations_.create()->token;
    if (c.steps_before >= 1) {
      ASSERT_EQ(operations_.load(token_).status, 200);
    }
    if (c.steps_before >= 2) {
      ASSERT_EQ(prepare().status, 200);
    }
    elapsed_ = 299;
    EXPECT_NE(stage(), "expired");
    elapsed_ = 300;
    const Answer answer = c.request(*this);
    EXPECT_EQ(answer.status, 410);
    EXPECT_EQ(answer.body.dump(), expired_body);
    EXPECT_EQ(stage(), "expired");
    EXPECT_EQ(operations_.view(token_)->at("text"), "operação expirada");
  }

  elapsed_ = 0;
  token_ = operations_.create()->token;
  ASSERT_EQ(post_signature(rsa_sign(holder_key(), bytes_to_sign(prepare()))).status, 200);
  elapsed_ = 301;
  EXPECT_EQ(stage(), "valid");
}

// The signed attributes decode as one DER SET with four members and no bytes left over. The
// document digest and the certificate's SHA-256 each appear as a 32-byte OCTET STRING, which
// starts with tag 0x04 and length 0x20. The signing time appears as its UTCTime text.
TEST(DemoSignedAttributes, AreADerSetBindingTheDocumentDigestTheTimeAndTheCertificate) {
  const std::vector<std::uint8_t> digest(32, 0xAB);
  const std::vector<std::uint8_t> cert = {1, 2, 3};
  const auto when = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17)) + std::chrono::hours(9);
  const auto bytes = signed_attributes(digest, cert, when);

  const unsigned char* p = bytes.data();
  // d2i moves p past the bytes it read, so p reaching the end shows there are no trailing bytes.
  STACK_OF(ASN1_TYPE)* set = d2i_ASN1_SET_ANY(nullptr, &p, static_cast<long>(bytes.size()));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(p, bytes.data() + bytes.size());
  EXPECT_EQ(sk_ASN1_TYPE_num(set), 4);
  // OpenSSL writes a SET OF in DER order; the same bytes back mean the members were in that order.
  unsigned char* again = nullptr;
  const int length = i2d_ASN1_SET_ANY(set, &again);
  EXPECT_EQ(std::vector<std::uint8_t>(again, again + length), bytes);
  OPENSSL_free(again);
  // Frees the stack together with each of its members.
  sk_ASN1_TYPE_pop_free(set, ASN1_TYPE_free);

  // Looks for a byte sequence anywhere in the encoding, ignoring structure.
  const auto contains = [&](const std::vector<std::uint8_t>& needle) {
    return std::ranges::search(bytes, needle).begin() != bytes.end();
  };
  std::vector<std::uint8_t> message_digest = {0x04, 0x20};
  message_digest.insert(message_digest.end(), digest.begin(), digest.end());
  EXPECT_TRUE(contains(message_digest));
  const auto cert_hash = core::crypto::sha256(cert);
  std::vector<std::uint8_t> ess = {0x04, 0x20};
  ess.insert(ess.end(), cert_hash.begin(), cert_hash.end());
  EXPECT_TRUE(contains(ess));
  const std::string time = "261217090000Z";
  EXPECT_TRUE(contains(std::vector<std::uint8_t>(time.begin(), time.end())));
}

// A token in a request path is cut to its first six characters plus an ellipsis, and any later
// segment is kept. The five-character token "short" and paths without a token are left unchanged.
TEST(DemoLog, RedactsTheTokenToSixCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/signing-agent/requests/AbCdEfGhIj", "/api/signing-agent/requests/AbCdEf…"},
      {"/api/signing-agent/requests/AbCdEfGhIj/signature", "/api/signing-agent/requests/AbCdEf…/signature"},
      {"/demo/operations/AbCdEfGhIj", "/demo/operations/AbCdEf…"},
      {"/api/signing-agent/requests/short", "/api/signing-agent/requests/short"},
      {"/demo.js", "/demo.js"},
  };
  for (const auto& [path, logged] : cases) EXPECT_EQ(redact_token(path), logged) << path;
}

}  // namespace
}  // namespace ondrel::demo
