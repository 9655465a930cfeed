#pragma once
// A real SoftHSM2 token folder per test. The tokens, keys and certificates are made once per build
// tree by tests/support/softhsm_token.sh (see there for what they hold) and copied for each test,
// so tests can run in parallel and change their tokens freely.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ondrel::test {

class SoftHsm {
 public:
  static constexpr const char* kTokenA = "Ondrel Teste A";
  static constexpr const char* kTokenB = "Ondrel Teste B";
  static constexpr const char* kPinA = "123456";
  static constexpr const char* kPinB = "654321";

  /// Copies the prepared tokens into a fresh folder and points SOFTHSM2_CONF at it; `extra_conf`
  /// lines are added to the configuration (e.g. "slots.mechanisms = ...").
  explicit SoftHsm(const std::string& extra_conf = "");
  ~SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  [[nodiscard]] static std::filesystem::path module() { return ONDREL_SOFTHSM_MODULE; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  /// A file of the prepared PKI folder ("ana.der", "ana.pem", "ac.der", ...).
  [[nodiscard]] static std::filesystem::path pki(const std::string& name);
  [[nodiscard]] static std::vector<std::uint8_t> der(const std::string& name);

  /// The slot ID of the token with this label, asked of SoftHSM directly.
  [[nodiscard]] std::uint64_t slot_of(const std::string& label) const;

  /// The slots holding an initialised token, in SoftHSM's own order (its slot IDs are random per token,
  /// so which token comes first differs between fixtures).
  [[nodiscard]] std::vector<std::uint64_t> token_slots() const;

  /// Writes an X.509 certificate object (no CKA_ID) with this label onto the token, logged in with
  /// `pin`.
  void put_certificate(const std::string& token, const std::string& pin, const std::string& label,
                       std::span<const std::uint8_t> der) const;

  /// Whether `signature` is an RSA PKCS#1 v1.5 SHA-256 signature of `data` by the public key of
  /// the certificate `cert` ("ana", ...).
  [[nodiscard]] static bool verifies(const std::string& cert, std::span<const std::uint8_t> data,
                                     std::span<const std::uint8_t> signature);

  /// Forgets SoftHSM's loaded state so that the next C_Initialize reads the current SOFTHSM2_CONF.
  /// SoftHSM stays loaded for the whole test program (its state would leak on each unload).
  static void finalize();

 private:
  TempDir dir_;
  std::optional<ScopedEnv> conf_;
};

}  // namespace ondrel::test
