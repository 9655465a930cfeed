#include "app/logging.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/base/agent_dirs.hpp"
#include "core/base/log.hpp"

namespace ondrel::app {

namespace fs = std::filesystem;
namespace platform = core::platform;

namespace {

constexpr std::string_view kLogTarget = "ondrel_signing_agent_lib";

std::optional<fs::path> named_log_dir() {
  if (auto dir = platform::env_var("ONDREL_AGENT_LOG_DIR").non_empty()) return platform::path_from_text(*dir);
  return std::nullopt;
}

// The default folder is the agent's own, but an earlier version left it as the umask made it
// (often 0755), and only the files became private. It is made the user's alone on every start; a
// link or another user's folder in its place is not ours to change, and is only reported.
// Returns the warning to log once logging is up, or none.
std::optional<std::string> tighten_default_log_dir(const fs::path& dir) {
  const std::error_code ec = platform::make_folder_private(dir);
  // No folder, or a file in its place: the log file could not be opened, which is reported already.
  if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
  std::string reason;
  if (ec == std::errc::too_many_symbolic_link_levels) {
    reason = "é um link simbólico";
  } else if (ec == std::errc::operation_not_permitted) {
    reason = "pertence a outro usuário";
  } else {
    reason = platform::error_text(ec);
  }
  return fmt::format("pasta de log mantida como está ({}): {}", platform::path_to_text(dir), reason);
}

}  // namespace

std::optional<fs::path> log_dir() {
  if (auto dir = named_log_dir()) return dir;
  if (auto base = core::app_data_dir()) return *base / "logs";
  return std::nullopt;
}

std::expected<RotatingLogWriter, std::error_code> open_log_file(const fs::path& path) {
  // The log holds document names, holder names and origins: folders the agent makes for it and
  // the files themselves are the user's alone. An existing folder is left as it is here, since
  // ONDREL_AGENT_LOG_DIR may name one that others share; init_logging tightens the default one.
  if (path.has_parent_path()) {
    if (const std::error_code ec = platform::create_private_directories(path.parent_path())) {
      return std::unexpected(ec);
    }
  }
  std::error_code ec;
  auto file = platform::AppendFile::open(path, ec);
  if (!file) return std::unexpected(ec);
  // Older copies left readable by an earlier version; one that cannot be changed stays as it is.
  for (unsigned n = 1; n <= kLogCopies; ++n) (void)platform::make_private(rotated_log_path(path, n));
  RotatingLogWriter writer;
  writer.size = file->length();
  writer.file = std::move(file);
  writer.base_path = path;
  return writer;
}

fs::path rotated_log_path(const fs::path& path, unsigned n) {
  fs::path name = path.has_filename() ? path.filename() : fs::path("agent.log");
  name += "." + std::to_string(n);  // appended as a path, whatever the system's character type
  return path.parent_path() / name;
}

void rotate_if_needed(RotatingLogWriter& w) {
  if (w.size < w.max_bytes) return;
  w.file.reset();
  std::error_code ignored;  // a missing older copy, or one held open elsewhere, is simply skipped
  fs::remove(rotated_log_path(w.base_path, 3), ignored);
  fs::rename(rotated_log_path(w.base_path, 2), rotated_log_path(w.base_path, 3), ignored);
  fs::rename(rotated_log_path(w.base_path, 1), rotated_log_path(w.base_path, 2), ignored);
  fs::rename(w.base_path, rotated_log_path(w.base_path, 1), ignored);
  w.file = platform::AppendFile::open(w.base_path, ignored);
  w.size = 0;
}

std::error_code write_all(RotatingLogWriter& w, std::string_view line) {
  std::error_code file_error;
  if (w.file) file_error = w.file->write_all(line, w.size);
  const std::error_code stderr_error = platform::write_stderr(line);
  return file_error ? file_error : stderr_error;
}

void LogFileSink::write_log_event(std::string_view line) {
  std::error_code ec;
  {
    std::lock_guard lock(mu_);
    rotate_if_needed(writer_);
    ec = write_all(writer_, line);
  }
  if (ec) {
    (void)platform::write_stderr(
        fmt::format("falha ao escrever no arquivo de log: {}\n", platform::error_text(ec)));
  }
}

void init_logging() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;

  core::log::set_filter_from_env();

  std::shared_ptr<spdlog::sinks::sink> sink;
  std::optional<std::string> folder_warning;
  const bool named_dir = named_log_dir().has_value();
  if (auto dir = log_dir()) {
    const fs::path path = *dir / "agent.log";
    if (auto writer = open_log_file(path)) {
      sink = std::make_shared<LogFileSink>(std::move(*writer));
    } else {
      (void)platform::write_stderr(fmt::format("log em arquivo desativado ({}): {}\n", platform::path_to_text(path),
                                               platform::error_text(writer.error())));
    }
    if (!named_dir) folder_warning = tighten_default_log_dir(*dir);
  }
  if (!sink) {
    // NO_COLOR set to anything but the empty text turns colour off (https://no-color.org).
    const auto no_color = platform::env_var("NO_COLOR");
    const bool colour = !(no_color.present && !(no_color.text && no_color.text->empty()));
    sink = core::log::make_stderr_sink(colour);
  }
  core::log::set_sink(std::move(sink));
  if (folder_warning) core::log::warn(kLogTarget, *folder_warning);
}

}  // namespace ondrel::app
