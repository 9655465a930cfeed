// The client's own rules without a server: the operation URL and its endpoints, the request
// bodies, the status texts and the mapping of transport failures and answers to AgentError.

#include "core/server/client.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::core {
namespace {

// Parses an origin for the case tables and records a failed parse as a test failure, with the text
// that failed.
url::Url parse_origin(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// The token goes in form encoding under one fixed path: "=" becomes %3D, while letters, digits,
// "-", "." and "_" stay as they are. A trailing slash or a port in the origin does not change that
// path, and a bracketed IPv6 host keeps its brackets. endpoint appends one more segment. An empty
// segment returns the operation URL unchanged rather than adding a trailing slash.
TEST(OperationUrl, TokenInFormEncodingUnderTheFixedPath) {
  struct Case {
    std::string origin;
    std::string token;
    std::string href;
  };
  const std::vector<Case> cases{
      {"https://sign.example.com", "abc-DEF.123_xyz==", "https://sign.example.com/api/signing-agent/requests/abc-DEF.123_xyz%3D%3D"},
      {"https://sign.example.com:8443/", "t", "https://sign.example.com:8443/api/signing-agent/requests/t"},
      {"http://127.0.0.1:3000", "a=b", "http://127.0.0.1:3000/api/signing-agent/requests/a%3Db"},
      {"http://[::1]:8080", "Zz09", "http://[::1]:8080/api/signing-agent/requests/Zz09"},
  };
  for (const auto& c : cases) {
    // A null transport is enough here, because these checks read only the URL.
    const OndrelClient client = make_client(parse_origin(c.origin), c.token, nullptr);
    EXPECT_EQ(client.operation_url.href(), c.href) << c.origin;
    EXPECT_EQ(endpoint(client.operation_url, "certificate").href(), c.href + "/certificate");
    EXPECT_EQ(endpoint(client.operation_url, "").href(), c.href);
  }
}

// build_client takes the origin and the token from the launch request, encodes the token the same
// way as make_client, and must create a transport.
TEST(OperationUrl, BuildClientTakesTheLaunchRequest) {
  auto client = build_client(LaunchRequest{parse_origin("https://a.example"), "tok=="});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->operation_url.href(), "https://a.example/api/signing-agent/requests/tok%3D%3D");
  ASSERT_NE(client->transport, nullptr);
  // Copies of a client share one transport and so one pool of connections.
  const OndrelClient copy = *client;
  EXPECT_EQ(copy.transport.get(), client->transport.get());
}

// The user agent is product and version followed by the system and architecture names in
// parentheses. Both names are required to be non-empty, so the parentheses never hold blank
// fields.
TEST(UserAgent, ProductVersionSystemAndArchitecture) {
  EXPECT_EQ(user_agent(), fmt::format("Ondrel-Signing-Agent/0.1.3 ({}; {})", platform::os_name(), platform::arch_name()));
  EXPECT_FALSE(platform::os_name().empty());
  EXPECT_FALSE(platform::arch_name().empty());
}

TEST(RequestBodies, CompactMembersInOrderWithJsonEscapes) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB/w==\n-----END CERTIFICATE-----\n";
  const std::vector<std::string> chain{"A\"B\\C", "\x01"};
  EXPECT_EQ(certificate_body(pem, chain),
            R"({"certificate":"-----BEGIN CERTIFICATE-----\nMIIB/w==\n-----END CERTIFICATE-----\n",)"
            R"("chain":["A\"B\\C","\u0001"]})");
  EXPECT_EQ(certificate_body("x", {}), R"({"certificate":"x","chain":[]})");
  EXPECT_EQ(cancel_body("user_cancelled"), R"({"reason":"user_cancelled"})");
  EXPECT_EQ(cancel_body("ação"), "{\"reason\":\"ação\"}");

  const std::vector<std::uint8_t> hi{'H', 'i'};
  // Two bytes encode to three Base64 characters plus one "=" of padding. An empty signature gives
  // an empty string, not null.
  EXPECT_EQ(signature_body(hi), R"({"signature_value":"SGk="})");
  EXPECT_EQ(signature_body({}), R"({"signature_value":""})");
  const std::vector<std::uint8_t> three{0xFF, 0xEF, 0x00};
  // These three bytes exercise the "+" and "/" of the standard alphabet. Three bytes make exactly
  // four characters, so there is no padding.
  EXPECT_EQ(signature_body(three), R"({"signature_value":"/+8A"})");
}

