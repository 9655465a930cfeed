#pragma once
// The agent's log: the level filter, the rotating file agent.log with three older copies, and the
// standard error stream. Set up once, first thing at start-up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/base/log_sink.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app {

inline constexpr std::uint64_t kLogMaxBytes = 1048576;
/// agent.log.1 (the most recent) to agent.log.3.
inline constexpr unsigned kLogCopies = 3;

/// The writer of the log file. Used only under the log writer lock.
struct RotatingLogWriter {
  std::unique_ptr<core::platform::AppendFile> file;  // none after a reopen that failed
  std::filesystem::path base_path;
  std::uint64_t max_bytes = kLogMaxBytes;
  std::uint64_t size = 0;  // length at open plus every byte written since; 0 after a rotation
};

/// `ONDREL_AGENT_LOG_DIR` when set, valid Unicode and not empty; else the agent's folder + "logs".
[[nodiscard]] std::optional<std::filesystem::path> log_dir();

/// Sets up the filter and the outputs; later calls change nothing.
void init_logging();

[[nodiscard]] std::expected<RotatingLogWriter, std::error_code> open_log_file(const std::filesystem::path& path);

/// agent.log -> agent.log.<n>, in the same folder.
[[nodiscard]] std::filesystem::path rotated_log_path(const std::filesystem::path& path, unsigned n);

/// Rotates once `size` has reached `max_bytes`; every failure inside is ignored. Caller holds the lock.
void rotate_if_needed(RotatingLogWriter& writer);

/// Writes one line to the file (when open) and to the standard error stream; the file's error wins.
[[nodiscard]] std::error_code write_all(RotatingLogWriter& writer, std::string_view line);

/// The log writer: its lock covers the rotation check, the rotation and both writes of one line.
class LogFileSink final : public core::log::LineSink {
 public:
  explicit LogFileSink(RotatingLogWriter writer) : LineSink(false), writer_(std::move(writer)) {}

 protected:
  void write_line(std::string_view line) override { write_log_event(line); }

 private:
  void write_log_event(std::string_view line);

  std::mutex mu_;  // the log writer lock
  RotatingLogWriter writer_;
};

}  // namespace ondrel::app
