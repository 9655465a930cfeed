/*
 * Checks how PKCS#11 failures become agent errors, how CK_RV values are described, how token label
 * fields are turned into text, and how the PIN buffer behaves. A `Pkcs11Failure` is built with
 * call (function name plus return value), null_function, other or answer; `from_pkcs11_error`
 * turns it into an `AgentError` with a code and a message. The return value alone selects the
 * specific codes token_removed, pin_incorrect and pin_locked. Every other failure becomes
 * "pkcs11", with the function name (or "-" when there is none) followed by the description.
 */
#include <gtest/gtest.h>

#include "core/pkcs11/failure.hpp"
#include "core/pkcs11/pin.hpp"
#include "core/pkcs11/token.hpp"

namespace ondrel::core::pkcs11 {
namespace {

// CKR_PIN_INCORRECT gives pin_incorrect even from FindObjectsInit, while CKR_PIN_EXPIRED stays
// generic. An unassigned value prints in hex, and one with the vendor bit set is called
// vendor-defined: CKR_VENDOR_DEFINED | 5 prints as 0x80000005.
TEST(FromPkcs11Error, MapsByReturnValueAlone) {
  const struct {
    Pkcs11Failure failure;
    std::string_view code;
    std::string message;
  } cases[] = {
      {Pkcs11Failure::call("Sign", CKR_DEVICE_REMOVED), "token_removed",
       "o token foi removido durante a operação"},
      {Pkcs11Failure::call("OpenSession", CKR_TOKEN_NOT_PRESENT), "token_removed",
       "o token foi removido durante a operação"},
      {Pkcs11Failure::call("FindObjectsInit", CKR_PIN_INCORRECT), "pin_incorrect", "PIN incorreto"},
      {Pkcs11Failure::call("Login", CKR_PIN_INVALID), "pin_incorrect", "PIN incorreto"},
      {Pkcs11Failure::call("Login", CKR_PIN_LEN_RANGE), "pin_incorrect", "PIN incorreto"},
      {Pkcs11Failure::call("Sign", CKR_PIN_LEN_RANGE), "pin_incorrect", "PIN incorreto"},
      {Pkcs11Failure::call("Login", CKR_PIN_EXPIRED), "pkcs11",
       "erro PKCS#11 em Login: CKR_PIN_EXPIRED: The specified PIN has expired, and the requested operation "
       "cannot be carried out unless C_SetPIN is called to change the PIN value."},
      {Pkcs11Failure::call("Login", CKR_PIN_LOCKED), "pin_locked",
       "PIN bloqueado; desbloqueie o token com o software do fabricante"},
      {Pkcs11Failure::call("OpenSession", CKR_GENERAL_ERROR), "pkcs11",
       "erro PKCS#11 em OpenSession: CKR_GENERAL_ERROR: Some horrible, unrecoverable error has occurred."},
      {Pkcs11Failure::call("SignInit", CKR_KEY_TYPE_INCONSISTENT), "pkcs11",
       "erro PKCS#11 em SignInit: CKR_KEY_TYPE_INCONSISTENT: The specified key is not the correct type of "
       "key to use "
       "with the specified mechanism."},
      {Pkcs11Failure::call("Login", CKR_USER_PIN_NOT_INITIALIZED), "pkcs11",
       "erro PKCS#11 em Login: CKR_USER_PIN_NOT_INITIALIZED: The normal user's PIN has not yet been "
       "initialized with "
       "C_InitPIN."},
      {Pkcs11Failure::call("GetSlotList", 0x7777), "pkcs11",
       "erro PKCS#11 em GetSlotList: unknown return value 0x7777"},
      {Pkcs11Failure::call("Sign", CKR_VENDOR_DEFINED | 5), "pkcs11",
       "erro PKCS#11 em Sign: vendor-defined return value 0x80000005"},
      {Pkcs11Failure::null_function(), "pkcs11", "erro PKCS#11 em -: Calling a NULL function pointer"},
      {Pkcs11Failure::other("token text is not valid UTF-8"), "pkcs11",
       "erro PKCS#11 em -: token text is not valid UTF-8"},
      {Pkcs11Failure::answer("Sign", "the module reported a signature of 0 bytes"), "pkcs11",
       "erro PKCS#11 em Sign: the module reported a signature of 0 bytes"},
  };
  for (const auto& c : cases) {
    const AgentError e = from_pkcs11_error(c.failure);
    // Streaming the expected message identifies which case failed.
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  // Only the login step can tell the last try: it reads the token's flags.
  for (const CK_RV rv : {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE}) {
    // Mapping a bare failure cannot know how many tries are left, so last_try comes out false for
    // all three PIN codes.
    const AgentError e = from_pkcs11_error(Pkcs11Failure::call("Login", rv));
    const auto* wrong = e.get_if<AgentError::PinIncorrect>();
    ASSERT_NE(wrong, nullptr) << rv;
    EXPECT_FALSE(wrong->last_try) << rv;
  }
}

// Known codes print as name, colon, description. 0x4 is not an assigned value, so it falls back to
// the hex form.
TEST(DescribeRv, UsesTheStandardsExplanations) {
  const struct {
    CK_RV rv;
    std::string_view text;
  } cases[] = {
      {CKR_OK, "CKR_OK: The function executed successfully."},
      {CKR_MECHANISM_INVALID,
       "CKR_MECHANISM_INVALID: An invalid mechanism was specified to the cryptographic operation."},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED,
       "CKR_CRYPTOKI_ALREADY_INITIALIZED: The Cryptoki library has already been initialized by a previous "
       "call to "
       "C_Initialize."},
      {CKR_BUFFER_TOO_SMALL,
       "CKR_BUFFER_TOO_SMALL: The output of the function is too large to fit in the supplied buffer."},
      // The OASIS values (p11-kit's header numbers these five differently).
      {0x1B8, "CKR_PIN_TOO_WEAK: The specified PIN is too weak so that it could be easy to guess."},
      {0x203, "CKR_KEY_EXHAUSTED: The key can no longer be used."},
      {0x4, "unknown return value 0x4"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_rv(c.rv), c.text);
}

// text() uses a different layout from the agent message: function name first, then "PKCS11 error".
// null_function has no function prefix at all.
TEST(Pkcs11Failure, TextNamesTheFunction) {
  EXPECT_EQ(Pkcs11Failure::call("Initialize", CKR_FUNCTION_FAILED).text(),
            "Initialize: PKCS11 error: CKR_FUNCTION_FAILED: The requested function could not be performed, "
            "but detailed "
            "information about why not is not available in this error return.");
  EXPECT_EQ(Pkcs11Failure::null_function().text(), "Calling a NULL function pointer");
}

// PKCS#11 label fields are fixed-size and blank-padded, so token_text trims Unicode white space at
// both ends. Invalid UTF-8 gives an `other` failure, whose agent message is checked at the end.
TEST(TokenText, TrimsUnicodeWhiteSpaceAndRefusesInvalidText) {
  // Views the literal's bytes as unsigned chars, the element type token_text takes.
  const auto field = [](std::string_view s) {
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(token_text(field("Ondrel Teste A                  ")), "Ondrel Teste A");
  EXPECT_EQ(token_text(field("\xC2\xA0\tCart\xC3\xA3o 1\xE3\x80\x80 ")), "Cart\xC3\xA3o 1");
  // An all-blank field yields an empty string, not an error.
  EXPECT_EQ(token_text(field("   ")), "");
  const auto bad = token_text(field("Token\xFF  "));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(from_pkcs11_error(bad.error()).message(), "erro PKCS#11 em -: token text is not valid UTF-8");
}

TEST(PinCopy, HoldsExactlyThePinUntilWiped) {
  PinCopy copy(
      "12\xC3\xA7"
      "4");
  // size counts bytes, not characters: the multibyte sequence contributes two of the five.
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data()), copy.size()),
            "12\xC3\xA7"
            "4");
  copy.wipe();
  EXPECT_EQ(copy.size(), 0u);
  // After wipe the buffer is released, so data is null.
  EXPECT_EQ(copy.data(), nullptr);
  copy.wipe();  // twice is harmless (the destructor wipes again)

  PinCopy empty("");
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_NE(empty.data(), nullptr);  // a valid buffer even for an empty PIN
}

}  // namespace
}  // namespace ondrel::core::pkcs11
