#pragma once
// Reading the X.509 fields that users see (holder, issuer, validity, ICP-Brasil CPF/CNPJ), building a
// certificate's issuer chain from the CA certificates of its token, and PEM text for the server.
// Certificates come from tokens anyone can write to: every reader here takes hostile DER.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace ondrel::core {

/// DER encoding of one certificate.
using DerBytes = std::vector<std::uint8_t>;

/// The fields read from one certificate. All texts are UTF-8.
struct CertificateInfo {
  std::string subject_dn;    // subject name as text ("CN=…, O=…, C=BR")
  std::string issuer_dn;     // issuer name as text; compared with subject_dn of issuer candidates
  std::string subject_cn;    // first commonName of the subject when it is a readable string, else ""
  std::string issuer_cn;     // same for the issuer
  std::string display_name;  // subject_cn up to its first ':', trimmed (ICP-Brasil names are NAME:NUMBER)
  std::string serial;        // lower-case hex without leading zeros; "0" for zero
  std::string fingerprint;   // lower-case hex SHA-256 of the whole DER, 64 characters
  std::optional<std::string> cpf;               // holder's CPF (otherName 2.16.76.1.3.1, bytes 8..19)
  std::optional<std::string> cnpj;              // company CNPJ (otherName 2.16.76.1.3.3, bytes 0..14)
  std::optional<std::string> cpf_responsavel;   // responsible person's CPF (2.16.76.1.3.4, bytes 8..19)
  std::optional<std::string> nome_responsavel;  // responsible person's name (2.16.76.1.3.2)
  std::chrono::sys_seconds not_before{};
  std::chrono::sys_seconds not_after{};
  std::map<std::string, std::string> other_names;  // otherName entries of the subject alternative name
  bool is_ca = false;        // basic constraints say cA
  bool self_signed = false;  // subject name equals issuer name (structurally, not by signature)
  bool can_sign = false;     // key usage allows digitalSignature or nonRepudiation (absent/odd: true)

  friend bool operator==(const CertificateInfo&, const CertificateInfo&) = default;
};

/// Reads `der`. Fails with `InvalidCertificate` when it does not decode ("DER inválido: …") or a
/// validity time cannot be held ("notBefore: …" / "notAfter: …"); anything else odd degrades to
/// empty or absent fields.
[[nodiscard]] Result<CertificateInfo> parse_certificate(std::span<const std::uint8_t> der);

/// The issuer chain of `der` taken from `pool` (the CA certificates of the same token, in token
/// order): nearest issuer first, a self-signed root last when the pool holds it. Issuers are matched
/// by name text; each pool entry is used at most once, so circles of issuers end. Entries that do not
/// decode are passed over; a certificate that does not decode, or is self-signed, has no chain.
[[nodiscard]] std::vector<DerBytes> build_chain(std::span<const std::uint8_t> der,
                                                std::span<const DerBytes> pool);
/// The same for a certificate and a pool that were already read (`pool_info[i]` read from
/// `pool[i]`), so that a listing decodes each certificate once.
[[nodiscard]] std::vector<DerBytes> build_chain(const CertificateInfo& certificate, std::span<const DerBytes> pool,
                                                std::span<const CertificateInfo> pool_info);

/// RFC 7468 text with the label CERTIFICATE: Base64 in lines of 64 characters, every line ending
/// in "\n".
[[nodiscard]] std::string der_to_pem(std::span<const std::uint8_t> der);

/// `der_to_pem` of each chain entry, in chain order (the certificate itself is not included).
[[nodiscard]] std::vector<std::string> chain_pem(std::span<const DerBytes> chain);

/// The same for any record that holds its issuer chain in a `chain` member (the token provider's
/// certificate record), so this header needs no provider type.
template <class Record>
  requires requires(const Record& r) { std::span<const DerBytes>(r.chain); }
[[nodiscard]] std::vector<std::string> chain_pem(const Record& record) {
  return chain_pem(std::span<const DerBytes>(record.chain));
}

/// A 14-byte CNPJ as NN.NNN.NNN/NNNN-NN; any other text unchanged.
[[nodiscard]] std::string format_cnpj(std::string_view cnpj);

/// An 11-byte CPF as ***.NNN.NNN-** (first three and last two digits hidden); any other text "***".
[[nodiscard]] std::string mask_cpf(std::string_view cpf);

/// The RSA modulus of the certificate's subject public key as big-endian bytes without leading
/// zeros; none when `der` does not decode or its key is not an RSA key. The signer uses it to find
/// the private key that belongs to a certificate.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> rsa_modulus(std::span<const std::uint8_t> der);

}  // namespace ondrel::core
