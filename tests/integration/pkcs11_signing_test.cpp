// Login and signing on real SoftHSM2 tokens, each signature verified with OpenSSL against the
// certificate's public key; the fault module supplies what SoftHSM cannot show.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>

#include "core/base/crypto.hpp"
#include "core/base/log.hpp"
#include "core/pkcs11/provider.hpp"
#include "support/fault_probe.hpp"
#include "support/softhsm.hpp"

namespace ondrel::core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using test::SoftHsm;

// Warning the provider logs when it signs through the local-digest path instead of the combined
// mechanism; the tests count its occurrences to tell which path was taken.
constexpr std::string_view kFallback = "token sem CKM_SHA256_RSA_PKCS; usando SHA-256 local + CKM_RSA_PKCS";
// Info message the provider logs once per signature it returns; the tests find no such event when
// signing fails.
constexpr std::string_view kProduced = "assinatura produzida";
// 32 fixed bytes with d[i] = i*7 + 1, from 1 up to 31*7 + 1 = 218, so no value wraps in a byte.
// They are the same in every run, so the recorded C_Sign input can be compared exactly.
const std::vector<std::uint8_t> kData = [] {
  std::vector<std::uint8_t> d(32);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return d;
}();

// Each test gets its own SoftHSM tokens, a log capture, and ONDREL_FAULT held unset, so a test
// that sets no fault sees none.
class Signing : public ::testing::Test {
 protected:
  SoftHsm token_;
  // Holds ONDREL_FAULT unset for the fixture's lifetime. Tests that need a fault set it again in a
  // narrower scope.
  test::ScopedEnv fault_{"ONDREL_FAULT", nullptr};
  log::CaptureSink capture_;

  // The listed record with this label, found through `module`.
  CertificateRecord record(const std::string& label, const fs::path& module = SoftHsm::module()) {
    // A separate provider only lists records. The signing tests build their own provider
    // afterwards.
    Pkcs11Provider lister({{module, "m", false}}, {});
    auto records = lister.list();
    // EXPECT rather than ASSERT: gtest's ASSERT macros return void, which a function returning a
    // record cannot do.
    EXPECT_TRUE(records.has_value());
    for (auto& r : *records) {
      if (r.label == label) return r;
    }
    // When no listed record has the label, the test is marked failed and a default record is
    // returned.
    ADD_FAILURE() << "no record " << label;
    return {};
  }
};

TEST_F(Signing, SignsWithTheCombinedMechanism) {
  test::FaultProbe probe;
  // The record is listed through the fault module, so its slot and key id are the ones that module
  // reports.
  const auto ana = record("ana", ONDREL_FAULT_MODULE);
  Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
  // Resetting after the listing leaves only the signing calls in the probe's trace and counters.
  probe.reset();
  capture_.clear();
  // kPinA is the PIN of the token holding ana's key.
  auto signature = provider.sign(ana, SoftHsm::kPinA, kData);
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  // 256 bytes is the RSA signature length for ana's key, the same length checked for the
  // empty-data signature below.
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(SoftHsm::verifies("ana", kData, *signature));
  unsigned long mechanism = 0;
  // With the combined mechanism, the module receives kData itself and hashes it. The probe also
  // reports through its argument which mechanism C_Sign was initialised with.
  EXPECT_EQ(probe.sign_input(mechanism), kData);
  EXPECT_EQ(mechanism, CKM_SHA256_RSA_PKCS);
  EXPECT_EQ(probe.login_pin(), "123456");  // exactly the PIN's bytes, no terminator
  // The token supports the combined mechanism, so there is no fallback warning.
  EXPECT_TRUE(capture_.with_message(kFallback).empty());
  const auto produced = capture_.with_message(kProduced);
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].level, log::Level::info);
  EXPECT_EQ(produced[0].target, "ondrel_sign_core::pkcs11::provider");
  // The event carries the certificate's display name and the byte count of the data signed: 32 for
  // kData.
  EXPECT_EQ(produced[0].fields, (std::vector<log::Field>{log::display("cert", "ANA MARIA DA SILVA"),
                                                         log::num("bytes", std::uint64_t{32})}));
  // The PIN reaches no log event.
  for (const auto& e : capture_.events()) {
    // Each message and every field value is searched, so the PIN cannot appear in any form the
    // sink stores.
    EXPECT_EQ(e.message.find("123456"), std::string::npos);
    for (const auto& f : e.fields) EXPECT_NE(f.value.value_or(""), "123456");
  }
  // One session, logged out and closed, in this order.
  const std::string trace = probe.trace();
  // Login comes before the key search, so objects visible only after login can be found.
  EXPECT_NE(trace.find("OpenSession,Login,FindObjectsInit"), std::string::npos) << trace;
  // Two Sign calls follow one SignInit: the first asks only for the length, the second fills the
  // buffer. Logout precedes CloseSession.
  EXPECT_TRUE(trace.ends_with("SignInit,Sign,Sign,Logout,CloseSession")) << trace;
}

