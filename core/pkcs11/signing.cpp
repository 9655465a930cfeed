// Pkcs11Provider::sign: log in with the PIN, find the certificate's private key and sign with RSA
// PKCS#1 v1.5 over SHA-256 on the token.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/crypto.hpp"
#include "core/base/log.hpp"
#include "core/pkcs11/pin.hpp"
#include "core/pkcs11/module.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/pkcs11/token.hpp"

namespace ondrel::core::pkcs11 {
namespace {

// The DER header of a SHA-256 DigestInfo (RFC 8017, section 9.2, note 1); the digest follows it.
constexpr std::array<std::uint8_t, 19> kSha256DigestInfoPrefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                                  0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                                  0x01, 0x05, 0x00, 0x04, 0x20};

std::span<const std::uint8_t> without_leading_zeros(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
  return bytes;
}

// Logs out (result ignored) when the signature ends, on every path after the session opened; it
// goes before the session closes.
struct LogoutOnExit {
  const Session& session;
  ~LogoutOnExit() {
    if (session.functions().C_Logout != nullptr) (void)session.functions().C_Logout(session.handle());
  }
};

// What a refused login means; a wrong PIN, whichever of its return values the token chose, reads
// the token's flags to tell the last try.
AgentError login_failure(const Session& s, CK_SLOT_ID slot, CK_RV rv) {
  AgentError error = from_pkcs11_error(Pkcs11Failure::call("Login", rv));
  if (!error.is<AgentError::PinIncorrect>()) return error;
  auto info = token_info(s.functions(), slot);
  const bool last_try = info && (info->flags & CKF_USER_PIN_FINAL_TRY) != 0;
  return AgentError::PinIncorrect{last_try};
}

// C_Login with the one PIN copy, wiped the moment the token has answered (also if the call throws).
std::optional<AgentError> login(const Session& s, CK_SLOT_ID slot, std::string_view pin) {
  const auto& f = s.functions();
  if (f.C_Login == nullptr) return from_pkcs11_error(Pkcs11Failure::null_function());
  if (pin.size() > std::numeric_limits<CK_ULONG>::max()) {
    return from_pkcs11_error(Pkcs11Failure::other("a length does not fit the module's length type"));
  }
  CK_RV rv = CKR_OK;
  {
    PinCopy copy(pin);
    rv = f.C_Login(s.handle(), CKU_USER, copy.data(), static_cast<CK_ULONG>(copy.size()));
    copy.wipe();
  }
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return std::nullopt;
  return login_failure(s, slot, rv);
}

// The private key of the record: by CKA_ID, else by the certificate's RSA modulus, else the only key.
Result<CK_OBJECT_HANDLE> find_key(const Session& s, const CertificateRecord& record) {
  if (!record.key_id.empty()) {
    auto keys = s.find_class(CKO_PRIVATE_KEY, &record.key_id);
    if (!keys) return std::unexpected(from_pkcs11_error(keys.error()));
    if (!keys->empty()) return keys->front();
  }
  auto keys = s.find_class(CKO_PRIVATE_KEY);
  if (!keys) return std::unexpected(from_pkcs11_error(keys.error()));
  if (auto modulus = rsa_modulus(record.der)) {
    const auto wanted = without_leading_zeros(*modulus);
    static constexpr std::array<CK_ATTRIBUTE_TYPE, 1> kModulus = {CKA_MODULUS};
    for (const CK_OBJECT_HANDLE key : *keys) {
      auto values = s.attributes(key, kModulus);
      if (!values || !(*values)[0]) continue;
      if (std::ranges::equal(without_leading_zeros(*(*values)[0]), wanted)) return key;
    }
  }
  if (keys->size() == 1) return keys->front();
  return std::unexpected(AgentError::NoPrivateKey{});
}

// The longest signature the agent takes from a module: that of a 16384-bit RSA key. The agent signs
// only with RSA, whose signature is as long as the modulus, and no token holds larger keys (4096
// bits is the usual top). A longer length is a module's error, and is refused before a buffer of
// that size is allocated.
constexpr std::size_t kMaxSignatureLength = 16384 / 8;

// The failure of a signature length C_Sign reported: none when it is 1 to `limit` bytes. A length of
// 0 would have the agent ask the size again in place of signing, and post an empty signature.
std::optional<Pkcs11Failure> unusable_signature_length(CK_ULONG length, std::size_t limit) {
  if (length > 0 && length <= limit) return std::nullopt;
  return Pkcs11Failure::answer(
      "Sign", fmt::format("the module reported a signature of {} bytes, outside 1 to {}", length, limit));
}

P11Result<Bytes> sign_with(const Session& s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                           std::span<const std::uint8_t> data) {
  const auto& f = s.functions();
  if (f.C_SignInit == nullptr || f.C_Sign == nullptr) return std::unexpected(Pkcs11Failure::null_function());
  if (data.size() > std::numeric_limits<CK_ULONG>::max()) {
    return std::unexpected(Pkcs11Failure::other("a length does not fit the module's length type"));
  }
  CK_MECHANISM mechanism{type, nullptr, 0};
  if (const CK_RV rv = f.C_SignInit(s.handle(), &mechanism, key); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("SignInit", rv));
  }
  // Zero bytes are signed too, and modules refuse a null data pointer even for them (SoftHSM answers
  // CKR_ARGUMENTS_BAD): a valid pointer, no byte of which is read.
  std::uint8_t nothing = 0;
  auto* in = data.empty() ? &nothing : const_cast<std::uint8_t*>(data.data());
  const auto in_len = static_cast<CK_ULONG>(data.size());
  CK_ULONG length = 0;
  if (const CK_RV rv = f.C_Sign(s.handle(), in, in_len, nullptr, &length); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("Sign", rv));
  }
  if (auto refused = unusable_signature_length(length, kMaxSignatureLength)) return std::unexpected(*refused);
  Bytes signature(length);
  if (const CK_RV rv = f.C_Sign(s.handle(), in, in_len, signature.data(), &length); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("Sign", rv));
  }
  if (auto refused = unusable_signature_length(length, signature.size())) return std::unexpected(*refused);
  signature.resize(length);
  return signature;
}

