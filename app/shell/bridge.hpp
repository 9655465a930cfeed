#pragma once
// The seam between the desktop shell (window, web view, plugins) and the agent's own code (start-up,
// launch links, commands). The shell knows no agent command; the agent knows no GTK type.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ondrel::app::shell {

/// The one answer of one page call. Copies share a single slot: the first settle wins and any later
/// one is dropped, so a command can never answer twice. Any thread may settle it; the shell hands the
/// value to the page on the main thread. Values are ordered JSON: the page relies on the member order
/// of the answers, which a sorted object would lose.
class Reply {
 public:
  /// Receives the settled value once: `ok` true for an answer, false for a failure value.
  using Deliver = std::function<void(bool ok, nlohmann::ordered_json value)>;

  explicit Reply(Deliver deliver);

  /// Answers the call with a JSON value (null included).
  void resolve(nlohmann::ordered_json value) const;
  /// Fails the call: a `CommandError` object for the agent's commands, a plain text for the shell's own
  /// refusals.
  void reject(nlohmann::ordered_json error) const;
  /// Whether resolve or reject already ran on this slot.
  [[nodiscard]] bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// An application command the page may call by its bare name, with the keys of its named arguments,
/// each of which must be a JSON string.
struct CommandSpec {
  std::string name;
  std::vector<std::string> string_args;
};

/// The shell's own check of a call's arguments: the plain refusal text that names the command and the
/// first key that is missing or not a string, or nothing when the call may go on.
[[nodiscard]] std::optional<std::string> check_arguments(const CommandSpec& spec, const nlohmann::json& args);

/// Called on the main thread for every call of a registered command whose arguments passed
/// `check_arguments`. `args` is the call's argument object, owned by the handler for the call (it may
/// move secrets out of it and wipe them). The handler settles `reply` now or later, from any thread.
using CommandHandler = std::function<void(const std::string& name, nlohmann::json& args, Reply reply)>;

/// What the agent's code may ask of the running application. Every member is called on the main
/// thread, except `post` which any thread may call.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  /// Sends an event to every web view of the application; the error text when it cannot be sent.
  virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) = 0;

  /// Window operations on the window with `label`; `has_window` is false where there is none.
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;

  /// The URL-scheme facility: the links recorded from this process's own command line, and a listener
  /// for its new-URL event, whose payload is the JSON text of an array of URL texts.
  virtual std::expected<std::vector<std::string>, std::string> deep_link_current() = 0;
  virtual void listen_deep_link(std::function<void(const std::string& payload)> listener) = 0;

  /// Runs `task` on the main thread, soon; callable from any thread.
  virtual void post(std::function<void()> task) = 0;

  /// Ends the process with `status` (after an installed update, for example).
  virtual void exit(int status) = 0;
};

/// Everything the agent hands the shell when it builds the application.
struct AppCallbacks {
  std::vector<CommandSpec> commands;
  CommandHandler handler;
  /// The set-up hook: runs once on the main thread when the event loop has started, after the window
  /// "main" exists.
  std::function<void(AppHandle&)> setup;
  /// A second start of the program handed over its argument list (program path first) and working
  /// directory; runs on the main thread after the URL-scheme facility has seen the list.
  std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  /// The window "main" is gone (closed by the user or the page, or for an exit): runs once on the main
  /// thread, after which no answer reaches the page any more; answers settled later are dropped.
  std::function<void()> on_closed;
};

}  // namespace ondrel::app::shell
