// The Windows platform layer on Windows (run under Wine here): environment, known folders, path texts,
// names for the User-Agent, driver loading, and the resources the program file carries.

#include <windows.h>

#include <gtest/gtest.h>

#include "core/base/agent_dirs.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::core::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or with nullptr, removes) a variable of the process environment for the life of the object.
class ScopedEnv {
 public:
  // With a null value, SetEnvironmentVariableW removes the variable. The name is copied so that
  // the destructor does not depend on the caller's pointer.
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
};

// GetEnvironmentVariableW returns the length without the NUL, the required size when the buffer is
// too small, or 0 when the variable is unset. Only n < 1024 is taken as a complete value; anything
// else gives an empty string.
std::wstring system_env(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  return std::wstring(buffer, n < 1024 ? n : 0);
}

// The running test program's folder, under which the test DLLs are found.
fs::path program_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, n)).parent_path();
}

// env_var must tell an unset variable (present false) from one that is set but not valid UTF-16
// (present true, text nullopt). An empty value is present with empty text, and valid values come
// back as UTF-8.
TEST(WindowsPlatform, EnvVarReadsUtf16AndTellsInvalidFromUnset) {
  const std::wstring long_value(1000, L'x');  // past the first buffer
  const struct {
    const wchar_t* value;
    bool present;
    std::optional<std::string> text;
  } cases[] = {
      {nullptr, false, std::nullopt},
      {L"", true, ""},
      {L"C:\\Usu\u00E1rios\\ana", true, "C:\\Usu\xC3\xA1rios\\ana"},
      {L"\U0001F600", true, "\xF0\x9F\x98\x80"},
      {L"x\xD800y", true, std::nullopt},  // an unpaired surrogate: set, but not valid Unicode
      {long_value.c_str(), true, std::string(1000, 'x')},
  };
  for (const auto& c : cases) {
    // The ScopedEnv removes the variable at the end of each pass, so no case sees the one before
    // it.
    ScopedEnv env(L"ONDREL_TEST_VAR", c.value);
    const EnvVar var = env_var("ONDREL_TEST_VAR");
    EXPECT_EQ(var.present, c.present) << testing::PrintToString(c.text);
    EXPECT_EQ(var.text, c.text);
  }
}

// An invalid value falls back to agent.toml in the app data folder, while an empty value gives an
// empty path.
TEST(WindowsPlatform, AgentFileFallsBackToTheAgentFolderOnInvalidUnicode) {
  {
    // The inner block removes this variable before the next ScopedEnv sets it again.
    ScopedEnv env(L"ONDREL_TEST_FILE", L"\xDC00.toml");
    EXPECT_EQ(agent_file_path("ONDREL_TEST_FILE", "agent.toml"), *app_data_dir() / "agent.toml");
  }
  ScopedEnv env(L"ONDREL_TEST_FILE", L"");
  EXPECT_EQ(agent_file_path("ONDREL_TEST_FILE", "agent.toml"), fs::path());
}

TEST(WindowsPlatform, KnownFoldersAreTheSystemsOwn) {
  // The system sets APPDATA and USERPROFILE from the same known folders.
  const auto roaming = roaming_app_data();
  ASSERT_TRUE(roaming);
  EXPECT_EQ(roaming->native(), system_env(L"APPDATA"));
  EXPECT_TRUE(fs::is_directory(*roaming));
  // app_data_dir is the roaming folder plus the product's folder name.
  EXPECT_EQ(app_data_dir(), *roaming / "Ondrel Signing Agent");
  const auto profile = profile_dir();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->native(), system_env(L"USERPROFILE"));
}

TEST(WindowsPlatform, PathTextsConvertUtf16) {
  const fs::path invalid(std::wstring(L"C:\\a\xD800\\b.dll"));
  // path_to_text replaces the lone surrogate with U+FFFD, which is EF BF BD in UTF-8. path_unicode
  // rejects the whole path but accepts the valid file name.
  EXPECT_EQ(path_to_text(invalid), "C:\\a\xEF\xBF\xBD\\b.dll");
  EXPECT_EQ(path_unicode(invalid), std::nullopt);
  EXPECT_EQ(path_unicode(invalid.filename()), "b.dll");

  const std::string text = "C:\\Usu\xC3\xA1rios\\ana\\\xF0\x9F\x98\x80.dll";
  // path_from_text decodes UTF-8 into UTF-16, including a character outside the BMP, and
  // converting back gives the same text.
  const fs::path path = path_from_text(text);
  EXPECT_EQ(path.native(), L"C:\\Usu\u00E1rios\\ana\\\U0001F600.dll");
  EXPECT_EQ(path.filename().native(), L"\U0001F600.dll");
  EXPECT_EQ(path_unicode(path), text);
  EXPECT_EQ(path_to_text(path), text);
}

