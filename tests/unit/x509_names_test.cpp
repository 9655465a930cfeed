// Name text, common name, display name and the structural self-signed test.
#include <gtest/gtest.h>

#include "core/x509/x509.hpp"
#include "support/x509_fixtures.hpp"

namespace ondrel::core {
namespace {

using namespace ondrel::test;
namespace d = ondrel::test::der;
using icp::kC, icp::kCn, icp::kEmail, icp::kL, icp::kO, icp::kOu, icp::kSerialNumber, icp::kSt;

// Only the subject varies. The issuer is the root name and every other field keeps its default.
Result<CertificateInfo> parse_with_subject(std::vector<NameAttr> subject) {
  CertSpec spec;
  spec.subject = std::move(subject);
  spec.issuer = icp::root_name();
  return parse_certificate(make_certificate(spec));
}

NameAttr raw_attr(std::string oid, d::Bytes encoded_value, bool same_rdn = false) {
  // `encoded_value` is a whole TLV; NameAttr wants tag and content apart.
  NameAttr a{std::move(oid), encoded_value.at(0), {}, same_rdn};
  // With a short length the header is tag plus one length octet. With a long length, the low seven
  // bits count the extra length octets, so 0x82 gives a 4-byte header.
  const std::size_t header = encoded_value.at(1) < 0x80 ? 2 : 2 + (encoded_value.at(1) & 0x7F);
  a.value.assign(encoded_value.begin() + static_cast<long>(header), encoded_value.end());
  return a;
}

struct NameCase {
  const char* what;
  std::vector<NameAttr> subject;
  std::string_view dn;
  std::string_view cn;
  std::string_view display;
};

TEST(NameText, ShortNamesSeparatorsAndCommonName) {
  const std::string s(kSerialNumber), c(kC), l(kL), st(kSt), o(kO), ou(kOu), cn(kCn), email(kEmail);
  // The common name comes from the first CN only. If that CN is a BMPString or T61String, it
  // yields no text, and a later CN is not used. The display name is the text before the first
  // colon, trimmed of Unicode white space. Values in one RDN are joined by " + ", and an unknown
  // type prints as its dotted OID.
  const NameCase cases[] = {
      {"usual short names",
       {attr(c, "BR", d::kPrintableString), attr(st, "SP"), attr(l, "Sao Paulo"), attr(o, "Org"),
        attr(ou, "Unit"), attr(cn, "Nome"), attr(s, "123", d::kPrintableString),
        attr(email, "a@b.c", d::kIa5String)},
       "C=BR, ST=SP, L=Sao Paulo, O=Org, OU=Unit, CN=Nome, serialNumber=123, emailAddress=a@b.c",
       "Nome",
       "Nome"},
      {"multi-valued RDN joined by +",
       {attr(o, "Org"), attr(cn, "Nome", d::kUtf8String), attr(s, "42", d::kPrintableString, true)},
       "O=Org, CN=Nome + serialNumber=42",
       "Nome",
       "Nome"},
      {"unknown type by dotted OID",
       {attr("1.3.6.1.4.1.99999.7", "x"), attr(cn, "Y")},
       "1.3.6.1.4.1.99999.7=x, CN=Y",
       "Y",
       "Y"},
      {"UTF-8 value kept as text",
       {attr(cn, "JOSÉ DA SILVA:12345678901")},
       "CN=JOSÉ DA SILVA:12345678901",
       "JOSÉ DA SILVA:12345678901",
       "JOSÉ DA SILVA"},
      {"BMPString first CN hides a later PrintableString CN",
       {raw_attr(cn, d::bmp_string(u"Ana")), attr(cn, "Bia", d::kPrintableString)},
       "CN=Ana, CN=Bia",
       "",
       ""},
      {"NumericString CN", {attr(cn, "0042", d::kNumericString)}, "CN=0042", "0042", "0042"},
      {"IA5String CN", {attr(cn, "ia5:1", d::kIa5String)}, "CN=ia5:1", "ia5:1", "ia5"},
      {"PrintableString CN",
       {attr(cn, "  Nome Longo  :  123", d::kPrintableString)},
       "CN=  Nome Longo  :  123",
       "  Nome Longo  :  123",
       "Nome Longo"},
      {"T61String CN is not read", {attr(cn, "Teletex", d::kT61String)}, "CN=Teletex", "", ""},
      {"no CN", {attr(o, "Org")}, "O=Org", "", ""},
      {"only the first colon splits", {attr(cn, "A:B:C")}, "CN=A:B:C", "A:B:C", "A"},
      {"Unicode white space trimmed",
       {attr(cn, "\u00a0\u2003Nome\t\u3000:1")},
       "CN=\u00a0\u2003Nome\t\u3000:1",
       "\u00a0\u2003Nome\t\u3000:1",
       "Nome"},
      {"empty name", {}, "", "", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto info = parse_with_subject(c.subject);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->subject_dn, c.dn);
    EXPECT_EQ(info->subject_cn, c.cn);
    EXPECT_EQ(info->display_name, c.display);
  }
}

TEST(NameText, BmpAndNonStringValues) {
  const std::string cn(kCn), o(kO);
  // The BMPString is turned into UTF-8 in the name text. A CN that is not a string prints as "#"
  // plus the hex of its whole encoding, 30 03 02 01 05, and gives no common name.
  const auto info = parse_with_subject(
      {raw_attr(o, d::bmp_string(u"Ação")), raw_attr(cn, d::seq({d::tlv(d::kInteger, {0x05})}))});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->subject_dn, "O=Ação, CN=#3003020105");
  EXPECT_EQ(info->subject_cn, "");
}

}  // namespace
}  // namespace ondrel::core
