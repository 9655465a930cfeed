/*
 * Loads the agent's TOML settings in three steps. load_settings finds the file, returning defaults
 * when there is no path or no regular file. read_settings_file reads its text, and parse_settings
 * maps TOML keys onto AgentConfig. Any fault is reported as a Config error whose text begins with
 * the file's path.
 */
#include "core/trust/config.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/platform/platform.hpp"
#include "core/trust/text_file.hpp"
#include "core/trust/toml_reader.hpp"

namespace ondrel::core {

namespace fs = std::filesystem;

std::optional<fs::path> settings_path() { return agent_file_path("ONDREL_AGENT_CONFIG", "agent.toml"); }

Result<AgentConfig> load_settings() {
  const auto path = settings_path();
  // With no path to look at, the result is default settings rather than a fault.
  if (!path) return AgentConfig{};
  // No file, an unreachable one or a folder in its place all mean "no settings", without a word.
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  // The error_code overload reports failure through `ec` instead of throwing, and status follows a
  // symbolic link to its target.
  if (ec || !fs::is_regular_file(status)) return AgentConfig{};
  return read_settings_file(*path);
}

Result<AgentConfig> read_settings_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(settings_io_error(path, text.error()));
  auto settings = parse_settings(*text);
  if (!settings) {
    // The reader's message is prefixed with the path, as in "<path>: <message>".
    return std::unexpected(
        AgentError::Config{fmt::format("{}: {}", platform::path_to_text(path), settings.error().text)});
  }
  return std::move(*settings);
}

std::expected<AgentConfig, TomlError> parse_settings(std::string_view text) {
  auto document = toml_reader::parse(text);
  if (!document) return std::unexpected(TomlError{std::move(document.error())});

  AgentConfig settings;
  // Keys are visited in file order. The first wrong-typed or unknown key stops the parse, and
  // whatever was already set is discarded with `settings`.
  for (const auto& [key, value] : toml_reader::entries_in_order(*document)) {
    // toml++ has already refused a key given twice, naming it, so each key arrives once.
    if (key->str() == "pkcs11_modules") {
      auto paths = toml_reader::string_array(*key, *value);
      if (!paths) return std::unexpected(TomlError{std::move(paths.error())});
      // Each text is converted to a platform path and appended, so the file's order of modules is
      // kept.
      for (const auto& path : *paths) settings.pkcs11_modules.push_back(platform::path_from_text(path));
    } else if (key->str() == "allowed_origins") {
      auto origins = toml_reader::string_array(*key, *value);
      if (!origins) return std::unexpected(TomlError{std::move(origins.error())});
      settings.allowed_origins = std::move(*origins);
    } else if (key->str() == "allow_insecure_localhost") {
      auto flag = toml_reader::boolean(*key, *value);
      if (!flag) return std::unexpected(TomlError{std::move(flag.error())});
      settings.allow_insecure_localhost = *flag;
    } else {
      // The list of accepted keys must match the branches above.
      return std::unexpected(TomlError{
          toml_reader::unknown_key(*key, {"pkcs11_modules", "allowed_origins", "allow_insecure_localhost"})});
    }
  }
  return settings;
}

AgentError settings_io_error(const fs::path& path, const std::error_code& error) {
  return AgentError::Config{fmt::format("{}: {}", platform::path_to_text(path), platform::error_text(error))};
}

}  // namespace ondrel::core
