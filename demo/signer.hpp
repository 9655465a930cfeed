#pragma once
// What the demo server learns from a posted certificate, read by itself with OpenSSL (it takes
// nothing the agent says about the certificate on trust), and the check of a signature with it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::demo {

using Bytes = std::vector<std::uint8_t>;

/// The holder of a certificate as the server shows it.
struct Signer {
  std::string name;                // subject common name up to its first ":", trimmed
  std::optional<std::string> cpf;  // the 11 digits of the ICP-Brasil person otherName, when present
  std::string issuer;              // issuer common name
};

/// A certificate the server accepted: its DER bytes and its holder.
struct AcceptedCertificate {
  Bytes der;
  Signer signer;
};

/// Why a certificate was refused, with the texts of the server's error body.
struct Refusal {
  int status;
  std::string error;
  std::string reason;
};

/// Reads one PEM certificate and accepts it only when it parses, holds an RSA key and is valid at
/// `now`.
[[nodiscard]] std::expected<AcceptedCertificate, Refusal> accept_certificate(
    std::string_view pem, std::chrono::system_clock::time_point now);

/// Whether `signature` is an RSA PKCS#1 v1.5 SHA-256 signature of `data` by the key of the
/// certificate `der`.
[[nodiscard]] bool signature_verifies(std::span<const std::uint8_t> der, std::span<const std::uint8_t> data,
                                      std::span<const std::uint8_t> signature);

/// "***.NNN.NNN-**": a CPF shown without its first three and last two digits.
[[nodiscard]] std::string masked_cpf(std::string_view cpf);

}  // namespace ondrel::demo
