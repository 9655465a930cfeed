/*
 * Turns PKCS#11 failures into text and into the agent's errors. A Pkcs11Failure comes from one of
 * its factories: call pairs a function with the return value it gave, answer pairs a function with
 * a description, and other carries a description tied to no function. text and from_pkcs11_error
 * both rely on describe_rv, the one place where a return value becomes a name and an explanation,
 * found in a table sorted by value. from_pkcs11_error picks out the values a user can act on (a
 * removed token, a mistyped PIN, a locked PIN) and turns every other value into a generic PKCS#11
 * error that carries its description.
 */
#include "core/pkcs11/failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ondrel::core::pkcs11 {
namespace {

// One row of the lookup table. All three fields are set at compile time and view string literals,
// so the table owns no memory.
struct RvText {
  // The key by which the table is sorted and searched.
  CK_RV rv;
  // The CKR_ constant's spelling, printed before the explanation in every message built from the
  // row.
  std::string_view name;
  std::string_view explanation;
};

// The explanations of PKCS#11 Cryptographic Token Interface Base Specification (v2.40 section 5.1,
// with the values that v3.0 added), shortened to their first sentence where it says it all.
// Sorted by value for the lookup.
constexpr std::array kRvTexts = std::to_array<RvText>({
    {0x000, "CKR_OK", "The function executed successfully."},
    {0x001, "CKR_CANCEL", "The application's notification callback asked for the function to be cancelled."},
    {0x002, "CKR_HOST_MEMORY",
     "The computer that the Cryptoki library is running on has insufficient memory to perform the requested "
     "function."},
    {0x003, "CKR_SLOT_ID_INVALID", "The specified slot ID is not valid."},
    {0x005, "CKR_GENERAL_ERROR", "Some horrible, unrecoverable error has occurred."},
    {0x006, "CKR_FUNCTION_FAILED",
     "The requested function could not be performed, but detailed information about why not is not available "
     "in this error return."},
    {0x007, "CKR_ARGUMENTS_BAD",
     "The arguments supplied to the Cryptoki function were in some way not appropriate."},
    {0x008, "CKR_NO_EVENT", "No new slot events occurred since the last call to C_WaitForSlotEvent."},
    {0x009, "CKR_NEED_TO_CREATE_THREADS",
     "The library cannot create its own threads, and the application did not allow it to use the operating "
     "system's threading."},
    {0x00A, "CKR_CANT_LOCK",
     "The type of locking requested by the application is not available in this library."},
    {0x010, "CKR_ATTRIBUTE_READ_ONLY",
     "An attempt was made to set a value for an attribute which may not be set by the application, or which "
     "may not be modified by the application."},
    {0x011, "CKR_ATTRIBUTE_SENSITIVE",
     "An attempt was made to obtain the value of an attribute of an object which cannot be satisfied because "
     "the object is either sensitive or unextractable."},
    {0x012, "CKR_ATTRIBUTE_TYPE_INVALID", "An invalid attribute type was specified in a template."},
    {0x013, "CKR_ATTRIBUTE_VALUE_INVALID",
     "An invalid value was specified for a particular attribute in a template."},
    {0x01B, "CKR_ACTION_PROHIBITED",
     "The action may not be taken, either because of underlying policy restrictions on the token, or because "
     "the action violates the policy of the object."},
    {0x020, "CKR_DATA_INVALID", "The plaintext input data to a cryptographic operation is invalid."},
    {0x021, "CKR_DATA_LEN_RANGE", "The plaintext input data to a cryptographic operation has a bad length."},
    {0x030, "CKR_DEVICE_ERROR", "Some problem has occurred with the token and/or slot."},
    {0x031, "CKR_DEVICE_MEMORY",
     "The token does not have sufficient memory to perform the requested function."},
    {0x032, "CKR_DEVICE_REMOVED",
     "The token was removed from its slot during the execution of the function."},
    {0x035, "CKR_AEAD_DECRYPT_FAILED",
     "The provided ciphertext, tag or additional data could not be authenticated."},
    {0x040, "CKR_ENCRYPTED_DATA_INVALID",
     "An encrypted input to a decryption operation has been determined to be invalid ciphertext."},
    {0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE",
     "The ciphertext input to a decryption operation has been determined to be invalid ciphertext solely on "
     "the basis of its length."},
    {0x050, "CKR_FUNCTION_CANCELED", "The function was canceled in mid-execution."},
    {0x051, "CKR_FUNCTION_NOT_PARALLEL",
     "There is currently no function executing in parallel in the specified session."},
    {0x054, "CKR_FUNCTION_NOT_SUPPORTED",
     "The requested function is not supported by this Cryptoki library."},
    {0x060, "CKR_KEY_HANDLE_INVALID", "The specified key handle is not valid."},
    {0x062, "CKR_KEY_SIZE_RANGE",
     "The requested key size is outside the range of key sizes that the token can handle."},
    {0x063, "CKR_KEY_TYPE_INCONSISTENT",
     "The specified key is not the correct type of key to use with the specified mechanism."},
    {0x064, "CKR_KEY_NOT_NEEDED", "An extraneous key was supplied to C_SetOperationState."},
    {0x065, "CKR_KEY_CHANGED",
     "One of the keys specified is not the same key that was being used in the original saved session."},
    {0x066, "CKR_KEY_NEEDED",
     "The session state cannot be restored because C_SetOperationState needs to be supplied with one or more "
     "keys."},
    {0x067, "CKR_KEY_INDIGESTIBLE", "The value of the specified key cannot be digested."},
    {0x068, "CKR_KEY_FUNCTION_NOT_PERMITTED",
     "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not "
     "set to allow it to do."},
    {0x069, "CKR_KEY_NOT_WRAPPABLE",
     "The key cannot be wrapped by the specified wrapping key and mechanism."},
    {0x06A, "CKR_KEY_UNEXTRACTABLE",
     "The specified private or secret key can't be wrapped because its CKA_EXTRACTABLE attribute is set to "
     "CK_FALSE."},
    {0x070, "CKR_MECHANISM_INVALID", "An invalid mechanism was specified to the cryptographic operation."},
    {0x071, "CKR_MECHANISM_PARAM_INVALID",
     "Invalid parameters were supplied to the mechanism specified to the cryptographic operation."},
    {0x082, "CKR_OBJECT_HANDLE_INVALID", "The specified object handle is not valid."},
    {0x090, "CKR_OPERATION_ACTIVE",
     "There is already an active operation (or combination of active operations) which prevents Cryptoki "
     "from activating the specified operation."},
    {0x091, "CKR_OPERATION_NOT_INITIALIZED",
     "There is no active operation of an appropriate type in the specified session."},
    {0x0A0, "CKR_PIN_INCORRECT",
     "The specified PIN is incorrect, i.e., does not match the PIN stored on the token."},
    {0x0A1, "CKR_PIN_INVALID", "The specified PIN has invalid characters in it."},
    {0x0A2, "CKR_PIN_LEN_RANGE", "The specified PIN is too long or too short."},
    {0x0A3, "CKR_PIN_EXPIRED",
     "The specified PIN has expired, and the requested operation cannot be carried out unless C_SetPIN is "
     "called to change the PIN value."},
    {0x0A4, "CKR_PIN_LOCKED", "The specified PIN is \"locked\", and cannot be used."},
    {0x0B0, "CKR_SESSION_CLOSED", "The session was closed during the execution of the function."},
    {0x0B1, "CKR_SESSION_COUNT",
     "The attempt to open a session failed because the token has too many sessions already open."},
    {0x0B3, "CKR_SESSION_HANDLE_INVALID",
     "The specified session handle was invalid at the time that the function was invoked."},
    {0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED", "The specified token does not support parallel sessions."},
    {0x0B5, "CKR_SESSION_READ_ONLY",
     "The specified session was unable to accomplish the desired action because it is a read-only session."},
    {0x0B6, "CKR_SESSION_EXISTS", "A session with the token is open, and the token cannot be initialized."},
    {0x0B7, "CKR_SESSION_READ_ONLY_EXISTS",
     "A read-only session already exists, and so the SO cannot be logged in."},
    {0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS",
     "A read/write SO session already exists, and so a read-only session cannot be opened."},
    {0x0C0, "CKR_SIGNATURE_INVALID", "The provided signature/MAC is invalid."},
    {0x0C1, "CKR_SIGNATURE_LEN_RANGE",
     "The provided signature/MAC can be seen to be invalid solely on the basis of its length."},
    {0x0D0, "CKR_TEMPLATE_INCOMPLETE",
     "The template specified for creating an object is incomplete, and lacks some necessary attributes."},
    {0x0D1, "CKR_TEMPLATE_INCONSISTENT",
     "The template specified for creating an object has conflicting attributes."},
    {0x0E0, "CKR_TOKEN_NOT_PRESENT",
     "The token was not present in its slot at the time that the function was invoked."},
    {0x0E1, "CKR_TOKEN_NOT_RECOGNIZED",
     "The Cryptoki library and/or slot does not recognize the token in the slot."},
    {0x0E2, "CKR_TOKEN_WRITE_PROTECTED",
     "The requested action could not be performed because the token is write-protected."},
    {0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID",
     "The key handle specified to be used to unwrap another key is not valid."},
    {0x0F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE",
     "The size of the key handle specified to be used to unwrap another key is not within the range of "
     "supported key sizes."},
    {0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT",
     "The type of the key specified to unwrap another key is not consistent with the mechanism specified for "
     "unwrapping."},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN",
     "The specified user cannot be logged into the session, because it is already logged into the session."},
    {0x101, "CKR_USER_NOT_LOGGED_IN",
     "The desired action cannot be performed because the appropriate user (or an appropriate user) is not "
     "logged in."},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED",
     "The normal user's PIN has not yet been initialized with C_InitPIN."},
    {0x103, "CKR_USER_TYPE_INVALID", "An invalid value was specified as a CK_USER_TYPE."},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN",
     "The specified user cannot be logged into the session, because another user is already logged into the "
     "session."},
    {0x105, "CKR_USER_TOO_MANY_TYPES",
     "An attempt was made to have more distinct users simultaneously logged into the token than the token "
     "and/or library permits."},
    {0x110, "CKR_WRAPPED_KEY_INVALID", "The provided wrapped key is not valid."},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE",
     "The provided wrapped key can be seen to be invalid solely on the basis of its length."},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID",
     "The key handle specified to be used to wrap another key is not valid."},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE",
     "The size of the key handle specified to be used to wrap another key is not within the range of "
     "supported key sizes."},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT",
     "The type of the key specified to wrap another key is not consistent with the mechanism specified for "
     "wrapping."},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED",
     "The token's random number generator does not accept seeding from an application."},
    {0x121, "CKR_RANDOM_NO_RNG", "The specified token doesn't have a random number generator."},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID",
     "Invalid or unsupported domain parameters were supplied to the function."},
    {0x140, "CKR_CURVE_NOT_SUPPORTED", "The specified curve is not supported by this token."},
    {0x150, "CKR_BUFFER_TOO_SMALL", "The output of the function is too large to fit in the supplied buffer."},
    {0x160, "CKR_SAVED_STATE_INVALID",
     "The supplied saved cryptographic operations state is invalid, and so it cannot be restored to the "
     "specified session."},
    {0x170, "CKR_INFORMATION_SENSITIVE",
     "The information requested could not be obtained because the token considers it sensitive, and is not "
     "able or willing to reveal it."},
    {0x180, "CKR_STATE_UNSAVEABLE",
     "The cryptographic operations state of the specified session cannot be saved for some reason."},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED",
     "The function cannot be executed because the Cryptoki library has not yet been initialized by a call to "
     "C_Initialize."},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED",
     "The Cryptoki library has already been initialized by a previous call to C_Initialize."},
    {0x1A0, "CKR_MUTEX_BAD", "The mutex object passed to a mutex-handling function was not valid."},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED", "The mutex supplied to the mutex-unlocking function was not locked."},
    {0x1B0, "CKR_NEW_PIN_MODE",
     "The supplied OTP was not accepted and the library requests a new OTP computed using a new PIN."},
    {0x1B1, "CKR_NEXT_OTP",
     "The supplied OTP was correct but indicated a larger than normal drift in the token's internal state."},
    {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS",
     "An iterative algorithm (for key pair generation, domain parameter generation etc.) failed because the "
     "maximum number of iterations was exceeded."},
    {0x1B6, "CKR_FIPS_SELF_TEST_FAILED", "A FIPS 140-2 power-up self-test or conditional self-test failed."},
    {0x1B7, "CKR_LIBRARY_LOAD_FAILED", "The Cryptoki library could not load a dependent shared library."},
    {0x1B8, "CKR_PIN_TOO_WEAK", "The specified PIN is too weak so that it could be easy to guess."},
    {0x1B9, "CKR_PUBLIC_KEY_INVALID", "The public key fails a public key validation."},
    {0x200, "CKR_FUNCTION_REJECTED", "The signature request is rejected by the user."},
    {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED",
     "The token does not have sufficient resources to perform the requested operation."},
    {0x202, "CKR_OPERATION_CANCEL_FAILED", "The operation could not be cancelled."},
    {0x203, "CKR_KEY_EXHAUSTED", "The key can no longer be used."},
});

