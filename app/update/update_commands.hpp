#pragma once
// The bodies of the commands `check_update` and `install_update`, apart from the dispatcher: each takes
// the updater settings, the pending update of the application state and, for the installation, the
// way to start the agent again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/update/pending.hpp"
#include "app/update/settings.hpp"
#include "app/update/updater.hpp"

namespace ondrel::app::update {

inline constexpr std::string_view kCommandsTarget = "ondrel_signing_agent_lib::commands";

/// A failure of `install_update`, with its own code ("no_update", "update_failed"); its reason is null.
struct UpdateCommandError {
  std::string code;
  std::string message;

  friend bool operator==(const UpdateCommandError&, const UpdateCommandError&) = default;
};

/// `check_update`: the found update (also stored in `pending`), or none when nothing newer is published
/// or the updater cannot be built or the check fails (each of these two logged as one warning).
[[nodiscard]] std::optional<UpdateInfo> check_update(const UpdaterSettings& settings, PendingUpdate& pending);

/// Starts the agent again from `program`; returns only on failure, with its text.
using Restart = std::function<std::string(const std::filesystem::path& program)>;

/// `install_update`: takes the pending update out, downloads and installs it, logs the installation and
/// restarts, unless the settings' stop was raised meanwhile. Returns the command's failure; it returns
/// none when `restart` returned an empty text (in the agent, `restart` does not return) or the stop
/// kept it from running.
[[nodiscard]] std::optional<UpdateCommandError> install_update(const UpdaterSettings& settings, PendingUpdate& pending,
                                                               const Restart& restart);

/// The restart after an installation, unless `stop` (when there is one) is raised. It runs guarded
/// against the stop: a window closed meanwhile either comes first, and nothing starts, or waits until
/// the process has been replaced. None when it did not run, else `restart`'s text.
[[nodiscard]] std::optional<std::string> restart_unless_stopped(const core::StopSignal* stop, const Restart& restart,
                                                                const std::filesystem::path& program);

/// The agent's restart: its new program, given the arguments this process was started with.
[[nodiscard]] std::string restart_in_place(const std::filesystem::path& program);

}  // namespace ondrel::app::update
