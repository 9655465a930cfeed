// ICP-Brasil fields from the otherName entries of the subject alternative name.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "core/x509/x509.hpp"
#include "core/x509/alt_names.hpp"
#include "support/x509_fixtures.hpp"

namespace ondrel::core {
namespace {

using namespace ondrel::test;
namespace d = ondrel::test::der;
using Names = std::map<std::string, std::string>;

// Gives every case the same e-CPF certificate, with only its extensions swapped. When parsing
// fails, the test is marked failed and a default CertificateInfo comes back, so the caller's field
// checks still run against empty fields instead of dereferencing nothing.
CertificateInfo parse_with(std::vector<Extension> extensions) {
  CertSpec spec = icp::ecpf_spec();
  spec.extensions = std::move(extensions);
  auto info = parse_certificate(make_certificate(spec));
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
  return info ? *info : CertificateInfo{};
}

// Wraps the given general names, in order, into one subject alternative name extension.
CertificateInfo parse_with_names(std::initializer_list<d::Bytes> general_names) {
  return parse_with({subject_alt_name(general_names)});
}

// Each value goes through other_name_text directly and through a whole certificate, and both must
// give the same text. Only one [0] EXPLICIT layer is unwrapped: the double-wrapped case keeps the
// inner tag and length bytes 0x04 0x02 as text. Bytes that do not form a DER value are used raw,
// with trailing NULs dropped. Invalid UTF-8 bytes each become U+FFFD.
TEST(OtherNameText, EncodingsOfTheValue) {
  const d::Bytes octet = d::tlv(d::kOctetString, d::bytes("12345"));
  const struct {
    const char* what;
    d::Bytes value;  // the bytes after the OID
    std::string_view text;
  } cases[] = {
      {"[0] EXPLICIT OCTET STRING", explicit0(octet), "12345"},
      {"bare OCTET STRING", octet, "12345"},
      {"[0] EXPLICIT UTF8String", explicit0(d::tlv(d::kUtf8String, d::bytes("JOSÉ"))), "JOSÉ"},
      {"bare PrintableString", d::tlv(d::kPrintableString, d::bytes("ABC")), "ABC"},
      {"[0] EXPLICIT IA5String", explicit0(d::tlv(d::kIa5String, d::bytes("x@y"))), "x@y"},
      {"trailing NULs removed", explicit0(d::tlv(d::kOctetString, d::bytes(std::string_view("77\0\0\0", 5)))),
       "77"},
      {"inner NUL kept",
       d::tlv(d::kOctetString, d::bytes(std::string_view("7\0"
                                                         "7\0",
                                                         4))),
       std::string_view("7\0"
                        "7",
                        3)},
      {"invalid UTF-8 replaced", d::tlv(d::kOctetString, {'A', 0xC3, 'B', 0xFF}), "A\uFFFDB\uFFFD"},
      {"only one level of explicit tagging", explicit0(explicit0(d::tlv(d::kOctetString, d::bytes("in")))),
       "\x04\x02in"},
      {"constructed value whose content is no DER value keeps its content", d::tlv(0xA0, d::bytes("plain")),
       "plain"},
      {"bytes that are no DER value are taken raw", {'9', '9', 0x00}, "99"},
      {"length past the end: raw", {0x04, 0x09, '1', '2'}, "\x04\t12"},
      {"empty", {}, ""},
      {"value followed by more bytes: the first value", d::concat({octet, octet}), "12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(x509::other_name_text(c.value), c.text);
    // The same through a whole certificate, as an unknown otherName.
    const CertificateInfo info = parse_with_names({other_name("2.16.76.1.3.9", c.value)});
    EXPECT_EQ(info.other_names, (Names{{"othername_2.16.76.1.3.9", std::string(c.text)}}));
  }
}

// The CPF is bytes 8 to 18 of the pf and responsavel values, and the CNPJ is the first 14 bytes. A
// value too short for its cut yields only the raw entry. A cut whose start or end falls inside a
// UTF-8 character is not made: "0102198Ã..." has Ã at bytes 7 and 8, so a cut starting at byte 8
// would split it.
TEST(OtherNames, CutsOfTheIcpTable) {
  // 30 bytes: the 8-byte date "01021980", then the CPF "12345678901", then 11 further bytes the
  // cut ignores.
  const std::string pf30 = "010219801234567890155566677788";
  const struct {
    const char* what;
    std::vector<d::Bytes> names;
    Names other_names;
    std::optional<std::string> cpf, cnpj, cpf_responsavel, nome_responsavel;
  } cases[] = {
      {"pf: birth date, CPF and more",
       {icp_other_name("2.16.76.1.3.1", pf30)},
       {{"pf", pf30}, {"cpf", "12345678901"}},
       "12345678901",
       {},
       {},
       {}},
      {"pf of 18 bytes: no CPF",
       {icp_other_name("2.16.76.1.3.1", "010219801234567890")},
       {{"pf", "010219801234567890"}},
       {},
       {},
       {},
       {}},
      {"pf of exactly 19 bytes",
       {icp_other_name("2.16.76.1.3.1", "0102198012345678901")},
       {{"pf", "0102198012345678901"}, {"cpf", "12345678901"}},
       "12345678901",
       {},
       {},
       {}},
      {"cut ending inside a character is not made",
       {icp_other_name("2.16.76.1.3.1", "010219801234567890Ã")},
       {{"pf", "010219801234567890Ã"}},
       {},
       {},
       {},
       {}},
      {"cut starting inside a character is not made",
       {icp_other_name("2.16.76.1.3.1", "0102198Ã12345678901")},
       {{"pf", "0102198Ã12345678901"}},
       {},
       {},
       {},
       {}},
      {"multi-byte characters outside the cut",
       {icp_other_name("2.16.76.1.3.1", "ÃÃÃÃ12345678901ÃÃ")},
       {{"pf", "ÃÃÃÃ12345678901ÃÃ"}, {"cpf", "12345678901"}},
       "12345678901",
       {},
       {},
       {}},
      {"CNPJ of 14 bytes",
       {icp_other_name("2.16.76.1.3.3", "11222333000181")},
       {{"cnpj", "11222333000181"}},
       {},
       "11222333000181",
       {},
       {}},
      {"CNPJ with more bytes is cut",
       {icp_other_name("2.16.76.1.3.3", "112223330001810000")},
       {{"cnpj", "11222333000181"}},
       {},
       "11222333000181",
       {},
       {}},
      {"only trailing NULs of the whole value go; a cut may end in one",
       {icp_other_name("2.16.76.1.3.3", std::string("1122233300018\0X\0", 16))},
       {{"cnpj", std::string("1122233300018\0", 14)}},
       {},
       std::string("1122233300018\0", 14),
       {},
       {}},
      {"CNPJ of 13 bytes: nothing", {icp_other_name("2.16.76.1.3.3", "1122233300018")}, {}, {}, {}, {}, {}},
      {"responsible person",
       {icp_other_name("2.16.76.1.3.4", "150719759876543210012")},
       {{"responsavel", "150719759876543210012"}, {"cpf_responsavel", "98765432100"}},
       {},
       {},
       "98765432100",
       {}},
      {"responsible short: no CPF",
       {icp_other_name("2.16.76.1.3.4", "1507")},
       {{"responsavel", "1507"}},
       {},
       {},
       {},
       {}},
      {"responsible name",
       {icp_other_name("2.16.76.1.3.2", "MARIA")},
       {{"nome_responsavel", "MARIA"}},
       {},
       {},
       {},
       "MARIA"},
      {"voter id and CEI",
       {icp_other_name("2.16.76.1.3.5", "123"), icp_other_name("2.16.76.1.3.6", "456")},
       {{"titulo_eleitor", "123"}, {"cei", "456"}},
       {},
       {},
       {},
       {}},
      {"unknown ICP-Brasil OID",
       {icp_other_name("2.16.76.1.3.9", "nove")},
       {{"othername_2.16.76.1.3.9", "nove"}},
       {},
       {},
       {},
       {}},
      {"unknown OID elsewhere",
       {icp_other_name("1.3.6.1.4.1.311.20.2.3", "upn@x")},
       {{"othername_1.3.6.1.4.1.311.20.2.3", "upn@x"}},
       {},
       {},
       {},
       {}},
      {"later entry replaces the earlier",
       {icp_other_name("2.16.76.1.3.1", pf30), icp_other_name("2.16.76.1.3.1", "0102198099999999999")},
       {{"pf", "0102198099999999999"}, {"cpf", "99999999999"}},
       "99999999999",
       {},
       {},
       {}},
      {"later entry too short leaves the earlier cut",
       {icp_other_name("2.16.76.1.3.1", pf30), icp_other_name("2.16.76.1.3.1", "0102")},
       {{"pf", "0102"}, {"cpf", "12345678901"}},
       "12345678901",
       {},
       {},
       {}},
      {"other general names passed over",
       {rfc822_name("a@b.c"), d::tlv(0x82, d::bytes("example.com")),
        icp_other_name("2.16.76.1.3.3", "11222333000181")},
       {{"cnpj", "11222333000181"}},
       {},
       "11222333000181",
       {},
       {}},
      {"bare and explicit forms alike",
       {other_name("2.16.76.1.3.1", d::tlv(d::kOctetString, d::bytes(pf30))),
        other_name("2.16.76.1.3.3", d::tlv(d::kPrintableString, d::bytes("11222333000181")))},
       {{"pf", pf30}, {"cpf", "12345678901"}, {"cnpj", "11222333000181"}},
       "12345678901",
       "11222333000181",
       {},
       {}},
      {"NUL-padded CPF record",
       {icp_other_name("2.16.76.1.3.1", std::string("0102198012345678901") + std::string(5, '\0'))},
       {{"pf", "0102198012345678901"}, {"cpf", "12345678901"}},
       "12345678901",
       {},
       {},
       {}},
  };
  // The certificate is built per case, not through parse_with, so a parse failure stops that case
  // with ASSERT before the field checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertSpec spec = icp::ecpf_spec();
    // subject_alt_name({}) supplies the extension's identity. Its value is then replaced by a
    // SEQUENCE of the case's raw entries in their given order, which matters because a later entry
    // replaces an earlier one.
    spec.extensions = {subject_alt_name({})};
    spec.extensions[0].value = d::tlv(d::kSequence, [&] {
      d::Bytes all;
      for (const d::Bytes& n : c.names) all.insert(all.end(), n.begin(), n.end());
      return all;
    }());
    // For a CNPJ the other_names entry holds the 14-byte cut. For pf and responsavel, the entry
    // holds the whole value and the CPF gets its own key.
    const auto info = parse_certificate(make_certificate(spec));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->other_names, c.other_names);
    EXPECT_EQ(info->cpf, c.cpf);
    EXPECT_EQ(info->cnpj, c.cnpj);
    EXPECT_EQ(info->cpf_responsavel, c.cpf_responsavel);
    EXPECT_EQ(info->nome_responsavel, c.nome_responsavel);
  }
}

// In every case below, the certificate still parses, but no alternative-name field is filled. A
// second SAN extension, a wrapper that is not a SEQUENCE, trailing bytes, a bad entry tag or OID,
// or a truncated entry each discard the whole extension. That includes a good entry decoded before
// the fault.
TEST(OtherNames, OnlyOneDecodableAlternativeNameExtensionCounts) {
  const Extension good = subject_alt_name({icp_other_name("2.16.76.1.3.3", "11222333000181")});
  const struct {
    const char* what;
    std::vector<Extension> extensions;
  } cases[] = {
      {"no alternative name", {key_usage({0})}},
      {"two alternative name extensions", {good, good}},
      {"not a SEQUENCE", {Extension{"2.5.29.17", d::tlv(d::kSet, {}), false}}},
      {"bytes after the SEQUENCE", {Extension{"2.5.29.17", d::concat({good.value, {0x00}}), false}}},
      {"a universal-class entry", {subject_alt_name({d::tlv(d::kOctetString, {0x00})})}},
      {"general name tag past 8", {subject_alt_name({d::tlv(0x89, {0x00})})}},
      {"primitive otherName", {subject_alt_name({d::tlv(0x80, d::oid("2.16.76.1.3.3"))})}},
      {"otherName without OID", {subject_alt_name({d::tlv(0xA0, d::tlv(d::kOctetString, {0x31}))})}},
      {"otherName with a broken OID", {subject_alt_name({d::tlv(0xA0, d::tlv(d::kOid, {0x80, 0x01}))})}},
      {"truncated entry after a good one",
       {Extension{
           "2.5.29.17",
           d::tlv(d::kSequence, d::concat({icp_other_name("2.16.76.1.3.3", "11222333000181"), {0x81, 0x05}})),
           false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CertificateInfo info = parse_with(c.extensions);
    // Decoding failures must not leave errors on OpenSSL's per-thread queue, where a later,
    // unrelated OpenSSL call could pick them up.
    EXPECT_EQ(ERR_peek_error(), 0u) << "a failed decoding left an OpenSSL error behind";
    EXPECT_TRUE(info.other_names.empty());
    EXPECT_EQ(info.cnpj, std::nullopt);
    EXPECT_EQ(info.cpf, std::nullopt);
    EXPECT_EQ(info.cpf_responsavel, std::nullopt);
    EXPECT_EQ(info.nome_responsavel, std::nullopt);
  }
  // The one good extension beside other extensions does count.
  EXPECT_EQ(parse_with({key_usage({0}), good}).cnpj, std::optional<std::string>("11222333000181"));
  // A SAN that holds no otherName decodes to nothing.
  EXPECT_TRUE(parse_with_names({rfc822_name("a@b.c")}).other_names.empty());
}

}  // namespace
}  // namespace ondrel::core
