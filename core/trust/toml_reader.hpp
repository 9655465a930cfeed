#pragma once
// The few things the agent's two TOML files need beyond toml++: error texts with the place of the
// fault, top-level keys in the order they were written, and closed key sets with strict types.
// Used only inside the core's .cpp files.

#include <toml++/toml.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::core::toml_reader {

/// Parses a TOML document. A syntax error (a repeated key among them; toml++ names it) becomes
/// "<description> at line L, column C".
[[nodiscard]] std::expected<toml::table, std::string> parse(std::string_view text);

/// The top-level keys with their values, in the order they stand in the text (toml++ keeps its
/// tables sorted by name, but the first fault of a file should be the first one a reader meets).
[[nodiscard]] std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(
    const toml::table& table);

/// "unknown key `x`, expected one of `a`, `b`, `c` at line L, column C" (or "expected `a`" for one).
[[nodiscard]] std::string unknown_key(const toml::key& key, std::initializer_list<std::string_view> accepted);

/// The strings of an array whose every element is a string; else the type error naming the key.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> string_array(const toml::key& key,
                                                                                const toml::node& value);

/// A boolean value; else the type error naming the key.
[[nodiscard]] std::expected<bool, std::string> boolean(const toml::key& key, const toml::node& value);

}  // namespace ondrel::core::toml_reader
