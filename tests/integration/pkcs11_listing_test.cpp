// Listing certificates on real SoftHSM2 tokens (see tests/support/softhsm_token.sh for what they
// hold), and through the fault module for what SoftHSM cannot show.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "core/base/crypto.hpp"
#include "core/base/log.hpp"
#include "core/pkcs11/provider.hpp"
#include "support/fault_probe.hpp"
#include "support/softhsm.hpp"
#include "support/x509_fixtures.hpp"

namespace ondrel::core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using test::SoftHsm;

// Log target that every provider event carries; the tests compare each captured event's target
// against it.
constexpr std::string_view kTarget = "ondrel_sign_core::pkcs11::provider";

// SoftHSM2 entry with its third field set to true; the catalogue test below expects that field,
// test_only, to be true for the SoftHSM2 module it finds.
DiscoveredModule softhsm_module() { return {SoftHsm::module(), "SoftHSM2", true}; }
// Fault module entry named as if it came from agent.toml. Passing ONDREL_FAULT_MODULE_V2 instead
// gives a second library that reaches the same tokens, which the deduplication test relies on.
DiscoveredModule fault_module(const char* path = ONDREL_FAULT_MODULE) {
  return {path, "configurado (agent.toml)", false};
}

// "ANA" comes before "ANA MARIA DA SILVA" (a prefix first); ana and ana2 share that display name
// and come in the order of their ids.
std::vector<std::string> with_anas(std::vector<std::string> rest) {
  // A record's id is the SHA-256 hex of its DER (checked below), and ana and ana2 share a display
  // name, so their order follows the lower hash. The expected order is worked out here rather than
  // fixed; for example, if ana's hash sorts first, the list is anon, ana, ana2 and then the rest.
  const bool ana_first = crypto::sha256_hex(SoftHsm::der("ana")) < crypto::sha256_hex(SoftHsm::der("ana2"));
  // anon leads because its display name "ANA" is a prefix of "ANA MARIA DA SILVA".
  std::vector<std::string> out = {"anon", ana_first ? "ana" : "ana2", ana_first ? "ana2" : "ana"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Throws rather than returning end(), so a missing label stops the test with a named error instead
// of dereferencing an invalid iterator.
const CertificateRecord& by_label(const std::vector<CertificateRecord>& records, const std::string& label) {
  const auto it = std::ranges::find(records, label, &CertificateRecord::label);
  if (it == records.end()) throw std::runtime_error("no record " + label);
  return *it;
}

// Labels in listing order, so that one assertion checks both which certificates are listed and
// their order.
std::vector<std::string> names(const std::vector<CertificateRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.label);
  return out;
}

// Both ONDREL_ variables are held in ScopedEnv with no value, so a test sees a fault or a
// configured module only when it sets one itself. capture_ collects the log events from the start
// of each test.
class Listing : public ::testing::Test {
 protected:
  SoftHsm token_;
  test::ScopedEnv fault_{"ONDREL_FAULT", nullptr};
  test::ScopedEnv modules_{"ONDREL_PKCS11_MODULE", nullptr};
  log::CaptureSink capture_;
};

TEST_F(Listing, ListsSigningCertificatesWithTheirChains) {
  // The expected listing is anon, ana, ana2, daniel, eva: five records out of the two tokens.
  Pkcs11Provider provider({softhsm_module()}, {});
  EXPECT_EQ(provider.name(), "pkcs11");
  auto records = provider.list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  // bruno (no signing usage) and carla (key not visible while the token shows keys) are dropped;
  // token B hides its keys, so eva stays.
  ASSERT_EQ(names(*records), with_anas({"daniel", "eva"}));

  const auto& ana = by_label(*records, "ana");
  EXPECT_EQ(ana.der, SoftHsm::der("ana"));
  // The id and the fingerprint are both the SHA-256 hex of the DER, so two listings of the same
  // certificate give the same id.
  EXPECT_EQ(ana.id, crypto::sha256_hex(ana.der));
  EXPECT_EQ(ana.id, ana.info.fingerprint);
  EXPECT_EQ(ana.provider, "pkcs11");
  EXPECT_EQ(ana.info.display_name, "ANA MARIA DA SILVA");
  // The chain runs from the issuing CA to the root, both taken from the same token as ana.
  EXPECT_EQ(ana.chain, (std::vector<DerBytes>{SoftHsm::der("ac"), SoftHsm::der("raiz")}));
  EXPECT_EQ(ana.module, SoftHsm::module());
  EXPECT_EQ(ana.token_label, "Ondrel Teste A");
  EXPECT_EQ(ana.key_id, (std::vector<std::uint8_t>{0x01}));
  EXPECT_EQ(ana.label, "ana");  // stored as "  ana  "
  EXPECT_EQ(ana.slot, token_.slot_of(SoftHsm::kTokenA));

  // A certificate without CKA_ID gets an empty key_id but is still listed, and so is one with no
  // keyUsage at all.
  const auto& anon = by_label(*records, "anon");  // no CKA_ID, no keyUsage extension: listed
  EXPECT_TRUE(anon.key_id.empty());
  EXPECT_EQ(anon.info.display_name, "ANA");

  // daniel sits on token B, and the CA certificates on token A are not used to build its chain, so
  // the chain stays empty.
  const auto& daniel = by_label(*records, "daniel");  // CA certificates of another token are not used
  EXPECT_TRUE(daniel.chain.empty());
  EXPECT_EQ(daniel.token_label, "Ondrel Teste B");
  EXPECT_EQ(daniel.slot, token_.slot_of(SoftHsm::kTokenB));

  // Each dropped certificate leaves one debug event whose only field is its label. The key check
  // applies only while the token shows private keys.
  const auto no_key = capture_.with_message("certificado sem chave privada visível; ignorado");
  ASSERT_EQ(no_key.size(), 1u);
  EXPECT_EQ(no_key[0].level, log::Level::debug);
  EXPECT_EQ(no_key[0].target, kTarget);
  EXPECT_EQ(no_key[0].fields, (std::vector<log::Field>{log::text("label", "carla")}));
  const auto no_usage = capture_.with_message("certificado sem keyUsage de assinatura; ignorado");
  ASSERT_EQ(no_usage.size(), 1u);
  EXPECT_EQ(no_usage[0].level, log::Level::debug);
  EXPECT_EQ(no_usage[0].fields, (std::vector<log::Field>{log::text("label", "bruno")}));
}

TEST_F(Listing, ATokenThatHidesItsKeysIsNotFiltered) {
  // With private keys hidden by the fault module, the key filter is not applied, so carla comes
  // back and no "no visible key" event is logged.
  test::ScopedEnv fault("ONDREL_FAULT", "hide_private_keys");
  Pkcs11Provider provider({fault_module()}, {});
  auto records = provider.list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ(names(*records), with_anas({"carla", "daniel", "eva"}));
  EXPECT_TRUE(capture_.with_message("certificado sem chave privada visível; ignorado").empty());
}

TEST_F(Listing, UnreadableAndEmptyCertificatesAreSkipped) {
  // carla's value is made unparseable and eva's is returned empty. Both are dropped, but only the
  // unparseable one is logged.
  test::ScopedEnv fault("ONDREL_FAULT", "hide_private_keys,bad_value=carla,no_value=eva");
  Pkcs11Provider provider({fault_module()}, {});
  auto records = provider.list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ(names(*records), with_anas({"daniel"}));
  std::vector<log::Event> unreadable;
  for (const auto& e : capture_.events()) {
    if (e.message.starts_with("certificado ignorado: ")) unreadable.push_back(e);
  }
  ASSERT_EQ(unreadable.size(), 1u);  // the certificate without a value goes silently
  EXPECT_EQ(unreadable[0].level, log::Level::debug);
  EXPECT_EQ(unreadable[0].target, kTarget);
  // The message nests the parse error: skip prefix, then invalid certificate, then invalid DER,
  // then the parser's own detail.
  EXPECT_TRUE(unreadable[0].message.starts_with("certificado ignorado: certificado inválido: DER inválido: "))
      << unreadable[0].message;
  EXPECT_EQ(unreadable[0].fields, (std::vector<log::Field>{log::text("label", "carla")}));
}

TEST_F(Listing, ValuesLargerThanTheFirstBufferAreReadInFull) {
  // A listing with no fault gives the expected records, so the buffers_too_small run must match it
  // field for field.
  Pkcs11Provider plain({fault_module()}, {});
  auto expected = plain.list();
  ASSERT_TRUE(expected.has_value());
  test::ScopedEnv fault("ONDREL_FAULT", "buffers_too_small");
  test::FaultProbe probe;
  Pkcs11Provider provider({fault_module()}, {});
  auto records = provider.list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ(*records, *expected);
  // A nonzero count shows the probe really saw attribute reads through the faulted module while
  // the buffers were forced too small.
  EXPECT_GT(probe.calls("GetAttributeValue"), 0);
}

// A module may answer a call that both lacks an attribute and has too small a buffer for another by
// naming the absence alone; a certificate over 4 KiB read beside such an attribute is still listed.
TEST_F(Listing, ALargeCertificateBesideAnAbsentAttributeIsReadInFull) {
  test::CertSpec spec = test::icp::ecpf_spec();
  // The 5000-byte OCTET STRING extension pushes the DER above 4096 bytes, the case the test name
  // describes.
  spec.extensions.push_back({"1.3.6.1.4.1.99999.1", test::der::tlv(test::der::kOctetString, test::der::Bytes(5000, 'x'))});
  const DerBytes large = test::make_certificate(spec);
  ASSERT_GT(large.size(), 4096u);
  token_.put_certificate(SoftHsm::kTokenA, SoftHsm::kPinA, "grande", large);
  // CKA_ID (0x102) answered as CKR_ATTRIBUTE_TYPE_INVALID (0x12), then as CKR_ATTRIBUTE_SENSITIVE (0x11).
  for (const char* fault : {"absent=102:12", "absent=102:11"}) {
    SCOPED_TRACE(fault);
    test::ScopedEnv env("ONDREL_FAULT", fault);
    Pkcs11Provider provider({fault_module()}, {});
    auto records = provider.list();
    ASSERT_TRUE(records.has_value()) << records.error().message();
    const auto it = std::ranges::find(*records, std::string("grande"), &CertificateRecord::label);
    ASSERT_NE(it, records->end()) << "the large certificate was lost";
    EXPECT_EQ(it->der, large);
    EXPECT_EQ(it->info.display_name, "FULANO DE TAL");
    EXPECT_TRUE(it->key_id.empty());
    // The normal-sized ana must still read correctly in the same listing.
    EXPECT_EQ(by_label(*records, "ana").der, SoftHsm::der("ana"));
  }
}

TEST_F(Listing, OneTokenSeenThroughTwoModulesIsListedOnceUnderTheFirst) {
  // The V2 fault module comes first and reaches the same tokens as SoftHSM2, so each certificate
  // appears once and every record names V2's path.
  Pkcs11Provider provider({fault_module(ONDREL_FAULT_MODULE_V2), softhsm_module()}, {});
  auto records = provider.list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  ASSERT_EQ(names(*records), with_anas({"daniel", "eva"}));
  for (const auto& r : *records) EXPECT_EQ(r.module, fs::path(ONDREL_FAULT_MODULE_V2));
}

TEST_F(Listing, NoModuleAtAll) {
  // With no module at all, the error is module_not_found, unlike the no_token error when modules
  // exist but none loads.
  Pkcs11Provider provider({}, {});
  auto records = provider.list();
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error().code(), "module_not_found");
  EXPECT_EQ(records.error().message(),
            "módulo PKCS#11 não encontrado: nenhum driver PKCS#11 encontrado nesta máquina");
}

