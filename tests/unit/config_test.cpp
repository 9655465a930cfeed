/*
 * Exercises the agent's settings in layers. parse_settings turns TOML text into an AgentConfig or
 * into one exact error text. read_settings_file adds the file read and a UTF-8 check, and prefixes
 * every error with the path. settings_path chooses between an explicit environment variable and
 * the agent folder under XDG_CONFIG_HOME. load_settings combines these and returns defaults
 * silently when there is no file to read. Temporary folders and scoped environment variables keep
 * the cases apart.
 */
#include "core/trust/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "core/base/log.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::core {
namespace {

namespace fs = std::filesystem;

// The list of accepted keys that every unknown-key error quotes, in this order.
constexpr std::string_view kAccepted =
    "expected one of `pkcs11_modules`, `allowed_origins`, `allow_insecure_localhost`";

// One parse case; the name is used only as a trace label.
struct ParseCase {
  std::string_view name;
  std::string_view text;
  std::variant<AgentConfig, std::string> expected;  // the settings, or the reader's exact error
};

// Any fault rejects the whole file, even after valid keys. Keys are case-sensitive, and a table
// header is reported as an unknown key at the column of its name, after the bracket. Type errors
// point at the value. In "allowed_origins = " the value starts at column 19, and after
// "allow_insecure_localhost = " it starts at column 28. A duplicate key and syntax errors keep the
// TOML library's own messages. Origins are stored exactly as written, with no case folding or
// trimming.
TEST(ParseSettings, TakesTheWholeFileOrNothing) {
  const ParseCase cases[] = {
      {"empty file", "", AgentConfig{}},
      {"comments only", "# nothing here\n\n# still nothing\n", AgentConfig{}},
      {"flag alone", "allow_insecure_localhost = true\n", AgentConfig{{}, {}, true}},
      {"every key",
       "pkcs11_modules = [\"~/lib/a.so\", \"/usr/lib/b.so\"]\n"
       "allowed_origins = [\"https://a.example\", \"HTTPS://B.example:443/\"]\n"
       "allow_insecure_localhost = false\n",
       AgentConfig{{"~/lib/a.so", "/usr/lib/b.so"}, {"https://a.example", "HTTPS://B.example:443/"}, false}},
      {"empty arrays", "pkcs11_modules = []\nallowed_origins = []\n", AgentConfig{}},
      {"upper-case key", "Allow_insecure_localhost = true\n",
       fmt::format("unknown key `Allow_insecure_localhost`, {} at line 1, column 1", kAccepted)},
      {"table section", "allowed_origins = []\n[extra]\nallowed_origins = [\"https://a.example\"]\n",
       fmt::format("unknown key `extra`, {} at line 2, column 2", kAccepted)},
      {"valid keys before an unknown one", "allow_insecure_localhost = true\nbogus = 1\n",
       fmt::format("unknown key `bogus`, {} at line 2, column 1", kAccepted)},
      // toml++ keeps keys sorted by name; the first fault in the text is the one reported.
      {"first fault in text order", "zzz = 1\nallowed_origins = 5\n",
       fmt::format("unknown key `zzz`, {} at line 1, column 1", kAccepted)},
      {"single string for a list", "allowed_origins = \"https://a.example\"\n",
       "invalid type for key `allowed_origins`: expected an array of strings, found a string at line 1, "
       "column 19"},
      {"non-string element", "pkcs11_modules = [\"/a.so\", 7]\n",
       "invalid type for key `pkcs11_modules`: expected a string in the array, found an integer at line 1, "
       "column 28"},
      {"string for the flag", "allow_insecure_localhost = \"true\"\n",
       "invalid type for key `allow_insecure_localhost`: expected a boolean, found a string at line 1, "
       "column 28"},
      {"number for the flag", "allow_insecure_localhost = 1\n",
       "invalid type for key `allow_insecure_localhost`: expected a boolean, found an integer at line 1, "
       "column 28"},
      {"table for a list", "[allowed_origins]\nx = 1\n",
       "invalid type for key `allowed_origins`: expected an array of strings, found a table at line 1, "
       "column 1"},
      {"key given twice", "allowed_origins = []\nallowed_origins = [\"https://a.example\"]\n",
       "Error while parsing key-value pair: cannot redefine existing array 'allowed_origins' at line 2, "
       "column 19"},
      {"syntax error", "allowed_origins = [\n",
       "Error while parsing array: encountered end-of-file at line 1, column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_settings(c.text);
    // A case that holds settings must parse to exactly those settings. A case that holds a string
    // must fail with exactly that text.
    if (const auto* settings = std::get_if<AgentConfig>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *settings);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, std::get<std::string>(c.expected));
    }
  }
}