// describe_rv searches with lower_bound, which assumes ascending order. A row inserted out of
// place stops the build here instead of silently making lookups miss it and its neighbours.
static_assert(std::ranges::is_sorted(kRvTexts, {}, &RvText::rv));

}  // namespace

// The description stays empty, because text builds the whole message from the function name and
// the value.
Pkcs11Failure Pkcs11Failure::call(std::string_view function, CK_RV rv) {
  return {std::string(function), rv, {}};
}

// A failure tied to no function: "-" fills the function field and there is no return value, so
// text answers the description alone.
Pkcs11Failure Pkcs11Failure::other(std::string description) {
  return {"-", std::nullopt, std::move(description)};
}

// A named function with a description but no return value. text still answers only the
// description, so the function name reaches only the generic error built by from_pkcs11_error.
Pkcs11Failure Pkcs11Failure::answer(std::string_view function, std::string description) {
  return {std::string(function), std::nullopt, std::move(description)};
}

// Built through other, so it carries "-" as its function and no return value.
Pkcs11Failure Pkcs11Failure::null_function() { return other("Calling a NULL function pointer"); }

std::string Pkcs11Failure::text() const {
  // Without a return value, the description is the whole message and the function field is not
  // shown.
  if (!rv) return description;
  // With a return value, the function name leads. A failure from call("C_Sign",
  // CKR_TOKEN_NOT_PRESENT) reads "C_Sign: PKCS11 error: CKR_TOKEN_NOT_PRESENT: The token was not
  // present in its slot at the time that the function was invoked."
  return fmt::format("{}: PKCS11 error: {}", function, describe_rv(*rv));
}

