// list_certificates and rescan_certificates: the certificates of the connected tokens as the page
// shows them.

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "app/commands/commands.hpp"
#include "core/pkcs11/discovery.hpp"

namespace ondrel::app::commands {
namespace {

// Floors the instant to whole days, so a time late in a day still gives that day, and writes the
// result as year-month-day with zero padding: an instant of zero gives 1970-01-01.
std::string calendar_date(std::chrono::sys_seconds instant) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(instant)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Moves the texts out of the view it takes by value. The keys keep the order of insertion because
// the object is ordered, and an absent document becomes null.
nlohmann::ordered_json view_json(CertificateView view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = std::move(view.id);
  out["name"] = std::move(view.name);
  out["document"] = view.document ? nlohmann::ordered_json(std::move(*view.document)) : nullptr;
  out["kind"] = std::move(view.kind);
  out["issuer"] = std::move(view.issuer);
  out["not_after"] = std::move(view.not_after);
  out["valid"] = view.valid;
  out["token_label"] = std::move(view.token_label);
  out["module"] = std::move(view.module);
  out["chain_len"] = view.chain_len;
  out["test_only"] = view.test_only;
  return out;
}

// The blocking job: it owns its handles of the one provider and releases them when it ends.
struct CertificatesBlockingJob {
  std::shared_ptr<core::CertificateProvider> provider;
  std::shared_ptr<core::pkcs11::Pkcs11Provider> pkcs11_provider;
  bool rescan = false;
  core::Result<std::vector<core::CertificateRecord>> operator()() {
    // On a rescan the contexts are reset before the listing, and both happen on the blocking
    // thread.
    if (rescan) pkcs11_provider->reset_contexts();
    return provider->list();
  }
};

}  // namespace

// When both numbers are present the CNPJ is the one shown. The kind is "e-CPF" whenever there is
// no CNPJ, even if there is no CPF either.
CertificateView make_certificate_view(const core::CertificateRecord& record,
                                      std::chrono::system_clock::time_point now) {
  const core::CertificateInfo& info = record.info;
  CertificateView view;
  view.id = record.id;
  view.name = info.display_name;
  if (info.cnpj) {
    view.document = core::format_cnpj(*info.cnpj);
  } else if (info.cpf) {
    view.document = core::mask_cpf(*info.cpf);
  }
  view.kind = info.cnpj ? "e-CNPJ" : "e-CPF";
  view.issuer = info.issuer_cn;
  view.not_after = calendar_date(info.not_after);
  // Compared in whole seconds: certificates may end in 9999 (RFC 5280's "no well-defined expiration"),
  // far past what the clock's nanoseconds can hold.
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  // Checked at a whole second, both ends count: a `now` in the last second of `not_after` is still
  // valid, and the next second is not.
  view.valid = info.not_before <= second && second <= info.not_after;  // both bounds included
  view.token_label = record.token_label;
  view.module = core::pkcs11::path_text(record.module);
  // Counts only the chain entries kept in the record.
  view.chain_len = record.chain.size();
  return view;
}

// Uses the system clock at the moment of the call.
CertificateView make_certificate_view(const core::CertificateRecord& record) {
  return make_certificate_view(record, std::chrono::system_clock::now());
}

nlohmann::ordered_json write_certificate_list(std::vector<CertificateView> views) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& view : views) out.push_back(view_json(std::move(view)));
  return out;
}

// Builds the test-only set before the job starts, on the caller's thread. Paths are written with
// the same `path_text` that later fills `view.module`, so the two strings can match.
void certificate_listing(AppState& state, core::Runtime& runtime, bool rescan, Done done) {
  std::unordered_set<std::string> test_only;
  for (const auto& module : state.pkcs11_provider->modules()) {
    if (module.test_only) test_only.insert(core::pkcs11::path_text(module.path));
  }
  // The job holds its own copies of both provider pointers. Those copies keep the providers alive
  // until the job ends.
  runtime.run_blocking_then(
      CertificatesBlockingJob{state.provider, state.pkcs11_provider, rescan},
      [test_only = std::move(test_only), done = std::move(done)](auto listed) mutable {
        done(answer_caught([&]() -> CommandResult {
          // The outer failure means the blocking job did not deliver, and it is answered as
          // `internal` without a log. The inner failure is the provider's own error, and
          // `to_command_error` logs it.
          if (!listed) return std::unexpected(internal_error(listed.error()));
          if (!*listed) return std::unexpected(to_command_error(std::move(listed->error())));
          std::vector<CertificateView> views;
          views.reserve((*listed)->size());
          for (const auto& record : **listed) {
            CertificateView view = make_certificate_view(record);
            // When no module is test-only, the lookup is skipped and the flag stays false.
            view.test_only = !test_only.empty() && test_only.contains(view.module);
            views.push_back(std::move(view));
          }
          return write_certificate_list(std::move(views));
        }));
      });
}

}  // namespace ondrel::app::commands
