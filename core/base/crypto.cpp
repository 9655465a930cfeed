/*
 * Provides SHA-256 and Base64 encoding through OpenSSL's one-shot digest and block encoder, and
 * strict Base64 decoding through its own checks. sha256_hex feeds the sha256 digest into
 * hex_lower. The decoder checks the whole text first: the alphabet, where padding sits, how much
 * padding there is, and the unused trailing bits. Only then does it produce any byte, so its
 * second pass can trust every symbol it reads.
 */
#include "core/base/crypto.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace ondrel::core::crypto {

namespace {

// Maps a standard-alphabet symbol to its 6-bit value, e.g. 'a' gives 26 and '/' gives 63; anything
// else, '=' included, gives -1, so the decoder tests for '=' before asking.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Only fails when the library cannot allocate a digest context; nothing sensible follows that.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    // High nibble first: byte 0xA7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_lower(sha256(data)); }

std::string base64_encode(std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock takes an int length; whole groups of 3 bytes per call keep the pieces joinable.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;
  std::string out;
  // Exact Base64 size for the whole input: 4 characters per started group of 3 bytes, e.g. 10
  // bytes reserve 16.
  out.reserve((data.size() + 2) / 3 * 4);
  std::string piece;
  for (std::size_t offset = 0; offset < data.size(); offset += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - offset);
    piece.resize((n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a terminating NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()), data.data() + offset,
                                        static_cast<int>(n));
    // The count excludes the terminating NUL, so only encoded characters are appended; every chunk
    // but the last is a multiple of 3 bytes and carries no padding.
    out.append(piece.data(), static_cast<std::size_t>(written));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  std::size_t padding_start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (padding_start == std::string_view::npos) padding_start = i;
    } else if (base64_value(c) < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    } else if (padding_start != std::string_view::npos) {
      // Padding may only close the text.
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>('='), padding_start));
    }
  }
  // Symbols are everything before the first '='; the loop has already proved that only '=' follows
  // it.
  const std::size_t symbols = padding_start == std::string_view::npos ? text.size() : padding_start;
  // One leftover symbol carries only 6 bits, too few for a byte, so no amount of padding can make
  // it valid.
  if (symbols % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  const std::size_t padding = text.size() - symbols;
  // Padding must exactly complete the last quartet: 2 leftover symbols need "==", 3 need "=", 0
  // need none; e.g. "QQ" without padding fails here.
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  if (symbols % 4 != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols give 12 bits for one byte, leaving 4 unused; three give 18 bits for two bytes,
    // leaving 2. Those low bits must be zero so that each byte string has only one accepted
    // encoding.
    const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((base64_value(last) & unused_mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Each symbol adds 6 bits, and once 8 are buffered the oldest 8 become a byte. Bits shifted
    // past the top of the 32-bit buffer are never read, and the final leftover bits were checked
    // as zero above.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace ondrel::core::crypto
