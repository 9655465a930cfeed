/*
 * Builds a quoted "sha256-" policy hash source: each CR LF is turned into LF, and the result is
 * hashed with SHA-256 and Base64-encoded through OpenSSL.
 */
#include "app/shell/script_hash.hpp"

#include <array>

#include <openssl/evp.h>

namespace ondrel::app::shell {

std::string script_hash_source(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CR LF pair is dropped; a lone CR is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised += text[i];
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(normalised.data(), normalised.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // The 32-byte digest encodes to 44 characters plus a terminator, within 64.
  std::array<unsigned char, 64> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

}  // namespace ondrel::app::shell
