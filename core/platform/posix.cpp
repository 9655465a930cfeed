// Linux (POSIX) implementation of the platform interface.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <cerrno>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/platform/process.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core::platform {

EnvVar env_var(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return {};
  std::string value(raw);
  if (!utf8::is_valid(value)) return {.present = true, .text = std::nullopt};
  return {.present = true, .text = std::move(value)};
}

std::optional<std::filesystem::path> profile_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // No HOME: ask the user database, as the shell would.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data() {
  // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  if (auto home = profile_dir()) return *home / ".config";
  return std::nullopt;
}

std::string path_to_text(const std::filesystem::path& path) { return utf8::to_valid(path.native()); }

std::optional<std::string> path_unicode(const std::filesystem::path& path) {
  if (!utf8::is_valid(path.native())) return std::nullopt;
  return path.native();
}

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string os_name() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string name(u.sysname);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::string arch_name() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path, std::string& error) {
  dlerror();  // clear a stale message so the one we report belongs to this call
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = utf8::to_valid(why != nullptr ? why : "dlopen failed");
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const noexcept { return dlsym(handle_, name); }

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

namespace {

std::error_code write_fd(int fd, std::string_view bytes, std::uint64_t& written) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    written += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

std::error_code last_errno() { return {errno, std::system_category()}; }

}  // namespace

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path& path, std::error_code& ec) {
  // Never through a symbolic link, nor into anything but a regular file: in a folder others can write
  // to, a link planted under the log's name would have the agent append to, and restrict, a file of
  // the link's choosing (a FIFO would hold the open).
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kPrivateFile);
  if (fd < 0) {
    ec = last_errno();
    return nullptr;
  }
  // The umask may have taken bits from a new file, and a file from an earlier run may give others
  // more; the mode is changed only when it differs, so a private file of another owner still opens.
  struct stat st{};
  std::error_code failure;
  if (::fstat(fd, &st) != 0) {
    failure = last_errno();
  } else if (!S_ISREG(st.st_mode)) {
    failure = std::error_code{EINVAL, std::system_category()};
  } else if ((st.st_mode & 07777) != kPrivateFile && ::fchmod(fd, kPrivateFile) != 0) {
    failure = last_errno();
  }
  if (failure) {
    ec = failure;
    ::close(fd);
    return nullptr;
  }
  ec.clear();
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

std::error_code create_private_directories(const std::filesystem::path& path) {
  // The missing folders, deepest first; the walk up stops at the first folder that exists.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::system_category()};
      break;
    }
    if (errno != ENOENT) return last_errno();
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolder) == 0) {
      // mkdir applies the umask, which may have taken the owner's own rights.
      if (::chmod(it->c_str(), kPrivateFolder) != 0) return last_errno();
    } else if (errno != EEXIST) {
      return last_errno();  // a folder made meanwhile by another process is left as it is
    }
  }
  return {};
}

std::error_code make_private(const std::filesystem::path& path) {
  // The mode is changed through the file that was opened, never by name: a link swapped in between a
  // look and a change by name would have another file restricted.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? std::error_code{} : last_errno();
  struct stat st{};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = last_errno();
  } else if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != kPrivateFile && ::fchmod(fd, kPrivateFile) != 0) {
    ec = last_errno();
  }
  ::close(fd);
  return ec;
}

std::error_code make_folder_private(const std::filesystem::path& path) {
  // As for files: the change goes through the folder that was opened, so a link put there, or swapped
  // in between a look and a change, never has the agent restrict a folder of the link's choosing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code ec = last_errno();
    // Linux refuses a link here as not a folder; a look at the name tells the two apart for the
    // report alone, since nothing is changed either way.
    struct stat st{};
    if (ec == std::errc::not_a_directory && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return {ELOOP, std::system_category()};
    }
    return ec;
  }
  struct stat st{};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = last_errno();
  } else if (!S_ISDIR(st.st_mode)) {
    ec = std::error_code{ENOTDIR, std::system_category()};
  } else if (st.st_uid != ::geteuid()) {
    // Root could change it, but a folder another user keeps is theirs to set.
    ec = std::error_code{EPERM, std::system_category()};
  } else if ((st.st_mode & 07777) != kPrivateFolder && ::fchmod(fd, kPrivateFolder) != 0) {
    ec = last_errno();
  }
  ::close(fd);
  return ec;
}

AppendFile::~AppendFile() { ::close(file_); }

std::uint64_t AppendFile::length() const noexcept {
  struct stat st{};
  return ::fstat(file_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::error_code AppendFile::write_all(std::string_view bytes, std::uint64_t& written) noexcept {
  return write_fd(file_, bytes, written);
}

std::error_code write_stderr(std::string_view bytes) noexcept {
  std::uint64_t ignored = 0;
  return write_fd(STDERR_FILENO, bytes, ignored);
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  char buffer[16384];
  std::error_code result;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = {errno, std::system_category()};
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (result) out.clear();
  return result;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::system_category()};
  std::uint64_t ignored = 0;
  std::error_code result = write_fd(fd, bytes, ignored);
  if (!result && ::fsync(fd) != 0) result = {errno, std::system_category()};
  if (::close(fd) != 0 && !result) result = {errno, std::system_category()};
  return result;
}

std::string error_text(const std::error_code& ec) { return utf8::to_valid(ec.message()); }

std::vector<std::string> process_arguments() {
  // The kernel's copy of argv: each argument ends with a NUL byte.
  std::string raw;
  if (read_file("/proc/self/cmdline", raw)) return {};
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.emplace_back(raw, start, i - start);
      start = i + 1;
    }
  }
  return args;
}

namespace {
void* thread_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

std::expected<void, std::string> run_on_thread(std::size_t stack_bytes, const std::string& name,
                                               const std::function<void()>& body) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(error_text({rc, std::generic_category()}));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(error_text({rc, std::generic_category()}));
  pthread_setname_np(thread, name.substr(0, 15).c_str());  // the system keeps 15 bytes of a name
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace ondrel::core::platform
