// Starts the real executable to see what a user sees on its standard error stream, and what the start
// does to the log folder.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string run_agent_stderr(const std::string& env) {
  const std::string command = env + " " ONDREL_BINARY_DIR "/app/ondrel_signing_agent 2>&1 >/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

TEST(AgentStart, UnwritableLogFolderIsReportedOnceAndLoggingGoesOn) {
  ondrel::test::TempDir dir;
  ondrel::test::write_file(dir / "file", "x");
  const auto log_dir = (dir / "file/logs").string();
  const std::string err = run_agent_stderr("ONDREL_AGENT_LOG_DIR='" + log_dir + "'");
  const std::string expected = "log em arquivo desativado (" + log_dir + "/agent.log): Not a directory\n";
  EXPECT_TRUE(err.starts_with(expected)) << err;
  EXPECT_EQ(err.find("log em arquivo desativado", 1), std::string::npos) << err;
}

/// The permission bits in octal, as "0700", without following a link.
std::string mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:04o}", st.st_mode & 07777u);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The default log folder is made the user's alone at every start, whatever an earlier version left;
// what is not plainly ours there, and a folder the user named, keep their mode.
TEST(AgentStart, TheDefaultLogFolderIsMadePrivateAndNothingElse) {
  enum class Place { default_folder, link_to_folder, other_users_folder, named_folder };
  struct Case {
    const char* name;
    Place place;
    const char* mode_after;  // of the folder that was there, or the link's target
    const char* warning;     // the reason logged, or nullptr for none
  };
  const Case cases[] = {
      {"an earlier version's default folder", Place::default_folder, "0700", nullptr},
      {"a link in the default folder's place", Place::link_to_folder, "0755", "é um link simbólico"},
      {"another user's folder in its place", Place::other_users_folder, "0755", "pertence a outro usuário"},
      {"a folder named by ONDREL_AGENT_LOG_DIR", Place::named_folder, "0755", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.place == Place::other_users_folder && ::geteuid() != 0) continue;  // only root can make one
    ondrel::test::TempDir dir;
    const fs::path default_logs = dir / "config/Ondrel Signing Agent/logs";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(default_logs.parent_path());
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, static_cast<fs::perms>(0755));
    fs::path checked = elsewhere;
    std::string env = "env -u ONDREL_AGENT_LOG_DIR XDG_CONFIG_HOME='" + (dir / "config").string() + "'";
    switch (c.place) {
      case Place::default_folder:
      case Place::other_users_folder:
        fs::create_directory(default_logs);
        fs::permissions(default_logs, static_cast<fs::perms>(0755));
        if (c.place == Place::other_users_folder) {
          ASSERT_EQ(::chown(default_logs.c_str(), 65534, 65534), 0);
        }
        checked = default_logs;
        break;
      case Place::link_to_folder:
        fs::create_directory_symlink(elsewhere, default_logs);
        break;
      case Place::named_folder:
        env += " ONDREL_AGENT_LOG_DIR='" + elsewhere.string() + "'";
        break;
    }

    const std::string err = run_agent_stderr(env);
    EXPECT_EQ(mode_of(checked), c.mode_after) << err;
    EXPECT_EQ(count_of(err, "pasta de log mantida"), c.warning ? 1u : 0u) << err;
    if (c.warning != nullptr) {
      const std::string line = fmt::format(" WARN pasta de log mantida como está ({}): {}\n", default_logs.string(), c.warning);
      EXPECT_NE(err.find(line), std::string::npos) << err;
    }
    if (c.place == Place::link_to_folder) {
      EXPECT_TRUE(fs::is_symlink(default_logs));
    }
  }
}

}  // namespace
