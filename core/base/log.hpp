#pragma once
// Structured log events: a level, a target named after the emitting module, a message and named
// fields. Targets only serve the level filter; the line form is fixed by `format_line`.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace ondrel::core::log {

enum class Level { trace, debug, info, warn, error };

/// One named value of an event. A field without a value is left out of the line.
struct Field {
  enum class Kind { text, display, number, boolean };
  std::string name;
  Kind kind = Kind::text;
  std::optional<std::string> value;  // rendered form for numbers and booleans

  friend bool operator==(const Field&, const Field&) = default;
};

/// Written quoted, with backslash escapes.
[[nodiscard]] Field text(std::string_view name, std::string_view value);
/// Written as its plain text: no quotes, only control characters escaped (as in `quote`).
[[nodiscard]] Field display(std::string_view name, std::string_view value);
[[nodiscard]] Field boolean(std::string_view name, bool value);
template <class N>
  requires(std::integral<N> || std::floating_point<N>) && (!std::same_as<N, bool>)
[[nodiscard]] Field num(std::string_view name, N value) {
  return {std::string(name), Field::Kind::number, fmt::format("{}", value)};
}
[[nodiscard]] Field opt_text(std::string_view name, const std::optional<std::string>& value);
[[nodiscard]] Field opt_display(std::string_view name, const std::optional<std::string>& value);
template <class N>
[[nodiscard]] Field opt_num(std::string_view name, const std::optional<N>& value) {
  return value ? num(name, *value) : Field{std::string(name), Field::Kind::number, std::nullopt};
}

/// An event as tests observe it.
struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  /// The field's rendered value, or none when absent.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

/// Emits one event when the filter lets `level` pass for `target`.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::debug, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::info, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  event(Level::warn, target, message, f);
}

/// Whether an event of `level` for `target` would pass the filter.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// ---- Line form -------------------------------------------------------------------------------

/// A text field's value: double quotes around it, backslash before backslash and quote, control
/// characters (C0, DEL, C1) as escapes (\n, \r, \t, \0, else \u{hex}).
[[nodiscard]] std::string quote(std::string_view value);
/// The message followed by " name=value" for each field that has a value; always one line.
[[nodiscard]] std::string format_body(std::string_view message, const std::vector<Field>& fields);
/// "2026-03-02T14:05:09.123456Z  INFO body\n"; colour wraps the level when asked.
void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view body, bool colour);

// ---- Set-up ----------------------------------------------------------------------------------

/// Replaces the filter with `directives` in spdlog's syntax ("info", "debug,ondrel_sign_core::flow=trace").
/// A name matches its target and every target below it ("a" matches "a::b"); the most specific wins.
/// Returns false, and installs "info" instead, when the text cannot be read as directives.
bool set_filter(std::string_view directives);
/// Reads the filter from SPDLOG_LEVEL; absent, empty, not valid Unicode or unreadable gives "info".
void set_filter_from_env();

/// Makes `sink` the one output of every target and of spdlog's default logger.
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);
/// A sink that writes formatted lines to the standard error stream, coloured when asked.
[[nodiscard]] std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool colour);

/// While alive, records every event emitted (at any level, before the filter) for tests to inspect.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  [[nodiscard]] std::vector<Event> events() const;
  /// Events whose message equals `message`.
  [[nodiscard]] std::vector<Event> with_message(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> previous_;
};

}  // namespace ondrel::core::log
