#pragma once
// A loaded and initialised PKCS#11 module, and the table that loads each module once.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/base/error.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::core::pkcs11 {

inline constexpr std::string_view kProviderTarget = "ondrel_sign_core::pkcs11::provider";

/// One loaded, initialised module: the library and its entry points. Shared by reference count; the
/// last release unloads the library. C_Finalize is never called: another user of the same library
/// in this process (or a later load of it) would lose its state.
class ModuleContext {
 public:
  ModuleContext(std::unique_ptr<platform::DynamicLibrary> library, CK_FUNCTION_LIST* functions) noexcept
      : library_(std::move(library)), functions_(functions) {}
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  [[nodiscard]] const CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }

 private:
  std::unique_ptr<platform::DynamicLibrary> library_;
  CK_FUNCTION_LIST* functions_;  // owned by the library; valid while it stays loaded
};

using ModuleContextPtr = std::shared_ptr<const ModuleContext>;

/// Loads the library at `path`, finds its entry points (C_GetInterface when exported, else
/// C_GetFunctionList) and initialises it for use from several threads. Every failure is ModuleLoad,
/// and leaves the library unloaded.
[[nodiscard]] Result<ModuleContextPtr> load_module(const std::filesystem::path& path);

/// The provider's module table: path to loaded module, behind one lock. The lock is held for the
/// whole load and C_Initialize of a module, and never while a module is used.
class ContextTable {
 public:
  ContextTable();

  /// The module of `path`, loaded and initialised on first use. Failures are not remembered.
  [[nodiscard]] Result<ModuleContextPtr> module_context(const std::filesystem::path& path);
  /// Drops every module; each is unloaded once no one still uses it.
  void reset_contexts();

 private:
  struct PathHash {
    std::size_t seed;
    std::size_t operator()(const std::filesystem::path& p) const noexcept;
  };
  struct PathEqual {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const noexcept;
  };

  mutable std::mutex lock_;
  std::unordered_map<std::filesystem::path, ModuleContextPtr, PathHash, PathEqual>
      contexts_;  // guarded by lock_
};

}  // namespace ondrel::core::pkcs11
