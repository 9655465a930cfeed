#pragma once
// The operating-system services the core needs, behind one small interface. This folder is the only
// place that knows which system it runs on; posix.cpp serves Linux, windows.cpp serves Windows.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <cstdint>

namespace ondrel::core::platform {

/// Which system the program is built for, for the few tables that differ per system (the token
/// driver catalogue). Logic picks a table by this constant, never by its own #if.
#if defined(_WIN32)
inline constexpr bool kWindows = true;
using FileHandle = void*;  // a Windows HANDLE
#else
inline constexpr bool kWindows = false;
using FileHandle = int;    // a file descriptor
#endif

/// An environment variable as the agent reads it: unset, set but not valid Unicode (on Linux not valid
/// UTF-8, on Windows an unpaired UTF-16 surrogate), or set with a text.
struct EnvVar {
  bool present = false;
  std::optional<std::string> text;  // the value when present and valid Unicode

  /// The value when set, valid Unicode and not empty: the test most settings apply.
  [[nodiscard]] std::optional<std::string> non_empty() const {
    return text && !text->empty() ? text : std::nullopt;
  }
};

[[nodiscard]] EnvVar env_var(std::string_view name);

/// The per-user folder for roaming application data (Windows: FOLDERID_RoamingAppData;
/// here: $XDG_CONFIG_HOME, else $HOME/.config), or none when it cannot be found.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data();

/// The user's profile folder that "~/" stands for, or none.
[[nodiscard]] std::optional<std::filesystem::path> profile_dir();

/// A path as text for people and JSON: the system's form decoded as Unicode, with every invalid
/// sequence replaced by U+FFFD.
[[nodiscard]] std::string path_to_text(const std::filesystem::path& path);

/// A path's text when it is valid Unicode (Linux: valid UTF-8; Windows: no unpaired surrogate), else none.
[[nodiscard]] std::optional<std::string> path_unicode(const std::filesystem::path& path);

/// A path from UTF-8 text (the settings file, environment values).
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

/// The running system's name and processor architecture, as the User-Agent reports them.
[[nodiscard]] std::string os_name();
[[nodiscard]] std::string arch_name();

/// A loaded dynamic library (a token driver). Move-only; unloads when the last owner releases it.
class DynamicLibrary {
 public:
  /// Loads the library with its symbols resolved at once and kept local; never shows an error dialog.
  /// On failure returns the loader's own description of the error.
  [[nodiscard]] static std::unique_ptr<DynamicLibrary> open(const std::filesystem::path& path,
                                                            std::string& error);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  /// The address of an exported symbol, or nullptr.
  [[nodiscard]] void* symbol(const char* name) const noexcept;

 private:
  explicit DynamicLibrary(void* handle) noexcept : handle_(handle) {}
  void* handle_;
};

/// The canonical path of an existing file (symbolic links resolved; on Windows the final path in the
/// extended-length form "\\?\C:\..."), or none.
[[nodiscard]] std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);

}  // namespace ondrel::core::platform

namespace ondrel::core::platform {

/// A file opened for appending, created when missing, that other processes may read, write, rename
/// and delete while it is open (the log file). On POSIX systems it is its owner's alone (0600): so
/// it is created, whatever the umask, and an existing file is changed to it when opened; when that
/// change fails, so does the opening.
class AppendFile {
 public:
  [[nodiscard]] static std::unique_ptr<AppendFile> open(const std::filesystem::path& path, std::error_code& ec);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  /// The file's current length, or 0 when it cannot be read.
  [[nodiscard]] std::uint64_t length() const noexcept;
  /// Writes all of `bytes`, repeating interrupted and partial writes; adds each byte written to
  /// `written`. Returns the first error.
  [[nodiscard]] std::error_code write_all(std::string_view bytes, std::uint64_t& written) noexcept;

 private:
  explicit AppendFile(FileHandle file) noexcept : file_(file) {}
  FileHandle file_;
};

/// Creates every missing folder of `path`. On POSIX systems each folder created is its owner's alone
/// (0700, whatever the umask); folders that exist are left as they are. On Windows the folders take
/// the rights of the folder they are made in.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& path);

/// On POSIX systems, changes an existing regular file to its owner's alone (0600); no file, or a
/// symbolic link, is left alone and counts as success. Nothing to do on Windows.
[[nodiscard]] std::error_code make_private(const std::filesystem::path& path);

/// On POSIX systems, changes an existing folder of the current user to its owner's alone (0700),
/// through the folder itself, never through a symbolic link. What is left as it is comes back as an
/// error: a symbolic link (too_many_symbolic_link_levels), anything but a folder (not_a_directory), a
/// folder of another user (operation_not_permitted), nothing there (no_such_file_or_directory), or the
/// system's error. Nothing to do on Windows.
[[nodiscard]] std::error_code make_folder_private(const std::filesystem::path& path);

/// Writes all of `bytes` to the standard error stream.
[[nodiscard]] std::error_code write_stderr(std::string_view bytes) noexcept;

/// Reads the whole file at `path` into `out` (replacing its contents). Returns the system's error
/// when the file cannot be opened or read (a folder, for example, fails to read).
[[nodiscard]] std::error_code read_file(const std::filesystem::path& path, std::string& out);

/// Creates or truncates the file at `path`, writes all of `bytes` and flushes them to the disk before
/// closing, so that renaming the file over another afterwards never exposes a half-written file.
[[nodiscard]] std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

/// The process's command-line arguments as the system holds them, the program's path first.
[[nodiscard]] std::vector<std::string> process_arguments();

/// Runs `body` on a new thread named `name` whose stack reserves `stack_bytes`, and waits until it has
/// ended. The error is the system's text when the thread cannot be created; `body` must not throw.
[[nodiscard]] std::expected<void, std::string> run_on_thread(std::size_t stack_bytes, const std::string& name,
                                                             const std::function<void()>& body);

/// The system's text for an error code, as valid UTF-8.
[[nodiscard]] std::string error_text(const std::error_code& ec);
/// The same for an error number of the C library (`errno`).
[[nodiscard]] inline std::string errno_text(int code) {
  return error_text(std::error_code(code, std::generic_category()));
}

}  // namespace ondrel::core::platform