TEST_F(Listing, ModulesThatFailToLoadGiveNoToken) {
  test::TempDir dir;
  // 200 bytes of 'x' cannot be loaded as a library.
  test::write_file(dir / "text.so", std::string(200, 'x'));
  const fs::path text = dir / "text.so";
  Pkcs11Provider provider({{text, "configurado (agent.toml)", false}}, {});
  auto records = provider.list();
  ASSERT_FALSE(records.has_value());
  // The load failure gives no_token for the listing, plus exactly one warning. The path appears
  // twice because the loader's own detail begins with the path.
  EXPECT_EQ(records.error().code(), "no_token");
  const auto events = capture_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "falha ao carregar o módulo PKCS#11 " + text.string() + ": " + text.string() +
                                   ": invalid ELF header");
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{log::display("module", text.string())}));
}

TEST_F(Listing, AFailingSlotListSkipsTheModule) {
  // The fault module's slot list fails with CKR_DEVICE_ERROR (as the message shows), so that
  // module is skipped with one warning and the listing falls through to SoftHSM2.
  test::ScopedEnv fault("ONDREL_FAULT", "GetSlotList=0x30");
  Pkcs11Provider provider({fault_module(), softhsm_module()}, {});
  auto records = provider.list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ(names(*records), with_anas({"daniel", "eva"}));
  EXPECT_EQ((*records)[0].module, SoftHsm::module());
  const auto events = capture_.with_message(
      "get_slots_with_token: GetSlotList: PKCS11 error: CKR_DEVICE_ERROR: Some problem has occurred with the "
      "token "
      "and/or slot.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::warn);
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{log::display("module", ONDREL_FAULT_MODULE)}));
}

