// Windows implementation of the platform interface. Every text crosses the system boundary as UTF-16
// and is converted here; the core sees UTF-8 only.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <utility>

#include "core/platform/platform.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core::platform {
namespace {

std::wstring wide(std::string_view text) {
  const std::u16string units = utf8::to_utf16(text);
  return {units.begin(), units.end()};
}

std::u16string units(std::wstring_view text) { return {text.begin(), text.end()}; }

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Owns a handle from CreateFileW.
class Handle {
 public:
  explicit Handle(HANDLE h) noexcept : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const noexcept { return h_; }
  /// Closes now, for callers that must see the error of the close.
  [[nodiscard]] bool close() noexcept { return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system's text for a Windows error code, without its trailing line break; empty when it has none.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return utf8::from_utf16_lossy(units(text));
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(hr)) folder = std::filesystem::path(std::wstring(text, static_cast<std::size_t>(lstrlenW(text))));
  CoTaskMemFree(text);  // the call may allocate even when it fails
  return folder;
}

std::error_code write_handle(HANDLE h, std::string_view bytes, std::uint64_t& written) noexcept {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr)) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // no progress: never spin
    written += n;
    bytes.remove_prefix(n);
  }
  return {};
}

// A console takes UTF-16 through WriteConsoleW; WriteFile would read UTF-8 in the console's code page.
std::error_code write_console(HANDLE h, std::string_view bytes) noexcept {
  try {
    const std::wstring text = wide(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      std::size_t chunk = std::min<std::size_t>(rest.size(), 8192);
      if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) --chunk;  // keep pairs whole
      DWORD n = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(chunk), &n, nullptr)) return last_error();
      if (n == 0) return std::make_error_code(std::errc::io_error);
      rest.remove_prefix(n);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace

EnvVar env_var(std::string_view name) {
  const std::wstring wname = wide(name);
  std::wstring value(128, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "empty" and "failed"; only a cleared error code says the variable is set and empty.
      if (GetLastError() != ERROR_SUCCESS) return {};
      value.clear();
      break;
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // too small: n is the size needed, its terminating NUL included
  }
  return {.present = true, .text = utf8::from_utf16(units(value))};
}

std::optional<std::filesystem::path> roaming_app_data() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> profile_dir() { return known_folder(FOLDERID_Profile); }

std::string path_to_text(const std::filesystem::path& path) { return utf8::from_utf16_lossy(units(path.native())); }

std::optional<std::string> path_unicode(const std::filesystem::path& path) {
  return utf8::from_utf16(units(path.native()));
}

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(wide(text)); }

std::string os_name() { return "windows"; }

std::string arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
  return "unknown";
#endif
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path, std::string& error) {
  // A driver whose DLL or one of its dependencies is missing must fail quietly, never with a dialog.
  DWORD previous = 0;
  const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
  const DWORD code = module == nullptr ? GetLastError() : ERROR_SUCCESS;
  if (mode_set && previous != SEM_FAILCRITICALERRORS) SetThreadErrorMode(previous, nullptr);
  if (module == nullptr) {
    const std::string why = code != ERROR_SUCCESS ? system_message(code) : std::string();
    error = code == ERROR_SUCCESS ? "LoadLibraryExW failed, but system did not report the error"
            : why.empty()         ? "LoadLibraryExW failed"
                                  : "LoadLibraryExW failed: " + why;
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  // Backup semantics let folders open too, as canonicalisation does elsewhere.
  const Handle file(CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);  // too small: n is the size needed, its terminating NUL included
  }
}

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path& path, std::error_code& ec) {
  // Append-only access makes every write land at the end, also when another process writes too;
  // sharing delete lets the file be renamed or removed (a rotation, a user) while it is open.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return nullptr;
  }
  ec.clear();
  return std::unique_ptr<AppendFile>(new AppendFile(h));
}

AppendFile::~AppendFile() { CloseHandle(file_); }

// A new folder takes the rights of its parent; the agent's own folders lie in the user's profile,
// whose rights already keep other users out.
std::error_code create_private_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

std::error_code make_private(const std::filesystem::path&) { return {}; }

std::error_code make_folder_private(const std::filesystem::path&) { return {}; }

std::uint64_t AppendFile::length() const noexcept {
  LARGE_INTEGER size{};
  return GetFileSizeEx(file_, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

std::error_code AppendFile::write_all(std::string_view bytes, std::uint64_t& written) noexcept {
  return write_handle(file_, bytes, written);
}

std::error_code write_stderr(std::string_view bytes) noexcept {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  if (h == nullptr) return {ERROR_INVALID_HANDLE, std::system_category()};
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return write_console(h, bytes);
  std::uint64_t ignored = 0;
  return write_handle(h, bytes, ignored);
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  const Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file.valid()) return last_error();
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      const std::error_code ec = last_error();
      out.clear();
      return ec;
    }
    if (n == 0) return {};
    out.append(buffer, n);
  }
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!file.valid()) return last_error();
  std::uint64_t ignored = 0;
  std::error_code result = write_handle(file.get(), bytes, ignored);
  if (!result && !FlushFileBuffers(file.get())) result = last_error();
  if (!file.close() && !result) result = last_error();
  return result;
}

std::string error_text(const std::error_code& ec) {
  // The C++ library's text for a Windows error code is not the system's; FormatMessageW's is.
  if (ec.category() == std::system_category()) {
    if (std::string text = system_message(static_cast<DWORD>(ec.value())); !text.empty()) return text;
  }
  return utf8::to_valid(ec.message());
}

}  // namespace ondrel::core::platform
