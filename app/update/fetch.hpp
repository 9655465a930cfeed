#pragma once
// HTTPS downloads for the updater over libcurl: https only, redirects included (a redirect to any
// other scheme ends the download), the system trust store, and bounds on size and time so that no
// server decides how much memory, disk or time the agent spends.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/stop.hpp"

namespace ondrel::app::update {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds total_timeout{std::chrono::minutes(1)};
  /// A PEM file of trusted CA certificates in place of the system's trust store (tests).
  std::optional<std::filesystem::path> ca_file;
  /// Once raised, no download starts and one under way is abandoned within about a second.
  const core::StopSignal* stop = &core::process_stop();
};

/// Called for each piece of the body received: its size, and the whole body's size when the server
/// announced one.
using OnChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

/// GETs `url` (which must be https) and gives its body; `what` names it in failure texts ("manifesto").
[[nodiscard]] std::expected<std::string, std::string> fetch_text(const std::string& url, const FetchLimits& limits,
                                                                 std::string_view what);

/// GETs `url` into `out` (an open, empty file), reporting each piece to `on_chunk`.
[[nodiscard]] std::expected<void, std::string> fetch_to_file(const std::string& url, const FetchLimits& limits,
                                                             std::FILE* out, const OnChunk& on_chunk,
                                                             std::string_view what);

}  // namespace ondrel::app::update
