// The token provider on SoftHSM2 beside the least sequence of bare PKCS#11 calls doing the same
// work: a warm listing of a token with 3 certificates (attributes read lengths first, then values,
// as the listing must; also against the lossy single call into fixed buffers), and a signature of
// 32 bytes. Prints the ratios provider / bare; asserts nothing.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/pkcs11/provider.hpp"
#include "support/softhsm.hpp"

namespace {

using namespace ondrel;
using test::SoftHsm;

// The data both sign benchmarks sign.
const std::vector<std::uint8_t> kData(32, 0x5a);

// Built once and shared by every benchmark: `f` is the function list of the module the token
// already loaded, and `slot` is token A's.
struct Setup {
  std::unique_ptr<SoftHsm> token;
  std::unique_ptr<core::pkcs11::Pkcs11Provider> provider;
  core::CertificateRecord ana;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
};

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed");
}

// Token A keeps ana with its chain (ac, raiz): 3 certificates. Token B goes.
Setup& setup() {
  // A function-local static is initialized once, on the first call. Each benchmark calls `setup()`
  // before its timed loop, so trimming the token and listing it are never timed.
  static Setup s = [] {
    Setup s;
    s.token = std::make_unique<SoftHsm>();
    const std::string drop = "softhsm2-util --delete-token --token 'Ondrel Teste B' >/dev/null";
    // With token B gone, every listing walks a single token; a failed delete throws before any
    // benchmark runs.
    if (std::system(drop.c_str()) != 0) throw std::runtime_error("cannot delete token B");
    // `RTLD_NOLOAD` only returns the module the token already loaded, so the bare calls share its
    // state with the provider.
    void* lib = dlopen(SoftHsm::module().c_str(), RTLD_NOW | RTLD_NOLOAD);
    check(reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))(&s.f), "C_GetFunctionList");
    s.slot = s.token->slot_of(SoftHsm::kTokenA);
    CK_SESSION_HANDLE h = 0;
    // A read-write session is needed for `C_DestroyObject`.
    check(s.f->C_OpenSession(s.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
          "C_OpenSession");
    // At most one object per label is destroyed; a label not on the token is skipped.
    for (const std::string label : {"bruno", "carla", "anon", "ana2"}) {
      CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
      check(s.f->C_FindObjectsInit(h, tmpl, 2), "C_FindObjectsInit");
      CK_OBJECT_HANDLE o = 0;
      CK_ULONG n = 0;
      check(s.f->C_FindObjects(h, &o, 1, &n), "C_FindObjects");
      check(s.f->C_FindObjectsFinal(h), "C_FindObjectsFinal");
      if (n == 1) check(s.f->C_DestroyObject(h, o), "C_DestroyObject");
    }
    s.f->C_CloseSession(h);
    s.provider = std::make_unique<core::pkcs11::Pkcs11Provider>(
        std::vector<core::pkcs11::DiscoveredModule>{{SoftHsm::module(), "SoftHSM2", true}},
        std::vector<core::pkcs11::MissingModule>{});
    auto records = s.provider->list();
    // With ana's chain still on the token, the listing must give exactly one record, ana's; any
    // other count throws.
    if (!records || records->size() != 1) throw std::runtime_error("unexpected listing");
    // Kept for `BM_ProviderSign` and for its `key_id` in `BM_BareSign`.
    s.ana = records->front();
    return s;
  }();
  return s;
}

// A warm listing: the first listing already ran in `setup()`.
void BM_ProviderList(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto records = s.provider->list();
    benchmark::DoNotOptimize(records);
  }
}

// Reads the attributes of one object as the listing must: lengths first, then the values into
// buffers of those lengths (`lengths_first`), or in one call into fixed buffers, which loses a value
// larger than its buffer when another attribute of the call is absent.
void read_attributes(const CK_FUNCTION_LIST& f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                     std::span<const CK_ATTRIBUTE_TYPE> types, bool lengths_first) {
  // Room for three attributes, the length of `kCert`, the longest list passed in.
  CK_ATTRIBUTE attrs[3];
  unsigned char fixed[3][4096];
  std::vector<unsigned char> buffers[3];
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Lengths first: a null value and length 0 make the first call report each length. Fixed:
    // 4096-byte buffers filled in one call.
    attrs[i] = {types[i], lengths_first ? nullptr : fixed[i], lengths_first ? 0 : sizeof fixed[i]};
  }
  (void)f.C_GetAttributeValue(h, object, attrs, types.size());
  if (lengths_first) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      // An unavailable attribute gets an empty buffer, so the second call asks it only for its
      // length again.
      buffers[i].resize(attrs[i].ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : attrs[i].ulValueLen);
      attrs[i].pValue = buffers[i].data();
    }
    (void)f.C_GetAttributeValue(h, object, attrs, types.size());
  }
  benchmark::DoNotOptimize(attrs);
}

