// Fields of CertificateInfo read from certificates built byte by byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/crypto.hpp"
#include "core/x509/x509.hpp"
#include "support/x509_fixtures.hpp"

namespace ondrel::core {
namespace {

using namespace ondrel::test;
using namespace std::chrono;
namespace d = ondrel::test::der;

// EXPECT rather than ASSERT records a failed parse but lets the test go on with a default
// CertificateInfo. error() is read only when there is no value.
CertificateInfo parse_ok(const d::Bytes& der) {
  auto info = parse_certificate(der);
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().message());
  return info ? *info : CertificateInfo{};
}

// Builds a UTC instant from a civil date through std::chrono. For example, utc(2024, 2, 29, 12) is
// noon on that leap day.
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
  // The display name is the common name cut at its colon, so the CPF digits after it are left out.
  EXPECT_EQ(info.display_name, "FULANO DE TAL");
  EXPECT_EQ(info.serial, "8f3c1000");
  // The fingerprint is the SHA-256 of the exact input bytes, as 64 lowercase hex characters.
  EXPECT_EQ(info.fingerprint, crypto::sha256_hex(der));
  EXPECT_EQ(info.fingerprint.size(), 64u);
  EXPECT_EQ(info.cpf, std::optional<std::string>("12345678901"));
  EXPECT_EQ(info.cnpj, std::nullopt);
  EXPECT_EQ(info.cpf_responsavel, std::nullopt);
  EXPECT_EQ(info.nome_responsavel, std::nullopt);
  EXPECT_EQ(info.not_before, utc(2024, 1, 1));
  EXPECT_EQ(info.not_after, utc(2034, 12, 31, 23, 59, 59));
  // Other-name OIDs with a known meaning get short keys. Any other OID is keyed "othername_" plus
  // its dotted form.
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
  // A company certificate fills cnpj and the responsible person's fields, while cpf stays empty.
  // The responsible person's values also appear in other_names.
  const CertificateInfo info = parse_ok(make_certificate(icp::ecnpj_spec()));
  EXPECT_EQ(info.display_name, "EMPRESA EXEMPLO LTDA");
  EXPECT_EQ(info.serial, "3b9aca00");
  EXPECT_EQ(info.cpf, std::nullopt);
  EXPECT_EQ(info.cnpj, std::optional<std::string>("11222333000181"));
  EXPECT_EQ(info.cpf_responsavel, std::optional<std::string>("98765432100"));
  EXPECT_EQ(info.nome_responsavel, std::optional<std::string>("BELTRANA RESPONSAVEL"));
  const std::map<std::string, std::string> expected_other_names = {
      {"responsavel", std::string(icp::kResponsavel)}, {"cpf_responsavel", "98765432100"},
      {"nome_responsavel", "BELTRANA RESPONSAVEL"},    {"cnpj", "11222333000181"},
      {"othername_2.16.76.1.3.7", "000000000000"},
  };
  EXPECT_EQ(info.other_names, expected_other_names);
  EXPECT_TRUE(info.can_sign);
}

// The root has equal subject and issuer names and is self_signed. The intermediate is a CA but not
// self-signed, and its issuer_dn matches the root's subject_dn.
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