TEST_F(Listing, SlotFailuresDropThatSlotAndAreLogged) {
  const struct {
    const char* fault;
    std::string message;
  } cases[] = {
      {"OpenSession=0xE0", "o token foi removido durante a operação"},
      {"FindObjects=0x32", "o token foi removido durante a operação"},
      {"GetAttributeValue=0x5",
       "erro PKCS#11 em GetAttributeValue: CKR_GENERAL_ERROR: Some horrible, unrecoverable error has "
       "occurred."},
  };
  // Each case fails one call on every slot: the listing still succeeds but is empty, and one
  // warning is logged per slot.
  for (const auto& c : cases) {
    test::ScopedEnv fault("ONDREL_FAULT", c.fault);
    // A fresh probe for each case, so the call counts below cover only this case.
    test::FaultProbe probe;
    capture_.clear();
    Pkcs11Provider provider({fault_module()}, {});
    auto records = provider.list();
    ASSERT_TRUE(records.has_value()) << c.fault;  // slots were seen: an empty list, no error
    EXPECT_TRUE(records->empty());
    std::vector<std::vector<log::Field>> fields;
    for (const auto& e : capture_.with_message(c.message)) {
      EXPECT_EQ(e.level, log::Level::warn);
      EXPECT_EQ(e.target, kTarget);
      fields.push_back(e.fields);
    }
    // The expected fields are module then slot, one entry per token slot, in the order
    // token_slots() gives.
    std::vector<std::vector<log::Field>> expected;  // one event per slot, in slot order
    for (const auto slot : token_.token_slots()) {
      expected.push_back({log::display("module", ONDREL_FAULT_MODULE), log::num("slot", slot)});
    }
    EXPECT_EQ(fields, expected) << c.fault;
    // Every session that opened was closed.
    EXPECT_EQ(probe.calls("CloseSession"),
              probe.calls("OpenSession") - (std::string(c.fault).starts_with("Open") ? 2 : 0))
        << c.fault;
    // Listing never logs in, whatever fails.
    EXPECT_EQ(probe.calls("Login"), 0);
  }
}

