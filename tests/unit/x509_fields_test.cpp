// Fields of CertificateInfo read from certificates built byte by byte.
#include "core/x509.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "support/x509_fixtures.hpp"

namespace ondrel::core {
namespace {

using namespace ondrel::test;
using namespace std::chrono;
namespace d = ondrel::test::der;

CertificateInfo parse_ok(const d::Bytes& der) {
  auto info = parse_certificate(der);
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
  return info ? *info : CertificateInfo{};
}

sys_seconds utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(ParseCertificate, ECpfLeafGivesEveryField) {
  const d::Bytes der = make_certificate(icp::ecpf_spec());
  const CertificateInfo info = parse_ok(der);
  EXPECT_EQ(info.subject_dn,
            "C=BR, O=ICP-Brasil, OU=Secretaria da Receita Federal do Brasil - RFB, OU=RFB e-CPF A3, "
            "CN=FULANO DE TAL:12345678901");
  EXPECT_EQ(info.issuer_dn,
            "C=BR, O=ICP-Brasil, OU=Autoridade Certificadora Raiz de Teste, CN=AC Intermediaria de Teste");
  EXPECT_EQ(info.subject_cn, "FULANO DE TAL:12345678901");
  EXPECT_EQ(info.issuer_cn, "AC Intermediaria de Teste");
  EXPECT_EQ(info.display_name, "FULANO DE TAL");
  EXPECT_EQ(info.serial, "8f3c1000");
  EXPECT_EQ(info.fingerprint, crypto::sha256_hex(der));
  EXPECT_EQ(info.fingerprint.size(), 64u);
  EXPECT_EQ(info.cpf, std::optional<std::string>("12345678901"));
  EXPECT_EQ(info.cnpj, std::nullopt);
  EXPECT_EQ(info.cpf_responsavel, std::nullopt);
  EXPECT_EQ(info.nome_responsavel, std::nullopt);
  EXPECT_EQ(info.not_before, utc(2024, 1, 1));
  EXPECT_EQ(info.not_after, utc(2034, 12, 31, 23, 59, 59));
  const std::map<std::string, std::string> expected_other_names = {
      {"pf", std::string(icp::kPessoaFisica)},
      {"cpf", "12345678901"},
      {"cei", "000000000000"},
      {"titulo_eleitor", "0000000000000000000"},
      {"othername_2.16.76.1.3.9", "ABC123"},
  };
  EXPECT_EQ(info.other_names, expected_other_names);
  EXPECT_FALSE(info.is_ca);
  EXPECT_FALSE(info.self_signed);
  EXPECT_TRUE(info.can_sign);
}

TEST(ParseCertificate, ECnpjLeafGivesCompanyAndResponsibleFields) {
  const CertificateInfo info = parse_ok(make_certificate(icp::ecnpj_spec()));
  EXPECT_EQ(info.display_name, "EMPRESA EXEMPLO LTDA");
  EXPECT_EQ(info.serial, "3b9aca00");
  EXPECT_EQ(info.cpf, std::nullopt);
  EXPECT_EQ(info.cnpj, std::optional<std::string>("11222333000181"));
  EXPECT_EQ(info.cpf_responsavel, std::optional<std::string>("98765432100"));
  EXPECT_EQ(info.nome_responsavel, std::optional<std::string>("BELTRANA RESPONSAVEL"));
  const std::map<std::string, std::string> expected_other_names = {
      {"responsavel", std::string(icp::kResponsavel)},
      {"cpf_responsavel", "98765432100"},
      {"nome_responsavel", "BELTRANA RESPONSAVEL"},
      {"cnpj", "11222333000181"},
      {"othername_2.16.76.1.3.7", "000000000000"},
  };
  EXPECT_EQ(info.other_names, expected_other_names);
  EXPECT_TRUE(info.can_sign);
}

TEST(ParseCertificate, RootAndIntermediateCa) {
  const CertificateInfo root = parse_ok(make_certificate(icp::root_spec()));
  EXPECT_TRUE(root.is_ca);
  EXPECT_TRUE(root.self_signed);
  EXPECT_FALSE(root.can_sign);  // keyCertSign and cRLSign only
  EXPECT_EQ(root.subject_dn, root.issuer_dn);
  EXPECT_EQ(root.serial, "1");
  EXPECT_TRUE(root.other_names.empty());

  const CertificateInfo intermediate = parse_ok(make_certificate(icp::intermediate_spec()));
  EXPECT_TRUE(intermediate.is_ca);
  EXPECT_FALSE(intermediate.self_signed);
  EXPECT_FALSE(intermediate.can_sign);
  EXPECT_EQ(intermediate.issuer_dn, root.subject_dn);
  EXPECT_EQ(intermediate.serial, "a102");
}

}  // namespace
}  // namespace ondrel::core
