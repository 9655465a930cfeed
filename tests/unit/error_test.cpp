/*
 * Checks that each AgentError variant yields its expected code and message, and that fmt
 * formatting gives the same text as message(). The case table must match AgentError::kVariantCount
 * and the variants' declaration order, so agent_error_code(i) can be checked by index. Further
 * tests check that codes are distinct, the exact bytes of the last-try PIN suffix, that empty
 * payloads keep their fixed prefix, that only the Server variant exposes a server_failure, and
 * that a Result holding an error keeps its text when moved into another thread.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace ondrel::core {
namespace {

using E = AgentError;

// One table row: an error and the code and message text it must produce.
struct Case {
  AgentError error;
  std::string_view code;
  std::string_view message;
};

TEST(AgentError, CodeAndMessageOfEveryVariant) {
  // Row i must hold variant alternative i, because the loop compares index() and
  // agent_error_code(i) against the same row. Payloads go into the message unchanged: the leading
  // blank in the AgentOutdated minimum version reappears inside the parentheses. The Server
  // message is the server's text alone, with no prefix.
  const Case cases[] = {
      {E::InvalidLaunchUrl{"sem origem"}, "invalid_launch_url", "URL de lançamento inválido: sem origem"},
      {E::OriginNotAllowed{"https://x.test"}, "origin_not_allowed", "origem não reconhecida: https://x.test"},
      {E::InvalidCertificate{"DER"}, "invalid_certificate", "certificado inválido: DER"},
      {E::ModuleNotFound{"a.dll"}, "module_not_found", "módulo PKCS#11 não encontrado: a.dll"},
      {E::ModuleLoad{"C:\\x.dll", "não achou"}, "module_load",
       "falha ao carregar o módulo PKCS#11 C:\\x.dll: não achou"},
      {E::NoToken{}, "no_token", "nenhum token ou cartão conectado"},
      {E::CertificateNotFound{"ab12"}, "certificate_not_found", "certificado não encontrado no token: ab12"},
      {E::NoPrivateKey{}, "no_private_key", "o certificado escolhido não tem chave privada neste token"},
      {E::PinIncorrect{false}, "pin_incorrect", "PIN incorreto"},
      {E::PinLocked{}, "pin_locked", "PIN bloqueado; desbloqueie o token com o software do fabricante"},
      {E::TokenRemoved{}, "token_removed", "o token foi removido durante a operação"},
      {E::Pkcs11{"C_Sign", "CKR_DEVICE_ERROR"}, "pkcs11", "erro PKCS#11 em C_Sign: CKR_DEVICE_ERROR"},
      {E::Server{{"expired", "pedido expirou", 410}}, "server", "pedido expirou"},
      {E::AgentOutdated{"0.1.3", " 9.9"}, "agent_outdated",
       "esta versão do Agent (0.1.3) é anterior à mínima exigida pelo servidor ( 9.9); atualize o Agent"},
      {E::Network{"tempo esgotado"}, "network", "falha de rede: tempo esgotado"},
      {E::InvalidResponse{"x"}, "invalid_response", "o servidor respondeu em formato inesperado: x"},
      {E::Config{"y"}, "config", "configuração: y"},
      {E::Cancelled{}, "cancelled", "operação cancelada"},
      {E::InvalidState{"z"}, "invalid_state", "estado inválido da operação: z"},
  };
  // ASSERT rather than EXPECT: if a variant is added or removed without a row, the test stops here
  // instead of passing an out-of-range index to agent_error_code below.
  ASSERT_EQ(std::size(cases), AgentError::kVariantCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].code);
    // Catches a reordered variant even when code() and message() still match their row.
    EXPECT_EQ(cases[i].error.index(), i) << "variant out of order";
    EXPECT_EQ(cases[i].error.code(), cases[i].code);
    // agent_error_code maps a bare index to the same code that an instance reports.
    EXPECT_EQ(agent_error_code(i), cases[i].code);
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].message);
  }
}

// A set drops repeats, so two variants sharing a code leave fewer entries than kVariantCount.
TEST(AgentError, CodesAreDistinct) {
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < AgentError::kVariantCount; ++i) codes.insert(agent_error_code(i));
  EXPECT_EQ(codes.size(), AgentError::kVariantCount);
}

// The flag picks the text: PinIncorrect{false} gives plain "PIN incorreto", as in the table, while
// true appends the warning below.
TEST(AgentError, PinIncorrectLastTrySuffixByteForByte) {
  // blank, em dash U+2014 (E2 80 94), blank, then the warning
  EXPECT_EQ(AgentError(E::PinIncorrect{true}).message(),
            "PIN incorreto \xE2\x80\x94 aten\xC3\xA7\xC3\xA3o: \xC3\xBAltima tentativa antes do bloqueio");
}

// An empty payload still keeps the prefix and its separator. ModuleLoad with two empty strings
// keeps the blank before the colon, giving "PKCS#11 : ". An empty Server message stays empty,
// while code() and server_failure() still report the server's data. A variant without server data,
// such as NoToken, returns nullptr.
TEST(AgentError, EmptyPayloadsKeepTheirPrefix) {
  EXPECT_EQ(AgentError(E::Config{""}).message(), "configuração: ");
  EXPECT_EQ(AgentError(E::ModuleLoad{"", ""}).message(), "falha ao carregar o módulo PKCS#11 : ");
  const AgentError server = E::Server{{"bad_request", "", 400}};
  EXPECT_EQ(server.message(), "");
  EXPECT_EQ(server.code(), "server");
  ASSERT_NE(server.server_failure(), nullptr);
  EXPECT_EQ(server.server_failure()->code, "bad_request");
  EXPECT_EQ(AgentError(E::NoToken{}).server_failure(), nullptr);
}

TEST(AgentError, MovesAcrossThreadsWithItsData) {
  // The error is moved into the lambda's capture, so the worker reads it from the moved object.
  // join() runs before the test ends, so the worker's failures are recorded in this test.
  Result<int> result = std::unexpected(AgentError(E::Pkcs11{"C_Login", "CKR_PIN_INCORRECT"}));
  std::thread worker([moved = std::move(result)]() mutable {
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), "erro PKCS#11 em C_Login: CKR_PIN_INCORRECT");
  });
  worker.join();
}

}  // namespace
}  // namespace ondrel::core
