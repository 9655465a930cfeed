/*
 * Builds the PKCS#11 provider from the results of module discovery and passes module loading and
 * unloading on to its context table. new_provider runs discovery and the missing-module check on
 * the same configured texts.
 */
#include "core/pkcs11/provider.hpp"

#include "core/pkcs11/module.hpp"

namespace ondrel::core::pkcs11 {

Pkcs11Provider::Pkcs11Provider(std::vector<DiscoveredModule> modules, std::vector<MissingModule> missing)
    : modules_(std::move(modules)), contexts_(std::make_unique<ContextTable>()), missing_(std::move(missing)) {}

Pkcs11Provider::~Pkcs11Provider() = default;

Result<ModuleContextPtr> Pkcs11Provider::module_context(const std::filesystem::path& path) {
  return contexts_->module_context(path);
}

void Pkcs11Provider::reset_contexts() { contexts_->reset_contexts(); }

std::shared_ptr<Pkcs11Provider> new_provider(std::span<const std::string> pkcs11_modules) {
  // Discovery runs here and nowhere else: drivers installed later are not seen until a restart.
  auto modules = discover_modules(pkcs11_modules);
  auto missing = missing_modules(pkcs11_modules);
  // The two lists move into the provider, which keeps them unchanged from then on.
  return std::make_shared<Pkcs11Provider>(std::move(modules), std::move(missing));
}

}  // namespace ondrel::core::pkcs11
