#pragma once
// What a real signing server does with a posted signature: check it against the posted certificate.

#include <cstdint>
#include <span>
#include <string>

namespace ondrel::test {

/// Whether the "signature_value" of `signature_body` is an RSA PKCS#1 v1.5 SHA-256 signature of `data`
/// by the key of the "certificate" (PEM) of `certificate_body`.
[[nodiscard]] bool verifies_with_posted_certificate(const std::string& certificate_body,
                                                    const std::string& signature_body,
                                                    std::span<const std::uint8_t> data);

}  // namespace ondrel::test
