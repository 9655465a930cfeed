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
#include "core/pkcs11/certificate_provider.hpp"
#include "core/pkcs11/discovery.hpp"

namespace ondrel::core::pkcs11 {

class ModuleContext;
class ContextTable;
using ModuleContextPtr = std::shared_ptr<const ModuleContext>;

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
  ~Pkcs11Provider() override;
  Pkcs11Provider(const Pkcs11Provider&) = delete;
  Pkcs11Provider& operator=(const Pkcs11Provider&) = delete;

  [[nodiscard]] std::string_view name() const override { return "pkcs11"; }
  [[nodiscard]] Result<std::vector<CertificateRecord>> list() override;
  [[nodiscard]] Result<std::vector<std::uint8_t>> sign(const CertificateRecord& record, std::string_view pin,
                                                       std::span<const std::uint8_t> data) override;

  [[nodiscard]] const std::vector<DiscoveredModule>& modules() const noexcept { return modules_; }
  [[nodiscard]] const std::vector<MissingModule>& missing() const noexcept { return missing_; }

  /// The loaded module of `path` (see ContextTable).
  [[nodiscard]] Result<ModuleContextPtr> module_context(const std::filesystem::path& path);
  /// Unloads every module that no one uses, before a rescan.
  void reset_contexts();
  /// Every discovered module, and every slot with a token in it, without logging in.
  [[nodiscard]] std::vector<TokenProbe> probe_tokens();

 private:
  std::vector<DiscoveredModule> modules_;  // never changed after construction
  std::unique_ptr<ContextTable> contexts_;  // behind a pointer: this header stays free of PKCS#11 types
  std::vector<MissingModule> missing_;  // never changed after construction
  std::mutex sign_lock_;                // guards no data: one signature at a time
};

/// The provider of the configured module texts (`pkcs11_modules` of the settings) plus the
/// environment's and the catalogue's modules. Cannot fail; loads nothing.
[[nodiscard]] std::shared_ptr<Pkcs11Provider> new_provider(std::span<const std::string> pkcs11_modules);

}  // namespace ondrel::core::pkcs11
