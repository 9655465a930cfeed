/*
 * Maps each AgentError alternative to its stable code string and to its Portuguese message. code()
 * and agent_error_code read one shared table by variant index. message() dispatches with
 * std::visit over an overload set that has one lambda per alternative.
 */
#include "core/base/error.hpp"

#include <array>

namespace ondrel::core {
namespace {

// Entries must follow the Variant's alternative order. The array size is kVariantCount, so listing
// too many codes fails to compile, while listing too few leaves the missing ones as empty views.
constexpr std::array<std::string_view, AgentError::kVariantCount> kCodes = {
    "invalid_launch_url", "origin_not_allowed", "invalid_certificate", "module_not_found",
    "module_load",        "no_token",           "certificate_not_found", "no_private_key",
    "pin_incorrect",      "pin_locked",         "token_removed",      "pkcs11",
    "server",             "agent_outdated",     "network",            "invalid_response",
    "config",             "cancelled",          "invalid_state",
};

// Merges the lambdas into one callable for std::visit. An alternative with no matching lambda
// fails to compile, and every lambda must return std::string because visit needs a single return
// type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string_view agent_error_code(std::size_t index) noexcept {
  // An out-of-range index gives an empty code instead of indexing past the table.
  return index < kCodes.size() ? kCodes[index] : std::string_view{};
}

// Indexes by the held alternative's position, e.g. PinIncorrect is position 8 and yields
// "pin_incorrect".
std::string_view AgentError::code() const noexcept { return kCodes[value_.index()]; }

const ServerFailure* AgentError::server_failure() const noexcept {
  const auto* server = std::get_if<Server>(&value_);
  // Null for every other alternative; the pointer aims into this error and is valid only while the
  // error lives.
  return server ? &server->failure : nullptr;
}

std::string AgentError::message() const {
  using A = AgentError;
  // Alternatives with a payload fold their text into the message, and a Server error passes the
  // server's own message through unchanged.
  return std::visit(
      Overload{
          [](const A::InvalidLaunchUrl& e) { return "URL de lançamento inválido: " + e.text; },
          [](const A::OriginNotAllowed& e) { return "origem não reconhecida: " + e.text; },
          [](const A::InvalidCertificate& e) { return "certificado inválido: " + e.text; },
          [](const A::ModuleNotFound& e) { return "módulo PKCS#11 não encontrado: " + e.text; },
          [](const A::ModuleLoad& e) {
            return fmt::format("falha ao carregar o módulo PKCS#11 {}: {}", e.module, e.detail);
          },
          [](const A::NoToken&) { return std::string("nenhum token ou cartão conectado"); },
          [](const A::CertificateNotFound& e) { return "certificado não encontrado no token: " + e.text; },
          [](const A::NoPrivateKey&) {
            return std::string("o certificado escolhido não tem chave privada neste token");
          },
          [](const A::PinIncorrect& e) {
            // The warning is appended only when last_try is set; otherwise the bare phrase is
            // returned.
            return std::string("PIN incorreto") +
                   (e.last_try ? " \u2014 atenção: última tentativa antes do bloqueio" : "");
          },
          [](const A::PinLocked&) {
            return std::string("PIN bloqueado; desbloqueie o token com o software do fabricante");
          },
          [](const A::TokenRemoved&) { return std::string("o token foi removido durante a operação"); },
          [](const A::Pkcs11& e) { return fmt::format("erro PKCS#11 em {}: {}", e.function, e.detail); },
          [](const A::Server& e) { return e.failure.message; },
          [](const A::AgentOutdated& e) {
            return fmt::format(
                "esta versão do Agent ({}) é anterior à mínima exigida pelo servidor ({}); atualize o Agent",
                e.current, e.minimum);
          },
          [](const A::Network& e) { return "falha de rede: " + e.text; },
          [](const A::InvalidResponse& e) { return "o servidor respondeu em formato inesperado: " + e.text; },
          [](const A::Config& e) { return "configuração: " + e.text; },
          [](const A::Cancelled&) { return std::string("operação cancelada"); },
          [](const A::InvalidState& e) { return "estado inválido da operação: " + e.text; },
      },
      value_);
}

}  // namespace ondrel::core