namespace ondrel::core {
namespace {

// The serial is printed as lowercase hex with leading zero octets and a leading zero nibble
// removed. An all-zero serial prints as "0". Negative values are not sign-converted.
TEST(ParseCertificate, SerialInHexWithoutLeadingZeros) {
  const struct {
    d::Bytes serial;
    std::string_view text;
  } cases[] = {
      {{0x00, 0xFF}, "ff"},
      {{0x00}, "0"},
      {{0x0A, 0x1B}, "a1b"},  // leading zero nibble goes too
      {{0x00, 0x0A, 0x1B}, "a1b"},  // a superfluous zero octet (not DER) is read, not refused
      {{0x00, 0x00}, "0"},
      {{0x01}, "1"},
      {{0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
       "80000000000000000000000000000000000001"},
      {{0xFF, 0x01}, "ff01"},  // a negative serial keeps its two's complement octets
      {{0x7F, 0xAB, 0xCD}, "7fabcd"},
  };
  for (const auto& c : cases) {
    // Only the serial differs from the root spec, so any change in the output comes from the
    // serial.
    CertSpec spec = icp::root_spec();
    spec.serial = c.serial;
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_ok(make_certificate(spec)).serial, c.text);
  }
}

// can_sign is false only when a single key usage extension decodes and lacks both digitalSignature
// (bit 0) and nonRepudiation (bit 1). Absent, duplicated or undecodable key usage all leave
// can_sign true.
TEST(ParseCertificate, KeyUsageDecidesCanSign) {
  // Its content 05 00 is a NULL rather than a BIT STRING. It is still marked critical, yet the
  // certificate parses.
  const Extension undecodable{"2.5.29.15", {0x05, 0x00}, true};
  const struct {
    const char* what;
    std::vector<Extension> extensions;
    bool can_sign;
  } cases[] = {
      {"no key usage", {}, true},
      {"keyCertSign and cRLSign only", {key_usage({5, 6})}, false},
      {"keyEncipherment only", {key_usage({2})}, false},
      {"digitalSignature", {key_usage({0})}, true},
      {"nonRepudiation", {key_usage({1})}, true},
      {"digitalSignature with decipherOnly", {key_usage({0, 8})}, true},
      {"two key usage extensions", {key_usage({5}), key_usage({5})}, true},
      {"key usage that does not decode", {undecodable}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertSpec spec = icp::ecpf_spec();
    spec.extensions = c.extensions;
    EXPECT_EQ(parse_ok(make_certificate(spec)).can_sign, c.can_sign);
  }
}

// is_ca is true only for a single basic constraints extension that decodes with cA true.
// Duplicates and undecodable content fall back to false, the same result as having no extension.
TEST(ParseCertificate, BasicConstraintsDecideIsCa) {
  const Extension undecodable{"2.5.29.19", {0x05, 0x00}, true};
  const struct {
    const char* what;
    std::vector<Extension> extensions;
    bool is_ca;
  } cases[] = {
      {"cA true", {basic_constraints(true)}, true},
      {"cA absent (false)", {basic_constraints(false)}, false},
      {"no basic constraints", {}, false},
      {"two basic constraints", {basic_constraints(true), basic_constraints(true)}, false},
      {"basic constraints that do not decode", {undecodable}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertSpec spec = icp::root_spec();
    spec.extensions = c.extensions;
    EXPECT_EQ(parse_ok(make_certificate(spec)).is_ca, c.is_ca);
  }
}

TEST(ParseCertificate, SelfSignedComparesNamesStructurally) {
  // Self-signed compares the encoded subject and issuer, not their printed text.
  CertSpec same = icp::root_spec();
  EXPECT_TRUE(parse_ok(make_certificate(same)).self_signed);

  // Same text, other string type: the texts match but the names are not equal.
  CertSpec other_type = icp::root_spec();
  other_type.issuer = icp::root_name();
  other_type.issuer[0].string_tag = d::kUtf8String;
  const CertificateInfo info = parse_ok(make_certificate(other_type));
  EXPECT_EQ(info.subject_dn, info.issuer_dn);
  EXPECT_FALSE(info.self_signed);

  CertSpec other_order = icp::root_spec();
  other_order.issuer = icp::root_name();
  // Swapping two attributes changes the structure even though each value is unchanged.
  std::swap(other_order.issuer[1], other_order.issuer[2]);
  EXPECT_FALSE(parse_ok(make_certificate(other_order)).self_signed);
}

TEST(ParseCertificate, ValidityTimesInUtc) {
  // Two-digit UTCTime years map 49 to 2049 and 50 to 1950. An offset is subtracted to reach UTC.
  // For example, 12:00-0300 becomes 15:00, and 00:00+0130 on 1 January becomes 22:30 on 31
  // December of the year before.
  const struct {
    d::Bytes time;
    sys_seconds expected;
  } cases[] = {
      {d::tlv(d::kUtcTime, d::bytes("491231235959Z")), utc(2049, 12, 31, 23, 59, 59)},
      {d::tlv(d::kUtcTime, d::bytes("500101000000Z")), utc(1950, 1, 1)},
      {d::tlv(d::kUtcTime, d::bytes("2402291200Z")), utc(2024, 2, 29, 12)},  // seconds left out
      {d::tlv(d::kUtcTime, d::bytes("240229120000-0300")), utc(2024, 2, 29, 15)},
      {d::tlv(d::kGeneralizedTime, d::bytes("20240101000000+0130")), utc(2023, 12, 31, 22, 30)},
      {d::tlv(d::kGeneralizedTime, d::bytes("20240101000000.999Z")), utc(2024, 1, 1)},  // fraction dropped
      {d::tlv(d::kGeneralizedTime, d::bytes("99991231235959Z")), utc(9999, 12, 31, 23, 59, 59)},
      {d::tlv(d::kGeneralizedTime, d::bytes("00000101000000+0000")), utc(0, 1, 1)},
      {d::tlv(d::kGeneralizedTime, d::bytes("19691231235959Z")), utc(1969, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    // Skips the two-byte header (tag and short length) so the trace shows the time text.
    SCOPED_TRACE(std::string(c.time.begin() + 2, c.time.end()));
    CertSpec spec = icp::root_spec();
    // Each time is tried as notAfter and, from a fresh spec, as notBefore, so both fields decode
    // the same way.
    spec.not_after = c.time;
    EXPECT_EQ(parse_ok(make_certificate(spec)).not_after, c.expected);
    spec = icp::root_spec();
    spec.not_before = c.time;
    EXPECT_EQ(parse_ok(make_certificate(spec)).not_before, c.expected);
  }
}

struct BadCase {
  const char* what;
  d::Bytes der;
  std::string_view message;
};

// Every refusal shares the code "invalid_certificate", and the message must match exactly.
void expect_invalid(const BadCase& c) {
  SCOPED_TRACE(c.what);
  const auto info = parse_certificate(c.der);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), "invalid_certificate");
  EXPECT_EQ(info.error().message(), c.message);
}

d::Bytes with_times(const d::Bytes& not_before, const d::Bytes& not_after) {
  CertSpec spec = icp::root_spec();
  spec.not_before = not_before;
  spec.not_after = not_after;
  return make_certificate(spec);
}

TEST(ParseCertificate, RefusesWhatDoesNotDecodeWithTheLibrarysReason) {
  const d::Bytes good = make_certificate(icp::ecpf_spec());
  CertSpec bad_serial = icp::root_spec();
  bad_serial.serial = {};
  const d::Bytes good_time = d::tlv(d::kUtcTime, d::bytes("240101000000Z"));
  // Decoder reasons come behind the "DER inválido: " prefix. A time that decodes but lies past
  // year 9999 gets its own message. For example, 9999-12-31 23:59:59 at -0001 is 00:00:59 in year
  // 10000 UTC. When both times are out of range, notBefore is reported. "2401010000" lacks its
  // zone, and 30 February does not exist.
  const BadCase cases[] = {
      {"empty", {}, "certificado inválido: DER inválido: too small"},
      {"text", d::bytes("hello world"), "certificado inválido: DER inválido: too long"},
      {"one byte", {0x30}, "certificado inválido: DER inválido: header too long"},
      {"cut short", d::Bytes(good.begin(), good.begin() + 100),
       "certificado inválido: DER inválido: too long"},
      {"empty sequence", {0x30, 0x00}, "certificado inválido: DER inválido: field missing"},
      {"not a sequence", {0x04, 0x02, 0x30, 0x00}, "certificado inválido: DER inválido: wrong tag"},
      {"empty serial", make_certificate(bad_serial),
       "certificado inválido: DER inválido: illegal zero content"},
      {"time of another type", with_times(d::tlv(d::kOctetString, d::bytes("240101000000Z")), good_time),
       "certificado inválido: DER inválido: mstring wrong tag"},
      {"malformed notBefore", with_times(d::tlv(d::kUtcTime, d::bytes("2401010000")), good_time),
       "certificado inválido: DER inválido: invalid time format in notBefore"},
      {"malformed notAfter", with_times(good_time, d::tlv(d::kGeneralizedTime, d::bytes("20240230000000Z"))),
       "certificado inválido: DER inválido: invalid time format in notAfter"},
      {"notAfter past 9999",
       with_times(good_time, d::tlv(d::kGeneralizedTime, d::bytes("99991231235959-0001"))),
       "certificado inválido: notAfter: data fora do intervalo representável"},
      {"both out of range: notBefore first",
       with_times(d::tlv(d::kGeneralizedTime, d::bytes("99991231230000-0100")),
                  d::tlv(d::kGeneralizedTime, d::bytes("99991231235959-0001"))),
       "certificado inválido: notBefore: data fora do intervalo representável"},
  };
  for (const BadCase& c : cases) expect_invalid(c);
}

// A name value that no text can be made of spoils that name's text alone: the certificate is read.
TEST(ParseCertificate, UnwritableNamesDegradeToThePlaceholder) {
  // A bad value in the subject turns only subject_dn into the placeholder and empties the common
  // name and display name. The issuer, serial and other names are still read.
  const std::string cn(icp::kCn);
  const struct {
    const char* what;
    NameAttr value;
  } cases[] = {
      {"invalid UTF-8 in a UTF8String", attr(cn, "\xC3\x28")},
      {"invalid UTF-8 in a PrintableString", attr(cn, "\xFF", d::kPrintableString)},
      {"odd-length BMPString", NameAttr{cn, d::kBmpString, {0x00, 0x41, 0x00}}},
      {"BMPString holding a surrogate", NameAttr{cn, d::kBmpString, {0xD8, 0x00}}},
      {"UniversalString of 5 bytes", NameAttr{cn, 0x1C, {0x00, 0x00, 0x00, 0x41, 0x00}}},
      {"UniversalString past U+10FFFF", NameAttr{cn, 0x1C, {0x00, 0x11, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertSpec spec = icp::ecpf_spec();
    // The subject holds just O and the bad value, so the bad value sits in the CN position.
    spec.subject = {attr(std::string(icp::kO), "Org"), c.value};
    const CertificateInfo info = parse_ok(make_certificate(spec));
    EXPECT_EQ(info.subject_dn, "<nome inválido>");
    EXPECT_EQ(info.subject_cn, "");
    EXPECT_EQ(info.display_name, "");
    EXPECT_EQ(info.issuer_dn,
              "C=BR, O=ICP-Brasil, OU=Autoridade Certificadora Raiz de Teste, CN=AC Intermediaria de Teste");
    EXPECT_EQ(info.serial, "8f3c1000");
    EXPECT_EQ(info.cpf, std::optional<std::string>("12345678901"));
    EXPECT_FALSE(info.self_signed);
  }
}

TEST(ParseCertificate, StructureThatDoesNotDecodeIsRefused) {
  CertSpec spec = icp::root_spec();
  // A critical key usage extension with known bytes makes sure each search pattern below occurs in
  // the certificate.
  spec.extensions = {Extension{"2.5.29.15", {0x03, 0x02, 0x07, 0x80}, true}};
  const d::Bytes good = make_certificate(spec);
  // Replaces the first occurrence of `from` in the certificate by `to` (same length).
  const auto patched = [&](const d::Bytes& from, const d::Bytes& to) {
    d::Bytes der = good;
    // The EXPECT flags a pattern that is not found instead of silently testing the unpatched
    // certificate.
    const auto at = std::ranges::search(der, from);
    EXPECT_FALSE(at.empty());
    std::ranges::copy(to, at.begin());
    return der;
  };
  const BadCase cases[] = {
      {"indefinite length", patched({0x30, 0x82}, {0x30, 0x80}), "certificado inválido: DER inválido: indefinite length"},
      {"OID with a non-minimal subidentifier", patched({0x06, 0x03, 0x55, 0x1D, 0x0F}, {0x06, 0x03, 0x80, 0x1D, 0x0F}),
       "certificado inválido: DER inválido: invalid object encoding"},
      {"critical flag of two octets", patched({0x01, 0x01, 0xFF, 0x04}, {0x01, 0x02, 0xFF, 0xFF}),
       "certificado inválido: DER inválido: boolean is wrong length"},
  };
  for (const BadCase& c : cases) expect_invalid(c);
}

TEST(ParseCertificate, EveryTruncationIsRefused) {
  const d::Bytes good = make_certificate(icp::ecnpj_spec());
  // Every proper prefix, the empty one included, must fail with a DER reason.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const auto info = parse_certificate(std::span(good).first(n));
    ASSERT_FALSE(info.has_value()) << "prefix of " << n << " bytes";
    EXPECT_TRUE(info.error().message().starts_with("certificado inválido: DER inválido: ")) << n;
  }
}

// Bytes after the outer SEQUENCE do not change the decoded fields. The fingerprint, however,
// hashes the whole input, trailing byte included.
TEST(ParseCertificate, TrailingBytesAfterTheCertificateAreIgnoredButFingerprinted) {
  d::Bytes der = make_certificate(icp::ecpf_spec());
  const CertificateInfo plain = parse_ok(der);
  der.push_back(0x00);
  const CertificateInfo padded = parse_ok(der);
  EXPECT_EQ(padded.subject_dn, plain.subject_dn);
  EXPECT_EQ(padded.fingerprint, crypto::sha256_hex(der));
  EXPECT_NE(padded.fingerprint, plain.fingerprint);
}

TEST(ParseCertificate, FlippedBytesNeverCrash) {
  // Every single-byte change of a real certificate either parses or is refused with its code;
  // ASan and UBSan watch the reads.
  const d::Bytes good = make_certificate(icp::ecpf_spec());
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Three masks per byte, from low bit to all bits. A parse that succeeds is accepted as it is.
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      d::Bytes der = good;
      der[i] ^= flip;
      const auto info = parse_certificate(der);
      if (!info) {
        EXPECT_EQ(info.error().code(), "invalid_certificate") << i;
      }
    }
  }
}

}  // namespace
}  // namespace ondrel::core
