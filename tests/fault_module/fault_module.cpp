// A PKCS#11 module for tests: forwards every call to SoftHSM2 and injects the fault that the
// environment variable ONDREL_FAULT names, read at every call so one process can try several.
//
// ONDREL_FAULT is a comma-separated list of:
//   <Function>=<hex rv>   that function (name without "C_") answers rv without forwarding
//   token_flags=<hex>     C_GetTokenInfo adds these flags
//   no_sha256_rsa         C_SignInit with CKM_SHA256_RSA_PKCS answers CKR_MECHANISM_INVALID
//   hide_private_keys     searches for private keys find nothing
//   bad_value=<label>     the CKA_VALUE of the object with this CKA_LABEL reads as bytes that are no DER
//   no_value=<label>      the object with this CKA_LABEL has no CKA_VALUE
//   buffers_too_small     C_GetAttributeValue refuses every buffer of 4096 bytes or more with
//                         CKR_BUFFER_TOO_SMALL, as a token whose values are that large would
//   absent=<type>:<rv>    (both hex) every object lacks the attribute <type>, and C_GetAttributeValue
//                         answers rv (CKR_ATTRIBUTE_TYPE_INVALID or CKR_ATTRIBUTE_SENSITIVE) whenever
//                         it is asked, also when another buffer was too small: a module may name
//                         any one of several errors
//   no_login              the function table has no C_Login
//   pin_refused=<hex rv>  C_Login answers rv where SoftHSM refuses the PIN as CKR_PIN_INCORRECT, as a
//                         token that names a wrong PIN otherwise would; the right PIN still logs in
//   sign_length=<hex>     C_Sign's size query (no output buffer) reports this length
//   signed_length=<hex>   C_Sign with an output buffer reports this length after SoftHSM signed
//   hang=<Function>       that function never returns, as a driver stuck on its hardware; the module
//                         says so once on stderr ("ondrel_fault: C_<Function> hangs")
// The library also exports a few ondrel_fault_* functions through which a test reads what the
// module saw (call trace, signed input) and holds a call until it releases it.
//
// Built twice: with C_GetInterface (PKCS#11 3.0 style) and, with ONDREL_FAULT_NO_INTERFACE,
// without it.

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef ONDREL_FAULT_TARGET
#define ONDREL_FAULT_TARGET "/usr/lib/softhsm/libsofthsm2.so"
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_list{};           // built once: threads may be calling through it during a reload
CK_FUNCTION_LIST g_list_no_login{};  // the same without C_Login
std::once_flag g_built;
CK_RV g_build_rv = CKR_OK;

std::mutex g_mutex;  // guards the record below
std::condition_variable g_changed;
std::vector<std::string> g_trace;
std::vector<unsigned char> g_sign_input;
CK_MECHANISM_TYPE g_sign_mechanism = 0;
std::string g_block;  // the function that waits for release
int g_blocked = 0;    // how many calls are waiting now
bool g_released = false;
std::vector<unsigned char> g_login_pin;

std::string fault_text() {
  const char* v = std::getenv("ONDREL_FAULT");
  return v ? v : "";
}