TEST_F(Signing, FallsBackToADigestInfoWhenTheFaultModuleRefusesTheMechanism) {
  test::FaultProbe probe;
  const auto ana = record("ana", ONDREL_FAULT_MODULE);
  // The fault is set after record(), so the listing ran without it and only the signing sees the
  // refused mechanism.
  test::ScopedEnv fault("ONDREL_FAULT", "no_sha256_rsa");
  Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
  auto signature = provider.sign(ana, SoftHsm::kPinA, kData);
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  EXPECT_TRUE(SoftHsm::verifies("ana", kData, *signature));
  unsigned long mechanism = 0;
  // The probe records the bytes given to C_Sign under CKM_RSA_PKCS, which must be the prefix built
  // below followed by the local digest.
  const auto input = probe.sign_input(mechanism);
  EXPECT_EQ(mechanism, CKM_RSA_PKCS);
  std::vector<std::uint8_t> expected = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const auto digest = crypto::sha256(kData);
  // The 19 fixed bytes plus the 32-byte SHA-256 digest of kData make the 51 bytes checked next.
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(input.size(), 51u);
  EXPECT_EQ(input, expected);
  const auto fallback = capture_.with_message(kFallback);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].level, log::Level::warn);
  // The fallback is logged at warn level and carries no fields.
  EXPECT_TRUE(fallback[0].fields.empty());
}

TEST(SigningRestrictedToken, FallsBackOnARealTokenWithoutTheMechanism) {
  // This SoftHSM token is configured without CKM_SHA256_RSA_PKCS, so the real module, not the
  // fault module, forces the fallback.
  SoftHsm token("slots.mechanisms = CKM_RSA_PKCS,CKM_SHA256,CKM_RSA_PKCS_KEY_PAIR_GEN");
  log::CaptureSink capture;
  // The same provider lists and signs here, unlike the fixture's record() helper.
  Pkcs11Provider provider({{SoftHsm::module(), "SoftHSM2", true}}, {});
  auto records = provider.list();
  ASSERT_TRUE(records.has_value());
  // Searches by the label projection and returns end() when no record is called ana.
  const auto ana = std::ranges::find(*records, std::string("ana"), &CertificateRecord::label);
  ASSERT_NE(ana, records->end());
  auto signature = provider.sign(*ana, SoftHsm::kPinA, kData);
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  EXPECT_TRUE(SoftHsm::verifies("ana", kData, *signature));
  EXPECT_EQ(capture.with_message(kFallback).size(), 1u);
}

// Runs both signing paths against a real token, once with the default mechanisms and once with the
// combined one removed.
TEST(SigningEmptyData, ZeroBytesAreSignedOnARealToken) {
  // The server may send nothing to sign; modules refuse a null data pointer even for zero bytes.
  const struct {
    const char* name;
    const char* conf;
    // How many fallback warnings the case must log: 0 for the combined mechanism, 1 for the local
    // digest.
    std::size_t fallbacks;
  } cases[] = {
      {"combined mechanism", "", 0},
      {"local digest", "slots.mechanisms = CKM_RSA_PKCS,CKM_SHA256,CKM_RSA_PKCS_KEY_PAIR_GEN", 1},
  };
  // An empty vector may hand out a null data() pointer, so the provider must still pass the module
  // a usable pointer for zero bytes.
  const std::vector<std::uint8_t> empty;
  for (const auto& c : cases) {
    SoftHsm token(c.conf);
    log::CaptureSink capture;
    Pkcs11Provider provider({{SoftHsm::module(), "SoftHSM2", true}}, {});
    auto records = provider.list();
    ASSERT_TRUE(records.has_value()) << c.name;
    const auto ana = std::ranges::find(*records, std::string("ana"), &CertificateRecord::label);
    ASSERT_NE(ana, records->end()) << c.name;
    auto signature = provider.sign(*ana, SoftHsm::kPinA, empty);
    ASSERT_TRUE(signature.has_value()) << c.name << ": " << signature.error().message();
    // An empty input still yields a full 256-byte signature on both paths.
    EXPECT_EQ(signature->size(), 256u) << c.name;
    EXPECT_TRUE(SoftHsm::verifies("ana", empty, *signature)) << c.name;
    EXPECT_EQ(capture.with_message(kFallback).size(), c.fallbacks) << c.name;
    const auto produced = capture.with_message(kProduced);
    ASSERT_EQ(produced.size(), 1u) << c.name;
    // Field 1 is the byte count, which must be 0 here.
    EXPECT_EQ(produced[0].fields.at(1), log::num("bytes", std::uint64_t{0})) << c.name;
  }
}

