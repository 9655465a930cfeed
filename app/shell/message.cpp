#include "app/shell/message.hpp"

#include <cstdint>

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
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

}  // namespace

nlohmann::json read_call_message(std::string_view text) {
  core::json::Reader reader(text);
  auto value = reader.read_value();
  if (!value) return nlohmann::json(nlohmann::json::value_t::discarded);
  nlohmann::json out = reader.end() ? plain_copy(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
  core::json::wipe_texts(*value);
  return out;
}

}  // namespace ondrel::app::shell
