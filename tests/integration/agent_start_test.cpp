// Starts the real executable to see what a user sees on its standard error stream.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "support/temp_dir.hpp"

namespace {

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

}  // namespace
