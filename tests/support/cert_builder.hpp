#pragma once
// Builds X.509 certificates for tests, byte by byte, so that a test can hold exactly the encoding it
// is about (string types, otherName forms, repeated or broken extensions, odd serials and times).
// The certificates are properly signed (ECDSA P-256 with SHA-256) by the key given as issuer key.

#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test::der {

using Bytes = std::vector<std::uint8_t>;

/// ASN.1 universal tags used here.
enum Tag : std::uint8_t {
  kBoolean = 0x01,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kOid = 0x06,
  kUtf8String = 0x0C,
  kSequence = 0x30,
  kSet = 0x31,
  kNumericString = 0x12,
  kPrintableString = 0x13,
  kT61String = 0x14,
  kIa5String = 0x16,
  kUtcTime = 0x17,
  kGeneralizedTime = 0x18,
  kBmpString = 0x1E,
};

[[nodiscard]] Bytes bytes(std::string_view text);
/// One value: identifier octet, DER length, content.
[[nodiscard]] Bytes tlv(std::uint8_t tag, const Bytes& content);
[[nodiscard]] Bytes seq(std::initializer_list<Bytes> items);
[[nodiscard]] Bytes concat(std::initializer_list<Bytes> items);
[[nodiscard]] Bytes oid(std::string_view dotted);
/// UTF-16BE BMPString of an ASCII/Latin-1 text.
[[nodiscard]] Bytes bmp_string(std::u16string_view text);

}  // namespace ondrel::test::der

namespace ondrel::test {

/// One attribute of a name; `same_rdn` joins it to the previous attribute's RDN.
struct NameAttr {
  std::string oid;
  std::uint8_t string_tag = der::kUtf8String;
  der::Bytes value;
  bool same_rdn = false;
};

[[nodiscard]] NameAttr attr(std::string oid, std::string_view value, std::uint8_t tag = der::kUtf8String,
                            bool same_rdn = false);
/// Encoded Name (SEQUENCE OF SET OF AttributeTypeAndValue).
[[nodiscard]] der::Bytes name(const std::vector<NameAttr>& attrs);

struct Extension {
  std::string oid;
  der::Bytes value;  // the extnValue's content (the extension's own DER)
  bool critical = false;
};

/// Extension values.
[[nodiscard]] Extension basic_constraints(bool ca, bool critical = true);
/// `bits`: keyUsage bit numbers that are set (0 digitalSignature, 1 nonRepudiation, 5 keyCertSign, 6
/// cRLSign).
[[nodiscard]] Extension key_usage(std::initializer_list<int> bits);
[[nodiscard]] Extension subject_alt_name(std::initializer_list<der::Bytes> general_names);
/// GeneralName otherName with the value bytes after the OID as given (e.g. explicit0(octet)).
[[nodiscard]] der::Bytes other_name(std::string_view oid, const der::Bytes& value_after_oid);
/// [0] EXPLICIT wrapper.
[[nodiscard]] der::Bytes explicit0(const der::Bytes& inner);
/// The usual ICP-Brasil form: [0] EXPLICIT OCTET STRING.
[[nodiscard]] der::Bytes icp_other_name(std::string_view oid, std::string_view value);
[[nodiscard]] der::Bytes rfc822_name(std::string_view email);

struct CertSpec {
  der::Bytes serial = {0x01};  // INTEGER content octets, as written
  std::vector<NameAttr> subject;
  std::vector<NameAttr> issuer;
  der::Bytes not_before = der::tlv(der::kUtcTime, der::bytes("240101000000Z"));
  der::Bytes not_after = der::tlv(der::kGeneralizedTime, der::bytes("20341231235959Z"));
  std::vector<Extension> extensions;
};

/// A key for test certificates, made once per process (EC P-256) or on request (RSA).
class TestKey {
 public:
  static const TestKey& ec();
  static TestKey rsa(int bits);
  TestKey(TestKey&&) noexcept;
  ~TestKey();
  [[nodiscard]] EVP_PKEY* get() const { return key_; }
  [[nodiscard]] der::Bytes public_key_info() const;  // SubjectPublicKeyInfo DER

 private:
  explicit TestKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

/// A signed certificate: `subject_key`'s public key, signed by `issuer_key` (ECDSA with SHA-256).
[[nodiscard]] der::Bytes make_certificate(const CertSpec& spec, const TestKey& subject_key = TestKey::ec(),
                                          const TestKey& issuer_key = TestKey::ec());

/// PEM or DER file contents as DER ("-----BEGIN CERTIFICATE-----" blocks are decoded, in order).
[[nodiscard]] std::vector<der::Bytes> read_certificates(const std::string& path);

}  // namespace ondrel::test
