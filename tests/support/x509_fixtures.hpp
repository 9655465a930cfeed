#pragma once
// A small ICP-Brasil-like hierarchy for tests: a root, an intermediate CA, an e-CPF leaf and an
// e-CNPJ leaf, as specs that a test may change before building them.

#include "support/cert_builder.hpp"

namespace ondrel::test::icp {

inline constexpr std::string_view kCn = "2.5.4.3", kC = "2.5.4.6", kL = "2.5.4.7", kSt = "2.5.4.8",
                                  kO = "2.5.4.10", kOu = "2.5.4.11", kSerialNumber = "2.5.4.5",
                                  kEmail = "1.2.840.113549.1.9.1";

/// Birth date 8 digits, CPF 11, NIS 11, RG 15, issuer of the RG: the ICP-Brasil person record.
inline constexpr std::string_view kPessoaFisica = "01021980123456789010000000000000000000000001SSPSP";
inline constexpr std::string_view kCpf = "12345678901";
inline constexpr std::string_view kResponsavel = "15071975987654321000000000000000000000000000";
inline constexpr std::string_view kCpfResponsavel = "98765432100";
inline constexpr std::string_view kCnpj = "11222333000181";

[[nodiscard]] std::vector<NameAttr> root_name();
[[nodiscard]] std::vector<NameAttr> intermediate_name();

[[nodiscard]] CertSpec root_spec();
[[nodiscard]] CertSpec intermediate_spec();
/// e-CPF of "FULANO DE TAL:12345678901", issued by the intermediate.
[[nodiscard]] CertSpec ecpf_spec();
/// e-CNPJ of "EMPRESA EXEMPLO LTDA:11222333000181", issued by the intermediate.
[[nodiscard]] CertSpec ecnpj_spec();

}  // namespace ondrel::test::icp
