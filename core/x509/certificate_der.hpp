#pragma once
// The structure of an X.509 certificate (RFC 5280, section 4.1) read with the strict DER reader:
// every field is located and its framing checked; the fields the agent shows are read from these
// pieces by their own readers, each degrading on its own.

#include <optional>

#include "core/x509/der_reader.hpp"

namespace ondrel::core::x509 {

struct CertificateDer {
  Bytes serial;             // the INTEGER's content octets, as encoded (non-empty)
  Bytes issuer;             // the whole Name (SEQUENCE OF RelativeDistinguishedName)
  DerValue not_before;      // a UTCTime or GeneralizedTime
  DerValue not_after;
  Bytes subject;            // the whole Name
  Bytes public_key_info;    // the whole SubjectPublicKeyInfo
  Bytes extensions;         // the content of the SEQUENCE OF Extension; empty when there is none
};

/// The certificate at the start of `der` (bytes after it are ignored), or why it does not decode.
[[nodiscard]] std::expected<CertificateDer, DerProblem> read_certificate_der(Bytes der) noexcept;

/// The extnValue content of the one extension whose OID body is `oid`; none when the certificate
/// has none or more than one.
[[nodiscard]] std::optional<Bytes> single_extension(const CertificateDer& cert, Bytes oid) noexcept;

/// OID bodies of the extensions read here.
inline constexpr std::uint8_t kSubjectAltName[] = {0x55, 0x1D, 0x11};   // 2.5.29.17
inline constexpr std::uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};  // 2.5.29.19
inline constexpr std::uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};          // 2.5.29.15

}  // namespace ondrel::core::x509
