// A process of its own that runs the updater as the agent does, for the tests that kill it part way:
//   ondrel_update_runner ENDPOINT PUBKEY_BASE64 CA_FILE PROGRAM CURRENT_VERSION
// checks and installs what the endpoint offers for linux-x86_64. Prints "installed", "nothing" or the
// failure's text; exits 0, 0 or 1. ONDREL_UPDATE_TEST_FAULT stops or fails it at a point.
//   ondrel_update_runner hold PROGRAM
// holds the version folder of PROGRAM as an agent started from it does;
//   ondrel_update_runner lock FOLDER
// holds the lock of the owned FOLDER as an installation under way does. Either prints "held" (or the
// failure's text, exiting 1) and waits until it is ended.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "app/update/install.hpp"
#include "app/update/updater.hpp"

namespace {

namespace update = ondrel::app::update;

int wait_holding(const update::FolderLock& lock) {
  if (!lock.held()) {
    fmt::print("not held\n");
    return 1;
  }
  fmt::print("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int hold(const char* program) {
  const auto held = update::hold_running_version(program);
  if (!held) {
    fmt::print("{}\n", held.error());
    return 1;
  }
  return wait_holding(*held);
}

int lock(const char* folder) {
  const auto held = update::FolderLock::try_take(folder, update::FolderLock::Kind::exclusive);
  if (!held) {
    fmt::print("not held\n");
    return 1;
  }
  return wait_holding(*held);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "hold") return hold(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "lock") return lock(argv[2]);
  if (argc != 6) {
    fmt::print(stderr, "usage: {} ENDPOINT PUBKEY_BASE64 CA_FILE PROGRAM CURRENT_VERSION\n", argv[0]);
    return 2;
  }
  update::UpdaterSettings settings;
  settings.endpoint = argv[1];
  settings.pubkey = argv[2];
  settings.ca_file = std::filesystem::path(argv[3]);
  settings.program = argv[4];
  settings.current_version = argv[5];
  settings.platform = "linux-x86_64";
  auto updater = update::Updater::create(settings);
  if (!updater) {
    fmt::print("{}\n", updater.error());
    return 1;
  }
  auto found = updater->check();
  if (!found) {
    fmt::print("{}\n", found.error());
    return 1;
  }
  if (!*found) {
    fmt::print("nothing\n");
    return 0;
  }
  auto ok = updater->download_and_install(
      **found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  fmt::print("{}\n", ok ? std::string("installed") : ok.error());
  return ok ? 0 : 1;
}
