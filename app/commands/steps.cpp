// fetch_request, choose_certificate, sign and cancel: the steps of the open operation. Each holds the
// operation's lock from its first look to its last change, and makes its failure while it still does.

#include <variant>

#include "app/commands/commands.hpp"
#include "core/base/log.hpp"
#include "core/server/records.hpp"

namespace ondrel::app::commands {
namespace {

// The text of `object[key]` when `object` is an object and that member a string; else null.
nlohmann::ordered_json member_text(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return *it;
}

nlohmann::ordered_json completed_json(const core::CompletedSignature& completed) {
  const auto& summary = completed.signature;
  nlohmann::ordered_json signature = nlohmann::ordered_json::object();
  signature["sequence"] = summary.sequence ? nlohmann::ordered_json(*summary.sequence) : nullptr;
  signature["validation_status"] =
      summary.validation_status ? nlohmann::ordered_json(*summary.validation_status) : nullptr;
  signature["signer_name"] = summary.signer_name ? nlohmann::ordered_json(*summary.signer_name) : nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = completed.status;
  out["signature"] = std::move(signature);
  return out;
}

}  // namespace

CommandResult fetch_request(AppState& state, const std::string& operation) {
  auto step = state.operation.load(operation);
  if (!step.result) return std::unexpected(to_command_error(std::move(step.result.error())));
  return core::request_info_json(*step.result);
}

CommandResult choose_certificate(AppState& state, core::Runtime& runtime, const std::string& operation,
                                 const std::string& cert_id) {
  // The listing runs before the lock, so a slow token holds up no other step of the operation.
  auto chosen = core::flow::find_certificate_by_id(runtime, state.provider, cert_id);
  if (!chosen) {
    if (const auto* join = std::get_if<core::JoinError>(&chosen.error())) return std::unexpected(internal_error(*join));
    return std::unexpected(to_command_error(std::get<core::AgentError>(std::move(chosen.error()))));
  }
  // Whether `operation` is still the open one counts only under the lock, where nothing can replace it.
  auto step = state.operation.choose(operation, std::move(*chosen));
  if (!step.result) return std::unexpected(to_command_error(std::move(step.result.error())));
  const core::PreparedSignature& prepared = **step.result;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["signer_name"] = member_text(prepared.signer, "name");
  out["policy_id"] = member_text(prepared.policy, "id");
  out["bytes_to_sign_len"] = prepared.bytes_to_sign.size();
  return out;
}

CommandResult sign(AppState& state, core::Runtime& runtime, const std::string& operation, core::SecretBuffer pin) {
  // The step owns the PIN from here and wipes it on every path.
  auto step = state.operation.sign(operation, runtime, std::move(pin));
  if (!step.result) return std::unexpected(to_command_error(std::move(step.result.error())));
  core::log::info(kTarget, "assinatura concluída pela interface", {core::log::display("status", step.result->status)});
  return completed_json(*step.result);
}

CommandResult cancel(AppState& state, const std::string& operation) {
  state.operation.cancel(operation);
  return nullptr;
}

}  // namespace ondrel::app::commands