std::string describe_rv(CK_RV rv) {
  // A binary search on the rv field. lower_bound returns the first row whose value is not below
  // rv, so a match still needs the equality check on the next line. For 0x0A0 it lands on
  // CKR_PIN_INCORRECT.
  const auto it = std::ranges::lower_bound(kRvTexts, rv, {}, &RvText::rv);
  // The name and the explanation are joined by ": ", the form that appears inside both text and
  // from_pkcs11_error's generic error.
  if (it != kRvTexts.end() && it->rv == rv) return fmt::format("{}: {}", it->name, it->explanation);
  // Values at or above CKR_VENDOR_DEFINED have no table row. They and any other unlisted value are
  // shown in lower-case hexadecimal without padding: CKR_VENDOR_DEFINED itself gives
  // "vendor-defined return value 0x80000000".
  if (rv >= CKR_VENDOR_DEFINED) return fmt::format("vendor-defined return value 0x{:x}", rv);
  // Reached by an unlisted value below the vendor range: 0x004 falls between rows 0x003 and 0x005
  // and gives "unknown return value 0x4".
  return fmt::format("unknown return value 0x{:x}", rv);
}

AgentError from_pkcs11_error(const Pkcs11Failure& failure) {
  // A failure with no return value keeps its function and description unchanged in a generic
  // PKCS#11 error; none of the special cases below can apply to it.
  if (!failure.rv) return AgentError::Pkcs11{failure.function, failure.description};
  // Only the values listed below are singled out; everything else, including other PIN values,
  // falls to the default.
  switch (*failure.rv) {
    // A token pulled out during the call and a token absent when the call began both become the
    // same removed-token error, which carries no function name or description.
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
      return AgentError::TokenRemoved{};
    // A PIN the token refuses for its characters or its length is a typo like any other: the user
    // types it again (OpenSC answers CKR_PIN_LEN_RANGE for a PIN that is too short).
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      // All three values collapse into the same PinIncorrect value, so the caller cannot tell
      // which of them the token returned.
      return AgentError::PinIncorrect{false};
    // A locked PIN is kept apart from a wrong one, because typing the PIN again cannot succeed.
    case CKR_PIN_LOCKED:
      return AgentError::PinLocked{};
    // Every other value, CKR_PIN_EXPIRED included, becomes a generic error whose text is
    // describe_rv's name and explanation, without the "PKCS11 error" prefix that text adds.
    default:
      // The function name travels in the error's own field rather than inside its text, so the
      // message never repeats it.
      return AgentError::Pkcs11{failure.function, describe_rv(*failure.rv)};
  }
}

}  // namespace ondrel::core::pkcs11
