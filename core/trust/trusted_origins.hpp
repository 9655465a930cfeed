#pragma once
// trusted_origins.toml: the origins the user asked the agent to remember, beside the settings file
// (or where ONDREL_AGENT_TRUSTED points). Read on every use, rewritten whole through a temporary file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace ondrel::core {

/// ONDREL_AGENT_TRUSTED as it stands (also when empty) when set and valid Unicode; else the agent's
/// folder joined with "trusted_origins.toml"; none when that folder cannot be found.
[[nodiscard]] std::optional<std::filesystem::path> trusted_origins_path();

/// The stored origins in file order, exactly as stored. Never fails: a missing or unreadable file is
/// empty without a word; a damaged one (not TOML, unknown or repeated key, wrong type) is logged as a
/// warning and read as empty.
[[nodiscard]] std::vector<std::string> load_trusted_origins();

/// Adds the normalised form of a confirmed https origin to the file, unless it is there already (then
/// the file is not touched). A file that exists but cannot be read is refused with `Config` and left
/// as it is, so that remembering one origin never wipes the others.
[[nodiscard]] Result<void> remember_origin(std::string_view origin);

/// The file of a write in progress: `path` with its extension replaced by (or, without one, extended
/// with) "toml.tmp", so it lies beside the file it replaces.
[[nodiscard]] std::filesystem::path trusted_origins_temp_path(const std::filesystem::path& path);

/// The file's text for `origins`: one line for one origin, else one line per origin between the
/// opening and closing lines.
[[nodiscard]] std::string render_trusted_origins(const std::vector<std::string>& origins);

}  // namespace ondrel::core
