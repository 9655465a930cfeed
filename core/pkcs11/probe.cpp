// Pkcs11Provider::probe_tokens: what each module sees, for the diagnostics screen. Never logs in,
// never reads certificate contents.

#include "core/pkcs11/module.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/pkcs11/token.hpp"

namespace ondrel::core::pkcs11 {
namespace {

// Any failure in the token info, in any of the four text fields, in opening the session or in the
// certificate search fails the whole slot. Here a label that is not valid text is an error.
P11Result<TokenFound> probe_slot(const CK_FUNCTION_LIST& f, const DiscoveredModule& module, CK_SLOT_ID slot) {
  auto info = token_info(f, slot);
  if (!info) return std::unexpected(std::move(info.error()));
  TokenFound found;
  found.module_path = module.path;
  found.module_name = module.name;
  for (auto [field, out] :
       {std::pair{std::span<const unsigned char>(info->label), &found.label},
        std::pair{std::span<const unsigned char>(info->manufacturerID), &found.manufacturer},
        std::pair{std::span<const unsigned char>(info->model), &found.model},
        std::pair{std::span<const unsigned char>(info->serialNumber), &found.serial}}) {
    auto text = token_text(field);
    if (!text) return std::unexpected(std::move(text.error()));
    *out = std::move(*text);
  }
  auto session = Session::open(f, slot);
  if (!session) return std::unexpected(std::move(session.error()));
  auto certificates = session->find_certificates();
  if (!certificates) return std::unexpected(std::move(certificates.error()));
  // The count covers every certificate object the search returned, including CA certificates and
  // ones that list would filter out.
  found.slot = static_cast<std::uint64_t>(slot);
  found.certificates = certificates->size();
  // The PIN and login flags come from the token info read before the session was opened.
  found.login_required = (info->flags & CKF_LOGIN_REQUIRED) != 0;
  found.user_pin_locked = (info->flags & CKF_USER_PIN_LOCKED) != 0;
  found.user_pin_final_try = (info->flags & CKF_USER_PIN_FINAL_TRY) != 0;
  found.user_pin_count_low = (info->flags & CKF_USER_PIN_COUNT_LOW) != 0;
  return found;
}

}  // namespace

// Never fails as a whole. A module that cannot be loaded or whose slots cannot be listed gives one
// ProbeFailure. Otherwise each slot with a token gives one entry, so a module with no such slot
// adds none.
std::vector<TokenProbe> Pkcs11Provider::probe_tokens() {
  std::vector<TokenProbe> probes;
  for (const auto& module : modules_) {
    auto context = module_context(module.path);
    if (!context) {
      // A load failure is already an AgentError and is passed on as it is; PKCS#11 failures below
      // go through from_pkcs11_error.
      probes.emplace_back(ProbeFailure{module.path, std::move(context.error())});
      continue;
    }
    const auto& f = (*context)->functions();
    auto slots = slots_with_token(f);
    if (!slots) {
      probes.emplace_back(ProbeFailure{module.path, from_pkcs11_error(slots.error())});
      continue;
    }
    for (const CK_SLOT_ID slot : *slots) {
      auto found = probe_slot(f, module, slot);
      if (found) {
        probes.emplace_back(std::move(*found));
      } else {
        probes.emplace_back(ProbeFailure{module.path, from_pkcs11_error(found.error())});
      }
    }
  }
  return probes;
}

}  // namespace ondrel::core::pkcs11