TEST_F(Listing, TwoListingsLoadOnceARescanLoadsAgain) {
  Pkcs11Provider provider({softhsm_module()}, {});
  ASSERT_TRUE(provider.list().has_value());
  ASSERT_TRUE(provider.list().has_value());
  // A second listing reuses the loaded module, so only one load is logged. After reset_contexts
  // the next listing loads it again, and a second load is logged.
  EXPECT_EQ(capture_.with_message("módulo PKCS#11 carregado").size(), 1u);
  provider.reset_contexts();
  ASSERT_TRUE(provider.list().has_value());
  EXPECT_EQ(capture_.with_message("módulo PKCS#11 carregado").size(), 2u);
}

TEST_F(Listing, DiscoveryThroughTheEnvironment) {
  test::ScopedEnv env("ONDREL_PKCS11_MODULE", ONDREL_FAULT_MODULE);
  // The path from ONDREL_PKCS11_MODULE is stored canonicalised, with the variable named in its
  // source. Construction loads nothing; the first list() does.
  const auto provider = new_provider({});
  ASSERT_FALSE(provider->modules().empty());
  EXPECT_EQ(provider->modules()[0], (DiscoveredModule{fs::canonical(ONDREL_FAULT_MODULE),
                                                      "configurado (ONDREL_PKCS11_MODULE)", false}));
  EXPECT_TRUE(provider->missing().empty());
  EXPECT_TRUE(capture_.with_message("módulo PKCS#11 carregado").empty());  // nothing loads at construction
  auto records = provider->list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  ASSERT_EQ(names(*records), with_anas({"daniel", "eva"}));
  EXPECT_EQ((*records)[0].module, fs::canonical(ONDREL_FAULT_MODULE));
}

