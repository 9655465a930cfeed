/*
 * Routes structured events to spdlog loggers, one per target, all sharing one sink. Each event is
 * first copied to the live CaptureSink whatever its level. It is then checked against its logger's
 * level, which is derived from directives matched to the target. Surviving events get a body of
 * the message plus escaped fields, which spdlog passes to a LineSink that adds the time and level.
 * The registry's shared mutex guards the directives, the sink and the logger map, and set_filter
 * and set_sink update loggers that already exist.
 */
#include "core/base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/base/log_sink.hpp"
#include "core/platform/platform.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core::log {
namespace {

namespace sl = spdlog::level;

struct Directive {
  std::string target;  // empty: every target
  sl::level_enum level;
};

sl::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return sl::trace;
    case Level::debug: return sl::debug;
    case Level::info: return sl::info;
    case Level::warn: return sl::warn;
    case Level::error: return sl::err;
  }
  return sl::info;
}

std::optional<sl::level_enum> parse_level(std::string_view name) {
  std::string lower(name);
  // Names match case-insensitively: "WARN" and "Warn" both give warn.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, sl::level_enum> kNames[] = {
      {"trace", sl::trace}, {"debug", sl::debug}, {"info", sl::info},        {"warning", sl::warn},
      {"warn", sl::warn},   {"error", sl::err},   {"err", sl::err},          {"critical", sl::critical},
      {"off", sl::off}};
  for (const auto& [n, l] : kNames) {
    if (lower == n) return l;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Each comma-separated item is either a bare level applying to every target, or name=level. An
// empty item, an unknown level or an empty name rejects the whole text, e.g. "", "debug,,info",
// "debug," and "=trace" all give none.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (item.empty()) return std::nullopt;
    const auto eq = item.find('=');
    const std::string_view name = eq == std::string_view::npos ? std::string_view{} : trim(item.substr(0, eq));
    const auto level = parse_level(eq == std::string_view::npos ? item : trim(item.substr(eq + 1)));
    if (!level || (eq != std::string_view::npos && name.empty())) return std::nullopt;
    out.push_back({std::string(name), *level});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  // Only whole path segments match: "a" matches "a" and "a::b" but not "ab".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Registry {
  std::shared_mutex mu;
  std::vector<Directive> directives{{"", sl::info}};
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  sl::level_enum level_for_locked(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
      // The longest matching name wins, e.g. "info,a=trace" sends "a::b" to trace. Between names
      // of equal length, >= lets the later one win, so "a=debug,a=warn" leaves "a" at warn.
      if (target_matches(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) {
        best = &d;
      }
    }
    // No match happens only when no bare level was given, e.g. "a=debug" alone leaves target "b"
    // at info.
    return best ? best->level : sl::info;
  }

  // The shared lock serves the common lookup. The lookup is repeated under the exclusive lock
  // because another thread may have created the logger between the two locks.
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    {
      std::shared_lock lock(mu);
      if (auto it = loggers.find(target); it != loggers.end()) return it->second;
    }
    std::unique_lock lock(mu);
    if (auto it = loggers.find(target); it != loggers.end()) return it->second;
    // Events that arrive before set_sink get a colourless stderr sink, installed on first use.
    if (!sink) sink = make_stderr_sink(false);
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    // A new logger takes its level from the current directives, so a filter set earlier also
    // covers targets first seen later.
    logger->set_level(level_for_locked(target));
    loggers.emplace(std::string(target), logger);
    return logger;
  }

  void apply_levels_locked() {
    for (auto& [name, logger] : loggers) logger->set_level(level_for_locked(name));
    // An empty target matches only bare-level directives, so the default logger follows those
    // alone.
    if (auto fallback = spdlog::default_logger()) fallback->set_level(level_for_locked(""));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}
// A single global slot for the active capture: capture_mutex guards swapping it, and each state's
// own mutex guards its events.
std::shared_ptr<CaptureSink::State>& active_capture() {
  static std::shared_ptr<CaptureSink::State> s;
  return s;
}

class StderrSink final : public LineSink {
 public:
  using LineSink::LineSink;

 protected:
  void write_line(std::string_view line) override {
    // Concurrent callers each hold a whole line, and the lock keeps two lines from interleaving on
    // the stream.
    std::lock_guard lock(mu_);
    (void)platform::write_stderr(line);  // nowhere left to report a failing standard error stream
  }

 private:
  std::mutex mu_;
};

Level from_spdlog(sl::level_enum level) {
  switch (level) {
    case sl::trace: return Level::trace;
    case sl::debug: return Level::debug;
    case sl::info: return Level::info;
    case sl::warn: return Level::warn;
    // critical and off both fall to error, the highest level this module names.
    default: return Level::error;
  }
}

}  // namespace

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Event> events;
};

