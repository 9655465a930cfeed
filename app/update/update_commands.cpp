#include "app/update/update_commands.hpp"

#include <fmt/format.h>

#include "app/update/restart.hpp"
#include "core/base/log.hpp"
#include "core/base/stop.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app::update {
namespace log = core::log;

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version;
  out["current_version"] = current_version;
  out["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<UpdateInfo> check_update(const UpdaterSettings& settings, PendingUpdate& pending) {
  auto updater = Updater::create(settings);
  if (!updater) {
    log::warn(kCommandsTarget, fmt::format("updater indisponível: {}", updater.error()));
    return std::nullopt;
  }
  auto found = updater->check();
  if (!found) {
    log::warn(kCommandsTarget, fmt::format("verificação de atualização falhou: {}", found.error()));
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  UpdateInfo info{(*found)->version, (*found)->current_version, (*found)->notes};
  pending.store(std::move(**found));
  return info;
}

std::optional<UpdateCommandError> install_update(const UpdaterSettings& settings, PendingUpdate& pending,
                                                 const Restart& restart) {
  auto update = pending.take();
  if (!update) return UpdateCommandError{"no_update", "nenhuma atualização pendente"};
  const auto failed = [](std::string_view text) {
    return UpdateCommandError{"update_failed", fmt::format("falha ao instalar a atualização: {}", text)};
  };
  auto updater = Updater::create(settings);
  if (!updater) return failed(updater.error());
  // No progress reaches the page or the log.
  if (auto ok = updater->download_and_install(*update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}); !ok) {
    return failed(ok.error());
  }
  const auto why = restart_unless_stopped(settings.stop, restart, updater->program());
  // Closed meanwhile: the user ended the agent, which must not start again on its own.
  if (!why || why->empty()) return std::nullopt;
  // The new tree is in place but this process could not replace itself: say so rather than leave the
  // page's call open for ever.
  return failed(fmt::format("a atualização foi instalada, mas o agente não pôde reiniciar: {}", *why));
}

std::optional<std::string> restart_unless_stopped(const core::StopSignal* stop, const Restart& restart,
                                                  const std::filesystem::path& program) {
  std::string why;
  const auto start_again = [&] {
    log::info(kCommandsTarget, "atualização instalada; reiniciando");
    why = restart(program);
  };
  if (!stop) {
    start_again();
    return why;
  }
  // A plain look at the signal before the restart would leave a moment in which the window closes
  // and the agent still starts again, with a new window, after the user ended it.
  if (!stop->run_unless_requested(start_again)) return std::nullopt;
  return why;
}

std::string restart_in_place(const std::filesystem::path& program) {
  return exec_program(program, core::platform::process_arguments());
}

}  // namespace ondrel::app::update