Result<Bytes> sign_data(const Session& s, CK_OBJECT_HANDLE key, std::span<const std::uint8_t> data) {
  auto signature = sign_with(s, key, CKM_SHA256_RSA_PKCS, data);
  if (signature) return std::move(*signature);
  if (signature.error().rv != CKR_MECHANISM_INVALID)
    return std::unexpected(from_pkcs11_error(signature.error()));
  // The same signature from a token without the combined mechanism: we hash, the token signs the
  // DigestInfo with raw PKCS#1 v1.5.
  log::warn(kProviderTarget, "token sem CKM_SHA256_RSA_PKCS; usando SHA-256 local + CKM_RSA_PKCS");
  const auto digest = crypto::sha256(data);
  Bytes digest_info(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end());
  digest_info.insert(digest_info.end(), digest.begin(), digest.end());
  auto fallback = sign_with(s, key, CKM_RSA_PKCS, digest_info);
  if (!fallback) return std::unexpected(from_pkcs11_error(fallback.error()));
  return std::move(*fallback);
}

// Steps under sign_lock: session, login, key, signature, logout, close.
Result<Bytes> sign_in_session(const CK_FUNCTION_LIST& f, const CertificateRecord& record, CK_SLOT_ID slot,
                              std::string_view pin, std::span<const std::uint8_t> data) {
  auto session = Session::open(f, slot);
  if (!session) return std::unexpected(from_pkcs11_error(session.error()));
  const LogoutOnExit logout{*session};  // also after a failed login
  if (auto failed = login(*session, slot, pin)) return std::unexpected(std::move(*failed));
  auto key = find_key(*session, record);
  if (!key) return std::unexpected(std::move(key.error()));
  return sign_data(*session, *key, data);
}

}  // namespace

Result<std::vector<std::uint8_t>> Pkcs11Provider::sign(const CertificateRecord& record, std::string_view pin,
                                                       std::span<const std::uint8_t> data) {
  // The table lock is taken and released inside module_context, before sign_lock: never both.
  auto context = module_context(record.module);
  if (!context) return std::unexpected(std::move(context.error()));
  const auto& f = (*context)->functions();
  auto slots = slots_with_token(f);
  if (!slots) return std::unexpected(from_pkcs11_error(slots.error()));
  const auto slot = static_cast<CK_SLOT_ID>(record.slot);
  if (record.slot > std::numeric_limits<CK_SLOT_ID>::max() ||
      std::ranges::find(*slots, slot) == slots->end()) {
    return std::unexpected(AgentError::TokenRemoved{});  // pulled out, or another token took its place
  }
  Result<Bytes> signature;
  {
    // From the session's opening to its closing, one signature at a time in the whole provider.
    std::lock_guard guard(sign_lock_);
    signature = sign_in_session(f, record, slot, pin, data);
  }
  if (signature) {
    log::info(kProviderTarget, "assinatura produzida",
              {log::display("cert", record.info.display_name),
               log::num("bytes", static_cast<std::uint64_t>(data.size()))});
  }
  return signature;
}

}  // namespace ondrel::core::pkcs11
