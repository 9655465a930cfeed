#pragma once
// The agent's settings file, agent.toml, in the agent's own folder (or where ONDREL_AGENT_CONFIG
// points). The settings are closed: an unknown key, a repeated key or a wrong type rejects the whole
// file, so a typo never silently turns a setting off.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/agent_dirs.hpp"  // app_data_dir: the agent's folder, shared with the log and trusted origins
#include "core/base/error.hpp"

namespace ondrel::core {

/// The settings; the defaults are both lists empty and the flag off. Built once at start-up.
struct AgentConfig {
  /// Extra PKCS#11 module files, as written ("~/" is resolved by module discovery).
  std::vector<std::filesystem::path> pkcs11_modules;
  /// Extra trusted server origins in any form that normalises; the others are dropped by the policy.
  std::vector<std::string> allowed_origins;
  /// Lets plain-HTTP origins on the local machine pass the trust check.
  bool allow_insecure_localhost = false;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

/// Why a settings text is not valid: the TOML reader's error (syntax, unknown, repeated key, type).
struct TomlError {
  std::string text;

  friend bool operator==(const TomlError&, const TomlError&) = default;
};

/// ONDREL_AGENT_CONFIG as it stands (also when empty) when set and valid Unicode; else the agent's
/// folder joined with "agent.toml"; none when that folder cannot be found.
[[nodiscard]] std::optional<std::filesystem::path> settings_path();

/// The settings: the defaults, silently, when there is no path or no regular file there; otherwise
/// the file's settings or its `Config` error.
[[nodiscard]] Result<AgentConfig> load_settings();

/// Reads and parses one settings file; a failure is `Config` "<path>: <reason>".
[[nodiscard]] Result<AgentConfig> read_settings_file(const std::filesystem::path& path);

/// Parses the text of a settings file; all of it or nothing.
[[nodiscard]] std::expected<AgentConfig, TomlError> parse_settings(std::string_view text);

/// `Config` "<path>: <the system's error text>", for a failed file operation on `path`.
[[nodiscard]] AgentError settings_io_error(const std::filesystem::path& path, const std::error_code& error);

}  // namespace ondrel::core
