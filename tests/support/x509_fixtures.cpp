/*
 * Builds the specs of a four-certificate test chain: a root, an intermediate issued under the
 * root's name, and two leaves issued under the intermediate's name. Names are lists of attributes
 * keyed by OID text, with the country always as a PrintableString. Each call returns a fresh spec,
 * so a test can change one before building it without touching the others.
 */
#include "support/x509_fixtures.hpp"

namespace ondrel::test::icp {

using namespace std::string_literals;

std::vector<NameAttr> root_name() {
  return {attr(std::string(kC), "BR", der::kPrintableString), attr(std::string(kO), "ICP-Brasil"),
          attr(std::string(kOu), "Instituto Nacional de Tecnologia da Informacao - ITI"),
          attr(std::string(kCn), "Autoridade Certificadora Raiz de Teste")};
}

std::vector<NameAttr> intermediate_name() {
  return {attr(std::string(kC), "BR", der::kPrintableString), attr(std::string(kO), "ICP-Brasil"),
          attr(std::string(kOu), "Autoridade Certificadora Raiz de Teste"),
          attr(std::string(kCn), "AC Intermediaria de Teste")};
}

CertSpec root_spec() {
  CertSpec spec;
  // Unlike the other specs, the root sets no issuer.
  spec.serial = {0x01};
  spec.subject = root_name();
  // KeyUsage bits 5 and 6 are keyCertSign and cRLSign, as a CA needs.
  spec.extensions = {basic_constraints(true), key_usage({5, 6})};
  return spec;
}

CertSpec intermediate_spec() {
  CertSpec spec;
  // The leading zero keeps the DER INTEGER positive, since 0xA1 has its high bit set; the same
  // holds for 0x8F below, while 0x3B needs none.
  spec.serial = {0x00, 0xA1, 0x02};
  spec.subject = intermediate_name();
  spec.issuer = root_name();
  spec.extensions = {basic_constraints(true), key_usage({5, 6})};
  return spec;
}

CertSpec ecpf_spec() {
  CertSpec spec;
  spec.serial = {0x00, 0x8F, 0x3C, 0x10, 0x00};
  spec.subject = {attr(std::string(kC), "BR", der::kPrintableString), attr(std::string(kO), "ICP-Brasil"),
                  attr(std::string(kOu), "Secretaria da Receita Federal do Brasil - RFB"),
                  attr(std::string(kOu), "RFB e-CPF A3"),
                  attr(std::string(kCn), "FULANO DE TAL:"s + std::string(kCpf))};
  // The CN comes out as "FULANO DE TAL:12345678901", the name and CPF joined by a colon.
  spec.issuer = intermediate_name();
  spec.extensions = {
      basic_constraints(false, false),
      key_usage({0, 1, 2}),
      subject_alt_name({
          icp_other_name("2.16.76.1.3.1", kPessoaFisica),
          icp_other_name("2.16.76.1.3.6", "000000000000"),
          icp_other_name("2.16.76.1.3.5", "0000000000000000000"),
          rfc822_name("fulano@example.com.br"),
          icp_other_name("2.16.76.1.3.9", "ABC123"),
      }),
  };
  return spec;
}

CertSpec ecnpj_spec() {
  CertSpec spec;
  spec.serial = {0x3B, 0x9A, 0xCA, 0x00};
  spec.subject = {attr(std::string(kC), "BR", der::kPrintableString), attr(std::string(kO), "ICP-Brasil"),
                  attr(std::string(kOu), "RFB e-CNPJ A3"),
                  attr(std::string(kCn), "EMPRESA EXEMPLO LTDA:"s + std::string(kCnpj))};
  spec.issuer = intermediate_name();
  // Unlike the e-CPF, this leaf carries no basic constraints extension, and its key usage has only
  // digitalSignature and nonRepudiation.
  spec.extensions = {
      key_usage({0, 1}),
      subject_alt_name({
          icp_other_name("2.16.76.1.3.4", kResponsavel),
          icp_other_name("2.16.76.1.3.2", "BELTRANA RESPONSAVEL"),
          icp_other_name("2.16.76.1.3.3", kCnpj),
          icp_other_name("2.16.76.1.3.7", "000000000000"),
      }),
  };
  return spec;
}

}  // namespace ondrel::test::icp
