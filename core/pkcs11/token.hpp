#pragma once
// The PKCS#11 calls that listing, signing and the probe share, each answering a value or the
// failure of the call that went wrong.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pkcs11/failure.hpp"

namespace ondrel::core::pkcs11 {

using Bytes = std::vector<std::uint8_t>;

/// The slots whose token is present and initialised, in the module's order.
[[nodiscard]] P11Result<std::vector<CK_SLOT_ID>> slots_with_token(const CK_FUNCTION_LIST& f);

[[nodiscard]] P11Result<CK_TOKEN_INFO> token_info(const CK_FUNCTION_LIST& f, CK_SLOT_ID slot);

/// A blank-padded token text (label, manufacturer, model, serial) trimmed at both ends; a failure
/// when it is not valid UTF-8.
[[nodiscard]] P11Result<std::string> token_text(std::span<const unsigned char> field);


/// An open session, closed when the owner goes (the close's result is of no use then).
class Session {
 public:
  /// A serial session without CKF_RW_SESSION, application pointer or callback.
  [[nodiscard]] static P11Result<Session> open(const CK_FUNCTION_LIST& f, CK_SLOT_ID slot);
  Session(Session&& other) noexcept
      : f_(other.f_), handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  [[nodiscard]] CK_SESSION_HANDLE handle() const noexcept { return handle_; }
  [[nodiscard]] const CK_FUNCTION_LIST& functions() const noexcept { return *f_; }

  /// Every object matching `tmpl`, fetched 10 handles per C_FindObjects call.
  [[nodiscard]] P11Result<std::vector<CK_OBJECT_HANDLE>> find(std::span<CK_ATTRIBUTE> tmpl) const;
  /// The objects of one class whose CKA_ID equals `id` (all of the class when `id` is none).
  [[nodiscard]] P11Result<std::vector<CK_OBJECT_HANDLE>> find_class(CK_OBJECT_CLASS cls,
                                                                    const Bytes* id = nullptr) const;
  /// X.509 certificate objects.
  [[nodiscard]] P11Result<std::vector<CK_OBJECT_HANDLE>> find_certificates() const;
  /// The values of `types` (in order) of one object: absent when the object lacks the attribute or
  /// keeps it secret.
  [[nodiscard]] P11Result<std::vector<std::optional<Bytes>>> attributes(
      CK_OBJECT_HANDLE object, std::span<const CK_ATTRIBUTE_TYPE> types) const;

 private:
  Session(const CK_FUNCTION_LIST& f, CK_SESSION_HANDLE h) noexcept : f_(&f), handle_(h) {}
  const CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE handle_;
};

/// The batch size of every object search.
inline constexpr CK_ULONG kFindBatch = 10;

}  // namespace ondrel::core::pkcs11