// Each case pairs a way of refusing the PIN with token flags that do or do not mark the last try.
TEST_F(Signing, WrongPinTellsWhetherItWasTheLastTry) {
  test::FaultProbe probe;
  const auto ana = record("ana", ONDREL_FAULT_MODULE);
  // SoftHSM refuses the wrong PIN with CKR_PIN_INCORRECT; the fault module answers it as tokens that
  // refuse a PIN for its characters or its length do.
  const struct {
    const char* refusal;
    const char* flags;
    bool last_try;
    std::string message;
  } cases[] = {
      {"", "", false, "PIN incorreto"},
      {"", "token_flags=0x20000", true, "PIN incorreto \u2014 atenção: última tentativa antes do bloqueio"},
      {"pin_refused=a1", "", false, "PIN incorreto"},
      {"pin_refused=a1", "token_flags=0x20000", true,
       "PIN incorreto \u2014 atenção: última tentativa antes do bloqueio"},
      {"pin_refused=a2", "", false, "PIN incorreto"},
      {"pin_refused=a2", "token_flags=0x20000", true,
       "PIN incorreto \u2014 atenção: última tentativa antes do bloqueio"},
  };
  for (const auto& c : cases) {
    // The two parts are always joined by a comma, so "," alone is the no-fault case and
    // "pin_refused=a1,token_flags=0x20000" combines both.
    const std::string faults = std::string(c.refusal) + "," + c.flags;
    SCOPED_TRACE(faults);
    test::ScopedEnv fault("ONDREL_FAULT", faults.c_str());
    Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
    probe.reset();
    capture_.clear();
    // "000000" is not the token's PIN, so every case fails at login.
    auto signature = provider.sign(ana, "000000", kData);
    ASSERT_FALSE(signature.has_value());
    ASSERT_EQ(signature.error().code(), "pin_incorrect");
    // The code is asserted first, so get_if finds the PinIncorrect alternative and the pointer is
    // not null.
    EXPECT_EQ(signature.error().get_if<AgentError::PinIncorrect>()->last_try, c.last_try);
    EXPECT_EQ(signature.error().message(), c.message);
    // Logged out and closed after the failed login; no key search, no signature.
    EXPECT_TRUE(probe.trace().ends_with("OpenSession,Login,GetTokenInfo,Logout,CloseSession"))
        << probe.trace();
    EXPECT_TRUE(capture_.with_message(kProduced).empty());
    // The refusal is the PIN's alone: the right one signs through the same module.
    auto right = provider.sign(ana, SoftHsm::kPinA, kData);
    ASSERT_TRUE(right.has_value()) << right.error().message();
    EXPECT_TRUE(SoftHsm::verifies("ana", kData, *right));
  }
}

// The length C_Sign reports is the module's word: 0 would post an empty signature, a huge one would
// be allocated. Either is refused, from the size query before any buffer exists and from the
// signature itself, with the combined mechanism and with the local digest alike.
TEST_F(Signing, ASignatureLengthNoRsaKeyHasIsAFailure) {
  test::FaultProbe probe;
  const auto ana = record("ana", ONDREL_FAULT_MODULE);
  const struct {
    const char* fault;
    // Fault values are hexadecimal, as the messages show: 801 is 2049 and 800 is 2048, the largest
    // length accepted from the size query.
    std::string detail;  // empty: the signature is good
    // 1: the size query's length is refused before the second Sign. 2: the bad length comes back
    // with the signature itself.
    int sign_calls;
  } cases[] = {
      {"sign_length=0", "the module reported a signature of 0 bytes, outside 1 to 2048", 1},
      {"sign_length=801", "the module reported a signature of 2049 bytes, outside 1 to 2048", 1},
      {"sign_length=ffffffff", "the module reported a signature of 4294967295 bytes, outside 1 to 2048", 1},
      {"sign_length=ffffffffffffffff",
       "the module reported a signature of 18446744073709551615 bytes, outside 1 to 2048", 1},
      {"signed_length=0", "the module reported a signature of 0 bytes, outside 1 to 256", 2},
      {"signed_length=101", "the module reported a signature of 257 bytes, outside 1 to 256", 2},
      // The largest RSA key's length is taken; SoftHSM then signs its 256 bytes into that buffer.
      {"sign_length=800", "", 2},
  };
  // Every case runs on both paths. The trailing comma joins "no_sha256_rsa" to the case's fault,
  // forcing the local digest.
  for (const char* mechanism : {"", "no_sha256_rsa,"}) {
    for (const auto& c : cases) {
      const std::string faults = std::string(mechanism) + c.fault;
      SCOPED_TRACE(faults);
      test::ScopedEnv fault("ONDREL_FAULT", faults.c_str());
      Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
      probe.reset();
      capture_.clear();
      auto signature = provider.sign(ana, SoftHsm::kPinA, kData);
      // An empty detail is the one accepted length. Every other case must fail with that detail.
      if (c.detail.empty()) {
        ASSERT_TRUE(signature.has_value()) << signature.error().message();
        EXPECT_TRUE(SoftHsm::verifies("ana", kData, *signature));
      } else {
        ASSERT_FALSE(signature.has_value()) << signature->size() << " bytes";
        EXPECT_EQ(signature.error().code(), "pkcs11");
        EXPECT_EQ(signature.error().message(), "erro PKCS#11 em Sign: " + c.detail);
        EXPECT_TRUE(capture_.with_message(kProduced).empty());
      }
      // In success and failure alike, the session is logged out and closed right after the last
      // Sign.
      EXPECT_EQ(probe.calls("Sign"), c.sign_calls) << probe.trace();
      EXPECT_TRUE(probe.trace().ends_with("Sign,Logout,CloseSession")) << probe.trace();
    }
  }
}

