#pragma once
// The bytes the token signs: the DER SET OF signed attributes of a CMS SignerInfo (RFC 5652,
// section 5.3) for a detached signature of the document, as CAdES signers use them. They bind the
// document's SHA-256 (messageDigest), the signing time and the chosen certificate (ESS
// signingCertificateV2, RFC 5035), so a signature over them is a signature over that document.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace ondrel::demo {

[[nodiscard]] std::vector<std::uint8_t> signed_attributes(std::span<const std::uint8_t> document_sha256,
                                                          std::span<const std::uint8_t> certificate_der,
                                                          std::chrono::system_clock::time_point signing_time);

}  // namespace ondrel::demo
