#pragma once
// Digest and encoding helpers over OpenSSL, shared by the certificate reader, the token signer and
// the signing-server client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ondrel::core::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// SHA-256 of `data`.
[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data);

/// Lower-case hexadecimal of `data`, two characters per byte, no separators.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> data);

/// Lower-case hexadecimal SHA-256 of `data` (64 characters): the certificate identifier form.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> data);

/// Base64 of `data` in the standard alphabet (RFC 4648 section 4) with "=" padding, on one line.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> data);

}  // namespace ondrel::core::crypto
