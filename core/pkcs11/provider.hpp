#pragma once
// The certificate provider: the one road to certificates and private keys. Pkcs11Provider works on
// the PKCS#11 modules of the token drivers found on this machine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/pkcs11/discovery.hpp"
#include "core/pkcs11/module.hpp"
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

namespace pkcs11 {

/// The diagnostics result for one slot with a token.
struct TokenFound {
  std::filesystem::path module_path;
  std::string module_name;
  std::string label;
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::uint64_t slot = 0;
  std::uint64_t certificates = 0;  // X.509 certificate objects visible without login
  bool login_required = false;
  bool user_pin_locked = false;
  bool user_pin_final_try = false;
  bool user_pin_count_low = false;

  friend bool operator==(const TokenFound&, const TokenFound&) = default;
};

/// The diagnostics failure of one module or one slot.
struct ProbeFailure {
  std::filesystem::path module_path;
  AgentError error;
};

/// One diagnostics result: a token, or a failure.
using TokenProbe = std::variant<TokenFound, ProbeFailure>;

/// The PKCS#11 provider. Its module lists are fixed when it is built; modules load on first use.
class Pkcs11Provider final : public CertificateProvider {
 public:
  Pkcs11Provider(std::vector<DiscoveredModule> modules, std::vector<MissingModule> missing);

  [[nodiscard]] std::string_view name() const override { return "pkcs11"; }
  [[nodiscard]] Result<std::vector<CertificateRecord>> list() override;
  [[nodiscard]] Result<std::vector<std::uint8_t>> sign(const CertificateRecord& record, std::string_view pin,
                                                       std::span<const std::uint8_t> data) override;

  [[nodiscard]] const std::vector<DiscoveredModule>& modules() const noexcept { return modules_; }
  [[nodiscard]] const std::vector<MissingModule>& missing() const noexcept { return missing_; }

  /// The loaded module of `path` (see ContextTable).
  [[nodiscard]] Result<ModuleContextPtr> module_context(const std::filesystem::path& path) {
    return contexts_.module_context(path);
  }
  /// Unloads every module that no one uses, before a rescan.
  void reset_contexts() { contexts_.reset_contexts(); }
  /// Every discovered module, and every slot with a token in it, without logging in.
  [[nodiscard]] std::vector<TokenProbe> probe_tokens();

 private:
  std::vector<DiscoveredModule> modules_;  // never changed after construction
  ContextTable contexts_;
  std::vector<MissingModule> missing_;  // never changed after construction
  std::mutex sign_lock_;                // guards no data: one signature at a time
};

/// The provider of the configured module texts (`pkcs11_modules` of the settings) plus the
/// environment's and the catalogue's modules. Cannot fail; loads nothing.
[[nodiscard]] std::shared_ptr<Pkcs11Provider> new_provider(std::span<const std::string> pkcs11_modules);

}  // namespace pkcs11
}  // namespace ondrel::core
