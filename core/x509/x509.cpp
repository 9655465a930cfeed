#include "core/x509/x509.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "core/base/crypto.hpp"
#include "core/base/utf8.hpp"
#include "core/x509/alt_names.hpp"
#include "core/x509/name_text.hpp"
#include "core/x509/openssl_ptr.hpp"
#include "core/x509/validity.hpp"

namespace ondrel::core {
namespace {

using namespace x509;

constexpr std::string_view kOutOfRange = "data fora do intervalo representável";

// The oldest error OpenSSL queued (the cause; later entries only say where it surfaced). Empties
// the queue so that no stale entry reaches the next reader on this thread.
std::string take_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (const char* reason = code ? ERR_reason_error_string(code) : nullptr) return reason;
  return code ? fmt::format("erro {:#x} da biblioteca", code) : std::string("certificado ilegível");
}

Result<X509Ptr> decode(std::span<const std::uint8_t> der) {
  static constexpr unsigned char kNothing = 0;
  ERR_clear_error();
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::unexpected(AgentError::InvalidCertificate{"DER inválido: too long"});
  }
  const unsigned char* p = der.empty() ? &kNothing : der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(AgentError::InvalidCertificate{"DER inválido: " + take_openssl_error()});
  return cert;
}

// The one extension with this NID, or none when absent or repeated.
const X509_EXTENSION* single_extension(const X509* cert, int nid) {
  const X509_EXTENSION* found = nullptr;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != nid) continue;
    if (found) return nullptr;
    found = extension;
  }
  return found;
}

bool is_ca(const X509* cert) {
  const X509_EXTENSION* extension = single_extension(cert, NID_basic_constraints);
  if (!extension) return false;
  const BasicConstraintsPtr constraints(
      static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(extension))));
  ERR_clear_error();
  return constraints && constraints->ca;
}

bool can_sign(const X509* cert) {
  const X509_EXTENSION* extension = single_extension(cert, NID_key_usage);
  if (!extension) return true;
  const BitStringPtr usage(
      static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(extension))));
  ERR_clear_error();
  if (!usage) return true;
  constexpr int kDigitalSignature = 0, kNonRepudiation = 1;
  return ASN1_BIT_STRING_get_bit(usage.get(), kDigitalSignature) ||
         ASN1_BIT_STRING_get_bit(usage.get(), kNonRepudiation);
}

// The serial's content octets as DER holds them (two's complement, so a negative serial keeps its
// sign bits), in hexadecimal without leading zeros.
std::string serial_text(const X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
  const OpenSslBytes owner(der);
  std::string hex;
  if (length > 0) {
    const auto integer = read_der_value({der, static_cast<std::size_t>(length)});
    if (integer) hex = crypto::hex_lower(integer->content);
  }
  const std::size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

std::string display_name_of(std::string_view common_name) {
  return std::string(utf8::trim_white_space(common_name.substr(0, common_name.find(':'))));
}

bool on_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// A certificate of the chain pool as the walk needs it.
struct PoolEntry {
  std::string subject;
  std::string issuer;
  bool self_signed = false;
  bool usable = false;  // decoded
  bool used = false;
};

}  // namespace
Result<CertificateInfo> parse_certificate(std::span<const std::uint8_t> der) {
  const ClearErrorsOnExit clear_errors;
  auto decoded = decode(der);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const X509* cert = decoded->get();
  const X509_NAME* subject = X509_get_subject_name(cert);
  const X509_NAME* issuer = X509_get_issuer_name(cert);

  CertificateInfo info;
  info.subject_dn = name_text(subject);
  info.issuer_dn = name_text(issuer);
  info.subject_cn = common_name(subject);
  info.issuer_cn = common_name(issuer);
  info.display_name = display_name_of(info.subject_cn);
  info.serial = serial_text(cert);
  info.fingerprint = crypto::sha256_hex(der);
  read_alt_names(cert, info);

  const struct {
    const ASN1_TIME* time;
    std::string_view label;
    std::chrono::sys_seconds& field;
  } validity[] = {{X509_get0_notBefore(cert), "notBefore", info.not_before},
                  {X509_get0_notAfter(cert), "notAfter", info.not_after}};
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
  info.self_signed = same_name(subject, issuer);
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
  const ClearErrorsOnExit clear_errors;
  std::string wanted;
  {
    auto decoded = decode(der);
    if (!decoded) return {};
    const X509* cert = decoded->get();
    if (same_name(X509_get_subject_name(cert), X509_get_issuer_name(cert))) return {};
    wanted = name_text(X509_get_issuer_name(cert));
  }
  std::vector<PoolEntry> entries(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    auto decoded = decode(pool[i]);
    if (!decoded) continue;
    const X509* cert = decoded->get();
    entries[i] = {name_text(X509_get_subject_name(cert)), name_text(X509_get_issuer_name(cert)),
                  same_name(X509_get_subject_name(cert), X509_get_issuer_name(cert)), true, false};
  }
  return walk_chain(std::move(wanted), entries, pool);
}

std::vector<DerBytes> build_chain(const CertificateInfo& certificate, std::span<const DerBytes> pool,
                                  std::span<const CertificateInfo> pool_info) {
  if (certificate.self_signed) return {};
  std::vector<PoolEntry> entries(pool.size());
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
  return fmt::format("***.{}.{}-**", cpf.substr(3, 3), cpf.substr(6, 3));
}

std::optional<std::vector<std::uint8_t>> rsa_modulus(std::span<const std::uint8_t> der) {
  const ClearErrorsOnExit clear_errors;
  auto decoded = decode(der);
  if (!decoded) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(decoded->get());  // owned by the certificate
  ERR_clear_error();
  if (!key || !EVP_PKEY_is_a(key, "RSA")) return std::nullopt;
  BIGNUM* raw = nullptr;
  const int ok = EVP_PKEY_get_bn_param(key, "n", &raw);
  const BignumPtr n(raw);
  ERR_clear_error();
  if (!ok || !n) return std::nullopt;
  std::vector<std::uint8_t> modulus(static_cast<std::size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), modulus.data());
  return modulus;
}

}  // namespace ondrel::core
