/*
 * Tests how the origins file is found, read and extended on disk. trusted_origins_path picks the
 * file from ONDREL_AGENT_TRUSTED or from the agent folder under XDG_CONFIG_HOME.
 * load_trusted_origins reads the file leniently and logs one warning when it is damaged.
 * remember_origin normalises an origin, writes through a temporary file beside the target, and
 * refuses rather than overwrite a file it could not read. Each test points the environment at a
 * fresh TempDir through ScopedEnv and catches log output with CaptureSink to check the warning
 * count, level, target and text.
 */
#include "core/trust/trusted_origins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "support/temp_dir.hpp"

namespace ondrel::core {
namespace {

namespace fs = std::filesystem;

// Log target that each warning from the origins reader is expected to carry.
constexpr std::string_view kTarget = "ondrel_sign_core::config";

/// A trusted-origins file in a fresh folder, chosen through ONDREL_AGENT_TRUSTED.
struct TrustedFile {
  // Members initialise in declaration order, so dir must come before path and path before env. env
  // then points the variable at a file that does not exist yet.
  test::TempDir dir;
  fs::path path = dir / "trusted_origins.toml";
  test::ScopedEnv env{"ONDREL_AGENT_TRUSTED", path.c_str()};

  [[nodiscard]] std::string contents() const { return test::read_file(path); }
};

TEST(TrustedOriginsPath, VariableWinsAsItStandsElseTheAgentFolder) {
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
  const fs::path fallback = "/x/cfg/Ondrel Signing Agent/trusted_origins.toml";
  // A set variable is used verbatim, even when empty or holding an unexpanded ~. An unset
  // variable, or a value that is not valid UTF-8 (0xFF never is), falls back to the agent folder
  // under XDG_CONFIG_HOME.
  const struct {
    const char* value;
    fs::path expected;
  } cases[] = {
      {nullptr, fallback},
      {"/srv/trusted.list", "/srv/trusted.list"},
      {"~/trusted.toml", "~/trusted.toml"},
      {"", ""},
      {"/tmp/\xFF.toml", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test::ScopedEnv trusted("ONDREL_AGENT_TRUSTED", c.value);
    EXPECT_EQ(trusted_origins_path(), c.expected);
  }
}

// The temporary name is always the stem plus .toml.tmp. An existing extension is replaced and a
// missing one is added. A dot-file counts as all stem, so ".hidden" becomes ".hidden.toml.tmp". An
// empty path stays empty.
TEST(TrustedOriginsTempPath, ReplacesOrAddsTheExtension) {
  const struct {
    fs::path in;
    fs::path out;
  } cases[] = {
      {"/a/trusted_origins.toml", "/a/trusted_origins.toml.tmp"},
      {"/a/custom.json", "/a/custom.toml.tmp"},
      {"/a/noextension", "/a/noextension.toml.tmp"},
      {"/a/.hidden", "/a/.hidden.toml.tmp"},
      {"relative.toml", "relative.toml.tmp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_origins_temp_path(c.in), c.out) << c.in;
}

TEST(LoadTrustedOrigins, ReadsTolerantlyAndWarnsOnceForADamagedFile) {
  // A missing file, an empty file, an empty array and bytes that are not UTF-8 all read as empty
  // without any warning. Structural faults also read as empty but log exactly one warning. Entries
  // come back as written, with case, single-quoted strings and duplicates kept.
  const struct {
    std::string_view name;
    std::optional<std::string> contents;  // none: no file
    std::vector<std::string> expected;
    std::optional<std::string> warning;  // the reader's error after "<path>: "
  } cases[] = {
      {"no file", std::nullopt, {}, std::nullopt},
      {"empty file", "", {}, std::nullopt},
      {"empty array", "origins = []\n", {}, std::nullopt},
      {"entries as stored, repeats kept",
       "# by hand\norigins = [\"https://b.example/\", \"HTTPS://A.example\", 'x\"y', "
       "\"https://b.example/\"]\n",
       {"https://b.example/", "HTTPS://A.example", "x\"y", "https://b.example/"},
       std::nullopt},
      {"not valid UTF-8", "origins = [\"https://\xE7.example\"]\n", {}, std::nullopt},
      {"extra key",
       "origins = [\"https://a.example\"]\nextra = 1\n",
       {},
       "unknown key `extra`, expected `origins` at line 2, column 1"},
      {"key given twice",
       "origins = []\norigins = []\n",
       {},
       "Error while parsing key-value pair: cannot redefine existing array 'origins' at line 2, column 11"},
      {"single string",
       "origins = \"https://a.example\"\n",
       {},
       "invalid type for key `origins`: expected an array of strings, found a string at line 1, column 11"},
      {"non-string element",
       "origins = [\"https://a.example\", true]\n",
       {},
       "invalid type for key `origins`: expected a string in the array, found a boolean at line 1, column "
       "33"},
      {"not TOML",
       "origins = [\"https://a.example\"\n",
       {},
       "Error while parsing array: encountered end-of-file at line 1, column 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedFile file;
    // With no contents the file is never created, which gives the missing-file case.
    if (c.contents) test::write_file(file.path, *c.contents);
    log::CaptureSink capture;
    EXPECT_EQ(load_trusted_origins(), c.expected);
    const auto events = capture.events();
    if (!c.warning) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::warn);
    EXPECT_EQ(events[0].target, kTarget);
    // The message is the path, a colon and the parser's text, with no structured fields.
    EXPECT_EQ(events[0].message, fmt::format("{}: {}", file.path.string(), *c.warning));
    EXPECT_TRUE(events[0].fields.empty());
  }
}

// Loading treats a folder where the file should be as an empty list and stays silent; remembering
// refuses the same layout further down.
TEST(LoadTrustedOrigins, AFolderInThePlaceOfTheFileReadsAsEmpty) {
  TrustedFile file;
  fs::create_directory(file.path);
  log::CaptureSink capture;
  EXPECT_TRUE(load_trusted_origins().empty());
  EXPECT_TRUE(capture.events().empty());
}

// With the variable unset, remember_origin creates the agent folder itself under XDG_CONFIG_HOME.
TEST(RememberOrigin, FirstOriginCreatesTheAgentFolderAndAOneLineFile) {
  test::TempDir home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().c_str());
  test::ScopedEnv trusted("ONDREL_AGENT_TRUSTED", nullptr);
  const auto folder = home / "Ondrel Signing Agent";
  ASSERT_FALSE(fs::exists(folder));

  ASSERT_TRUE(remember_origin("HTTPS://Assina.Example:443/").has_value());
  // The origin is stored lower-cased, with the default port 443 and the trailing slash dropped; a
  // single entry stays on one line.
  EXPECT_EQ(test::read_file(folder / "trusted_origins.toml"), "origins = [\"https://assina.example\"]\n");
  // No temporary file is left behind after a successful write.
  EXPECT_FALSE(fs::exists(folder / "trusted_origins.toml.tmp"));
}

TEST(RememberOrigin, AppendsAfterTheStoredEntriesInTheirOrder) {
  TrustedFile file;
  ASSERT_TRUE(remember_origin("https://a.example").has_value());
  ASSERT_TRUE(remember_origin("https://b.example:8443").has_value());
  ASSERT_TRUE(remember_origin("https://c.example/").has_value());
  // Three entries are written one per line, indented four spaces and each followed by a comma. The
  // non-default port 8443 is kept, and c's trailing slash is dropped.
  EXPECT_EQ(file.contents(),
            "origins = [\n"
            "    \"https://a.example\",\n"
            "    \"https://b.example:8443\",\n"
            "    \"https://c.example\",\n"
            "]\n");
  EXPECT_EQ(load_trusted_origins(),
            (std::vector<std::string>{"https://a.example", "https://b.example:8443", "https://c.example"}));
}

TEST(RememberOrigin, KeepsHandWrittenEntriesExactlyAndAppendsTheNormalisedForm) {
  TrustedFile file;
  test::write_file(file.path, "origins = ['https://a.example/', 'odd \"quoted\" \\ entry\t']\n");
  ASSERT_TRUE(remember_origin("https://a.example").has_value());
  EXPECT_EQ(file.contents(),
            "origins = [\n"
            "    \"https://a.example/\",\n"
            "    \"odd \\\"quoted\\\" \\\\ entry\\t\",\n"
            "    \"https://a.example\",\n"
            "]\n");
  EXPECT_EQ(
      load_trusted_origins(),
      (std::vector<std::string>{"https://a.example/", "odd \"quoted\" \\ entry\t", "https://a.example"}));
}

TEST(RememberOrigin, AnOriginAlreadyStoredLeavesTheFileUntouched) {
  TrustedFile file;
  const std::string stored = "origins = [\"https://a.example\", \"https://b.example:8443\"]\n";
  test::write_file(file.path, stored);
  // An old, fixed time: any rewrite would replace it.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(file.path, old_time);
  // Each spelling normalises to an entry already stored, since case, the default port and a
  // trailing slash do not count. So nothing is written and the modification time stays at the old
  // value.
  for (const char* spelling : {"https://a.example", "HTTPS://A.EXAMPLE", "https://a.example/",
                               "https://a.example:443", "https://B.example:8443/"}) {
    SCOPED_TRACE(spelling);
    ASSERT_TRUE(remember_origin(spelling).has_value());
    EXPECT_EQ(fs::last_write_time(file.path), old_time);
    EXPECT_EQ(file.contents(), stored);
  }
}

TEST(RememberOrigin, RefusesWhatCannotBeRemembered) {
  // Origins that have a host but are not https, localhost and wss included, give
  // origin_not_allowed. User info, a path, or a missing host give invalid_launch_url, even for the
  // non-https mailto.
  const struct {
    std::string_view origin;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"http://localhost:8080", "origin_not_allowed",
       "origem não reconhecida: http://localhost:8080 não usa HTTPS; não será memorizada"},
      {"http://a.example", "origin_not_allowed",
       "origem não reconhecida: http://a.example não usa HTTPS; não será memorizada"},
      {"wss://a.example", "origin_not_allowed",
       "origem não reconhecida: wss://a.example não usa HTTPS; não será memorizada"},
      {"https://user@a.example", "invalid_launch_url", "URL de lançamento inválido: origem com credenciais"},
      {"https://a.example/app", "invalid_launch_url",
       "URL de lançamento inválido: origem deve ser só esquema://host[:porta]"},
      {"mailto:someone@a.example", "invalid_launch_url", "URL de lançamento inválido: origem sem host"},
  };
  // Insecure localhost in the settings changes nothing here: remembering knows no settings at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    TrustedFile file;
    const auto got = remember_origin(c.origin);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
    // Every refusal happens before any file is created.
    EXPECT_FALSE(fs::exists(file.path));
  }
}

TEST(RememberOrigin, NeverOverwritesAFileItCouldNotRead) {
  const struct {
    std::string_view name;
    std::string contents;
    std::string reason;  // after "configuração: <path>: "
    bool warns;
  } cases[] = {
      {"not valid UTF-8", "origins = [\"https://\xE7.example\"]\n", "the file is not valid UTF-8", false},
      {"extra key", "origins = [\"https://keep.example\"]\nnote = \"mine\"\n",
       "unknown key `note`, expected `origins` at line 2, column 1", true},
      {"wrong type", "origins = \"https://keep.example\"\n",
       "invalid type for key `origins`: expected an array of strings, found a string at line 1, column 11",
       true},
  };
  // An unreadable file is left byte for byte and no temporary file remains. Invalid UTF-8 is
  // refused without a warning. Parse faults also log the one warning that load_trusted_origins
  // logs for them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedFile file;
    test::write_file(file.path, c.contents);
    log::CaptureSink capture;
    const auto got = remember_origin("https://new.example");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), "config");
    EXPECT_EQ(got.error().message(), fmt::format("configuração: {}: {}", file.path.string(), c.reason));
    EXPECT_EQ(file.contents(), c.contents);
    EXPECT_FALSE(fs::exists(trusted_origins_temp_path(file.path)));
    EXPECT_EQ(capture.events().size(), c.warns ? 1u : 0u);
  }
}

