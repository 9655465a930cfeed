// Loading modules through the real path: SoftHSM2 (C_GetFunctionList), OpenSC and the fault module
// (C_GetInterface), and files that are no module.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/pkcs11/module.hpp"
#include "support/fault_probe.hpp"
#include "support/softhsm.hpp"

namespace ondrel::core::pkcs11 {
namespace {

namespace fs = std::filesystem;
// Info message logged once for each successful load, so its count tells how many times a module
// was loaded.
constexpr std::string_view kLoaded = "módulo PKCS#11 carregado";

// Expected error text: a fixed prefix, the path, then the loader's or module's detail.
std::string load_message(const fs::path& path, const std::string& detail) {
  return "falha ao carregar o módulo PKCS#11 " + path.string() + ": " + detail;
}

// RTLD_NOLOAD returns a handle only when the library is already mapped and never loads it. The
// extra reference it takes is dropped at once, so the check leaves the count unchanged.
bool is_loaded(const fs::path& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// Each test gets its own ContextTable, so no loaded module carries over between tests.
class ModuleLoading : public ::testing::Test {
 protected:
  test::SoftHsm token_;
  test::ScopedEnv fault_{"ONDREL_FAULT", nullptr};
  log::CaptureSink capture_;
  ContextTable table_;
};

TEST_F(ModuleLoading, LoadsOnceAndAgainAfterAReset) {
  const fs::path path = test::SoftHsm::module();
  auto first = table_.module_context(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = table_.module_context(path);
  ASSERT_TRUE(second.has_value());
  // Two lookups without a reset return the same context object and log a single load.
  EXPECT_EQ(first->get(), second->get());
  auto events = capture_.with_message(kLoaded);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::info);
  EXPECT_EQ(events[0].target, "ondrel_sign_core::pkcs11::provider");
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{log::display("module", path.string())}));

  // SoftHSM stays initialised (nothing calls C_Finalize): the reload's C_Initialize answers
  // CKR_CRYPTOKI_ALREADY_INITIALIZED, which is success.
  table_.reset_contexts();
  auto third = table_.module_context(path);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(capture_.with_message(kLoaded).size(), 2u);
}

TEST_F(ModuleLoading, PrefersCGetInterface) {
  test::FaultProbe probe;
  // C_GetFunctionList is made to fail, yet the load succeeds, and the trace shows only
  // C_GetInterface and then C_Initialize, so C_GetInterface is tried first.
  test::ScopedEnv fault("ONDREL_FAULT", "GetFunctionList=0x5");
  auto context = table_.module_context(ONDREL_FAULT_MODULE);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_EQ(probe.trace(), "GetInterface,Initialize");
}

TEST_F(ModuleLoading, OpenScLoadsThroughItsCGetInterface) {
  // The fixture keeps OpenSC loaded for the whole program (see SoftHsm).
  const fs::path opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  // Confirms that OpenSC is already mapped and exports C_GetInterface before the table loads it.
  void* lib = dlopen(opensc.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(dlsym(lib, "C_GetInterface"), nullptr);
  dlclose(lib);
  auto context = table_.module_context(opensc);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_NE((*context)->functions().C_GetSlotList, nullptr);
}

TEST_F(ModuleLoading, FailuresAreModuleLoadAndNotRemembered) {
  test::TempDir dir;
  test::write_file(dir / "text.so", std::string(200, 'x'));
  const fs::path text = dir / "text.so";
  const fs::path none = dir / "none.so";
  const struct {
    fs::path path;
    const char* fault;
    std::string detail;
  } cases[] = {
      {text, nullptr, text.string() + ": invalid ELF header"},
      {none, nullptr, none.string() + ": cannot open shared object file: No such file or directory"},
      {ONDREL_NO_ENTRY_MODULE, nullptr, "the library exports neither C_GetInterface nor C_GetFunctionList"},
      {ONDREL_FAULT_MODULE_V2, "GetFunctionList=0x5",
       "GetFunctionList: PKCS11 error: CKR_GENERAL_ERROR: Some horrible, unrecoverable error has occurred."},
      {ONDREL_FAULT_MODULE, "GetInterface=0x6",
       "GetInterface: PKCS11 error: CKR_FUNCTION_FAILED: The requested function could not be performed, but "
       "detailed "
       "information about why not is not available in this error return."},
      {ONDREL_FAULT_MODULE, "Initialize=0x6",
       "Initialize: PKCS11 error: CKR_FUNCTION_FAILED: The requested function could not be performed, but "
       "detailed "
       "information about why not is not available in this error return."},
  };
  // Every case fails with module_load and the exact detail, and leaves the library unmapped.
  for (const auto& c : cases) {
    test::ScopedEnv fault("ONDREL_FAULT", c.fault);
    auto context = table_.module_context(c.path);
    ASSERT_FALSE(context.has_value()) << c.path;
    EXPECT_EQ(context.error().code(), "module_load");
    EXPECT_EQ(context.error().message(), load_message(c.path, c.detail));
    EXPECT_FALSE(is_loaded(c.path)) << c.path;  // unloaded again
  }
  // No failure is cached: the next call on the fault module loads it and logs a load, and a
  // further call returns that same context.
  EXPECT_TRUE(capture_.with_message(kLoaded).empty());

  // The next caller tries again; the module it loads is then kept.
  auto context = table_.module_context(ONDREL_FAULT_MODULE);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_EQ(capture_.with_message(kLoaded).size(), 1u);
  auto again = table_.module_context(ONDREL_FAULT_MODULE);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), context->get());
}

TEST_F(ModuleLoading, AMissingDependencyFailsAndIsTriedAgain) {
  test::TempDir dir;
  const fs::path module = dir / "libondrel_needs_gone.so";
  fs::copy_file(ONDREL_NEEDS_GONE, module);
  // The first attempt fails in the dynamic loader because the dependency cannot be found.
  auto first = table_.module_context(module);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(
      first.error().message(),
      load_message(module, "libondrel_gone.so: cannot open shared object file: No such file or directory"));

  // Once the dependency exists, the second attempt gets as far as the symbol lookup, showing that
  // the first failure was not remembered.
  fs::copy_file(ONDREL_GONE, dir / "libondrel_gone.so");  // the dependency arrives: loading is tried again
  auto second = table_.module_context(module);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            load_message(module, "the library exports neither C_GetInterface nor C_GetFunctionList"));
}

TEST_F(ModuleLoading, AlreadyInitialisedCountsAsSuccess) {
  // With C_Initialize made to return this code, the load still yields a context, so it counts as
  // success.
  test::ScopedEnv fault("ONDREL_FAULT", "Initialize=0x191");
  auto context = table_.module_context(ONDREL_FAULT_MODULE_V2);
  ASSERT_TRUE(context.has_value()) << context.error().message();
}

TEST_F(ModuleLoading, AResetNeverUnloadsAModuleInUse) {
  const fs::path path = ONDREL_FAULT_MODULE_V2;
  auto context = table_.module_context(path);
  ASSERT_TRUE(context.has_value());
  // The reset drops only the table's reference; the caller's context keeps the library mapped and
  // its function table usable.
  table_.reset_contexts();
  EXPECT_TRUE(is_loaded(path));
  EXPECT_NE((*context)->functions().C_GetSlotList, nullptr);
  // Releasing the last reference unmaps the library.
  context->reset();  // the last user lets go: unloaded now
  EXPECT_FALSE(is_loaded(path));
}

}  // namespace
}  // namespace ondrel::core::pkcs11
