/*
 * Thin helpers over toml++ that turn its parse exception and type mismatches into error strings
 * carrying line and column. parse catches toml::parse_error; entries_in_order lets a caller walk
 * the top-level keys in written order, so the first fault reported is the earliest; unknown_key,
 * string_array and boolean build the messages a caller returns for a closed key set. The pointers
 * from entries_in_order point into the table given, which must outlive them.
 */
#include "core/trust/toml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace ondrel::core::toml_reader {
namespace {

std::string at(const toml::source_region& where) {
  return fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
}

// node_type::none leaves the switch and gives "nothing".
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string type_error(const toml::key& key, std::string_view expected, const toml::node& found) {
  return fmt::format("invalid type for key `{}`: expected {}, found {}{}", key.str(), expected,
                     type_name(found), at(found.source()));
}

}  // namespace

std::expected<toml::table, std::string> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{}{}", e.description(), at(e.source())));
  }
}

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  // Sorted by the key's start in the text; the sort is stable, so keys with equal positions keep
  // the table's order.
  std::ranges::stable_sort(entries, {}, [](const auto& entry) {
    const auto& begin = entry.first->source().begin;
    return std::tuple(begin.line, begin.column);
  });
  return entries;
}

std::string unknown_key(const toml::key& key, std::initializer_list<std::string_view> accepted) {
  std::string names;
  for (auto name : accepted) {
    if (!names.empty()) names += ", ";
    names += fmt::format("`{}`", name);
  }
  return fmt::format("unknown key `{}`, expected {}{}{}", key.str(), accepted.size() > 1 ? "one of " : "",
                     names, at(key.source()));
}

std::expected<std::vector<std::string>, std::string> string_array(const toml::key& key,
                                                                  const toml::node& value) {
  const auto* array = value.as_array();
  if (array == nullptr) return std::unexpected(type_error(key, "an array of strings", value));
  std::vector<std::string> strings;
  strings.reserve(array->size());
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    // The first non-string element ends the read, and the message points at that element, not at
    // the key.
    if (text == nullptr) return std::unexpected(type_error(key, "a string in the array", element));
    strings.push_back(text->get());
  }
  return strings;
}

std::expected<bool, std::string> boolean(const toml::key& key, const toml::node& value) {
  const auto* flag = value.as_boolean();
  if (flag == nullptr) return std::unexpected(type_error(key, "a boolean", value));
  return flag->get();
}

}  // namespace ondrel::core::toml_reader
