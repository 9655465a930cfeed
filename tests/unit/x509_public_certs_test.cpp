// Publicly issued ICP-Brasil certificates (tests/data/icp, see PROVENANCE.txt there) read as their
// own text shows.
#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/x509/x509.hpp"
#include "support/cert_builder.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::core {
namespace {

using namespace std::chrono;

// Reads every certificate in a file under the ICP data folder as DER, in file order. An empty
// result fails the calling test but is still returned, so a caller's at(0) then throws instead of
// indexing an empty vector.
std::vector<DerBytes> load(const std::string& file) {
  const auto certs = ondrel::test::read_certificates(std::string(ONDREL_SOURCE_DIR) + "/tests/data/icp/" + file);
  EXPECT_FALSE(certs.empty()) << file;
  return certs;
}

// A parse error fails the test with the parser's message and yields a default CertificateInfo, so
// the expectations that follow report mismatches instead of dereferencing an error.
CertificateInfo parse_ok(const DerBytes& der) {
  auto info = parse_certificate(der);
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
  return info ? *info : CertificateInfo{};
}

// An end-entity test certificate whose subject names a company: the CNPJ comes from the common
// name, and the responsible person's fields come from its other names.
TEST(PublicCertificates, TestECnpjOfTheNfeProject) {
  const DerBytes der = load("certificado_pubKEY.pem").at(0);
  const CertificateInfo info = parse_ok(der);
  EXPECT_EQ(info.subject_dn,
            "ST=RS, OU=Teste Projeto NFe RS, O=Teste Projeto NFe RS, L=PORTO ALEGRE, C=BR, "
            "CN=NFe - Associacao NF-e:99999090910270");
  EXPECT_EQ(info.issuer_dn,
            "C=BR, ST=RS, L=Porto Alegre, O=Teste Projeto NFe RS, OU=Teste Projeto NFe RS, "
            "CN=NFe - AC Intermediaria 1");
  EXPECT_EQ(info.subject_cn, "NFe - Associacao NF-e:99999090910270");
  EXPECT_EQ(info.issuer_cn, "NFe - AC Intermediaria 1");
  // The display name is the common name without its ":number" tail, here "NFe - Associacao NF-e"
  // from "...:99999090910270".
  EXPECT_EQ(info.display_name, "NFe - Associacao NF-e");
  EXPECT_EQ(info.serial, "313838");
  // The fingerprint is expected to be the SHA-256 hex of the whole DER, not only of the signed
  // part.
  EXPECT_EQ(info.fingerprint, crypto::sha256_hex(der));
  // The CNPJ is the number its common name carries after the colon.
  ASSERT_TRUE(info.cnpj.has_value());
  // find gives the first colon; with no colon, npos + 1 would wrap to 0 and compare against the
  // whole name.
  EXPECT_EQ(*info.cnpj, info.subject_cn.substr(info.subject_cn.find(':') + 1));
  EXPECT_EQ(info.cnpj, std::optional<std::string>("99999090910270"));
  // The responsible person's record: birth date 22081977, then the CPF.
  EXPECT_EQ(info.cpf_responsavel, std::optional<std::string>("99999999999"));
  EXPECT_EQ(info.nome_responsavel, std::optional<std::string>("DFT-NFe"));
  // A company certificate carries no holder CPF even though it has the responsible person's CPF;
  // the two are separate fields.
  EXPECT_EQ(info.cpf, std::nullopt);
  // Each other name decoded into a field also stays in the map under that field's name, next to
  // the raw responsavel value; an other name without a field shows as othername_ followed by its
  // dotted OID.
  const std::map<std::string, std::string> other_names = {
      {"responsavel", "220819779999999999900000000000000000000000000"},
      {"cpf_responsavel", "99999999999"},
      {"nome_responsavel", "DFT-NFe"},
      {"cnpj", "99999090910270"},
      {"othername_2.16.76.1.3.7", "000000000000"},
  };
  EXPECT_EQ(info.other_names, other_names);
  // Validity bounds are system_clock time points in UTC to the second, built from sys_days plus
  // the time of day.
  EXPECT_EQ(info.not_before, sys_days(2009y / May / 22) + 17h + 7min + 3s);
  EXPECT_EQ(info.not_after, sys_days(2010y / October / 2) + 17h + 7min + 3s);
  EXPECT_FALSE(info.is_ca);
  EXPECT_FALSE(info.self_signed);
  // can_sign is true for this leaf and false for every CA certificate checked in this document.
  EXPECT_TRUE(info.can_sign);
  // The key is RSA, so its modulus can be read.
  EXPECT_TRUE(rsa_modulus(der).has_value());
}

// A self-signed root, an intermediate it issued and a CA below that, used to check the fields of
// CA certificates and how build_chain orders issuers.
TEST(PublicCertificates, RootV5AndItsCertisignCas) {
  const DerBytes root = load("ACRaizV5.cer").at(0);
  const DerBytes g7 = load("ACCertisignG7.cer").at(0);
  const DerBytes multipla = load("ACCertisignMultiplaG7.cer").at(0);

  const CertificateInfo r = parse_ok(root);
  EXPECT_EQ(r.subject_dn,
            "C=BR, O=ICP-Brasil, OU=Instituto Nacional de Tecnologia da Informacao - ITI, "
            "CN=Autoridade Certificadora Raiz Brasileira v5");
  EXPECT_EQ(r.subject_dn, r.issuer_dn);
  EXPECT_EQ(r.display_name, "Autoridade Certificadora Raiz Brasileira v5");
  // Serials come back as lowercase hex digits: "1" and "3" here, "72ffa0982755a095" below.
  EXPECT_EQ(r.serial, "1");
  EXPECT_EQ(r.not_before, sys_days(2016y / March / 2) + 13h + 1min + 38s);
  EXPECT_EQ(r.not_after, sys_days(2029y / March / 2) + 23h + 59min + 38s);
  EXPECT_TRUE(r.is_ca);
  EXPECT_TRUE(r.self_signed);
  EXPECT_FALSE(r.can_sign);
  EXPECT_TRUE(r.other_names.empty());

  const CertificateInfo m = parse_ok(multipla);
  EXPECT_EQ(m.subject_cn, "AC Certisign Multipla G7");
  EXPECT_EQ(m.issuer_cn, "AC Certisign G7");
  EXPECT_EQ(m.serial, "72ffa0982755a095");
  EXPECT_TRUE(m.is_ca);
  EXPECT_FALSE(m.self_signed);
  EXPECT_EQ(parse_ok(g7).serial, "3");

  // build_chain returns the issuers above the leaf, nearest first, whatever the pool's order: pool
  // {root, g7} gives {g7, root}. With only g7 the chain ends at g7 instead of failing, and a
  // self-signed certificate gets an empty chain even with itself in the pool.
  EXPECT_EQ(build_chain(multipla, std::vector<DerBytes>{root, g7}), (std::vector<DerBytes>{g7, root}));
  EXPECT_EQ(build_chain(multipla, std::vector<DerBytes>{g7}), (std::vector<DerBytes>{g7}));
  EXPECT_EQ(build_chain(root, std::vector<DerBytes>{root, g7, multipla}), std::vector<DerBytes>{});
}

// A PEM bundle holding a leaf and three CAs, none of which issued the leaf.
TEST(PublicCertificates, BundleWithCasThatDidNotIssueTheLeaf) {
  const auto bundle = load("certwithchain.pem");
  ASSERT_EQ(bundle.size(), 4u);
  for (const DerBytes& der : bundle) EXPECT_TRUE(parse_certificate(der).has_value());
  // Everything after the leaf, which is bundle[0].
  const std::vector<DerBytes> pool(bundle.begin() + 1, bundle.end());  // G6, Multipla G5, Raiz v2
  EXPECT_EQ(build_chain(bundle[0], pool), std::vector<DerBytes>{});
  // Among themselves the three do chain: Multipla G5 <- G6 <- Raiz v2.
  EXPECT_EQ(build_chain(bundle[2], pool), (std::vector<DerBytes>{bundle[1], bundle[3]}));
  // The leaf's CNPJ is the same test number as the NFe project certificate's.
  EXPECT_EQ(parse_ok(bundle[0]).cnpj, std::optional<std::string>("99999090910270"));
}

// der_to_pem output, written to disk and read back through the test helper, must give back exactly
// the one DER it was made from.
TEST(PublicCertificates, PemOfARealCertificateMatchesTheLibrarysOwn) {
  const DerBytes der = load("ACRaizV5.cer").at(0);
  const std::string pem = der_to_pem(der);
  const ondrel::test::TempDir dir;
  ondrel::test::write_file(dir / "raiz.pem", pem);
  EXPECT_EQ(ondrel::test::read_certificates((dir / "raiz.pem").string()), std::vector<DerBytes>{der});
}

}  // namespace
}  // namespace ondrel::core