TEST(RememberOrigin, AFolderInThePlaceOfTheFileIsRefused) {
  TrustedFile file;
  fs::create_directory(file.path);
  const auto got = remember_origin("https://new.example");
  ASSERT_FALSE(got.has_value());
  // The system's error text follows the path, and the folder is left in place.
  EXPECT_EQ(got.error().message(), fmt::format("configuração: {}: Is a directory", file.path.string()));
  EXPECT_TRUE(fs::is_directory(file.path));
}

TEST(RememberOrigin, TheTemporaryFileLiesBesideTheConfiguredFileNamedAfterIt) {
  test::TempDir dir;
  // Because the configured name is origins.list, trusted_origins_temp_path gives origins.toml.tmp
  // in the same folder.
  const auto path = dir / "origins.list";
  test::ScopedEnv trusted("ONDREL_AGENT_TRUSTED", path.c_str());
  // A folder where the temporary file must go makes the write fail and name it.
  fs::create_directory(dir / "origins.toml.tmp");
  const auto got = remember_origin("https://a.example");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            fmt::format("configuração: {}: Is a directory", (dir / "origins.toml.tmp").string()));
  // The target is not created when the temporary write fails.
  EXPECT_FALSE(fs::exists(path));

  fs::remove(dir / "origins.toml.tmp");
  // Once the blocking folder is removed, the same call succeeds and leaves no temporary file.
  ASSERT_TRUE(remember_origin("https://a.example").has_value());
  EXPECT_EQ(test::read_file(path), "origins = [\"https://a.example\"]\n");
  EXPECT_FALSE(fs::exists(dir / "origins.toml.tmp"));
}

TEST(RememberOrigin, AFolderThatCannotBeCreatedIsNamed) {
  test::TempDir dir;
  test::write_file(dir / "plain-file", "");
  const auto path = dir / "plain-file" / "agent" / "trusted_origins.toml";
  test::ScopedEnv trusted("ONDREL_AGENT_TRUSTED", path.c_str());
  const auto got = remember_origin("https://a.example");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "config");
  // A regular file in the middle of the path stops folder creation, and the error names the
  // configured file's parent folder with the system's text.
  EXPECT_EQ(got.error().message(),
            fmt::format("configuração: {}: Not a directory", (dir / "plain-file" / "agent").string()));
}

}  // namespace
}  // namespace ondrel::core