// The two sizes are the signature lengths of 2048-bit and 4096-bit RSA keys. Base64 of n bytes is
// 4·ceil(n/3) characters: 256 bytes give 86 groups, so 344 characters, and 256 mod 3 = 1 leaves
// two "=". 512 bytes give 171 groups, so 684 characters, and 512 mod 3 = 2 leaves one "=".
TEST(RequestBodies, SignatureLengthsOfRsaKeys) {
  for (auto [bytes, chars, padding] : {std::tuple{256u, 344u, 2u}, std::tuple{512u, 684u, 1u}}) {
    std::vector<std::uint8_t> signature(bytes);
    // Counting up from 7 wraps past 255, so every byte value appears, including those that encode
    // to "+" and "/".
    std::iota(signature.begin(), signature.end(), std::uint8_t{7});
    const std::string body = signature_body(signature);
    // The prefix {"signature_value":" is 20 characters and the closing "} is 2, so this keeps only
    // the Base64 text.
    const std::string value = body.substr(20, body.size() - 22);
    EXPECT_EQ(value.size(), chars);
    // Counts the characters after the last one that is not "=", which is the padding length.
    EXPECT_EQ(value.size() - value.find_last_not_of('=') - 1, padding);
    // The strict decoder of the records reads it back unchanged.
    auto back = crypto::base64_decode_strict(value);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, signature);
  }
}

