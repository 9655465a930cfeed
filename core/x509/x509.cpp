/*
 * Builds what the agent shows about a certificate and links certificates into chains.
 * parse_certificate decodes through read_certificate_der and then fills CertificateInfo from the
 * kept pieces: name texts, first commonNames, serial, fingerprint, alternative names, validity,
 * and the CA, self-signed and signing flags. Both build_chain overloads describe a pool as
 * PoolEntry records and let walk_chain follow issuer names upward, matching on name_text output.
 * The remaining functions write PEM, format CNPJ and CPF digits, and take an RSA modulus through
 * OpenSSL.
 */
#include "core/x509/x509.hpp"

#include <algorithm>

#include "core/base/crypto.hpp"
#include "core/base/utf8.hpp"
#include "core/x509/alt_names.hpp"
#include "core/x509/certificate_der.hpp"
#include "core/x509/name_text.hpp"
#include "core/x509/openssl_ptr.hpp"
#include "core/x509/validity.hpp"

namespace ondrel::core {
namespace {

using namespace x509;

constexpr std::string_view kOutOfRange = "data fora do intervalo representável";

Result<CertificateDer> decode(std::span<const std::uint8_t> der) {
  auto cert = read_certificate_der(der);
  // Reader problems get the same "DER inválido: " prefix that the malformed-time error below uses.
  if (!cert) return std::unexpected(AgentError::InvalidCertificate{"DER inválido: " + std::string(cert.error())});
  return *cert;
}

// The one value an extension holds, when it is one value with this identifier and nothing after it.
std::optional<DerValue> single_value(Bytes extension_value, std::uint8_t identifier) {
  Bytes rest;
  auto value = read_der_value(extension_value, &rest);
  // Trailing bytes after the value, or a different tag, make the extension unreadable rather than
  // partly read.
  if (!value || !rest.empty() || value->identifier() != identifier) return std::nullopt;
  return value;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }
bool is_ca(const CertificateDer& cert) {
  const auto extension = single_extension(cert, kBasicConstraints);
  const auto sequence = extension ? single_value(*extension, tag::kSequence) : std::nullopt;
  if (!sequence) return false;
  DerCursor parts(sequence->content);
  bool ca = false;
  // An empty SEQUENCE means cA defaults to FALSE; content 01 01 FF gives true. A pathLenConstraint
  // is only checked for non-empty content.
  if (parts.next_is(tag::kBoolean)) {
    const auto flag = parts.next(tag::kBoolean);
    if (!flag || flag->content.size() != 1) return false;
    ca = flag->content[0] != 0;
  }
  if (parts.next_is(tag::kInteger)) {
    const auto path_length = parts.next(tag::kInteger);
    if (!path_length || path_length->content.empty()) return false;
  }
  // Anything after the two optional fields also makes the certificate read as not a CA.
  return ca && parts.end().has_value();
}

// KeyUsage ::= BIT STRING; only a readable one can say no.
bool can_sign(const CertificateDer& cert) {
  const auto extension = single_extension(cert, kKeyUsage);
  const auto value = extension ? single_value(*extension, tag::kBitString) : std::nullopt;
  const auto bits = value ? read_bit_string(value->content) : std::nullopt;
  // A missing, duplicated or malformed KeyUsage counts as allowing signatures.
  if (!bits) return true;
  constexpr std::size_t kDigitalSignature = 0, kNonRepudiation = 1;
  return bits->bit(kDigitalSignature) || bits->bit(kNonRepudiation);
}

// The serial's content octets as DER holds them (two's complement, so a negative serial keeps its
// sign bits), in hexadecimal without leading zeros.
std::string serial_text(Bytes serial) {
  // If the hex is "008f", the leading zeros go and "8f" remains; an all-zero hex gives "0".
  const std::string hex = crypto::hex_lower(serial);
  const std::size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// Compares the DER of the two Names byte for byte; the signature plays no part.
bool same_name(const CertificateDer& cert) { return std::ranges::equal(cert.subject, cert.issuer); }

std::string display_name_of(std::string_view common_name) {
  // Keeps the commonName up to its first colon, trimmed, so "NAME:123" gives "NAME"; without a
  // colon the whole name is kept.
  return std::string(utf8::trim_white_space(common_name.substr(0, common_name.find(':'))));
}

bool on_boundary(std::string_view text, std::size_t pos) {
  // A byte whose top bits are 10 continues a UTF-8 character; a position at or past the end counts
  // as a boundary.
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// A certificate of the chain pool as the walk needs it.
struct PoolEntry {
  std::string subject;
  std::string issuer;
  bool self_signed = false;
  bool usable = false;  // decoded
  // Marks an entry already placed in the current walk; entries are created fresh for each
  // build_chain call.
  bool used = false;
};

}  // namespace
Result<CertificateInfo> parse_certificate(std::span<const std::uint8_t> der) {
  auto decoded = decode(der);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const CertificateDer& cert = *decoded;

  CertificateInfo info;
  info.subject_dn = name_text(cert.subject);
  info.issuer_dn = name_text(cert.issuer);
  info.subject_cn = common_name(cert.subject);
  info.issuer_cn = common_name(cert.issuer);
  info.display_name = display_name_of(info.subject_cn);
  info.serial = serial_text(cert.serial);
  info.fingerprint = crypto::sha256_hex(der);
  // Alternative names are read only when exactly one SubjectAltName extension is present.
  if (const auto alt_names = single_extension(cert, kSubjectAltName)) read_alt_names(*alt_names, info);

  const struct {
    const DerValue& time;
    std::string_view label;
    std::chrono::sys_seconds& field;
  } validity[] = {{cert.not_before, "notBefore", info.not_before}, {cert.not_after, "notAfter", info.not_after}};
  // A failed time ends the parse, and out_of_range and malformed text get different messages
  // naming the field.
  for (const auto& [time, label, field] : validity) {
    const TimeReading reading = read_asn1_time(time);
    if (reading.time) {
      field = *reading.time;
    } else if (reading.problem == TimeProblem::out_of_range) {
      return std::unexpected(AgentError::InvalidCertificate{fmt::format("{}: {}", label, kOutOfRange)});
    } else {
      return std::unexpected(
          AgentError::InvalidCertificate{fmt::format("DER inválido: invalid time format in {}", label)});
    }
  }

  info.is_ca = is_ca(cert);
  info.self_signed = same_name(cert);
  info.can_sign = can_sign(cert);
  return info;
}

namespace {

// Walks from the name `wanted` up through `entries` (parallel to `pool`).
std::vector<DerBytes> walk_chain(std::string wanted, std::vector<PoolEntry>& entries, std::span<const DerBytes> pool) {
  std::vector<DerBytes> chain;
  // A name that cannot be written reads as the one fixed placeholder, which names no CA in
  // particular: matching on it would chain unrelated certificates.
  if (wanted == kInvalidNameText) return chain;
  // Each entry is used at most once, so the walk ends within pool.size() steps even when issuers
  // name each other in a circle.
  for (;;) {
    std::size_t i = 0;
    while (i < entries.size() && (entries[i].used || !entries[i].usable || entries[i].subject != wanted)) ++i;
    if (i == entries.size()) break;
    entries[i].used = true;
    chain.push_back(pool[i]);
    if (entries[i].self_signed) break;
    wanted = entries[i].issuer;
    if (wanted == kInvalidNameText) break;
  }
  return chain;
}

}  // namespace

std::vector<DerBytes> build_chain(std::span<const std::uint8_t> der, std::span<const DerBytes> pool) {
  const auto cert = read_certificate_der(der);
  // A certificate that does not decode, or whose subject equals its issuer, gets an empty chain.
  if (!cert || same_name(*cert)) return {};
  std::vector<PoolEntry> entries(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // A pool entry that does not decode stays unusable but keeps its index, so entries and pool
    // stay parallel.
    if (const auto entry = read_certificate_der(pool[i])) {
      entries[i] = {name_text(entry->subject), name_text(entry->issuer), same_name(*entry), true, false};
    }
  }
  return walk_chain(name_text(cert->issuer), entries, pool);
}

std::vector<DerBytes> build_chain(const CertificateInfo& certificate, std::span<const DerBytes> pool,
                                  std::span<const CertificateInfo> pool_info) {
  if (certificate.self_signed) return {};
  std::vector<PoolEntry> entries(pool.size());
  // Entries past the end of pool_info stay unusable; here usable is set without any decoding
  // check.
  for (std::size_t i = 0; i < pool.size() && i < pool_info.size(); ++i) {
    entries[i] = {pool_info[i].subject_dn, pool_info[i].issuer_dn, pool_info[i].self_signed, true, false};
  }
  return walk_chain(certificate.issuer_dn, entries, pool);
}

std::string der_to_pem(std::span<const std::uint8_t> der) {
  constexpr std::size_t kLine = 64;
  const std::string body = crypto::base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  pem.reserve(pem.size() + body.size() + body.size() / kLine + 30);
  // The Base64 text is cut into 64-character lines, the last possibly shorter; empty input gives
  // only the two marker lines.
  for (std::size_t at = 0; at < body.size(); at += kLine) {
    pem.append(body, at, kLine);
    pem.push_back('\n');
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

std::vector<std::string> chain_pem(std::span<const DerBytes> chain) {
  std::vector<std::string> pems;
  pems.reserve(chain.size());
  for (const DerBytes& der : chain) pems.push_back(der_to_pem(der));
  return pems;
}

// Both helpers cut bytes; a cut inside a multi-byte character (not a digit string) is not made, so
// the result stays valid text.
std::string format_cnpj(std::string_view cnpj) {
  // "12345678000190" gives "12.345.678/0001-90"; input of any other byte length comes back
  // unchanged.
  if (cnpj.size() != 14) return std::string(cnpj);
  for (const std::size_t at : {2, 5, 8, 12}) {
    if (!on_boundary(cnpj, at)) return std::string(cnpj);
  }
  return fmt::format("{}.{}.{}/{}-{}", cnpj.substr(0, 2), cnpj.substr(2, 3), cnpj.substr(5, 3),
                     cnpj.substr(8, 4), cnpj.substr(12, 2));
}

std::string mask_cpf(std::string_view cpf) {
  if (cpf.size() != 11) return "***";
  for (const std::size_t at : {3, 6, 9}) {
    if (!on_boundary(cpf, at)) return "***";
  }
  // "12345678901" gives "***.456.789-**", so only the middle six digits show.
  return fmt::format("***.{}.{}-**", cpf.substr(3, 3), cpf.substr(6, 3));
}

std::optional<std::vector<std::uint8_t>> rsa_modulus(std::span<const std::uint8_t> der) {
  const auto cert = read_certificate_der(der);
  if (!cert) return std::nullopt;
  // Declared before the key and the number, so those are freed first and the error queue is
  // emptied last, on every return.
  const ClearErrorsOnExit clear_errors;
  const unsigned char* p = cert->public_key_info.data();
  const EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(cert->public_key_info.size())));
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return std::nullopt;
  BIGNUM* raw = nullptr;
  const int ok = EVP_PKEY_get_bn_param(key.get(), "n", &raw);
  const BignumPtr n(raw);
  if (!ok || !n) return std::nullopt;
  // BN_bn2bin writes the modulus big-endian in exactly BN_num_bytes octets, with no leading zero
  // octet.
  std::vector<std::uint8_t> modulus(static_cast<std::size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), modulus.data());
  return modulus;
}

}  // namespace ondrel::core
