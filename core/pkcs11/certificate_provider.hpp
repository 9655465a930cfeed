#pragma once
// The certificate provider interface and its record, apart from any PKCS#11 type, so that the
// operation and the commands can use a provider without the PKCS#11 headers.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/x509/x509.hpp"

namespace ondrel::core {

/// One usable certificate found on a token. Owns all its data.
struct CertificateRecord {
  std::string id;        // = info.fingerprint: lower-case hex SHA-256 of der
  std::string provider;  // "pkcs11"
  CertificateInfo info;
  DerBytes der;                      // CKA_VALUE as the token holds it
  std::vector<DerBytes> chain;       // issuers from the CA certificates of the same slot, nearest first
  std::filesystem::path module;      // the module path as discovery stored it
  std::string token_label;           // trimmed; empty when the token information could not be read
  std::vector<std::uint8_t> key_id;  // CKA_ID; empty when absent
  std::string label;                 // CKA_LABEL as UTF-8 (invalid sequences replaced), trimmed
  std::uint64_t slot = 0;            // PKCS#11 slot ID, widened

  friend bool operator==(const CertificateRecord&, const CertificateRecord&) = default;
};

/// A source of certificates and signatures. Implementations take calls from several threads at once.
class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual Result<std::vector<CertificateRecord>> list() = 0;
  /// The raw signature of `data` with the key of `record`, after logging in with `pin`. The caller
  /// keeps and wipes its own `pin`.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> sign(const CertificateRecord& record,
                                                               std::string_view pin,
                                                               std::span<const std::uint8_t> data) = 0;
};

}  // namespace ondrel::core
