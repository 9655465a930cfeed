#pragma once
// Digests, hexadecimal and Base64 (both ways), shared by the certificate reader, the token signer
// and the signing-server client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

/// Strict Base64 in the standard alphabet: exact "=" padding, no character outside the alphabet
/// inside the text, unused low bits of the last symbol zero. The fault's text is the decoder's
/// ("Invalid symbol 10, offset 4.", "Invalid input length.", "Invalid last symbol 66, offset 2.",
/// "Invalid padding"). The caller trims white space first.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

}  // namespace ondrel::core::crypto
