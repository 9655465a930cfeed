// The diagnostics probe on real SoftHSM2 tokens and through the fault module.

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/pkcs11/provider.hpp"
#include "support/fault_probe.hpp"
#include "support/softhsm.hpp"

namespace ondrel::core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using test::SoftHsm;

// The SoftHSM tokens exist for each test, and ONDREL_FAULT is held by ScopedEnv with no value
// unless a test sets its own.
class Probe : public ::testing::Test {
 protected:
  SoftHsm token_;
  test::ScopedEnv fault_{"ONDREL_FAULT", nullptr};
};

TEST_F(Probe, OneEntryPerTokenInSlotOrder) {
  test::FaultProbe probe;
  // The fault module fronts the two SoftHSM tokens, so the probe returns one TokenFound per token,
  // in slot order.
  Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "SoftHSM via teste", false}}, {});
  const auto probes = provider.probe_tokens();
  ASSERT_EQ(probes.size(), 2u);
  // In slot order, whichever token that puts first.
  EXPECT_EQ((std::vector<std::uint64_t>{std::get<TokenFound>(probes[0]).slot,
                                        std::get<TokenFound>(probes[1]).slot}),
            token_.token_slots());
  // Which token comes first depends on the slot numbers, so the label picks out A and B.
  const bool a_first = std::get<TokenFound>(probes[0]).label == "Ondrel Teste A";
  const auto& a = std::get<TokenFound>(probes[a_first ? 0 : 1]);
  const auto& b = std::get<TokenFound>(probes[a_first ? 1 : 0]);
  EXPECT_EQ(a.module_path, fs::path(ONDREL_FAULT_MODULE));
  EXPECT_EQ(a.module_name, "SoftHSM via teste");
  EXPECT_EQ(a.label, "Ondrel Teste A");  // padded with blanks on the token
  EXPECT_EQ(a.manufacturer, "SoftHSM project");
  EXPECT_EQ(a.model, "SoftHSM v2");
  // The serial is 16 characters with no blanks left in it.
  EXPECT_EQ(a.serial.size(), 16u);
  EXPECT_EQ(a.serial.find(' '), std::string::npos);
  EXPECT_EQ(a.slot, token_.slot_of(SoftHsm::kTokenA));
  // The count covers every certificate object on the token, not only the signing certificates that
  // a listing keeps.
  EXPECT_EQ(a.certificates, 7u);  // CA certificates and those without a key count too
  EXPECT_TRUE(a.login_required);
  EXPECT_FALSE(a.user_pin_locked);
  EXPECT_FALSE(a.user_pin_final_try);
  EXPECT_EQ(b.label, "Ondrel Teste B");
  EXPECT_EQ(b.certificates, 2u);
  EXPECT_EQ(b.slot, token_.slot_of(SoftHsm::kTokenB));
  // The probe neither logs in nor reads attributes, and it closes every session it opens.
  EXPECT_EQ(probe.calls("Login"), 0);
  EXPECT_EQ(probe.calls("GetAttributeValue"), 0);
  EXPECT_EQ(probe.calls("CloseSession"), probe.calls("OpenSession"));
}

TEST_F(Probe, ShowsThePinFlags) {
  const struct {
    const char* flags;
    bool locked, final_try, count_low;
  } cases[] = {
      {"token_flags=0x40000", true, false, false},
      {"token_flags=0x20000", false, true, false},
      {"token_flags=0x10000", false, false, true},
  };
  // Each flag value set on every token turns on exactly one of the three PIN fields.
  for (const auto& c : cases) {
    test::ScopedEnv fault("ONDREL_FAULT", c.flags);
    Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
    const auto probes = provider.probe_tokens();
    ASSERT_EQ(probes.size(), 2u);
    const auto& a = std::get<TokenFound>(probes[0]);  // the flags are added to every token
    EXPECT_EQ(a.user_pin_locked, c.locked) << c.flags;
    EXPECT_EQ(a.user_pin_final_try, c.final_try) << c.flags;
    EXPECT_EQ(a.user_pin_count_low, c.count_low) << c.flags;
  }
}

TEST_F(Probe, FailuresBecomeEntries) {
  test::TempDir dir;
  test::write_file(dir / "text.so", std::string(200, 'x'));
  const fs::path text = dir / "text.so";
  log::CaptureSink capture;
  {
    test::ScopedEnv fault("ONDREL_FAULT", "OpenSession=0x5");
    // A module that fails to load gives one ProbeFailure first; then each of the fault module's
    // two slots gives a failure for its failed OpenSession.
    Pkcs11Provider provider({{text, "configurado (agent.toml)", false}, {ONDREL_FAULT_MODULE, "m", false}},
                            {});
    const auto probes = provider.probe_tokens();
    ASSERT_EQ(probes.size(), 3u);
    const auto& load = std::get<ProbeFailure>(probes[0]);
    EXPECT_EQ(load.module_path, text);
    EXPECT_EQ(load.error.code(), "module_load");
    for (std::size_t i = 1; i < 3; ++i) {
      const auto& slot = std::get<ProbeFailure>(probes[i]);
      EXPECT_EQ(slot.module_path, fs::path(ONDREL_FAULT_MODULE));
      EXPECT_EQ(
          slot.error.message(),
          "erro PKCS#11 em OpenSession: CKR_GENERAL_ERROR: Some horrible, unrecoverable error has occurred.");
    }
  }
  {
    // When the slot list itself fails, there is a single entry for the module, with code
    // token_removed.
    test::ScopedEnv fault("ONDREL_FAULT", "GetSlotList=0xE0");
    Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
    const auto probes = provider.probe_tokens();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(std::get<ProbeFailure>(probes[0]).error.code(), "token_removed");
  }
  {
    // A failed object count turns that slot into a failure entry, and both sessions are still
    // closed.
    test::ScopedEnv fault("ONDREL_FAULT", "FindObjects=0x30");
    test::FaultProbe probe;
    Pkcs11Provider provider({{ONDREL_FAULT_MODULE, "m", false}}, {});
    const auto probes = provider.probe_tokens();
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(std::get<ProbeFailure>(probes[1]).error.message(),
              "erro PKCS#11 em FindObjects: CKR_DEVICE_ERROR: Some problem has occurred with the token "
              "and/or slot.");
    EXPECT_EQ(probe.calls("CloseSession"), 2);  // closed also when the count failed
  }
  // The probe logs nothing of its own; only the loads are logged.
  for (const auto& e : capture.events()) EXPECT_EQ(e.message, "módulo PKCS#11 carregado");
}

TEST_F(Probe, NoModuleNoEntryAndAnEmptyReaderNoEntry) {
  // No modules give no entries. OpenSC with no reader service shows no slot with a token, which
  // gives no entries rather than a failure.
  Pkcs11Provider none({}, {});
  EXPECT_TRUE(none.probe_tokens().empty());
  // OpenSC without a reader service shows no slot with a token.
  Pkcs11Provider opensc({{"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "OpenSC", false}}, {});
  EXPECT_TRUE(opensc.probe_tokens().empty());
}

}  // namespace
}  // namespace ondrel::core::pkcs11
