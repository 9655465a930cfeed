/*
 * Checks how core::log turns an event into text: format_line writes the UTC timestamp, a five-wide
 * level column, optional colour and the body, and format_body renders the message and each field
 * kind with its escaping. It also checks how set_filter parses directive strings and how enabled()
 * then decides by level and target. The filter is process-wide state, so tests set it explicitly
 * and the filter test puts "info" back. CaptureSink is shown to record events before the filter
 * applies.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.hpp"

namespace ondrel::core::log {
namespace {

using namespace std::chrono;

TEST(LogLine, TimeLevelMessageAndEveryFieldKind) {
  // The fixed time includes microseconds, so the six-digit fraction is checked.
  const auto time = sys_days{2026y / 3 / 2} + 14h + 5min + 9s + 123456us;
  const std::vector<Field> fields = {
      text("version", "0.1.3"),
      boolean("dev", false),
      text("log", "C:\\Users\\ana\\agent.log"),
      display("origin", "https://a.test"),
      num("slot", std::uint64_t{18446744073709551615ull}),
      num("count", -3),
      opt_text("reason", std::nullopt),
      text("detail", "quebra\nde \"linha\"\t\x01\u0085fim"),
  };
  std::string line;
  // false turns colour off.
  format_line(line, time, Level::info, format_body("Ondrel Signing Agent iniciado", fields), false);
  EXPECT_EQ(line,
            "2026-03-02T14:05:09.123456Z  INFO Ondrel Signing Agent iniciado version=\"0.1.3\" dev=false "
            "log=\"C:\\\\Users\\\\ana\\\\agent.log\" origin=https://a.test slot=18446744073709551615 count=-3 "
            "detail=\"quebra\\nde \\\"linha\\\"\\t\\u{1}\\u{85}fim\"\n");
}

// Display-form values and messages come from tokens and servers: their control characters are
// escaped as in quoted values, so no event spans two lines; everything else stays as it is.
TEST(LogLine, DisplayFormAndMessagesEscapeOnlyControlCharacters) {
  const struct {
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {"ANA MARIA DA SILVA", "ANA MARIA DA SILVA"},
      {"C:\\Users\\ana \"x\" é 中", "C:\\Users\\ana \"x\" é 中"},
      {"ANA\n2026-03-02T14:05:09.123456Z  INFO falso", "ANA\\n2026-03-02T14:05:09.123456Z  INFO falso"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string_view("a\0b", 3), "a\\0b"},
      {"\x1b[31mvermelho\x7f", "\\u{1b}[31mvermelho\\u{7f}"},
      {"linha\u0085seguinte\u2028", "linha\\u{85}seguinte\u2028"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    // The same escaping applies to a display field's value and to the message itself. With no
    // fields, format_body returns just the message.
    EXPECT_EQ(format_body("m", {display("cert", c.value)}), fmt::format("m cert={}", c.written));
    EXPECT_EQ(format_body(c.value, {}), c.written);
  }
}

// Right-aligning in five places plus one separating blank is why INFO and WARN are followed by two
// blanks in the timestamp's wake.
TEST(LogLine, LevelsAreRightAlignedInFiveCharacters) {
  const struct {
    Level level;
    std::string_view text;
  } cases[] = {{Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
               {Level::warn, " WARN"},  {Level::error, "ERROR"}};
  const auto time = sys_days{2000y / 1 / 1};
  for (const auto& c : cases) {
    std::string line;
    format_line(line, time, c.level, "m", false);
    EXPECT_EQ(line, fmt::format("2000-01-01T00:00:00.000000Z {} m\n", c.text));
  }
}

// The escape sequences wrap the padded level, including its leading blank; the timestamp and
// message stay plain.
TEST(LogLine, ColourWrapsOnlyTheLevel) {
  std::string line;
  format_line(line, sys_days{2000y / 1 / 1}, Level::warn, "m", true);
  EXPECT_EQ(line, "2000-01-01T00:00:00.000000Z \x1b[33m WARN\x1b[0m m\n");
}

// A directive string, whether set_filter must accept it, and one enabled() query with its expected
// answer.
struct FilterCase {
  std::string_view directives;
  bool valid;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilter, DirectivesMatchTargetsAndTheirChildren) {
  // A bare level sets the default. "target=level" covers that target and its "::" children, but
  // not a name that merely shares its prefix. "off" silences a target. After a rejected string,
  // info passes and debug does not, so the previous row's debug filter is not kept. An empty
  // directive between commas and an empty target are both rejected.
  const FilterCase cases[] = {
      {"info", true, Level::debug, "ondrel_sign_core::flow", false},
      {"info", true, Level::info, "ondrel_sign_core::flow", true},
      {"debug", true, Level::debug, "x", true},
      {"warn,ondrel_sign_core=debug", true, Level::debug, "ondrel_sign_core::pkcs11::provider", true},
      {"warn,ondrel_sign_core=debug", true, Level::info, "ondrel_signing_agent_lib::commands", false},
      {"ondrel_sign_core=debug", true, Level::debug, "ondrel_sign_core_other", false},
      {"debug,ondrel_sign_core::flow=off", true, Level::warn, "ondrel_sign_core::flow", false},
      {"not-a-level", false, Level::info, "a", true},
      {"not-a-level", false, Level::debug, "a", false},
      {"debug,,", false, Level::debug, "a", false},
      {"=debug", false, Level::debug, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + std::string(c.target));
    EXPECT_EQ(set_filter(c.directives), c.valid);
    EXPECT_EQ(enabled(c.level, c.target), c.passes);
  }
  set_filter("info");
}

// The debug event is recorded although the filter is "info", so capture happens before filtering.
// field() returns nullopt for an opt_text that held nothing.
TEST(LogCapture, RecordsEventsWithFieldsBeforeTheFilter) {
  set_filter("info");
  CaptureSink capture;
  debug("ondrel_sign_core::config", "lido", {text("path", "a"), opt_text("x", std::nullopt)});
  const auto events = capture.with_message("lido");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::debug);
  EXPECT_EQ(events[0].target, "ondrel_sign_core::config");
  EXPECT_EQ(events[0].field("path"), "a");
  EXPECT_EQ(events[0].field("x"), std::nullopt);
}

}  // namespace
}  // namespace ondrel::core::log
