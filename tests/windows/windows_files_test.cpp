// Files through the Windows platform layer (run under Wine here): final paths, whole-file reads and
// writes, and the log file, which other processes may rename and delete while the agent appends to it.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/logging.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::core::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder named by process id and test name. SetUp clears anything left from
// an earlier run, and TearDown uses the error_code overload so a failed cleanup cannot throw out
// of teardown.
class WindowsFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ondrel-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Binary mode keeps \r\n and NUL bytes exactly as on disk for the comparisons.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary ofstream is closed at the end of the statement, before the code under test opens
  // the file.
  static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path dir_;
};

TEST_F(WindowsFiles, FinalPathIsTheExtendedLengthForm) {
  fs::create_directories(dir_ / "sub");
  put(dir_ / "driver.dll", "this very file");
  const auto final = final_path(dir_ / "sub" / ".." / "driver.dll");
  ASSERT_TRUE(final);
  const std::wstring& text = final->native();
  EXPECT_EQ(text.substr(0, 4), L"\\\\?\\") << path_to_text(*final);
  // Index 4 holds the drive letter, so ":\" sits at 5.
  EXPECT_EQ(text.substr(5, 2), L":\\") << path_to_text(*final);  // a drive letter follows the prefix
  EXPECT_EQ(text.find(L".."), std::wstring::npos) << path_to_text(*final);
  EXPECT_EQ(final->filename(), fs::path("driver.dll"));
  EXPECT_EQ(contents(*final), "this very file");
  EXPECT_EQ(final_path(dir_ / "missing.dll"), std::nullopt);
}

TEST_F(WindowsFiles, WholeFilesReadAndWriteBytesUnchanged) {
  const std::string bytes("a\r\nb\0c\n\xC3\xA7", 9);  // no newline translation, NUL kept
  // write_file and read_file return an error_code that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(write_file(dir_ / "f.toml", bytes));
  std::string read;
  ASSERT_FALSE(read_file(dir_ / "f.toml", read));
  EXPECT_EQ(read, bytes);
  ASSERT_FALSE(write_file(dir_ / "f.toml", "short"));  // truncates
  ASSERT_FALSE(read_file(dir_ / "f.toml", read));
  EXPECT_EQ(read, "short");

  // A folder fails to read and leaves `read` empty instead of keeping the previous "short".
  EXPECT_TRUE(read_file(dir_, read)) << "a folder must fail to read";
  EXPECT_TRUE(read.empty());
  const std::error_code missing = read_file(dir_ / "missing.toml", read);
  EXPECT_EQ(missing, std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  const std::string text = error_text(missing);
  EXPECT_FALSE(text.empty());
  // The error text must be a single line with no CR or LF.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

// AppendFile::open returns null and sets ec on failure. length() counts the bytes already there (4
// for "old\n"), and write_all reports the bytes written through its out parameter.
TEST_F(WindowsFiles, LogFileAppendsWhileOthersRenameAndDeleteIt) {
  const fs::path log = dir_ / "agent.log";
  put(log, "old\n");
  std::error_code ec;
  auto file = AppendFile::open(log, ec);
  ASSERT_NE(file, nullptr) << error_text(ec);
  EXPECT_EQ(file->length(), 4u);
  std::uint64_t written = 0;
  ASSERT_FALSE(file->write_all("one\n", written));
  EXPECT_EQ(written, 4u);

  // Another writer in between: every write still lands at the end.
  auto other = AppendFile::open(log, ec);
  ASSERT_NE(other, nullptr);
  ASSERT_FALSE(other->write_all("two\n", written));
  ASSERT_FALSE(file->write_all("three\n", written));
  // Each writer's lines land after the other's, which shows every write goes to the file's current
  // end and not to a position the handle kept.
  EXPECT_EQ(contents(log), "old\none\ntwo\nthree\n");
  // The second handle is closed before the rename.
  other.reset();

  // Renamed while open: the writer follows the file; then deleted while open.
  fs::rename(log, dir_ / "agent.log.1", ec);
  ASSERT_FALSE(ec) << error_text(ec);
  ASSERT_FALSE(file->write_all("four\n", written));
  EXPECT_EQ(contents(dir_ / "agent.log.1"), "old\none\ntwo\nthree\nfour\n");
  fs::remove(dir_ / "agent.log.1", ec);
  EXPECT_FALSE(ec) << error_text(ec);
}

// Setting size to max_bytes makes rotate_if_needed rotate. The current log becomes .1, .1 becomes
// .2 and .2 becomes .3; the writer reopens an empty log with size 0.
TEST_F(WindowsFiles, RotationMovesEveryCopyUpByOne) {
  const fs::path log = dir_ / "agent.log";
  put(log, "current\n");
  for (unsigned n = 1; n <= 3; ++n) put(app::rotated_log_path(log, n), "copy " + std::to_string(n) + "\n");
  auto writer = app::open_log_file(log);
  ASSERT_TRUE(writer) << error_text(writer.error());
  writer->size = writer->max_bytes;
  app::rotate_if_needed(*writer);
  ASSERT_NE(writer->file, nullptr);
  EXPECT_EQ(writer->size, 0u);
  ASSERT_FALSE(writer->file->write_all("new\n", writer->size));
  EXPECT_EQ(contents(log), "new\n");
  EXPECT_EQ(contents(app::rotated_log_path(log, 1)), "current\n");
  EXPECT_EQ(contents(app::rotated_log_path(log, 2)), "copy 1\n");
  EXPECT_EQ(contents(app::rotated_log_path(log, 3)), "copy 2\n");
}

// The held handle omits FILE_SHARE_DELETE, so the log cannot be renamed. Rotation must then keep
// writing to the same file, reset size to 0 and create no .1. The handle is closed before the
// file's contents are read.
TEST_F(WindowsFiles, RotationLeavesALogHeldWithoutDeleteSharingInPlace) {
  const fs::path log = dir_ / "agent.log";
  put(log, "held\n");
  // Another process's handle that does not share deletion: the file cannot be renamed.
  HANDLE held = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto writer = app::open_log_file(log);
  ASSERT_TRUE(writer);
  writer->size = writer->max_bytes;
  app::rotate_if_needed(*writer);
  ASSERT_NE(writer->file, nullptr);
  EXPECT_EQ(writer->size, 0u);
  ASSERT_FALSE(writer->file->write_all("more\n", writer->size));
  CloseHandle(held);
  EXPECT_EQ(contents(log), "held\nmore\n");
  EXPECT_FALSE(fs::exists(app::rotated_log_path(log, 1)));
}

}  // namespace
}  // namespace ondrel::core::platform