Field text(std::string_view name, std::string_view value) {
  return {std::string(name), Field::Kind::text, std::string(value)};
}
Field display(std::string_view name, std::string_view value) {
  return {std::string(name), Field::Kind::display, std::string(value)};
}
Field boolean(std::string_view name, bool value) {
  return {std::string(name), Field::Kind::boolean, std::string(value ? "true" : "false")};
}
Field opt_text(std::string_view name, const std::optional<std::string>& value) {
  return {std::string(name), Field::Kind::text, value};
}
Field opt_display(std::string_view name, const std::optional<std::string>& value) {
  return {std::string(name), Field::Kind::display, value};
}

std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    // When names repeat, the first field wins; a field that is present but has no value also gives
    // none.
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::string quote(std::string_view value) {
  std::string out = "\"";
  out += utf8::escape_debug(value);
  out += '"';
  return out;
}

std::string format_body(std::string_view message, const std::vector<Field>& fields) {
  // Messages and display-form values carry text from tokens and servers: a line feed in them
  // would start a forged event, so their control characters are escaped too.
  std::string out = utf8::escape_controls(message);
  for (const auto& f : fields) {
    if (!f.value) continue;
    out += ' ';
    out += f.name;
    out += '=';
    // Only text-kind fields are quoted; numbers, booleans and display fields take the
    // control-escape path.
    out += f.kind == Field::Kind::text ? quote(*f.value) : utf8::escape_controls(*f.value);
  }
  return out;
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view body, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  // Flooring to seconds keeps this remainder non-negative even before the epoch; anything finer
  // than a microsecond is dropped.
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const auto day = floor<days>(secs);
  const year_month_day date{sys_days{day}};
  // Splits the seconds within the day, e.g. 50709 s gives 14:05:09.
  const hh_mm_ss clock{secs - day};
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr std::string_view kColours[] = {"\x1b[2m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  // The enum position indexes both tables, so they follow the order trace to error.
  const auto idx = static_cast<std::size_t>(level);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), micros);
  if (colour) out += kColours[idx];
  out += kNames[idx];
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += body;
  out += '\n';
}

void LineSink::log(const spdlog::details::log_msg& msg) {
  // Each thread reuses its own buffer, so formatting takes no lock and stops allocating once the
  // buffer has grown.
  thread_local std::string buffer;
  buffer.clear();
  format_line(buffer, msg.time, from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()),
              colour_);
  write_line(buffer);
}

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool colour) { return std::make_shared<StderrSink>(colour); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  {
    // Holding this mutex across the push keeps a CaptureSink destructor from swapping the slot
    // while an event is being recorded.
    std::lock_guard lock(capture_mutex());
    if (auto& capture = active_capture()) {
      std::lock_guard inner(capture->mu);
      // Fields are kept unformatted, so tests compare raw values rather than escaped text.
      capture->events.push_back({level, std::string(target), std::string(message), std::vector<Field>(fields)});
    }
  }
  auto logger = registry().logger_for(target);
  const auto spd_level = to_spdlog(level);
  // Filtered-out events return here, before any field is escaped or formatted.
  if (!logger->should_log(spd_level)) return;
  const std::string body = format_body(message, std::vector<Field>(fields));
  logger->log(spd_level, spdlog::string_view_t(body.data(), body.size()));
}

bool enabled(Level level, std::string_view target) { return registry().logger_for(target)->should_log(to_spdlog(level)); }

bool set_filter(std::string_view directives) {
  auto parsed = parse_directives(directives);
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // Unreadable text does not keep the old directives: "info" replaces them, and existing loggers
  // are re-levelled either way.
  r.directives = parsed ? std::move(*parsed) : std::vector<Directive>{{"", sl::info}};
  r.apply_levels_locked();
  return parsed.has_value();
}

void set_filter_from_env() {
  // An empty variable holds no directive at all; it is read like an absent one.
  const auto value = platform::env_var("SPDLOG_LEVEL").non_empty();
  set_filter(value ? *value : "info");
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.sink = sink;
  // Existing loggers switch sinks in place, so loggers handed out earlier also write to the new
  // sink.
  for (auto& [name, logger] : r.loggers) logger->sinks() = {sink};
  // Records of other components that log through spdlog go the same way.
  auto fallback = std::make_shared<spdlog::logger>("", sink);
  fallback->set_level(r.level_for_locked(""));
  // The default logger is replaced rather than given the new sink, and takes the empty target's
  // level.
  spdlog::set_default_logger(std::move(fallback));
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  std::lock_guard lock(capture_mutex());
  // Captures nest: the destructor restores the previous slot, so captures must end in reverse
  // order of creation.
  previous_ = std::exchange(active_capture(), state_);
}

CaptureSink::~CaptureSink() {
  std::lock_guard lock(capture_mutex());
  active_capture() = std::move(previous_);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy that stays stable while new events keep arriving.
  return state_->events;
}

std::vector<Event> CaptureSink::with_message(std::string_view message) const {
  std::vector<Event> out;
  // Moving elements out of the copy leaves the recorded events untouched.
  for (auto& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

}  // namespace ondrel::core::log