// Each case injects one failing call or return value. The table gives the error code and message
// it must map to.
TEST_F(Signing, FailuresOfTheTokenMapToTheirErrors) {
  test::FaultProbe probe;
  const auto ana = record("ana", ONDREL_FAULT_MODULE);
  const struct {
    const char* fault;
    std::string_view code;
    std::string message;
    // Failures before OpenSession, such as OpenSession itself or GetSlotList, must not call Logout
    // or CloseSession.
    bool opened;  // a session was opened, so it must be logged out and closed
  } cases[] = {
      {"Login=0xA4", "pin_locked", "PIN bloqueado; desbloqueie o token com o software do fabricante", true},
      {"Login=0x5", "pkcs11",
       "erro PKCS#11 em Login: CKR_GENERAL_ERROR: Some horrible, unrecoverable error has occurred.", true},
      {"no_login", "pkcs11", "erro PKCS#11 em -: Calling a NULL function pointer", true},
      {"OpenSession=0x5", "pkcs11",
       "erro PKCS#11 em OpenSession: CKR_GENERAL_ERROR: Some horrible, unrecoverable error has occurred.",
       false},
      {"SignInit=0xE0", "token_removed", "o token foi removido durante a operação", true},
      {"Sign=0x32", "token_removed", "o token foi removido durante a operação", true},
      {"Sign=0x6", "pkcs11",
       "erro PKCS#11 em Sign: CKR_FUNCTION_FAILED: The requested function could not be performed, but "
       "detailed "
       "information about why not is not available in this error return.",
       true},
      {"FindObjectsInit=0x5", "pkcs11",
       "erro PKCS#11 em FindObjectsInit: CKR_GENERAL_ERROR: Some horrible, unrecoverable error has occurred.",
       true},
      {"GetSlotList=0xE0", "token_removed", "o token foi removido durante a operação", false},
      {"no_sha256_rsa,Sign=0x30", "pkcs11",
       "erro PKCS#11 em Sign: CKR_DEVICE_ERROR: Some problem has occurred with the token and/or slot.", true},
  };
  for (const auto& c : cases) {
    test::ScopedEnv fault("ONDREL_FAULT", c.fault);
    Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
    probe.reset();
    auto signature = provider.sign(ana, SoftHsm::kPinA, kData);
    ASSERT_FALSE(signature.has_value()) << c.fault;
    EXPECT_EQ(signature.error().code(), c.code) << c.fault;
    EXPECT_EQ(signature.error().message(), c.message) << c.fault;
    // Exactly one Logout when a session was opened, even when the login itself failed.
    EXPECT_EQ(probe.calls("Logout"), c.opened ? 1 : 0) << c.fault << ": " << probe.trace();
    EXPECT_EQ(probe.calls("CloseSession"), c.opened ? 1 : 0) << c.fault;
    if (c.opened) {
      EXPECT_TRUE(probe.trace().ends_with("Logout,CloseSession")) << c.fault;
    }
  }
}