TEST_F(Listing, TheCatalogueAloneFindsSoftHsmAndLaterDriversAreNotSeen) {
  test::TempDir dir;
  const fs::path later = dir / "later.so";
  const std::vector<std::string> configured = {later.string()};
  // later.so does not exist when the provider is built, so it goes into missing() with source
  // agent.toml, while the built-in catalogue alone finds SoftHSM2 and marks it test_only.
  const auto provider = new_provider(configured);
  const auto modules = provider->modules();
  const auto softhsm = std::ranges::find(modules, std::string("SoftHSM2"), &DiscoveredModule::name);
  ASSERT_NE(softhsm, modules.end());
  EXPECT_TRUE(softhsm->test_only);
  EXPECT_EQ(provider->missing(), (std::vector<MissingModule>{{later, "agent.toml"}}));

  // A driver installed after start-up is seen neither by a listing nor after a rescan.
  fs::copy_file(ONDREL_FAULT_MODULE_V2, later);
  // Even after the file is copied into place, neither pass, including the one after
  // reset_contexts, picks it up. The module and missing lists are fixed at construction.
  for (int pass = 0; pass < 2; ++pass) {
    auto records = provider->list();
    ASSERT_TRUE(records.has_value()) << records.error().message();
    EXPECT_EQ(names(*records), with_anas({"daniel", "eva"}));
    for (const auto& r : *records) EXPECT_EQ(r.module, softhsm->path);
    provider->reset_contexts();
  }
  EXPECT_EQ(provider->modules(), modules);
  EXPECT_EQ(provider->missing(), (std::vector<MissingModule>{{later, "agent.toml"}}));
}

TEST_F(Listing, DiscoveryThroughTheProfileFolder) {
  test::TempDir home;
  fs::create_directories(home / "drivers");
  fs::copy_file(ONDREL_FAULT_MODULE_V2, home / "drivers/token.so");
  test::ScopedEnv home_env("HOME", home.path().c_str());
  // "~" is expanded from HOME. The existing driver is stored canonicalised; gone.so, which cannot
  // be canonicalised, is recorded in missing() at its expanded path.
  const std::vector<std::string> configured = {"~/drivers/token.so", "~/drivers/gone.so"};
  const auto provider = new_provider(configured);
  ASSERT_FALSE(provider->modules().empty());
  EXPECT_EQ(provider->modules()[0],
            (DiscoveredModule{fs::canonical(home / "drivers/token.so"), "configurado (agent.toml)", false}));
  EXPECT_EQ(provider->missing(), (std::vector<MissingModule>{{home / "drivers/gone.so", "agent.toml"}}));
  auto records = provider->list();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ((*records)[0].module, fs::canonical(home / "drivers/token.so"));
}

}  // namespace
}  // namespace ondrel::core::pkcs11