std::vector<std::string> fault_items() {
  std::vector<std::string> items;
  std::stringstream in(fault_text());
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool has(std::string_view flag) {
  for (const auto& item : fault_items()) {
    if (item == flag) return true;
  }
  return false;
}

std::optional<std::string> text_of(std::string_view key) {
  for (const auto& item : fault_items()) {
    const auto eq = item.find('=');
    if (eq != std::string::npos && std::string_view(item).substr(0, eq) == key) return item.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<unsigned long> value_of(std::string_view key) {
  for (const auto& item : fault_items()) {
    const auto eq = item.find('=');
    if (eq != std::string::npos && std::string_view(item).substr(0, eq) == key) {
      return std::strtoul(item.c_str() + eq + 1, nullptr, 16);
    }
  }
  return std::nullopt;
}

// Records the call, waits while a test holds it, and answers the injected value if there is one.
std::optional<CK_RV> enter(const char* function) {
  if (text_of("hang") == function) {
    std::fprintf(stderr, "ondrel_fault: C_%s hangs\n", function);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  {
    std::unique_lock lock(g_mutex);
    g_trace.emplace_back(function);
    if (g_block == function) {
      ++g_blocked;
      g_changed.notify_all();
      g_changed.wait(lock, [] { return g_released; });
      --g_blocked;
    }
    g_changed.notify_all();
  }
  if (auto rv = value_of(function)) return static_cast<CK_RV>(*rv);
  return std::nullopt;
}

CK_RV load_real() {
  if (g_real != nullptr) return CKR_OK;
  void* lib = dlopen(ONDREL_FAULT_TARGET, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return CKR_GENERAL_ERROR;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (get == nullptr || get(&g_real) != CKR_OK) return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV f_Initialize(void* args) {
  if (auto rv = enter("Initialize")) return *rv;
  return g_real->C_Initialize(args);
}

CK_RV f_GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  if (auto rv = enter("GetSlotList")) return *rv;
  return g_real->C_GetSlotList(present, list, count);
}

CK_RV f_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  if (auto rv = enter("GetTokenInfo")) return *rv;
  const CK_RV rv = g_real->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK) {
    if (auto flags = value_of("token_flags")) info->flags |= *flags;
  }
  return rv;
}

CK_RV f_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* session) {
  if (auto rv = enter("OpenSession")) return *rv;
  return g_real->C_OpenSession(slot, flags, app, notify, session);
}

CK_RV f_CloseSession(CK_SESSION_HANDLE session) {
  if (auto rv = enter("CloseSession")) return *rv;
  return g_real->C_CloseSession(session);
}

CK_RV f_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
  {
    std::lock_guard lock(g_mutex);
    g_login_pin.assign(pin, pin + len);
  }
  if (auto rv = enter("Login")) return *rv;
  const CK_RV rv = g_real->C_Login(session, user, pin, len);
  if (rv == CKR_PIN_INCORRECT) {
    if (auto refused = value_of("pin_refused")) return static_cast<CK_RV>(*refused);
  }
  return rv;
}

CK_RV f_Logout(CK_SESSION_HANDLE session) {
  if (auto rv = enter("Logout")) return *rv;
  return g_real->C_Logout(session);
}

// Whether the object's CKA_LABEL is `label`.
bool labelled(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& label) {
  char buffer[256];
  CK_ATTRIBUTE a{CKA_LABEL, buffer, sizeof buffer};
  if (g_real->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return false;
  return std::string_view(buffer, a.ulValueLen) == label;
}

CK_RV f_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                          CK_ULONG n) {
  if (auto rv = enter("GetAttributeValue")) return *rv;
  if (has("buffers_too_small")) {
    bool refused = false;
    for (CK_ULONG i = 0; i < n; ++i) {
      if (tmpl[i].pValue != nullptr && tmpl[i].ulValueLen >= 4096) {
        tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        refused = true;
      }
    }
    if (refused) return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = g_real->C_GetAttributeValue(session, object, tmpl, n);
  if (const auto absent = text_of("absent")) {
    const CK_ATTRIBUTE_TYPE type = std::strtoul(absent->c_str(), nullptr, 16);
    const auto colon = absent->find(':');
    const CK_RV absent_rv = colon == std::string::npos ? CKR_ATTRIBUTE_TYPE_INVALID
                                                       : std::strtoul(absent->c_str() + colon + 1, nullptr, 16);
    for (CK_ULONG i = 0; i < n; ++i) {
      if (tmpl[i].type != type) continue;
      tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = absent_rv;
    }
  }
  const auto bad = text_of("bad_value");
  const auto none = text_of("no_value");
  for (CK_ULONG i = 0; i < n; ++i) {
    if (tmpl[i].type != CKA_VALUE || tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    if (none && labelled(session, object, *none)) {
      tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (bad && tmpl[i].pValue != nullptr && labelled(session, object, *bad)) {
      std::memset(tmpl[i].pValue, 0x01, tmpl[i].ulValueLen);
    }
  }
  return rv;
}

CK_RV f_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG n) {
  if (auto rv = enter("FindObjectsInit")) return *rv;
  if (has("hide_private_keys")) {
    std::vector<CK_ATTRIBUTE> copy(tmpl, tmpl + n);
    static CK_OBJECT_CLASS nothing = CKO_VENDOR_DEFINED;  // a class SoftHSM holds no object of
    for (auto& a : copy) {
      if (a.type == CKA_CLASS && a.ulValueLen == sizeof(CK_OBJECT_CLASS) &&
          *static_cast<CK_OBJECT_CLASS*>(a.pValue) == CKO_PRIVATE_KEY) {
        a.pValue = &nothing;
      }
    }
    return g_real->C_FindObjectsInit(session, copy.data(), n);
  }
  return g_real->C_FindObjectsInit(session, tmpl, n);
}

CK_RV f_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG max, CK_ULONG* count) {
  if (auto rv = enter("FindObjects")) return *rv;
  return g_real->C_FindObjects(session, found, max, count);
}

CK_RV f_FindObjectsFinal(CK_SESSION_HANDLE session) {
  if (auto rv = enter("FindObjectsFinal")) return *rv;
  return g_real->C_FindObjectsFinal(session);
}

CK_RV f_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  if (auto rv = enter("SignInit")) return *rv;
  if (mechanism != nullptr && mechanism->mechanism == CKM_SHA256_RSA_PKCS && has("no_sha256_rsa")) {
    return CKR_MECHANISM_INVALID;
  }
  {
    std::lock_guard lock(g_mutex);
    g_sign_mechanism = mechanism != nullptr ? mechanism->mechanism : ~0UL;
  }
  return g_real->C_SignInit(session, mechanism, key);
}

CK_RV f_Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* signature, CK_ULONG* sig_len) {
  if (auto rv = enter("Sign")) return *rv;
  {
    std::lock_guard lock(g_mutex);
    g_sign_input.assign(data, data + len);
  }
  const CK_RV rv = g_real->C_Sign(session, data, len, signature, sig_len);
  if (rv == CKR_OK) {
    if (auto length = value_of(signature == nullptr ? "sign_length" : "signed_length")) *sig_len = *length;
  }
  return rv;
}