TEST(WindowsPlatform, NamesTheSystemForTheUserAgent) {
  EXPECT_EQ(os_name(), "windows");
  EXPECT_EQ(arch_name(), "x86_64");
}

// gone.dll's DllMain records the thread error mode while it loads. Whatever mode was set before,
// the load must run with exactly SEM_FAILCRITICALERRORS, so SEM_NOGPFAULTERRORBOX is not kept, and
// the earlier mode must be back afterwards.
TEST(WindowsPlatform, LoadsADriverWithCriticalErrorsOffAndRestoresTheMode) {
  const fs::path gone = program_folder() / "elsewhere" / "gone.dll";
  for (const UINT before : {0u, UINT{SEM_FAILCRITICALERRORS}, UINT{SEM_NOGPFAULTERRORBOX}}) {
    ASSERT_TRUE(SetThreadErrorMode(before, nullptr));
    std::string error;
    auto library = DynamicLibrary::open(gone, error);
    ASSERT_NE(library, nullptr) << error;
    // symbol() on an exported variable gives its address, so dereferencing it reads the value
    // DllMain stored.
    const auto* mode_at_load = static_cast<const UINT*>(library->symbol("ondrel_mode_at_load"));
    ASSERT_NE(mode_at_load, nullptr);
    EXPECT_EQ(*mode_at_load, UINT{SEM_FAILCRITICALERRORS}) << before;
    EXPECT_EQ(GetThreadErrorMode(), before);
    auto* function = reinterpret_cast<int (*)()>(library->symbol("ondrel_gone"));
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function(), 42);
    EXPECT_EQ(library->symbol("no_such_symbol"), nullptr);
  }
  // Leaves the thread's mode at 0 for later tests.
  SetThreadErrorMode(0, nullptr);
}

// Two failures, a missing dependency and a missing file. The error text must start with the API
// name, contain no numeric code, have no trailing newline, and the error mode must be back at 0.
TEST(WindowsPlatform, FailedLoadsGiveTheLoadersTextWithoutTheCode) {
  const fs::path cases[] = {
      program_folder() / "modules" / "needs_gone.dll",  // its dependency is not on the search path
      program_folder() / "no_such_driver.dll",
  };
  for (const auto& path : cases) {
    ASSERT_TRUE(SetThreadErrorMode(0, nullptr));
    std::string error;
    EXPECT_EQ(DynamicLibrary::open(path, error), nullptr) << path;
    const std::string prefix = "LoadLibraryExW failed: ";
    ASSERT_GT(error.size(), prefix.size()) << error;
    EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    EXPECT_EQ(error.find("126"), std::string::npos) << error;  // ERROR_MOD_NOT_FOUND's number
    EXPECT_NE(error.back(), '\n');
    EXPECT_EQ(GetThreadErrorMode(), 0u);
  }
}

TEST(WindowsPlatform, ProgramFileCarriesVersionIconAndManifest) {
  HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_NE(FindResourceW(self, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
  EXPECT_NE(FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr);      // RT_MANIFEST

  wchar_t file[MAX_PATH];
  GetModuleFileNameW(nullptr, file, MAX_PATH);
  DWORD ignored = 0;
  // GetFileVersionInfoSizeW returns 0 on failure, which gives an empty block and stops the test.
  std::vector<char> block(GetFileVersionInfoSizeW(file, &ignored));
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(GetFileVersionInfoW(file, 0, static_cast<DWORD>(block.size()), block.data()));
  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &size));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00030000u);  // 3.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00030000u);
  // The string table's key joins the language and code page as eight hex digits.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\041604B0\\ProductName", &value, &size));
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"Ondrel Signing Agent");
}

}  // namespace
}  // namespace ondrel::core::platform