// What the listing asks of the token, and nothing more.
void bare_list(benchmark::State& state, bool lengths_first) {
  auto& s = setup();
  const auto& f = *s.f;
  static constexpr CK_ATTRIBUTE_TYPE kCert[] = {CKA_VALUE, CKA_ID, CKA_LABEL};
  static constexpr CK_ATTRIBUTE_TYPE kKey[] = {CKA_ID};
  for (auto _ : state) {
    CK_ULONG count = 0;
    // Count first, then the list: the two-call pattern of `C_GetSlotList`; `CK_TRUE` lists only
    // slots with a token.
    check(f.C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(count);
    check(f.C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    for (CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO info{};
      check(f.C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
      // A slot whose token was never initialized holds no objects to read.
      if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
      CK_SESSION_HANDLE h = 0;
      check(f.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), "C_OpenSession");
      CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
      CK_CERTIFICATE_TYPE type = CKC_X_509;
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
      // Room for 10 handles, enough for the 3 certificates and their keys; the key search below
      // reuses the same array.
      CK_OBJECT_HANDLE objects[10];
      CK_ULONG found = 0;
      check(f.C_FindObjectsInit(h, tmpl, 2), "C_FindObjectsInit");
      check(f.C_FindObjects(h, objects, 10, &found), "C_FindObjects");
      check(f.C_FindObjectsFinal(h), "C_FindObjectsFinal");
      for (CK_ULONG i = 0; i < found; ++i) read_attributes(f, h, objects[i], kCert, lengths_first);
      // Keys are found only so their `CKA_ID` can be read.
      CK_OBJECT_CLASS key_cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE key_tmpl[] = {{CKA_CLASS, &key_cls, sizeof key_cls}};
      check(f.C_FindObjectsInit(h, key_tmpl, 1), "C_FindObjectsInit");
      check(f.C_FindObjects(h, objects, 10, &found), "C_FindObjects");
      check(f.C_FindObjectsFinal(h), "C_FindObjectsFinal");
      for (CK_ULONG i = 0; i < found; ++i) read_attributes(f, h, objects[i], kKey, lengths_first);
      f.C_CloseSession(h);
    }
  }
}

// Lengths first, as the provider must read.
void BM_BareList(benchmark::State& state) { bare_list(state, true); }
void BM_BareListFixedBuffers(benchmark::State& state) { bare_list(state, false); }

// A failed signature marks the benchmark as skipped instead of throwing out of the loop.
void BM_ProviderSign(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto signature = s.provider->sign(s.ana, SoftHsm::kPinA, kData);
    if (!signature) state.SkipWithError("signature failed");
    benchmark::DoNotOptimize(signature);
  }
}

// The least the token needs for one signature: session, login, key by ID, sign, logout, close.
void BM_BareSign(benchmark::State& state) {
  auto& s = setup();
  const auto& f = *s.f;
  std::string pin = SoftHsm::kPinA;
  for (auto _ : state) {
    CK_SESSION_HANDLE h = 0;
    check(f.C_OpenSession(s.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), "C_OpenSession");
    // A copy, since `C_Login` takes a non-const pointer.
    check(f.C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), "C_Login");
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_ID, const_cast<std::uint8_t*>(s.ana.key_id.data()), s.ana.key_id.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    check(f.C_FindObjectsInit(h, tmpl, 2), "C_FindObjectsInit");
    check(f.C_FindObjects(h, &key, 1, &found), "C_FindObjects");
    check(f.C_FindObjectsFinal(h), "C_FindObjectsFinal");
    // `CKM_SHA256_RSA_PKCS` hashes inside the token, so the 32 bytes go in as they are.
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    check(f.C_SignInit(h, &mechanism, key), "C_SignInit");
    // 512 bytes hold a signature of an RSA key of up to 4096 bits; `length` goes in as the room
    // and comes back as the size written.
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    check(f.C_Sign(h, const_cast<std::uint8_t*>(kData.data()), kData.size(), signature, &length), "C_Sign");
    benchmark::DoNotOptimize(signature);
    // Logging out and closing in every iteration makes each signature pay the session and login
    // anew, as the provider's whole `sign` is timed.
    f.C_Logout(h);
    f.C_CloseSession(h);
  }
}

// The certificate reading inside one listing (three certificates read, one chain built), to tell
// the token's share of the listing from the reader's.
void BM_ListingCertificateWork(benchmark::State& state) {
  // Called for its one-time setup, so the token is trimmed even when this benchmark runs alone.
  auto& s = setup();
  // The two chain certificates, parsed with the leaf and then used to build its chain.
  const std::vector<core::DerBytes> pool = {SoftHsm::der("raiz"), SoftHsm::der("ac")};
  const auto leaf = SoftHsm::der("ana");
  for (auto _ : state) {
    for (const auto& der : {pool[0], pool[1], leaf}) benchmark::DoNotOptimize(core::parse_certificate(der));
    benchmark::DoNotOptimize(core::build_chain(leaf, pool));
  }
  (void)s;
}

// `main` looks these names up for the ratios; a renamed function gives ratio 0.
BENCHMARK(BM_ProviderList);
BENCHMARK(BM_ListingCertificateWork);
BENCHMARK(BM_BareList);
BENCHMARK(BM_BareListFixedBuffers);
BENCHMARK(BM_ProviderSign);
BENCHMARK(BM_BareSign);

// Keeps each benchmark's adjusted real time (nanoseconds by default) by name, then prints the run
// as the console reporter would; a later run under the same name overwrites it.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  // 0 when either benchmark did not run (a filter left it out) or the divisor is 0.
  auto ratio = [&](const char* a, const char* b) {
    return recorder.ns.contains(a) && recorder.ns.contains(b) && recorder.ns[b] > 0
               ? recorder.ns[a] / recorder.ns[b]
               : 0.0;
  };
  std::printf("warm list (3 certificates): provider / bare = %.3f (goal: within 1.5)\n",
              ratio("BM_ProviderList", "BM_BareList"));
  std::printf("  the same against one call per object into fixed buffers: %.3f\n",
              ratio("BM_ProviderList", "BM_BareListFixedBuffers"));
  // A ratio of 0.25 prints as 25%.
  std::printf("certificate reading inside one listing: %.0f%% of the provider's listing\n",
              100.0 * ratio("BM_ListingCertificateWork", "BM_ProviderList"));
  std::printf("sign 32 bytes:              provider / bare = %.3f (goal: within 1.10)\n",
              ratio("BM_ProviderSign", "BM_BareSign"));
  benchmark::Shutdown();
  return 0;
}
