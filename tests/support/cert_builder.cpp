/*
 * Builds X.509 certificates for tests from hand-written DER, so a test controls every byte of the
 * encoding. The der namespace supplies the primitives (one tag-length-value, sequences, OIDs,
 * BMPStrings). The name, extension and general-name helpers are built from those primitives.
 * make_certificate assembles the to-be-signed part from a CertSpec, signs it with the issuer's key
 * through OpenSSL and wraps the result. TestKey owns an EVP_PKEY for the subject and issuer.
 * read_certificates loads DER or PEM files and keeps each certificate's bytes exactly as stored.
 */
#include "support/cert_builder.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace ondrel::test::der {

// Copies the characters as raw octets, with no terminator and no transcoding.
Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  // Short form for lengths below 128: a single octet holding the length itself.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Long form: the length's big-endian octets, with no leading zero, follow an octet of 0x80
    // plus their count. For 300 content bytes this gives 82 01 2C.
    Bytes length;
    for (std::size_t v = n; v; v >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> items) {
  Bytes out;
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> items) { return tlv(kSequence, concat(items)); }

// Each run of characters between dots is read as one decimal arc; nothing validates the text.
Bytes oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t current = 0;
  for (const char c : dotted) {
    if (c == '.') {
      arcs.push_back(current);
      current = 0;
    } else {
      current = current * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  arcs.push_back(current);
  Bytes content;
  // Base-128, most significant group first, with the high bit set on every group but the last: 840
  // becomes 86 48.
  auto base128 = [&](std::uint64_t v) {
    Bytes groups{static_cast<std::uint8_t>(v & 0x7F)};
    for (v >>= 7; v; v >>= 7) groups.insert(groups.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    content.insert(content.end(), groups.begin(), groups.end());
  };
  base128(arcs.at(0) * 40 + arcs.at(1));
  for (std::size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return tlv(kOid, content);
}

// Each UTF-16 code unit becomes two octets, high byte first; a surrogate pair is written as its
// two units.
Bytes bmp_string(std::u16string_view text) {
  Bytes content;
  for (const char16_t c : text) {
    content.push_back(static_cast<std::uint8_t>(c >> 8));
    content.push_back(static_cast<std::uint8_t>(c & 0xFF));
  }
  return tlv(kBmpString, content);
}

}  // namespace ondrel::test::der

namespace ondrel::test {

using der::Bytes;

NameAttr attr(std::string oid, std::string_view value, std::uint8_t tag, bool same_rdn) {
  return {std::move(oid), tag, der::bytes(value), same_rdn};
}

// Groups attributes into RDNs in the given order. Each attribute starts a new SET unless same_rdn
// is set and an RDN already exists, so same_rdn on the first attribute has no effect. The members
// of a SET keep the order given; nothing sorts them.
Bytes name(const std::vector<NameAttr>& attrs) {
  std::vector<Bytes> rdns;
  for (const NameAttr& a : attrs) {
    const Bytes atv = der::seq({der::oid(a.oid), der::tlv(a.string_tag, a.value)});
    if (a.same_rdn && !rdns.empty()) {
      rdns.back().insert(rdns.back().end(), atv.begin(), atv.end());
    } else {
      rdns.push_back(atv);
    }
  }
  Bytes content;
  for (const Bytes& rdn : rdns) {
    const Bytes set = der::tlv(der::kSet, rdn);
    content.insert(content.end(), set.begin(), set.end());
  }
  return der::tlv(der::kSequence, content);
}

// The value is a SEQUENCE holding cA TRUE, or an empty SEQUENCE when ca is false, which leaves cA
// at its default.
Extension basic_constraints(bool ca, bool critical) {
  return {"2.5.29.19", ca ? der::seq({der::tlv(der::kBoolean, {0xFF})}) : der::seq({}), critical};
}

// Sets bit n as the (n % 8)-th most significant bit of octet n / 8. It keeps one octet when the
// highest bit is below 8, and two otherwise. Example: bits {0, 5} give octet 0x84 with highest bit
// 5, so 2 unused bits and content 02 84. No bits give 00 00. The extension is always critical.
Extension key_usage(std::initializer_list<int> bits) {
  Bytes octets(2, 0);
  int highest = -1;
  for (const int bit : bits) {
    octets[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    highest = std::max(highest, bit);
  }
  octets.resize(highest < 8 ? 1 : 2);
  const int unused = highest < 0 ? 0 : 7 - highest % 8;
  Bytes content{static_cast<std::uint8_t>(unused)};
  content.insert(content.end(), octets.begin(), octets.end());
  return {"2.5.29.15", der::tlv(der::kBitString, content), true};
}

// The general names are concatenated as given inside one SEQUENCE; the extension is not critical.
Extension subject_alt_name(std::initializer_list<Bytes> general_names) {
  return {"2.5.29.17", der::tlv(der::kSequence, der::concat(general_names)), false};
}

// Tag 0xA0 is the context-specific constructed [0] that selects otherName in a GeneralName. Its
// content is the OID followed by value_after_oid, unchanged.
Bytes other_name(std::string_view oid, const Bytes& value_after_oid) {
  return der::tlv(0xA0, der::concat({der::oid(oid), value_after_oid}));
}

Bytes explicit0(const Bytes& inner) { return der::tlv(0xA0, inner); }

Bytes icp_other_name(std::string_view oid, std::string_view value) {
  return other_name(oid, explicit0(der::tlv(der::kOctetString, der::bytes(value))));
}

// Context-specific primitive [1], with the text written as is.
Bytes rfc822_name(std::string_view email) { return der::tlv(0x81, der::bytes(email)); }

// The moved-from key is left null, so its destructor's EVP_PKEY_free does nothing.
TestKey::TestKey(TestKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
TestKey::~TestKey() { EVP_PKEY_free(key_); }

// Generated on the first call, then shared by reference for the rest of the process. A failed
// generation aborts instead of throwing.
const TestKey& TestKey::ec() {
  static const TestKey key(EVP_EC_gen("P-256"));
  if (!key.get()) std::abort();
  return key;
}

// A fresh key on each call, returned by move.
TestKey TestKey::rsa(int bits) {
  TestKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key.get()) std::abort();
  return key;
}

// i2d_PUBKEY allocates the buffer when given a null pointer. Its bytes are copied out and the
// buffer is freed.
Bytes TestKey::public_key_info() const {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key_, &out);
  if (n <= 0) std::abort();
  Bytes spki(out, out + n);
  OPENSSL_free(out);
  return spki;
}

// The signature algorithm follows the issuer key: an RSA issuer gets the RSA identifier with a
// NULL parameter, and any other key gets the ECDSA identifier with no parameter. The same
// AlgorithmIdentifier is written inside the TBS and after it.
Bytes make_certificate(const CertSpec& spec, const TestKey& subject_key, const TestKey& issuer_key) {
  const bool rsa_issuer = EVP_PKEY_is_a(issuer_key.get(), "RSA");
  const Bytes algorithm = rsa_issuer ? der::seq({der::oid("1.2.840.113549.1.1.11"), der::tlv(der::kNull, {})})
                                     : der::seq({der::oid("1.2.840.10045.4.3.2")});
  Bytes extensions;
  for (const Extension& e : spec.extensions) {
    // Criticality is written only when true, as an explicit BOOLEAN TRUE; a false flag leaves the
    // field absent.
    const Bytes one = e.critical ? der::seq({der::oid(e.oid), der::tlv(der::kBoolean, {0xFF}),
                                             der::tlv(der::kOctetString, e.value)})
                                 : der::seq({der::oid(e.oid), der::tlv(der::kOctetString, e.value)});
    extensions.insert(extensions.end(), one.begin(), one.end());
  }
  // Version [0] INTEGER 2 (v3), then the serial octets as given. The issuer name defaults to the
  // subject when empty. Validity is built from the two prepared times. The extensions [3] are left
  // out entirely when the list is empty.
  Bytes tbs = der::seq({
      der::tlv(0xA0, der::tlv(der::kInteger, {0x02})),
      der::tlv(der::kInteger, spec.serial),
      algorithm,
      name(spec.issuer.empty() ? spec.subject : spec.issuer),
      der::seq({spec.not_before, spec.not_after}),
      name(spec.subject),
      subject_key.public_key_info(),
      spec.extensions.empty() ? Bytes{} : der::tlv(0xA3, der::tlv(der::kSequence, extensions)),
  });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t sig_len = 0;
  // The first EVP_DigestSign, with a null buffer, only reports the largest possible signature
  // size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, issuer_key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, tbs.data(), tbs.size()) != 1) {
    std::abort();
  }
  Bytes signature(sig_len + 1, 0);  // leading octet: no unused bits
  if (EVP_DigestSign(ctx.get(), signature.data() + 1, &sig_len, tbs.data(), tbs.size()) != 1) std::abort();
  // An ECDSA signature can come out shorter than that size, so the vector is cut to the length the
  // second call reports, plus the leading octet.
  signature.resize(sig_len + 1);
  return der::seq({tbs, algorithm, der::tlv(der::kBitString, signature)});
}

// A file with no PEM certificate marker is returned whole as one DER item. An empty or unreadable
// file gives an empty vector.
std::vector<Bytes> read_certificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string data = buffer.str();
  std::vector<Bytes> out;
  if (data.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    if (!data.empty()) out.emplace_back(data.begin(), data.end());
    return out;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                BIO_free);
  // The exact bytes of each block (no decode and re-encode, which could tidy a lax encoding).
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* body = nullptr;
  long length = 0;
  // Every PEM block is read, whatever its label; only CERTIFICATE bodies are kept, in file order.
  while (PEM_read_bio(bio.get(), &label, &header, &body, &length) == 1) {
    if (std::string_view(label) == "CERTIFICATE") out.emplace_back(body, body + length);
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(body);
  }
  // Reading past the last block leaves an error on the OpenSSL queue; clearing it keeps that error
  // out of later OpenSSL calls.
  ERR_clear_error();
  return out;
}

}  // namespace ondrel::test
