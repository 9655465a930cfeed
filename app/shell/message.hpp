#pragma once
// The text of a page call, read into the value the agent's handlers take. The message of a `sign`
// call carries the PIN, so reading it leaves no copy of its texts behind in freed memory.

#include <string_view>

#include <nlohmann/json.hpp>

namespace ondrel::app::shell {

/// The call's message as JSON, or a discarded value when the text is no single JSON value. Each text
/// is read into one buffer of its own; the scratch tree the reader fills is wiped before it is freed;
/// the result's texts are the only copies left, and whoever takes a secret out of them wipes it.
[[nodiscard]] nlohmann::json read_call_message(std::string_view text);

}  // namespace ondrel::app::shell