// Every failure has code "config" and a message of the form "configuração: path: reason". A
// missing file reports the system's text. Bytes that are not UTF-8, including the UTF-16 contents,
// are rejected before parsing. The UTF-16 string is built with an explicit length of 10, so its
// embedded zero bytes survive. Parse errors keep the reader's text.
TEST(ReadSettingsFile, FailuresNameThePathAndTheReason) {
  test::TempDir dir;
  const struct {
    std::string_view name;
    std::string file;
    std::string contents;  // not written when empty
    std::string reason;
  } cases[] = {
      {"missing file", "missing.toml", "", "No such file or directory"},
      {"invalid UTF-8", "latin1.toml", "allowed_origins = [\"https://a\xE7\x61o.example\"]\n",
       "the file is not valid UTF-8"},
      {"UTF-16 with byte-order mark", "utf16.toml",
       std::string("\xFF\xFE"
                   "a\0=\0 \0t\0",
                   10),
       "the file is not valid UTF-8"},
      {"reader error", "bad.toml", "oops = true\n",
       fmt::format("unknown key `oops`, {} at line 1, column 1", kAccepted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.file;
    if (!c.contents.empty()) test::write_file(path, c.contents);
    const auto got = read_settings_file(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), "config");
    EXPECT_EQ(got.error().message(), fmt::format("configuração: {}: {}", path.string(), c.reason));
  }
}

// Valid UTF-8 with non-ASCII characters is read and kept unchanged.
TEST(ReadSettingsFile, ReadsAValidFile) {
  test::TempDir dir;
  test::write_file(dir / "agent.toml", "allowed_origins = [\"https://ação.example\"]\n");
  const auto got = read_settings_file(dir / "agent.toml");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->allowed_origins, std::vector<std::string>{"https://ação.example"});
}

// Path bytes that are not valid UTF-8 are shown as U+FFFD in the message. The rest of the path and
// the system's reason text stay as they are.
TEST(SettingsIoError, ShowsInvalidPathBytesAsReplacementCharacters) {
  const auto error = settings_io_error(fs::path("/tmp/a\xFF"
                                                "b"),
                                       std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(error.message(),
            "configuração: /tmp/a\xEF\xBF\xBD"
            "b: Permission denied");
}

// When the variable is set to valid Unicode it is used exactly as given, even if it is empty,
// relative or starts with "~". When it is unset or not valid Unicode, the path falls back to the
// agent folder under XDG_CONFIG_HOME.
TEST(SettingsPath, VariableWinsAsItStandsElseTheAgentFolder) {
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
  const fs::path fallback = "/x/cfg/Ondrel Signing Agent/agent.toml";
  const struct {
    const char* value;  // nullptr: unset
    fs::path expected;
  } cases[] = {
      {nullptr, fallback},
      {"/etc/ondrel/agent.toml", "/etc/ondrel/agent.toml"},
      {"~/agent.toml", "~/agent.toml"},    // no "~/" expansion
      {"relative.toml", "relative.toml"},  // no completion
      {"", ""},                            // empty is still set
      {"/tmp/\xC3\x28.toml", fallback},    // not valid Unicode: as if unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test::ScopedEnv config("ONDREL_AGENT_CONFIG", c.value);
    EXPECT_EQ(settings_path(), c.expected);
  }
}

// Three ways of having no file to read: an empty path, a path that does not exist and a path that
// is a folder. Each yields the default settings and logs nothing.
TEST(LoadSettings, DefaultsSilentlyWhenThereIsNoFileToRead) {
  test::TempDir dir;
  fs::create_directory(dir / "folder.toml");
  const std::string missing = (dir / "missing.toml").string();
  const std::string folder = (dir / "folder.toml").string();
  for (const char* value : {"", missing.c_str(), folder.c_str()}) {
    SCOPED_TRACE(value);
    test::ScopedEnv config("ONDREL_AGENT_CONFIG", value);
    log::CaptureSink capture;
    const auto got = load_settings();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, AgentConfig{});
    EXPECT_TRUE(capture.events().empty());
  }
}

// With the variable unset, the file is found in the agent folder under XDG_CONFIG_HOME. Keys the
// file leaves out keep their defaults.
TEST(LoadSettings, ReadsTheFileInTheAgentFolder) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  test::ScopedEnv config("ONDREL_AGENT_CONFIG", nullptr);
  fs::create_directory(dir / "Ondrel Signing Agent");
  test::write_file(dir / "Ondrel Signing Agent" / "agent.toml", "pkcs11_modules = [\"/opt/x.so\"]\n");
  const auto got = load_settings();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (AgentConfig{{"/opt/x.so"}, {}, false}));
}

// A file that exists but fails to parse is an error rather than a fallback to defaults, and the
// position refers to the second line even though the first line is valid.
TEST(LoadSettings, ADamagedFileIsAnError) {
  test::TempDir dir;
  const auto path = dir / "custom.conf";
  test::write_file(path, "allow_insecure_localhost = true\nallowed_origins = \"https://a.example\"\n");
  test::ScopedEnv config("ONDREL_AGENT_CONFIG", path.c_str());
  const auto got = load_settings();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().message(),
      fmt::format("configuração: {}: invalid type for key `allowed_origins`: expected an array of strings, "
                  "found a string at line 2, column 19",
                  path.string()));
}

}  // namespace
}  // namespace ondrel::core
