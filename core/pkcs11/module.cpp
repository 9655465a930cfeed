#include "core/pkcs11/module.hpp"

#include <random>

#include "core/base/log.hpp"
#include "core/pkcs11/discovery.hpp"
#include "core/pkcs11/failure.hpp"

namespace ondrel::core::pkcs11 {
namespace fs = std::filesystem;

namespace {

// PKCS#11 3.0's interface record and entry point; p11-kit's header stops at 2.40. A 3.0 function
// table begins with the 2.40 table, so the part we call reads the same.
struct Interface30 {
  CK_UTF8CHAR* name;
  void* function_list;
  CK_FLAGS flags;
};
using GetInterfaceFn = CK_RV (*)(CK_UTF8CHAR* name, CK_VERSION* version, Interface30** interface,
                                 CK_FLAGS flags);

AgentError load_error(const fs::path& path, std::string detail) {
  return AgentError::ModuleLoad{platform::path_to_text(path), std::move(detail)};
}

P11Result<CK_FUNCTION_LIST*> entry_points(const platform::DynamicLibrary& library) {
  if (auto* get_interface = reinterpret_cast<GetInterfaceFn>(library.symbol("C_GetInterface"))) {
    Interface30* interface = nullptr;
    const CK_RV rv = get_interface(nullptr, nullptr, &interface, 0);
    if (rv != CKR_OK) return std::unexpected(Pkcs11Failure::call("GetInterface", rv));
    if (interface == nullptr || interface->function_list == nullptr) {
      return std::unexpected(Pkcs11Failure::other("C_GetInterface returned no function list"));
    }
    return static_cast<CK_FUNCTION_LIST*>(interface->function_list);
  }
  auto* get_list = reinterpret_cast<CK_C_GetFunctionList>(library.symbol("C_GetFunctionList"));
  if (get_list == nullptr) {
    return std::unexpected(
        Pkcs11Failure::other("the library exports neither C_GetInterface nor C_GetFunctionList"));
  }
  CK_FUNCTION_LIST* list = nullptr;
  const CK_RV rv = get_list(&list);
  if (rv != CKR_OK) return std::unexpected(Pkcs11Failure::call("GetFunctionList", rv));
  if (list == nullptr)
    return std::unexpected(Pkcs11Failure::other("C_GetFunctionList returned no function list"));
  return list;
}

P11Result<void> initialize(const CK_FUNCTION_LIST& functions) {
  if (functions.C_Initialize == nullptr) return std::unexpected(Pkcs11Failure::null_function());
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = nullptr;
  args.DestroyMutex = nullptr;
  args.LockMutex = nullptr;
  args.UnlockMutex = nullptr;
  args.flags = CKF_OS_LOCKING_OK;  // the module is called from several threads; it may use the OS's locks
  args.pReserved = nullptr;
  const CK_RV rv = functions.C_Initialize(&args);
  // A library still loaded from an earlier context (we never finalise) answers "already initialised".
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return {};
  return std::unexpected(Pkcs11Failure::call("Initialize", rv));
}

}  // namespace

Result<ModuleContextPtr> load_module(const fs::path& path) {
  std::string why;
  auto library = platform::DynamicLibrary::open(path, why);
  if (!library) return std::unexpected(load_error(path, why));
  auto functions = entry_points(*library);
  if (!functions) return std::unexpected(load_error(path, functions.error().text()));
  if (auto ok = initialize(**functions); !ok) return std::unexpected(load_error(path, ok.error().text()));
  return std::make_shared<const ModuleContext>(std::move(library), *functions);
}

ContextTable::ContextTable() : contexts_(0, PathHash{std::random_device{}()}, PathEqual{}) {}

std::size_t ContextTable::PathHash::operator()(const fs::path& p) const noexcept {
  // Must agree with paths_equal: hash the parts that count, in order.
  std::size_t h = seed;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    h ^= std::hash<fs::path::string_type>{}(part.native()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

bool ContextTable::PathEqual::operator()(const fs::path& a, const fs::path& b) const noexcept {
  return paths_equal(a, b);
}

Result<ModuleContextPtr> ContextTable::module_context(const fs::path& path) {
  // Held across the load and C_Initialize: loads are serialised, and a lookup waits for a load.
  std::lock_guard guard(lock_);
  if (auto it = contexts_.find(path); it != contexts_.end()) return it->second;
  auto loaded = load_module(path);
  if (!loaded) return loaded;
  contexts_.emplace(path, *loaded);
  log::info(kProviderTarget, "módulo PKCS#11 carregado",
            {log::display("module", platform::path_to_text(path))});
  return loaded;
}

void ContextTable::reset_contexts() {
  // Each removal releases the table's reference: a module no one uses is unloaded here, one still in
  // use stays loaded until its user lets go.
  std::lock_guard guard(lock_);
  contexts_.clear();
}

}  // namespace ondrel::core::pkcs11
