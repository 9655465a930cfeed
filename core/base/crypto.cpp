#include "core/base/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace ondrel::core::crypto {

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
  out.reserve((data.size() + 2) / 3 * 4);
  std::string piece;
  for (std::size_t offset = 0; offset < data.size(); offset += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - offset);
    piece.resize((n + 2) / 3 * 4 + 1);  // EVP_EncodeBlock writes a terminating NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()), data.data() + offset,
                                        static_cast<int>(n));
    out.append(piece.data(), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace ondrel::core::crypto
