// Signatures, listings, probes and rescans at the same time. The fault module holds a chosen call
// so that the overlap is certain, not left to timing. Run under ThreadSanitizer with the tsan preset.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "core/base/log.hpp"
#include "core/pkcs11/provider.hpp"
#include "support/fault_probe.hpp"
#include "support/softhsm.hpp"

namespace ondrel::core::pkcs11 {
namespace {

using test::SoftHsm;

const std::vector<std::uint8_t> kData = {1, 2, 3, 4, 5, 6, 7, 8};

class Concurrency : public ::testing::Test {
 protected:
  SoftHsm token_;
  test::ScopedEnv fault_{"ONDREL_FAULT", nullptr};
  test::FaultProbe probe_;
  Pkcs11Provider provider_{{{ONDREL_FAULT_MODULE, "m", false}}, {}};

  CertificateRecord ana() {
    auto records = provider_.list();
    EXPECT_TRUE(records.has_value());
    for (auto& r : *records) {
      if (r.label == "ana") return r;
    }
    ADD_FAILURE() << "no ana";
    return {};
  }
};

TEST_F(Concurrency, ListingAndProbingRunWhileASignatureHoldsTheSigningLock) {
  const auto record = ana();
  probe_.block("Sign");
  auto signing =
      std::async(std::launch::async, [&] { return provider_.sign(record, SoftHsm::kPinA, kData); });
  probe_.wait_blocked(1);  // the signature is inside C_Sign, holding sign_lock

  auto records = provider_.list();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 5u);
  EXPECT_EQ(provider_.probe_tokens().size(), 2u);

  probe_.release();
  auto signature = signing.get();
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  EXPECT_TRUE(SoftHsm::verifies("ana", kData, *signature));
}

TEST_F(Concurrency, ARescanDuringASignatureDoesNotUnloadTheModule) {
  const auto record = ana();
  log::CaptureSink capture;
  probe_.block("Sign");
  auto signing =
      std::async(std::launch::async, [&] { return provider_.sign(record, SoftHsm::kPinA, kData); });
  probe_.wait_blocked(1);

  provider_.reset_contexts();
  auto records = provider_.list();  // the table let go: the module loads again beside the one in use
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(capture.with_message("módulo PKCS#11 carregado").size(), 1u);
  provider_.reset_contexts();

  probe_.release();
  auto signature = signing.get();
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  EXPECT_TRUE(SoftHsm::verifies("ana", kData, *signature));
}

TEST_F(Concurrency, ARescanDuringAListingDoesNotUnloadTheModule) {
  probe_.block("FindObjects");
  auto listing = std::async(std::launch::async, [&] { return provider_.list(); });
  probe_.wait_blocked(1);
  auto in_use = provider_.module_context(ONDREL_FAULT_MODULE);
  ASSERT_TRUE(in_use.has_value());
  provider_.reset_contexts();
  // The table let go of the module (the next use loads another) while the listing still holds it.
  auto reloaded = provider_.module_context(ONDREL_FAULT_MODULE);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_NE(in_use->get(), reloaded->get());
  probe_.release();
  auto records = listing.get();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 5u);
}

TEST_F(Concurrency, TwoSignaturesRunOneAfterTheOther) {
  const auto record = ana();
  probe_.reset();
  probe_.block("Sign");
  auto first = std::async(std::launch::async, [&] { return provider_.sign(record, SoftHsm::kPinA, kData); });
  probe_.wait_blocked(1);
  auto second = std::async(std::launch::async, [&] { return provider_.sign(record, SoftHsm::kPinA, kData); });
  // The second has checked its slot and now waits for sign_lock: it opens no session meanwhile.
  probe_.wait_calls("GetSlotList", 4);  // two calls per slot list: count, then the slots
  std::this_thread::yield();
  EXPECT_EQ(probe_.calls("OpenSession"), 1);
  probe_.release();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());

  // The two sessions follow each other: neither interleaves with the other.
  std::stringstream trace(probe_.trace());
  std::vector<std::string> session_calls;
  for (std::string call; std::getline(trace, call, ',');) {
    if (call == "OpenSession" || call == "Login" || call == "Sign" || call == "Logout" ||
        call == "CloseSession") {
      session_calls.push_back(call);
    }
  }
  const std::vector<std::string> one = {"OpenSession", "Login", "Sign", "Sign", "Logout", "CloseSession"};
  std::vector<std::string> two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_EQ(session_calls, two);
}

}  // namespace
}  // namespace ondrel::core::pkcs11
