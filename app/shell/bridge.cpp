/*
 * Implements the single-answer reply slot and the shell's argument check. Every copy of a Reply
 * shares one State, whose atomic flag lets exactly one resolve or reject call run deliver.
 */
#include "app/shell/bridge.hpp"

#include <atomic>

#include <fmt/format.h>

namespace ondrel::app::shell {

struct Reply::State {
  Deliver deliver;
  std::atomic<bool> settled{false};
};

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

void Reply::resolve(nlohmann::ordered_json value) const {
  // exchange sets the flag and returns its old value in one step, so two threads settling at once
  // still deliver only once.
  if (!state_->settled.exchange(true)) state_->deliver(true, std::move(value));
}

void Reply::reject(nlohmann::ordered_json error) const {
  if (!state_->settled.exchange(true)) state_->deliver(false, std::move(error));
}

bool Reply::settled() const { return state_->settled.load(); }

std::optional<std::string> check_arguments(const CommandSpec& spec, const nlohmann::json& args) {
  for (const auto& key : spec.string_args) {
    // An args value that is not an object reports the first key as missing; a spec with no keys
    // accepts any args.
    const bool present = args.is_object() && args.contains(key);
    if (!present) return fmt::format("comando {}: falta o argumento obrigatório {}", spec.name, key);
    if (!args.at(key).is_string())
      return fmt::format("comando {}: o argumento {} deve ser um texto", spec.name, key);
  }
  return std::nullopt;
}

}  // namespace ondrel::app::shell
