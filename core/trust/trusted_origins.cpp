#include "core/trust/trusted_origins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <utility>

#include "core/trust/config.hpp"
#include "core/base/log.hpp"
#include "core/trust/origin_policy.hpp"
#include "core/platform/platform.hpp"
#include "core/trust/text_file.hpp"
#include "core/trust/toml_reader.hpp"

namespace ondrel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ondrel_sign_core::config";

/// Why the stored list could not be taken.
struct ReadFailure {
  enum class Kind { missing, unreadable, damaged } kind;
  std::error_code io;  // missing, unreadable
  std::string text;    // damaged: "<path>: <reader's error>"
};

std::expected<std::vector<std::string>, std::string> parse_trusted(std::string_view text) {
  auto document = toml_reader::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<std::string> origins;
  for (const auto& [key, value] : toml_reader::entries_in_order(*document)) {
    // A repeated "origins" was already refused by toml++, naming it.
    if (key->str() != "origins") return std::unexpected(toml_reader::unknown_key(*key, {"origins"}));
    auto strings = toml_reader::string_array(*key, *value);
    if (!strings) return std::unexpected(std::move(strings.error()));
    origins = std::move(*strings);
  }
  return origins;
}

/// Reads the file; a damaged one is logged here, once, whoever asked.
std::expected<std::vector<std::string>, ReadFailure> read_trusted(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    // A file that cannot exist there (a missing folder, or a file where a folder should be) hides
    // nothing that a rewrite could lose.
    const bool missing =
        text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory;
    return std::unexpected(
        ReadFailure{missing ? ReadFailure::Kind::missing : ReadFailure::Kind::unreadable, text.error(), {}});
  }
  auto origins = parse_trusted(*text);
  if (!origins) {
    auto message = fmt::format("{}: {}", platform::path_to_text(path), origins.error());
    log::warn(kTarget, message);
    return std::unexpected(ReadFailure{ReadFailure::Kind::damaged, {}, std::move(message)});
  }
  return std::move(*origins);
}

/// A TOML basic string; normalised origins need no escape, hand-written entries might.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<fs::path> trusted_origins_path() {
  return agent_file_path("ONDREL_AGENT_TRUSTED", "trusted_origins.toml");
}

std::vector<std::string> load_trusted_origins() {
  const auto path = trusted_origins_path();
  if (!path) return {};
  auto origins = read_trusted(*path);
  return origins ? std::move(*origins) : std::vector<std::string>{};
}

fs::path trusted_origins_temp_path(const fs::path& path) {
  const auto name = path.filename();
  // A path that names no file ("", "dir/..") is left as it is: the write then fails on it.
  if (name.empty() || name == "." || name == "..") return path;
  auto temp = path;
  temp.replace_extension(".toml.tmp");
  return temp;
}

std::string render_trusted_origins(const std::vector<std::string>& origins) {
  if (origins.size() == 1) return fmt::format("origins = [{}]\n", toml_string(origins.front()));
  std::string out = "origins = [\n";
  for (const auto& origin : origins) out += fmt::format("    {},\n", toml_string(origin));
  out += "]\n";
  return out;
}

Result<void> remember_origin(std::string_view origin) {
  auto normalised = normalize_origin(origin);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  if (!normalised->starts_with("https://")) {
    return std::unexpected(
        AgentError::OriginNotAllowed{fmt::format("{} não usa HTTPS; não será memorizada", *normalised)});
  }
  const auto path = trusted_origins_path();
  if (!path) return std::unexpected(AgentError::Config{"diretório de configuração indisponível"});

  // Only a file that is not there counts as an empty list here. Any other failure would make the
  // rewrite replace origins we could not read, so the file is left alone and the write refused.
  std::vector<std::string> origins;
  if (auto stored = read_trusted(*path)) {
    origins = std::move(*stored);
  } else if (stored.error().kind == ReadFailure::Kind::unreadable) {
    return std::unexpected(settings_io_error(*path, stored.error().io));
  } else if (stored.error().kind == ReadFailure::Kind::damaged) {
    return std::unexpected(AgentError::Config{std::move(stored.error().text)});
  }
  if (std::ranges::find(origins, *normalised) != origins.end()) return {};
  origins.push_back(std::move(*normalised));
  const auto text = render_trusted_origins(origins);

  std::error_code ec;
  if (const auto parent = path->parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(settings_io_error(parent, ec));
  }
  const auto temp = trusted_origins_temp_path(*path);
  if (auto write_error = platform::write_file(temp, text)) {
    return std::unexpected(settings_io_error(temp, write_error));
  }
  fs::rename(temp, *path, ec);
  if (ec) return std::unexpected(settings_io_error(*path, ec));
  return {};
}

}  // namespace ondrel::core