namespace ondrel::core {
namespace {

// The fuzz seeds are made by the OpenSSL command line (scripts/fixtures/make-x509-fuzz-seeds), an
// encoder independent of the test builder; their fields are fixed even though their keys are not.
TEST(CommandLineCertificates, ReadLikeTheBuilderOnes) {
  // Four seed files, each read as a certificate list; the checks below take the first certificate
  // of each.
  const std::string dir = std::string(ONDREL_SOURCE_DIR) + "/tests/data/fuzz/x509_fuzz/";
  const auto ecpf = ondrel::test::read_certificates(dir + "ecpf");
  const auto ecnpj = ondrel::test::read_certificates(dir + "ecnpj");
  const auto inter = ondrel::test::read_certificates(dir + "inter");
  const auto root = ondrel::test::read_certificates(dir + "root");
  ASSERT_EQ(ecpf.size() + ecnpj.size() + inter.size() + root.size(), 4u);

  const CertificateInfo person = parse_ok(ecpf[0]);
  EXPECT_EQ(person.subject_dn, "C=BR, O=ICP-Brasil, OU=RFB e-CPF A3, CN=FULANO DE TAL:12345678901");
  EXPECT_EQ(person.display_name, "FULANO DE TAL");
  EXPECT_EQ(person.serial, "8f3c1000");
  EXPECT_EQ(person.cpf, std::optional<std::string>("12345678901"));
  // Five other names in all, counting the ones decoded into fields and the othername_ entries.
  EXPECT_EQ(person.other_names.at("othername_2.16.76.1.3.9"), "ABC123");  // a UTF8String value
  EXPECT_EQ(person.other_names.size(), 5u);
  EXPECT_TRUE(person.can_sign);

  const CertificateInfo company = parse_ok(ecnpj[0]);
  // A one-byte serial prints as two hex digits.
  EXPECT_EQ(company.serial, "ff");
  EXPECT_EQ(company.cnpj, std::optional<std::string>("11222333000181"));
  EXPECT_EQ(company.cpf_responsavel, std::optional<std::string>("98765432100"));
  EXPECT_EQ(company.nome_responsavel, std::optional<std::string>("BELTRANA RESPONSAVEL"));

  const CertificateInfo ca = parse_ok(root[0]);
  EXPECT_TRUE(ca.is_ca && ca.self_signed && !ca.can_sign);
  // The pool lists the root before the intermediate; the chain still comes out intermediate first.
  EXPECT_EQ(build_chain(ecpf[0], std::vector<DerBytes>{root[0], inter[0]}),
            (std::vector<DerBytes>{inter[0], root[0]}));
}

}  // namespace
}  // namespace ondrel::core
