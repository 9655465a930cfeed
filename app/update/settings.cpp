#include "app/update/settings.hpp"

#include <algorithm>
#include <cctype>

#include "app/update/build_options.hpp"
#include "app/update/restart.hpp"
#include "core/base/version.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app::update {

std::string platform_key(std::string os, std::string arch) {
  const auto lower = [](std::string& s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(os);
  lower(arch);
  if (arch == "amd64" || arch == "x64") arch = "x86_64";
  return os + "-" + arch;
}

UpdaterSettings build_updater_settings() {
  UpdaterSettings s;
  s.endpoint = std::string(kBuildUpdateEndpoint);
  s.pubkey = std::string(kBuildUpdatePubkey);
  s.current_version = std::string(core::kAgentVersion);
  s.platform = platform_key(core::platform::os_name(), core::platform::arch_name());
  s.program = running_program();
  return s;
}

}  // namespace ondrel::app::update
