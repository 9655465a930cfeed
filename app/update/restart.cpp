/*
 * Replaces the running process with a given program, keeping every argument after the first, and
 * reads the running program's resolved path from /proc.
 */
#include "app/update/restart.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

#include "core/platform/platform.hpp"

namespace ondrel::app::update {

std::filesystem::path running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> copies;
  copies.push_back(program.string());
  // The first argument names the old program and is dropped: args {"agent", "-v"} with program
  // "/opt/new" give argv "/opt/new", "-v".
  if (!args.empty()) copies.insert(copies.end(), args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(copies[0].c_str(), argv.data());
  return core::platform::errno_text(errno);
}

}  // namespace ondrel::app::update
