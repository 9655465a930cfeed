/*
 * Checks a signature the agent posted against the public key in the certificate it posted, over
 * `data` with SHA-256. The PEM and the base64 value are read from the two request bodies. A
 * certificate that will not parse, or base64 that will not decode, gives false; a body missing
 * either field throws from `at`.
 */
#include "support/posted_signature.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::test {

bool verifies_with_posted_certificate(const std::string& certificate_body, const std::string& signature_body,
                                      std::span<const std::uint8_t> data) {
  const auto pem = nlohmann::json::parse(certificate_body).at("certificate").get<std::string>();
  const auto b64 = nlohmann::json::parse(signature_body).at("signature_value").get<std::string>();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  // Base64 never decodes to more bytes than it has characters, so this size is enough.
  std::vector<unsigned char> signature(b64.size());
  const int n = EVP_DecodeBlock(signature.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes. For example, 8 characters ending in "=" decode
  // to 6, and the trim leaves 5 real bytes.
  signature.resize(static_cast<std::size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Both steps must return 1, so a wrong key type, bad data or a mismatch all give false.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace ondrel::test
