#pragma once
// The base of every output of the log: formats each record into the fixed line form on the calling
// thread, outside any lock, and hands the finished line to `write_line`.

#include <spdlog/sinks/sink.h>

#include <string_view>

namespace ondrel::core::log {

class LineSink : public spdlog::sinks::sink {
 public:
  explicit LineSink(bool colour) : colour_(colour) {}

  void log(const spdlog::details::log_msg& msg) final;
  void flush() override {}
  void set_pattern(const std::string&) final {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) final {}

 protected:
  /// Receives one whole line, ending in a line feed. Called concurrently from any thread.
  virtual void write_line(std::string_view line) = 0;

 private:
  bool colour_;
};

}  // namespace ondrel::core::log
