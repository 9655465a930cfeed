#pragma once
// The text of a page call, read into the value the agent's handlers take. The message of a `sign`
// call carries the PIN, so reading it leaves no copy of its texts behind in freed memory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/bridge.hpp"

namespace ondrel::app::shell {

/// The call's message as JSON, or a discarded value when the text is no single JSON value. Each text
/// is read into one buffer of its own; the scratch tree the reader fills is wiped before it is freed;
/// the result's texts are the only copies left, and whoever takes a secret out of them wipes it.
[[nodiscard]] nlohmann::json read_call_message(std::string_view text);

/// A page call's message while the shell hands it on. Whichever way the call ends (no command name, a
/// plugin command, an unknown command, refused arguments, a command handler), every text the message
/// held is wiped when this goes away: whoever keeps a value past the call takes a copy of it.
class CallMessage {
 public:
  /// Reads `text`; anything but an object with a text `cmd` leaves the message invalid.
  explicit CallMessage(std::string_view text);
  ~CallMessage();
  CallMessage(const CallMessage&) = delete;
  CallMessage& operator=(const CallMessage&) = delete;

  [[nodiscard]] bool valid() const noexcept { return name_.has_value(); }
  /// The command's name; only for a valid message.
  [[nodiscard]] const std::string& name() const { return name_.value(); }
  /// The call's `args` as sent (an empty object when there are none), any JSON value.
  [[nodiscard]] nlohmann::json& args() noexcept { return args_; }

 private:
  std::optional<std::string> name_;
  nlohmann::json args_ = nlohmann::json::object();
};

/// Hands the call of one of `commands` to `handler`, or refuses it through `reply` with the shell's
/// own text: a name none of them has (or no handler), or arguments `check_arguments` refuses.
void hand_command(const std::vector<CommandSpec>& commands, const CommandHandler& handler, const std::string& name,
                  nlohmann::json& args, Reply reply);

}  // namespace ondrel::app::shell
