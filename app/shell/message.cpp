/*
 * Reads a page call's JSON text through the core reader into an ordered scratch tree, copies that
 * tree into a plain `nlohmann::json`, and wipes the scratch texts. `CallMessage` then takes the
 * `cmd` name and `args` out of the copy, and wipes whatever is left when it is built and what
 * `args_` holds when it is destroyed. `hand_command` looks the name up among the command specs,
 * checks the arguments, and either passes the call and its reply to the handler or rejects it
 * through the reply.
 */
#include "app/shell/message.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/base/secret.hpp"
#include "core/server/json_reader.hpp"

namespace ondrel::app::shell {

namespace {

// The same value as the handler's JSON type, copied item by item.
nlohmann::json plain_copy(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = plain_copy(item);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(plain_copy(item));
    return out;
  }
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_boolean()) return value.get<bool>();
  // Unsigned is tested before signed because an unsigned number also counts as an integer; in this
  // order, 18446744073709551615 stays a `uint64_t` instead of being narrowed.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  // Null, and any kind not listed above, becomes null.
  return nullptr;
}

}  // namespace

nlohmann::json read_call_message(std::string_view text) {
  core::json::Reader reader(text);
  auto value = reader.read_value();
  if (!value) return nlohmann::json(nlohmann::json::value_t::discarded);
  // Text after the first value, as in "{} {}", makes the whole message discarded, but the scratch
  // tree is still wiped on the next line.
  nlohmann::json out = reader.end() ? plain_copy(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
  core::json::wipe_texts(*value);
  return out;
}

CallMessage::CallMessage(std::string_view text) {
  nlohmann::json request = read_call_message(text);
  // What is not taken out (the name's text, members besides `args`) is wiped here, on every way out.
  struct Wipe {
    nlohmann::json& value;
    ~Wipe() { core::json::wipe_texts(value); }
  } wipe{request};
  if (!request.is_object()) return;
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return;
  // Moved out, so that from here only `args_` holds the arguments and the destructor wipes them.
  if (const auto args = request.find("args"); args != request.end()) args_ = std::move(*args);
  // Set last, so `valid()` is true only when a string `cmd` was found.
  name_ = cmd->get<std::string>();
}

CallMessage::~CallMessage() { core::json::wipe_texts(args_); }

void hand_command(const std::vector<CommandSpec>& commands, const CommandHandler& handler, const std::string& name,
                  nlohmann::json& args, Reply reply) {
  // The first spec with an equal name wins if names repeat.
  const auto spec = std::ranges::find(commands, name, &CommandSpec::name);
  // An empty handler is refused the same way as an unknown name.
  if (spec == commands.end() || !handler) {
    reply.reject(fmt::format("comando {} desconhecido", name));
    return;
  }
  if (auto refusal = check_arguments(*spec, args)) {
    reply.reject(*refusal);
    return;
  }
  handler(name, args, std::move(reply));
}

}  // namespace ondrel::app::shell
