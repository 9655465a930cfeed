/*
 * Exercises the agent's log file: how rotated copies are named, how open_log_file creates folders
 * and counts the bytes already present, and how rotate_if_needed shifts copies up to ".3" once the
 * size reaches the threshold. LogFileSink is installed as the global core::log sink to check line
 * layout, escaping and concurrent writes across rotations. Each sink test puts a stderr sink back
 * afterwards, because the sink is process-wide state. On POSIX it also checks permission bits
 * under several umasks and that planted symbolic links are neither written through nor chmod-ed.
 * log_dir is checked for how it picks the folder from the environment.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "app/logging.hpp"
#include "core/base/log.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace ondrel::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The number is appended to the file name with a dot. A path ending in a separator gets
// "agent.log" as its file name, so the folder path with 3 becomes ".../agent.log.3".
TEST(RotatedLogPath, AppendsTheNumberToTheFileName) {
  EXPECT_EQ(rotated_log_path("/var/log/x/agent.log", 1), fs::path("/var/log/x/agent.log.1"));
  EXPECT_EQ(rotated_log_path("/var/log/x/", 3), fs::path("/var/log/x/agent.log.3"));
}

// size starts at the bytes already in the file, and write_all adds what it writes: "linha\n" is 6
// bytes, and reopening reports 6 again. The default max_bytes is 1048576, or 1024 × 1024.
TEST(OpenLogFile, CreatesMissingFoldersAndCountsExistingBytes) {
  TempDir dir;
  const auto path = dir / "a/b/agent.log";
  auto writer = open_log_file(path);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->size, 0u);
  EXPECT_EQ(write_all(*writer, "linha\n"), std::error_code{});
  EXPECT_EQ(writer->size, 6u);
  auto again = open_log_file(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size, 6u);
  EXPECT_EQ(again->max_bytes, 1048576u);
}

// A regular file stands where a folder must be created, so open_log_file returns the error code,
// not_a_directory, instead of a writer.
TEST(OpenLogFile, FailsWhenTheFolderCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto writer = open_log_file(dir / "file/logs/agent.log");
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), std::errc::not_a_directory);
}

// Rotation with 0 to 3 older copies present: each moves up one, the oldest is dropped.
TEST(RotateIfNeeded, MovesEveryCopyUpByOne) {
  // Example with present = 2: ".1" gets the full base file, ".2" gets "old1" and ".3" gets "old2".
  // With present = 3, "old3" is lost and ".3" holds "old2". Hence the check n - 1 <= present.
  for (int present = 0; present <= 3; ++present) {
    SCOPED_TRACE(present);
    TempDir dir;
    const auto base = dir / "agent.log";
    // Exactly kLogMaxBytes, while the next test uses one byte fewer: rotation starts when size
    // equals the threshold.
    write_file(base, std::string(kLogMaxBytes, 'x'));
    for (int n = 1; n <= present; ++n) write_file(rotated_log_path(base, n), "old" + std::to_string(n));
    auto writer = open_log_file(base);
    ASSERT_TRUE(writer.has_value());
    ASSERT_EQ(writer->size, kLogMaxBytes);

    // After rotation a fresh, empty base file is open and size restarts at 0.
    rotate_if_needed(*writer);
    EXPECT_EQ(writer->size, 0u);
    ASSERT_NE(writer->file, nullptr);
    EXPECT_EQ(read_file(base), "");
    EXPECT_EQ(read_file(rotated_log_path(base, 1)), std::string(kLogMaxBytes, 'x'));
    for (int n = 2; n <= 3; ++n) {
      const bool expected = n - 1 <= present;
      EXPECT_EQ(fs::exists(rotated_log_path(base, n)), expected) << n;
      if (expected) {
        EXPECT_EQ(read_file(rotated_log_path(base, n)), "old" + std::to_string(n - 1));
      }
    }
  }
}

TEST(RotateIfNeeded, BelowTheThresholdNothingMoves) {
  TempDir dir;
  const auto base = dir / "agent.log";
  write_file(base, std::string(kLogMaxBytes - 1, 'x'));
  auto writer = open_log_file(base);
  ASSERT_TRUE(writer.has_value());
  rotate_if_needed(*writer);
  EXPECT_FALSE(fs::exists(rotated_log_path(base, 1)));
  EXPECT_EQ(writer->size, kLogMaxBytes - 1);
}

// Setting size by hand reaches the threshold without writing the full amount. After a failed
// reopen, file is nullptr and size stays 0 across later writes, so rotation is not attempted
// again. The removed folder is not recreated.
TEST(RotateIfNeeded, AFailedReopenLeavesNoFileAndStopsRotating) {
  TempDir dir;
  const auto base = dir / "logs/agent.log";
  auto writer = open_log_file(base);
  ASSERT_TRUE(writer.has_value());
  writer->size = kLogMaxBytes;
  fs::remove_all(dir / "logs");  // every rename fails and so does the reopen
  rotate_if_needed(*writer);
  EXPECT_EQ(writer->file, nullptr);
  EXPECT_EQ(writer->size, 0u);
  EXPECT_EQ(write_all(*writer, "x\n"), std::error_code{});  // standard error only
  EXPECT_EQ(writer->size, 0u);
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

// The first event after a start with a full agent.log goes into a new, empty agent.log.
TEST(LogFileSink, StartWithAFullFileRotatesBeforeTheFirstLine) {
  // The start-up file exceeds the threshold by 10 bytes. The sink rotates before writing, so ".1"
  // holds all of those bytes and the base file holds only the new line. The target is not written.
  // The timestamp is UTC with six fractional digits, and the level column " INFO" gives two blanks
  // after it.
  TempDir dir;
  const auto base = dir / "agent.log";
  write_file(base, std::string(kLogMaxBytes + 10, 'x'));
  auto writer = open_log_file(base);
  ASSERT_TRUE(writer.has_value());
  // set_sink replaces the process-wide sink. The matching set_sink of a stderr sink below stops
  // later events from going to this temporary folder.
  core::log::set_sink(std::make_shared<LogFileSink>(std::move(*writer)));
  core::log::set_filter("info");
  core::log::info("ondrel_signing_agent_lib", "primeira", {core::log::num("n", 1)});
  core::log::set_sink(core::log::make_stderr_sink(false));
  EXPECT_EQ(read_file(rotated_log_path(base, 1)).size(), kLogMaxBytes + 10);
  EXPECT_TRUE(std::regex_match(read_file(base), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO primeira n=1\n)")));
}

// A certificate name that tries to start a second event stays inside the one line written.
TEST(LogFileSink, ADisplayFieldCannotStartASecondLine) {
  // The newline in the display value is written as a backslash and "n", which the regex matches as
  // "\\n". So the fake timestamp and level stay inside one line, and the whole file matches a
  // single event.
  TempDir dir;
  const auto base = dir / "agent.log";
  auto writer = open_log_file(base);
  ASSERT_TRUE(writer.has_value());
  core::log::set_sink(std::make_shared<LogFileSink>(std::move(*writer)));
  core::log::set_filter("info");
  core::log::info("ondrel_sign_core::pkcs11::provider", "assinatura produzida",
                  {core::log::display("cert", "ANA\n2026-03-02T14:05:09.123456Z  INFO origem memorizada"),
                   core::log::num("bytes", 3)});
  core::log::set_sink(core::log::make_stderr_sink(false));
  EXPECT_TRUE(std::regex_match(
      read_file(base),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO assinatura produzida )"
                 R"(cert=ANA\\n2026-03-02T14:05:09\.123456Z  INFO origem memorizada bytes=3\n)")))
      << read_file(base);
}

// Many threads logging across several rotations: every line lands whole, exactly once, and no file
// is split mid-line or grows past the threshold by more than its last line.
TEST(LogFileSink, ConcurrentWritersNeverSplitOrInterleaveLines) {
  TempDir dir;
  const auto base = dir / "agent.log";
  auto writer = open_log_file(base);
  ASSERT_TRUE(writer.has_value());
  // The threshold is lowered to 64 KiB so that a few hundred lines per thread force several
  // rotations.
  constexpr std::uint64_t kMax = 64 * 1024;
  writer->max_bytes = kMax;
  core::log::set_sink(std::make_shared<LogFileSink>(std::move(*writer)));
  core::log::set_filter("info");

  constexpr int kThreads = 8, kLines = 300;  // about 200 KB: three rotations, nothing dropped
  std::vector<std::thread> threads;
  // Only the base file and ".1" to ".3" are read afterwards, so a fourth rotation would lose the
  // oldest lines and the count at the end would fail.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        core::log::info("stress", "linha", {core::log::num("t", t), core::log::num("i", i),
                                            core::log::text("pad", std::string(40, 'a' + t))});
      }
    });
  }
  for (auto& th : threads) th.join();
  core::log::set_sink(core::log::make_stderr_sink(false));

  // Each thread pads with 40 copies of 'a' + t, so threads 0 to 7 give the letters a to h.
  const std::regex line_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO linha t=(\d) i=(\d+) pad="([a-h])+")");
  std::set<std::pair<int, int>> seen;
  for (int n = 0; n <= 3; ++n) {
    const auto path = n == 0 ? base : rotated_log_path(base, n);
    const std::string contents = read_file(path);
    // Every file ends with a newline, so no line was cut across a rotation.
    ASSERT_TRUE(contents.empty() || contents.back() == '\n') << path;
    if (n > 0) {
      // A rotated copy reached at least kMax before it rotated, and overshoots by less than 200
      // bytes, which is more than one stress line.
      EXPECT_GE(contents.size(), kMax) << path;
      EXPECT_LT(contents.size(), kMax + 200) << path;
    }
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
      // emplace reports false for a (t, i) pair already seen. Together with the total checked
      // below, this proves each line was written exactly once.
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

#ifndef _WIN32
// The log holds document names, holder names and origins: only its owner may read it.

/// The permission bits in octal, as "0600".
std::string mode_of(const fs::path& path) {
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the four octal digits.
  // "missing" marks a failed stat.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:04o}", st.st_mode & 07777u);
}

// Sets the process-wide umask and puts the previous one back when destroyed. Copying is deleted so
// the old mask is restored only once.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(LogFilePermissions, NewFoldersAndFilesAreTheOwnersAloneWhateverTheUmask) {
  // The permissive masks 0 and 002 would otherwise leave group or other bits on new files, so the
  // expected 0700 and 0600 hold only if open_log_file sets the modes itself.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    TempDir dir;
    const auto base = dir / "a/b/agent.log";
    // Declared after dir, so the mask is set only after the temporary folder exists and is
    // restored before that folder is removed.
    ScopedUmask umask(mask);
    auto writer = open_log_file(base);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    EXPECT_EQ(mode_of(dir / "a"), "0700");
    EXPECT_EQ(mode_of(dir / "a/b"), "0700");
    EXPECT_EQ(mode_of(base), "0600");

    ASSERT_EQ(write_all(*writer, "linha\n"), std::error_code{});
    // Forcing a rotation checks both the new base file and the renamed ".1" copy.
    writer->size = kLogMaxBytes;
    rotate_if_needed(*writer);
    ASSERT_NE(writer->file, nullptr);
    EXPECT_EQ(mode_of(base), "0600");
    EXPECT_EQ(mode_of(rotated_log_path(base, 1)), "0600");
  }
}

// A log left readable by an earlier version is made private when it is opened, its older copies
// too. The folder is not changed: ONDREL_AGENT_LOG_DIR may name a folder that others share.
TEST(LogFilePermissions, AnExistingLogAndItsCopiesAreTightenedButNotTheFolder) {
  // The folder's 0755 must survive, while the base file (0644) and copies (0644, 0640, 0666) all
  // become 0600. The content is kept and size counts its 7 bytes, so opening does not truncate.
  TempDir dir;
  const auto folder = dir / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, static_cast<fs::perms>(0755));
  const auto base = folder / "agent.log";
  write_file(base, "antiga\n");
  fs::permissions(base, static_cast<fs::perms>(0644));
  const unsigned copy_modes[] = {0644, 0640, 0666};
  for (unsigned n = 1; n <= 3; ++n) {
    write_file(rotated_log_path(base, n), "cópia");
    fs::permissions(rotated_log_path(base, n), static_cast<fs::perms>(copy_modes[n - 1]));
  }

  auto writer = open_log_file(base);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  EXPECT_EQ(writer->size, 7u);
  EXPECT_EQ(mode_of(base), "0600");
  for (unsigned n = 1; n <= 3; ++n) EXPECT_EQ(mode_of(rotated_log_path(base, n)), "0600") << n;
  EXPECT_EQ(mode_of(folder), "0755");
  EXPECT_EQ(read_file(base), "antiga\n");
}

// In a folder others can write to, links planted under the log's names lead nowhere: the agent neither
// writes to nor restricts the files they name.
TEST(LogFilePermissions, LinksUnderTheLogsNamesAreNotFollowed) {
  // When agent.log itself is a link, opening fails. When only ".1" is a link, opening and writing
  // succeed. In both cases the link's target keeps its text and its 0644 mode.
  for (const bool log_is_link : {true, false}) {
    SCOPED_TRACE(log_is_link ? "agent.log is a link" : "agent.log.1 is a link");
    TempDir dir;
    const auto victim = dir / "victim.txt";
    write_file(victim, "de outro\n");
    fs::permissions(victim, static_cast<fs::perms>(0644));
    const auto folder = dir / "shared";
    fs::create_directory(folder);
    const auto base = folder / "agent.log";
    if (log_is_link) {
      fs::create_symlink(victim, base);
    } else {
      write_file(base, "antiga\n");
      fs::create_symlink(victim, rotated_log_path(base, 1));
    }

    auto writer = open_log_file(base);
    EXPECT_EQ(writer.has_value(), !log_is_link);
    if (writer) {
      ASSERT_EQ(write_all(*writer, "linha\n"), std::error_code{});
    }
    EXPECT_EQ(read_file(victim), "de outro\n");
    EXPECT_EQ(mode_of(victim), "0644");
  }
}
#endif

// A non-empty variable is used as given, even a relative path. An empty value or one holding
// invalid bytes falls back to a "logs" folder inside the agent's folder under XDG_CONFIG_HOME.
TEST(LogDir, EnvironmentOverrideElseAgentFolder) {
  {
    test::ScopedEnv dir("ONDREL_AGENT_LOG_DIR", "relative/logs");
    EXPECT_EQ(log_dir(), fs::path("relative/logs"));
  }
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  {
    test::ScopedEnv empty("ONDREL_AGENT_LOG_DIR", "");
    EXPECT_EQ(log_dir(), fs::path("/cfg/Ondrel Signing Agent/logs"));
  }
  {
    test::ScopedEnv invalid("ONDREL_AGENT_LOG_DIR", "\xff\xfe");
    EXPECT_EQ(log_dir(), fs::path("/cfg/Ondrel Signing Agent/logs"));
  }
}

}  // namespace
}  // namespace ondrel::app