CK_RV build_lists() {
  if (const CK_RV rv = load_real(); rv != CKR_OK) return rv;
  g_list = *g_real;
  g_list.C_Initialize = f_Initialize;
  g_list.C_GetSlotList = f_GetSlotList;
  g_list.C_GetTokenInfo = f_GetTokenInfo;
  g_list.C_OpenSession = f_OpenSession;
  g_list.C_CloseSession = f_CloseSession;
  g_list.C_Login = f_Login;
  g_list.C_Logout = f_Logout;
  g_list.C_GetAttributeValue = f_GetAttributeValue;
  g_list.C_FindObjectsInit = f_FindObjectsInit;
  g_list.C_FindObjects = f_FindObjects;
  g_list.C_FindObjectsFinal = f_FindObjectsFinal;
  g_list.C_SignInit = f_SignInit;
  g_list.C_Sign = f_Sign;
  g_list_no_login = g_list;
  g_list_no_login.C_Login = nullptr;
  return CKR_OK;
}

// The table this load should see, or the failure to build the tables.
CK_RV current_list(CK_FUNCTION_LIST** list) {
  std::call_once(g_built, [] { g_build_rv = build_lists(); });
  if (g_build_rv != CKR_OK) return g_build_rv;
  *list = has("no_login") ? &g_list_no_login : &g_list;
  return CKR_OK;
}

}  // namespace

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (auto rv = enter("GetFunctionList")) return *rv;
  return current_list(list);
}

#ifndef ONDREL_FAULT_NO_INTERFACE
namespace {
struct Interface30 {
  CK_UTF8CHAR* name;
  void* function_list;
  CK_FLAGS flags;
};
Interface30 g_interface{reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("PKCS 11")), nullptr, 0};
Interface30 g_interface_no_login{reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("PKCS 11")), nullptr, 0};
}  // namespace

EXPORT CK_RV C_GetInterface(CK_UTF8CHAR* name, CK_VERSION* version, Interface30** interface, CK_FLAGS flags) {
  if (auto rv = enter("GetInterface")) return *rv;
  if (name != nullptr || version != nullptr || flags != 0)
    return CKR_ARGUMENTS_BAD;  // we only offer the default
  CK_FUNCTION_LIST* list = nullptr;
  if (const CK_RV rv = current_list(&list); rv != CKR_OK) return rv;
  auto& chosen = list == &g_list ? g_interface : g_interface_no_login;
  chosen.function_list = list;  // always the same value for the same record
  *interface = &chosen;
  return CKR_OK;
}
#endif

// ---- What the test reads back ------------------------------------------------------------------

/// The calls so far, comma-separated, into `out` (truncated to `cap`); returns the full length.
EXPORT size_t ondrel_fault_trace(char* out, size_t cap) {
  std::lock_guard lock(g_mutex);
  std::string all;
  for (const auto& t : g_trace) all += (all.empty() ? "" : ",") + t;
  if (cap > 0) {
    const size_t n = std::min(cap - 1, all.size());
    std::memcpy(out, all.data(), n);
    out[n] = '\0';
  }
  return all.size();
}

/// The input of the last C_Sign and the mechanism of the last C_SignInit that reached SoftHSM.
EXPORT size_t ondrel_fault_sign_input(unsigned char* out, size_t cap, unsigned long* mechanism) {
  std::lock_guard lock(g_mutex);
  std::memcpy(out, g_sign_input.data(), std::min(cap, g_sign_input.size()));
  *mechanism = g_sign_mechanism;
  return g_sign_input.size();
}

/// The PIN bytes of the last C_Login, exactly as passed.
EXPORT size_t ondrel_fault_login_pin(unsigned char* out, size_t cap) {
  std::lock_guard lock(g_mutex);
  std::memcpy(out, g_login_pin.data(), std::min(cap, g_login_pin.size()));
  return g_login_pin.size();
}

EXPORT void ondrel_fault_reset() {
  std::lock_guard lock(g_mutex);
  g_trace.clear();
  g_sign_input.clear();
  g_login_pin.clear();
  g_sign_mechanism = 0;
}

/// Calls of `function` wait from now on until ondrel_fault_release.
EXPORT void ondrel_fault_block(const char* function) {
  std::lock_guard lock(g_mutex);
  g_block = function;
  g_released = false;
}

/// Waits until `n` calls are held.
EXPORT void ondrel_fault_wait_blocked(int n) {
  std::unique_lock lock(g_mutex);
  g_changed.wait(lock, [n] { return g_blocked >= n; });
}

/// Waits until `function` has been called at least `n` times in all.
EXPORT void ondrel_fault_wait_calls(const char* function, int n) {
  std::unique_lock lock(g_mutex);
  g_changed.wait(lock, [&] {
    int count = 0;
    for (const auto& t : g_trace) count += t == function;
    return count >= n;
  });
}

EXPORT void ondrel_fault_release() {
  std::lock_guard lock(g_mutex);
  g_released = true;
  g_block.clear();
  g_changed.notify_all();
}
