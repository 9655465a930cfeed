#include "demo/signed_attributes.hpp"

#include <openssl/objects.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace ondrel::demo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Bytes length;
    for (std::size_t rest = n; rest > 0; rest >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes oid(const char* dotted) {
  ASN1_OBJECT* object = OBJ_txt2obj(dotted, 1);
  if (object == nullptr) throw std::logic_error("bad OID constant");
  const auto* data = OBJ_get0_data(object);
  Bytes content(data, data + OBJ_length(object));
  ASN1_OBJECT_free(object);
  return tlv(0x06, content);
}

Bytes octets(std::span<const std::uint8_t> bytes) { return tlv(0x04, Bytes(bytes.begin(), bytes.end())); }

// UTCTime, as RFC 5280 asks for years 1950 to 2049.
Bytes utc_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
  const std::string_view s(text);
  return tlv(0x17, Bytes(s.begin(), s.end()));
}

Bytes attribute(const char* type, const Bytes& value) { return tlv(0x30, join({oid(type), tlv(0x31, value)})); }

}  // namespace

std::vector<std::uint8_t> signed_attributes(std::span<const std::uint8_t> document_sha256,
                                            std::span<const std::uint8_t> certificate_der,
                                            std::chrono::system_clock::time_point signing_time) {
  std::uint8_t cert_hash[SHA256_DIGEST_LENGTH];
  SHA256(certificate_der.data(), certificate_der.size(), cert_hash);
  // SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2 }; ESSCertIDv2 with the
  // default hash algorithm (SHA-256) leaves it out and holds only the certificate's hash.
  const Bytes ess_cert_id = tlv(0x30, octets(cert_hash));
  std::vector<Bytes> attributes = {
      attribute("1.2.840.113549.1.9.3", oid("1.2.840.113549.1.7.1")),  // contentType: id-data
      attribute("1.2.840.113549.1.9.5", utc_time(signing_time)),       // signingTime
      attribute("1.2.840.113549.1.9.4", octets(document_sha256)),      // messageDigest
      attribute("1.2.840.113549.1.9.16.2.47", tlv(0x30, tlv(0x30, ess_cert_id))),  // signingCertificateV2
  };
  // DER orders the members of a SET OF by their encodings (X.690, 11.6). Compared byte by byte:
  // GCC 12 at -O3 warns falsely on the memcmp of vector's own ordering.
  std::ranges::sort(attributes, [](const Bytes& a, const Bytes& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  });
  Bytes content;
  for (const auto& a : attributes) content.insert(content.end(), a.begin(), a.end());
  return tlv(0x31, content);
}

}  // namespace ondrel::demo