TEST_F(Signing, ATokenGoneSinceTheListingIsRemovedBeforeAnySession) {
  test::FaultProbe probe;
  auto ana = record("ana", ONDREL_FAULT_MODULE);
  // The listed slot is overwritten with a different id; sign must report token_removed without
  // opening a session.
  ana.slot = 0xFFFF'FFFF'FFFFull;
  Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
  probe.reset();
  auto signature = provider.sign(ana, SoftHsm::kPinA, kData);
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error().code(), "token_removed");
  EXPECT_EQ(probe.calls("OpenSession"), 0);
}

TEST_F(Signing, AModuleThatCannotLoad) {
  auto ana = record("ana");
  // No file exists at this path inside the token directory, so loading the record's module fails.
  ana.module = token_.dir() / "gone.so";
  // The provider is given no modules, so the only module it can load is the one named in the
  // record.
  Pkcs11Provider provider({}, {});
  auto signature = provider.sign(ana, SoftHsm::kPinA, kData);
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error().code(), "module_load");
}

TEST_F(Signing, AlreadyLoggedInSignsAndIsLoggedOutAfterwards) {
  const auto ana = record("ana");
  Pkcs11Provider provider({{SoftHsm::module(), "SoftHSM2", true}}, {});
  // Another session of this process logs the user in first; login state is per token.
  void* lib = dlopen(SoftHsm::module().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))(&f), CKR_OK);
  CK_SESSION_HANDLE mine = 0;
  // Without CKF_RW_SESSION this is a read-only session, which is why the state checked later is
  // CKS_RO_PUBLIC_SESSION.
  ASSERT_EQ(f->C_OpenSession(ana.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine), CKR_OK);
  std::string pin = SoftHsm::kPinA;
  // C_Login takes a non-const pointer, so the PIN is copied into a mutable string first.
  ASSERT_EQ(f->C_Login(mine, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);

  auto signature = provider.sign(ana, SoftHsm::kPinA, kData);
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  EXPECT_TRUE(SoftHsm::verifies("ana", kData, *signature));
  CK_SESSION_INFO info{};
  ASSERT_EQ(f->C_GetSessionInfo(mine, &info), CKR_OK);
  // Because login state is per token, the provider's logout also ends this session's login.
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);  // the signature's C_Logout logged the token out
  f->C_CloseSession(mine);
  dlclose(lib);
}

TEST_F(Signing, FindsTheKeyByModulusOrAsTheOnlyKey) {
  // Token A holds four private keys (ana, bruno, anon, ana2); token B one (daniel, visible after login).
  auto ana = record("ana");
  auto daniel = record("daniel");
  auto eva = record("eva");
  Pkcs11Provider provider({{SoftHsm::module(), "SoftHSM2", true}}, {});
  const struct {
    std::string name;
    CertificateRecord record;
    const char* pin;
    std::string signer;  // whose key must have signed; empty: no key
  } cases[] = {
      {"no CKA_ID: modulus match",
       [&] {
         // Without a CKA_ID, the key must be found by comparing the certificate's modulus.
         auto r = ana;
         r.key_id.clear();
         return r;
       }(),
       SoftHsm::kPinA, "ana"},
      {"unknown CKA_ID: modulus match",
       [&] {
         auto r = ana;
         // 0x77 matches no key's CKA_ID, so the search must fall back to the modulus.
         r.key_id = {0x77};
         return r;
       }(),
       SoftHsm::kPinA, "ana"},
      {"unknown CKA_ID, one key",
       [&] {
         auto r = eva;
         // Eva's record is moved to token B's slot. Its key id and modulus match nothing, but
         // token B holds a single private key, which is used.
         r.slot = daniel.slot;
         r.key_id = {0x77};
         return r;
       }(),
       SoftHsm::kPinB, "daniel"},
      {"two or more keys, none matches",
       [&] {
         auto r = eva;
         // On token A, none of the four keys matches eva, so no key is chosen and signing fails
         // with no_private_key.
         r.slot = ana.slot;
         r.key_id = {0x77};
         return r;
       }(),
       SoftHsm::kPinA, ""},
  };
  for (const auto& c : cases) {
    auto signature = provider.sign(c.record, c.pin, kData);
    if (c.signer.empty()) {
      ASSERT_FALSE(signature.has_value()) << c.name;
      EXPECT_EQ(signature.error().code(), "no_private_key") << c.name;
      EXPECT_EQ(signature.error().message(), "o certificado escolhido não tem chave privada neste token");
    } else {
      ASSERT_TRUE(signature.has_value()) << c.name << ": " << signature.error().message();
      // Verified against the expected signer's certificate, so signing with a different key fails
      // the check.
      EXPECT_TRUE(SoftHsm::verifies(c.signer, kData, *signature)) << c.name;
    }
  }
}

}  // namespace
}  // namespace ondrel::core::pkcs11
