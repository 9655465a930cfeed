// Issuer chains from a pool, PEM text and the presentation helpers.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core/base/crypto.hpp"
#include "core/x509/x509.hpp"
#include "support/x509_fixtures.hpp"

namespace ondrel::core {
namespace {

using namespace ondrel::test;
namespace d = ondrel::test::der;
using Chain = std::vector<DerBytes>;

// The leaf names the intermediate as issuer, and the intermediate names the root. The expected
// chains below depend on these links from the fixture specs.
struct Hierarchy {
  DerBytes root = make_certificate(icp::root_spec());
  DerBytes intermediate = make_certificate(icp::intermediate_spec());
  DerBytes leaf = make_certificate(icp::ecpf_spec());
};

// Starts from the root's spec, so only the subject and issuer names differ between certificates
// made here.
DerBytes ca_named(std::vector<NameAttr> subject, std::vector<NameAttr> issuer) {
  CertSpec spec = icp::root_spec();
  spec.subject = std::move(subject);
  spec.issuer = std::move(issuer);
  return make_certificate(spec);
}

// A name with a single CN attribute, the only part these tests use for matching issuers.
std::vector<NameAttr> cn_only(std::string_view cn) { return {attr(std::string(icp::kCn), cn)}; }

// The chain from the certificate's bytes, and from the certificate and pool already read (as a
// listing does, with only the entries that read); both must agree.
Chain chain_both_ways(const DerBytes& cert, const Chain& pool) {
  // The byte form is the reference. When the certificate itself does not parse, it is the only
  // form checked.
  Chain chain = build_chain(cert, pool);
  const auto info = parse_certificate(cert);
  if (!info) return chain;
  // Pool entries that fail to parse are dropped from both lists together, so readable[i] and
  // readable_info[i] always describe the same certificate.
  Chain readable;
  std::vector<CertificateInfo> readable_info;
  for (const DerBytes& entry : pool) {
    if (auto entry_info = parse_certificate(entry)) {
      readable.push_back(entry);
      readable_info.push_back(std::move(*entry_info));
    }
  }
  EXPECT_EQ(build_chain(*info, readable, readable_info), chain) << "the two ways disagree";
  return chain;
}

// The chain follows issuer names, not pool order. It stops at a missing issuer or a self-signed
// certificate, and it skips entries that are undecodable or unrelated.
TEST(BuildChain, WalksFromNearestIssuerToRoot) {
  const Hierarchy h;
  const DerBytes junk = d::bytes("not a certificate");
  const DerBytes stranger = ca_named(cn_only("Outra AC"), cn_only("Outra Raiz"));
  const struct {
    const char* what;
    DerBytes cert;
    Chain pool;
    Chain chain;
  } cases[] = {
      {"issuing CA then root", h.leaf, {h.intermediate, h.root}, {h.intermediate, h.root}},
      {"root then issuing CA", h.leaf, {h.root, h.intermediate}, {h.intermediate, h.root}},
      {"root missing", h.leaf, {h.intermediate}, {h.intermediate}},
      {"issuing CA missing", h.leaf, {h.root}, {}},
      {"empty pool", h.leaf, {}, {}},
      {"unrelated and undecodable entries passed over",
       h.leaf,
       {junk, stranger, h.root, junk, h.intermediate},
       {h.intermediate, h.root}},
      {"the same CA twice is used once", h.leaf, {h.intermediate, h.intermediate}, {h.intermediate}},
      {"intermediate's own chain", h.intermediate, {h.intermediate, h.root}, {h.root}},
      {"self-signed certificate has no chain", h.root, {h.root, h.intermediate}, {}},
      {"certificate that does not decode", junk, {h.intermediate, h.root}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chain_both_ways(c.cert, c.pool), c.chain);
  }
}

TEST(BuildChain, IssuersInACircleEnd) {
  // A names B as issuer, B names A: each is used once, then the walk stops.
  const DerBytes a = ca_named(cn_only("A"), cn_only("B"));
  const DerBytes b = ca_named(cn_only("B"), cn_only("A"));
  const DerBytes leaf = ca_named(cn_only("Folha"), cn_only("A"));
  EXPECT_EQ(chain_both_ways(leaf, Chain{a, b}), (Chain{a, b}));
  // Each pool entry is used at most once, not each distinct certificate. Four entries give four
  // links: a, b, a, b.
  EXPECT_EQ(chain_both_ways(leaf, Chain{b, a, b, a}), (Chain{a, b, a, b}));
  const DerBytes self_loop = ca_named(cn_only("C"), cn_only("C2"));
  const DerBytes c2 = ca_named(cn_only("C2"), cn_only("C2"));
  // c2 is appended as self_loop's issuer. Because c2 names itself, the walk ends there, and the
  // second copy is never reached.
  EXPECT_EQ(chain_both_ways(self_loop, Chain{c2, c2}), (Chain{c2}));  // self-signed entry ends the walk
}

// Names are compared as decoded text, so a UTF8String issuer matches a PrintableString subject
// with the same characters.
TEST(BuildChain, MatchesByNameTextNotBytes) {
  // The issuer written as UTF8String, the CA's subject as PrintableString: same text, same chain.
  std::vector<NameAttr> printable = cn_only("AC Texto");
  printable[0].string_tag = d::kPrintableString;
  const DerBytes ca = ca_named(printable, cn_only("Raiz"));
  const DerBytes leaf = ca_named(cn_only("Folha"), cn_only("AC Texto"));
  EXPECT_EQ(chain_both_ways(leaf, Chain{ca}), (Chain{ca}));
}

// Both names read as the same placeholder text, yet the chain stays empty, so the placeholder must
// never count as a match.
TEST(BuildChain, UnwritableNamesMatchNothing) {
  // Both names hold a PrintableString that is not UTF-8, so both read as the invalid-name text;
  // that text says nothing about which CA is meant.
  const std::vector<NameAttr> latin1_a = {attr(std::string(icp::kCn), "\xC9quipe A", d::kPrintableString)};
  const std::vector<NameAttr> latin1_b = {attr(std::string(icp::kCn), "\xC9quipe B", d::kPrintableString)};
  const DerBytes ca = ca_named(latin1_b, cn_only("Raiz"));
  const DerBytes leaf = ca_named(cn_only("Folha"), latin1_a);
  const auto leaf_info = parse_certificate(leaf);
  const auto ca_info = parse_certificate(ca);
  ASSERT_TRUE(leaf_info && ca_info);
  EXPECT_EQ(leaf_info->issuer_dn, "<nome inválido>");
  EXPECT_EQ(ca_info->subject_dn, "<nome inválido>");
  EXPECT_EQ(chain_both_ways(leaf, Chain{ca}), Chain{});
}

// Splits on '\n' only. Any text after the last line feed is left out of the result and makes the
// expectation fail, so every PEM must end in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text must end with a line feed";
  return lines;
}

// Each 3 bytes give 4 Base64 characters. 999 bytes give 333 × 4 = 1332 characters: 20 lines of 64,
// then 52. All three sizes give 23 lines: the header, 21 body lines and the footer.
TEST(DerToPem, LinesOf64AndBoundaries) {
  // 1000 bytes are 1336 Base64 characters: 20 lines of 64 and one of 56; 978 bytes (1304
  // characters) end in a line of 24.
  const struct {
    std::size_t bytes;
    std::size_t last_line;
  } cases[] = {{1000, 56}, {978, 24}, {999, 52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    DerBytes der(c.bytes);
    // A byte pattern that varies, wrapping at 256, so the Base64 body is not a run of one
    // character.
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
    const std::string pem = der_to_pem(der);
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    const auto lines = lines_of(pem);
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    std::string body;
    for (std::size_t i = 1; i <= 20; ++i) {
      EXPECT_EQ(lines[i].size(), 64u) << i;
      body += lines[i];
    }
    EXPECT_EQ(lines[21].size(), c.last_line);
    body += lines[21];
    EXPECT_EQ(body, crypto::base64_encode(der));
  }

  EXPECT_EQ(der_to_pem({}), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  const DerBytes three = {0xfb, 0xff, 0xbf};
  // 0xFB 0xFF 0xBF split into the 6-bit values 62, 63, 62, 63. This checks that the standard
  // alphabet's "+" and "/" are used.
  EXPECT_EQ(der_to_pem(three), "-----BEGIN CERTIFICATE-----\n+/+/\n-----END CERTIFICATE-----\n");
  const DerBytes forty_eight(48, 0);  // exactly one full line
  // 48 bytes give exactly 64 characters. Three lines means no empty line follows a full last line.
  EXPECT_EQ(lines_of(der_to_pem(forty_eight)).size(), 3u);
}

// Reads the PEM back with OpenSSL's own reader and re-encodes it to DER, which must match the
// input byte for byte.
TEST(DerToPem, OpenSslReadsBackTheSameCertificate) {
  const DerBytes der = make_certificate(icp::ecnpj_spec());
  const std::string pem = der_to_pem(der);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  ASSERT_TRUE(cert);
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  const DerBytes back(out, out + n);
  OPENSSL_free(out);
  EXPECT_EQ(back, der);
}

// Only the members der and chain are given, which shows what chain_pem needs from a record.
struct RecordWithChain {  // stands for the token provider's record
  DerBytes der;
  std::vector<DerBytes> chain;
};

// The record's own certificate is never included. Its chain entries come out as PEM in stored
// order, and an empty chain gives an empty list.
TEST(ChainPem, EachChainEntryInOrderWithoutTheCertificate) {
  const Hierarchy h;
  const RecordWithChain record{h.leaf, {h.intermediate, h.root}};
  const std::vector<std::string> expected = {der_to_pem(h.intermediate), der_to_pem(h.root)};
  EXPECT_EQ(chain_pem(record), expected);
  EXPECT_EQ(chain_pem(record.chain), expected);
  EXPECT_EQ(chain_pem(RecordWithChain{h.leaf, {}}), std::vector<std::string>{});
}

// format_cnpj applies the 2.3.3/4-2 pattern to any 14 bytes, letters included. It returns the text
// unchanged for other lengths or when a cut at byte 2, 5, 8 or 12 falls inside a UTF-8 character.
// mask_cpf needs exactly 11 bytes and shows only bytes 3 to 8; otherwise it gives "***".
TEST(PresentationHelpers, FormatCnpjAndMaskCpf) {
  const std::pair<std::string_view, std::string_view> cnpj_cases[] = {
      {"11222333000181", "11.222.333/0001-81"},
      {"1122233300018", "1122233300018"},      // 13 bytes: unchanged
      {"112223330001810", "112223330001810"},  // 15 bytes: unchanged
      {"", ""},
      {"ABCDEFGHIJKLMN", "AB.CDE.FGH/IJKL-MN"},
      {"ÃÃÃÃÃÃÃ", "ÃÃÃÃÃÃÃ"},  // 14 bytes, cuts inside characters: unchanged text
  };
  for (const auto& [in, out] : cnpj_cases) EXPECT_EQ(format_cnpj(in), out) << in;

  const std::pair<std::string_view, std::string_view> cpf_cases[] = {
      {"12345678901", "***.456.789-**"},
      {"1234567890", "***"},    // 10 digits
      {"123456789012", "***"},  // 12 digits
      {"", "***"},
      {"123ÃÃÃ12", "***"},            // 11 bytes, the cut at byte 6 falls inside a character
      {"123Ã4Ã512", "***.Ã4.Ã5-**"},  // 11 bytes, every cut between characters
  };
  for (const auto& [in, out] : cpf_cases) EXPECT_EQ(mask_cpf(in), out) << in;
}

// The expected value is the key's modulus as unsigned big-endian bytes, which for a 2048-bit key
// is 256 bytes.
TEST(RsaModulus, OfTheCertificatesKey) {
  const TestKey rsa = TestKey::rsa(2048);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), "n", &n), 1);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, expected.data());
  BN_free(n);

  const DerBytes rsa_cert = make_certificate(icp::ecpf_spec(), rsa);
  EXPECT_EQ(rsa_modulus(rsa_cert), expected);
  EXPECT_EQ(rsa_modulus(rsa_cert)->size(), 256u);
  // make_certificate without a key argument gives an EC key, per the trailing comment, so there is
  // no RSA modulus to return.
  EXPECT_EQ(rsa_modulus(make_certificate(icp::ecpf_spec())), std::nullopt);  // EC key
  EXPECT_EQ(rsa_modulus(d::bytes("junk")), std::nullopt);
}

}  // namespace
}  // namespace ondrel::core
