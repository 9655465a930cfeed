// Pkcs11Provider::list: the certificates the user can sign with, on every token of every module,
// seen without logging in.

#include <algorithm>
#include <array>
#include <iterator>

#include "core/base/log.hpp"
#include "core/pkcs11/module.hpp"
#include "core/pkcs11/provider.hpp"
#include "core/pkcs11/token.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core::pkcs11 {
namespace {

// A non-CA certificate held with its DER, CKA_ID (empty when the token gave none) and cleaned
// label until the private-key and keyUsage checks decide whether it becomes a record.
struct Candidate {
  DerBytes der;
  Bytes id;
  std::string label;
  CertificateInfo info;
};

std::string module_text(const std::filesystem::path& path) { return platform::path_to_text(path); }

// Certificates and their chains from one slot. The session is closed on every path.
P11Result<std::vector<CertificateRecord>> search_slot(const CK_FUNCTION_LIST& f,
                                                      const std::filesystem::path& module, CK_SLOT_ID slot) {
  // A token whose info cannot be read, or whose label is not valid text, still gets searched; its
  // records just carry an empty token label.
  std::string token_label;
  if (auto info = token_info(f, slot)) {
    token_label = token_text(info->label).value_or("");
  }

  auto session = Session::open(f, slot);
  if (!session) return std::unexpected(std::move(session.error()));

  auto certificates = session->find_certificates();
  if (!certificates) return std::unexpected(std::move(certificates.error()));

  std::vector<DerBytes> ca_pool;
  std::vector<CertificateInfo> ca_info;  // read from ca_pool, entry by entry
  std::vector<Candidate> candidates;
  // The order here fixes the indices read below: 0 is the DER, 1 the ID, 2 the label.
  static constexpr std::array<CK_ATTRIBUTE_TYPE, 3> kCertAttributes = {CKA_VALUE, CKA_ID, CKA_LABEL};
  for (const CK_OBJECT_HANDLE object : *certificates) {
    auto values = session->attributes(object, kCertAttributes);
    if (!values) return std::unexpected(std::move(values.error()));
    auto& value = (*values)[0];
    const auto& id = (*values)[1];
    const auto& raw_label = (*values)[2];
    // An object whose CKA_VALUE could not be read is skipped without a log entry.
    if (!value) continue;
    std::string label;
    // An absent label stays empty; a present one is first made valid UTF-8, so bad bytes never
    // fail the slot.
    if (raw_label)
      label = std::string(
          utf8::trim_white_space(utf8::to_valid({reinterpret_cast<const char*>(raw_label->data()), raw_label->size()})));
    auto info = parse_certificate(*value);
    // A certificate that does not parse is logged at debug level and dropped; the rest of the slot
    // is still searched.
    if (!info) {
      log::debug(kProviderTarget, "certificado ignorado: " + info.error().message(),
                 {log::text("label", label)});
      continue;
    }
    // CA certificates are never offered for signing; they only feed chain building. ca_pool and
    // ca_info grow together, so entry i of one describes entry i of the other.
    if (info->is_ca) {
      ca_pool.push_back(std::move(*value));
      ca_info.push_back(std::move(*info));
    } else {
      candidates.push_back({std::move(*value), id.value_or(Bytes{}), std::move(label), std::move(*info)});
    }
  }

  // Keys the token shows without login. A failed search filters nothing.
  std::vector<Bytes> key_ids;
  // Keys whose CKA_ID cannot be read, or that have none, add nothing, so they cannot rule a
  // certificate out.
  if (auto keys = session->find_class(CKO_PRIVATE_KEY)) {
    static constexpr std::array<CK_ATTRIBUTE_TYPE, 1> kKeyAttributes = {CKA_ID};
    for (const CK_OBJECT_HANDLE key : *keys) {
      auto values = session->attributes(key, kKeyAttributes);
      if (values && (*values)[0]) key_ids.push_back(std::move(*(*values)[0]));
    }
  }

  std::vector<CertificateRecord> records;
  for (auto& c : candidates) {
    // A token that hides its keys, or a certificate without an ID, cannot be checked: it passes.
    if (!key_ids.empty() && !c.id.empty() && std::ranges::find(key_ids, c.id) == key_ids.end()) {
      log::debug(kProviderTarget, "certificado sem chave privada visível; ignorado",
                 {log::text("label", c.label)});
      continue;
    }
    if (!c.info.can_sign) {
      log::debug(kProviderTarget, "certificado sem keyUsage de assinatura; ignorado",
                 {log::text("label", c.label)});
      continue;
    }
    // Chains use only the CA certificates of this same slot; a CA held on another token or module
    // is not used.
    auto chain = build_chain(c.info, ca_pool, ca_info);
    records.push_back({.id = c.info.fingerprint,
                       .provider = "pkcs11",
                       .info = std::move(c.info),
                       .der = std::move(c.der),
                       .chain = std::move(chain),
                       .module = module,
                       .token_label = token_label,
                       .key_id = std::move(c.id),
                       .label = std::move(c.label),
                       .slot = static_cast<std::uint64_t>(slot)});
  }
  return records;
}

}  // namespace

// Fails only when no slot with a token was found at all. Failures of single modules or slots are
// logged and skipped, so the result can be an empty list.
Result<std::vector<CertificateRecord>> Pkcs11Provider::list() {
  std::vector<CertificateRecord> result;
  bool seen_slot = false;
  for (const auto& m : modules_) {
    auto context = module_context(m.path);  // held for the module's whole turn: a rescan cannot unload it
    if (!context) {
      log::warn(kProviderTarget, context.error().message(), {log::display("module", module_text(m.path))});
      continue;
    }
    const auto& f = (*context)->functions();
    auto slots = slots_with_token(f);
    if (!slots) {
      log::warn(kProviderTarget, "get_slots_with_token: " + slots.error().text(),
                {log::display("module", module_text(m.path))});
      continue;
    }
    for (const CK_SLOT_ID slot : *slots) {
      auto records = search_slot(f, m.path, slot);
      // Set before the result is checked: if every slot's search fails, the answer is an empty
      // list, not NoToken.
      seen_slot = true;
      if (!records) {
        log::warn(kProviderTarget, from_pkcs11_error(records.error()).message(),
                  {log::display("module", module_text(m.path)),
                   log::num("slot", static_cast<std::uint64_t>(slot))});
        continue;
      }
      std::ranges::move(*records, std::back_inserter(result));
    }
  }
  if (!seen_slot) {
    // ModuleNotFound only when no module is configured at all; modules that exist but fail to load
    // or show no token give NoToken.
    if (modules_.empty())
      return std::unexpected(AgentError::ModuleNotFound{"nenhum driver PKCS#11 encontrado nesta máquina"});
    return std::unexpected(AgentError::NoToken{});
  }
  // Byte order on the name, then the id; of copies of one certificate the first found stays.
  std::ranges::stable_sort(result, [](const CertificateRecord& a, const CertificateRecord& b) {
    if (a.info.display_name != b.info.display_name) return a.info.display_name < b.info.display_name;
    return a.id < b.id;
  });
  // unique drops only neighbours. Records with the same id and the same display name sit side by
  // side after the sort, and the stable sort keeps the order they were found in.
  const auto dup = std::ranges::unique(result, {}, &CertificateRecord::id);
  result.erase(dup.begin(), dup.end());
  return result;
}

}  // namespace ondrel::core::pkcs11
