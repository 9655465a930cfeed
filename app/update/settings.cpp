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
#ifdef ONDREL_UPDATE_TEST_OVERRIDES
  // Debug builds only (app/update/CMakeLists.txt): lets an end-to-end test point an installed agent at
  // its loopback server, its own key and its own CA. A release build has no such way in.
  if (auto v = core::platform::env_var("ONDREL_UPDATE_TEST_ENDPOINT").non_empty()) s.endpoint = *v;
  if (auto v = core::platform::env_var("ONDREL_UPDATE_TEST_PUBKEY").non_empty()) s.pubkey = *v;
  if (auto v = core::platform::env_var("ONDREL_UPDATE_TEST_CA_FILE").non_empty()) {
    s.ca_file = core::platform::path_from_text(*v);
  }
#endif
  return s;
}

}  // namespace ondrel::app::update