// Expected mapping by status family: 401, 403 and 404 share the invalid-token text, and 410 means
// expired. Every other code listed below 500, including 1xx, 2xx and 3xx, is "unexpected" with the
// number in its message. 500 to 599 are server errors with one fixed text.
TEST(StatusTexts, EveryFamily) {
  struct Case {
    std::uint16_t status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases{
      {401, "invalid_token", "operação não encontrada ou token inválido"},
      {403, "invalid_token", "operação não encontrada ou token inválido"},
      {404, "invalid_token", "operação não encontrada ou token inválido"},
      {410, "request_expired", "operação expirada"},
      {100, "unexpected", "resposta inesperada do servidor (100)"},
      {204, "unexpected", "resposta inesperada do servidor (204)"},
      {302, "unexpected", "resposta inesperada do servidor (302)"},
      {400, "unexpected", "resposta inesperada do servidor (400)"},
      {422, "unexpected", "resposta inesperada do servidor (422)"},
      {499, "unexpected", "resposta inesperada do servidor (499)"},
      {500, "server_error", "erro interno do servidor"},
      {503, "server_error", "erro interno do servidor"},
      {599, "server_error", "erro interno do servidor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_error_code(c.status), c.code) << c.status;
    EXPECT_EQ(status_error_message(c.status), c.message) << c.status;
  }
}

// A body failure carries its cause into the message, with a fixed fallback text when the cause is
// empty. The network kinds ignore the cause and use one fixed text per kind; the timeout case with
// cause "ignored" still reads only "tempo esgotado".
TEST(FromHttpError, FirstRuleWins) {
  struct Case {
    HttpError::Kind kind;
    std::string_view cause;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {HttpError::Kind::body, "missing field `status` at line 1 column 2", "invalid_response",
       "o servidor respondeu em formato inesperado: missing field `status` at line 1 column 2"},
      {HttpError::Kind::body, "", "invalid_response", "o servidor respondeu em formato inesperado: corpo ilegível"},
      {HttpError::Kind::timeout, "ignored", "network", "falha de rede: tempo esgotado"},
      {HttpError::Kind::connect, "", "network", "falha de rede: não foi possível conectar ao servidor"},
      {HttpError::Kind::request, "", "network", "falha de rede: requisição inválida"},
      {HttpError::Kind::other, "", "network", "falha de rede: erro de comunicação"},
  };
  for (const auto& c : cases) {
    const AgentError e = from_http_error(HttpError{c.kind, std::string(c.cause)});
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
}

// Wraps a status and a body in an answer. An incomplete answer gets the nonempty transfer error
// "cut". Every such answer must map to the "server" code. A missing failure returns a default
// ServerFailure, so the later comparison fails instead of dereferencing nothing.
ServerFailure failure_of(std::uint16_t status, std::string body, bool complete = true) {
  const AgentError e = server_failure_of(HttpAnswer{status, std::move(body), complete, complete ? "" : "cut"});
  EXPECT_EQ(e.code(), "server");
  return e.server_failure() ? *e.server_failure() : ServerFailure{};
}

// error and reason are each taken from the body on their own whenever they are strings, even empty
// ones, and otherwise from the status texts. A null, a number, HTML or an empty body falls back to
// the status. A two-element array reads as error then reason, so ["falhou","db"] gives reason "db"
// and message "falhou".
TEST(CheckResponse, ServerFailureFromBodyElseStatus) {
  EXPECT_EQ(failure_of(404, R"({"error":"não achei","reason":"gone_away"})"), (ServerFailure{"gone_away", "não achei", 404}));
  EXPECT_EQ(failure_of(404, R"({"error":null})"),
            (ServerFailure{"invalid_token", "operação não encontrada ou token inválido", 404}));
  EXPECT_EQ(failure_of(422, R"({"error":"campo"})"), (ServerFailure{"unexpected", "campo", 422}));
  EXPECT_EQ(failure_of(422, R"({"error":""})"), (ServerFailure{"unexpected", "", 422}));
  EXPECT_EQ(failure_of(409, R"({"reason":""})"), (ServerFailure{"", "resposta inesperada do servidor (409)", 409}));
  EXPECT_EQ(failure_of(500, R"(["falhou","db"])"), (ServerFailure{"db", "falhou", 500}));
  EXPECT_EQ(failure_of(400, R"({"error":5})"), (ServerFailure{"unexpected", "resposta inesperada do servidor (400)", 400}));
  EXPECT_EQ(failure_of(503, "<html>busy</html>"), (ServerFailure{"server_error", "erro interno do servidor", 503}));
  EXPECT_EQ(failure_of(410, ""), (ServerFailure{"request_expired", "operação expirada", 410}));
  // Bytes that are not UTF-8 read as U+FFFD before the body is read as JSON.
  EXPECT_EQ(failure_of(418, "{\"error\":\"caf\xE9\"}"), (ServerFailure{"unexpected", "caf\xEF\xBF\xBD", 418}));
  // A body that broke off counts as empty, even when what arrived was a server error.
  EXPECT_EQ(failure_of(404, R"({"error":"x","reason":"y"})", false),
            (ServerFailure{"invalid_token", "operação não encontrada ou token inválido", 404}));
}

// Builds an answer with only status and body set; the other members keep their defaults, so the
// answer counts as complete.
HttpAnswer answer(std::uint16_t status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Every 2xx status, 204 included, hands the body to the record reader. An empty body therefore
// fails as malformed JSON, with the reader's own text. An incomplete transfer fails with the
// transport's message before the body is read, even though "{}" would parse. A status of 300 is
// outside the success range and yields the status text.
TEST(CheckResponse, EverySuccessStatusReadsTheRecord) {
  for (std::uint16_t status : {200, 201, 204, 299}) {
    auto ok = check_response<CompletedSignature>(answer(status, R"({"status":"done"})"), read_completed_signature);
    ASSERT_TRUE(ok) << status;
    EXPECT_EQ(ok->status, "done");
    auto empty = check_response<CompletedSignature>(answer(status, ""), read_completed_signature);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "o servidor respondeu em formato inesperado: EOF while parsing a value at line 1 column 0");
  }
  auto broken = check_response<void>(HttpAnswer{200, "{}", false, "Transferred a partial file"}, read_any_json);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "o servidor respondeu em formato inesperado: Transferred a partial file");
  auto redirect = check_response<void>(answer(300, "{}"), read_any_json);
  ASSERT_FALSE(redirect);
  EXPECT_EQ(redirect.error().message(), "resposta inesperada do servidor (300)");
}

}  // namespace
}  // namespace ondrel::core
