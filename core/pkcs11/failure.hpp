#pragma once
// The failure of one PKCS#11 call, and the one place where such failures become AgentErrors.

#include <p11-kit/pkcs11.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace ondrel::core::pkcs11 {

/// Either a call that answered a return value other than CKR_OK (`function` without its "C_"
/// prefix), a call that answered CKR_OK with something unusable (`function` and `description`), or
/// an error of no call (a missing entry point, a length that does not fit, unreadable text;
/// `function` "-"), described by `description`.
struct Pkcs11Failure {
  std::string function;
  std::optional<CK_RV> rv;
  std::string description;

  [[nodiscard]] static Pkcs11Failure call(std::string_view function, CK_RV rv);
  [[nodiscard]] static Pkcs11Failure other(std::string description);
  /// A call that answered CKR_OK with a result that cannot be used.
  [[nodiscard]] static Pkcs11Failure answer(std::string_view function, std::string description);
  /// The failure of calling an entry point the module does not have.
  [[nodiscard]] static Pkcs11Failure null_function();

  /// "{function}: PKCS11 error: {description of rv}", or the description of an error without one.
  [[nodiscard]] std::string text() const;
};

template <class T>
using P11Result = std::expected<T, Pkcs11Failure>;

/// The PKCS#11 base specification's explanation of a return value; a value it does not define is
/// described by its number.
[[nodiscard]] std::string describe_rv(CK_RV rv);

/// CKR_DEVICE_REMOVED / CKR_TOKEN_NOT_PRESENT: TokenRemoved; CKR_PIN_INCORRECT, CKR_PIN_INVALID,
/// CKR_PIN_LEN_RANGE: PinIncorrect (last_try false); CKR_PIN_LOCKED: PinLocked; any other value:
/// Pkcs11 with the function and the value's description; an error without a return value: Pkcs11
/// with its function ("-" when no call answered it) and description.
[[nodiscard]] AgentError from_pkcs11_error(const Pkcs11Failure& failure);

}  // namespace ondrel::core::pkcs11
