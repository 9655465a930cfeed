// diagnostics: the modules found at start-up, the configured paths that are missing, what each
// connected token reports now, and where the settings file is expected.

#include <variant>

#include "app/commands/commands.hpp"
#include "core/pkcs11/discovery.hpp"
#include "core/base/utf8.hpp"
#include "core/platform/platform.hpp"
#include "core/trust/config.hpp"

namespace ondrel::app::commands {
namespace {

// Both lists start as empty JSON arrays, so a provider with no modules or no tokens answers `[]`
// and not null.
struct ProbeLists {
  nlohmann::ordered_json modules = nlohmann::ordered_json::array();
  nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
};

// A failed probe gets the same keys as a found token, filled with empty text, zero and false, and
// its message goes under `error`. A found token has `error` null, so the page reads one shape for
// every row.
nlohmann::ordered_json token_report(const core::pkcs11::TokenProbe& probe) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* token = std::get_if<core::pkcs11::TokenFound>(&probe)) {
    out["label"] = token->label;
    out["module_name"] = token->module_name;
    out["manufacturer"] = token->manufacturer;
    out["model"] = token->model;
    out["certificates"] = token->certificates;
    out["user_pin_locked"] = token->user_pin_locked;
    out["user_pin_final_try"] = token->user_pin_final_try;
    out["error"] = nullptr;
    return out;
  }
  const auto& failure = std::get<core::pkcs11::ProbeFailure>(probe);
  out["label"] = "";
  // For a failure this field holds the module's path text, not a name.
  out["module_name"] = core::pkcs11::path_text(failure.module_path);
  out["manufacturer"] = "";
  out["model"] = "";
  out["certificates"] = 0;
  out["user_pin_locked"] = false;
  out["user_pin_final_try"] = false;
  // Only the failure's message is passed through UTF-8 repair here.
  out["error"] = core::utf8::to_valid(failure.error.message());
  return out;
}

// Every call into a module happens inside this job, on the blocking pool.
struct DiagnosticsProbeJob {
  std::shared_ptr<core::pkcs11::Pkcs11Provider> provider;
  ProbeLists operator()() {
    ProbeLists lists;
    for (const auto& module : provider->modules()) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["name"] = module.name;
      entry["path"] = core::platform::path_to_text(module.path);
      entry["test_only"] = module.test_only;
      lists.modules.push_back(std::move(entry));
    }
    for (const auto& probe : provider->probe_tokens()) lists.tokens.push_back(token_report(probe));
    // Drops the job's handle of the provider before the lists go back.
    provider.reset();
    return lists;
  }
};

}  // namespace

// The missing paths are read on the task thread before the job starts. The only calls into modules
// happen inside the job.
void diagnostics(AppState& state, core::Runtime& runtime, Done done) {
  std::shared_ptr<core::pkcs11::Pkcs11Provider> provider = state.pkcs11_provider;
  nlohmann::ordered_json missing = nlohmann::ordered_json::array();
  for (const auto& entry : provider->missing()) {
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["path"] = core::platform::path_to_text(entry.path);
    report["source"] = entry.source;
    missing.push_back(std::move(report));
  }
  runtime.run_blocking_then(
      DiagnosticsProbeJob{std::move(provider)}, [missing = std::move(missing), done = std::move(done)](auto probed) mutable {
        done(answer_caught([&]() -> CommandResult {
          // The only failure left is a job that did not deliver. Tokens that fail their probe
          // still come back as rows with `error` set.
          if (!probed) return std::unexpected(internal_error(probed.error()));
          const auto settings = core::settings_path();
          nlohmann::ordered_json out = nlohmann::ordered_json::object();
          out["modules"] = std::move(probed->modules);
          out["missing"] = std::move(missing);
          out["tokens"] = std::move(probed->tokens);
          // `config_path` is null when no settings path is known.
          out["config_path"] =
              settings ? nlohmann::ordered_json(core::platform::path_to_text(*settings)) : nullptr;
          return out;
        }));
      });
}

}  // namespace ondrel::app::commands
