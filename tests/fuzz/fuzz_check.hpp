#pragma once
// What every record fuzz target demands of a reader's answer: a failure is a read error placed
// inside the input (or just past its end), never an unplaced one.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/server/json_reader.hpp"

namespace ondrel::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void check_failure(std::string_view input, const core::json::ReadError& error) {
  if (!error.positioned()) fail("read error without a position");
  if (error.description.empty()) fail("read error without a description");
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (error.line > lines) fail("read error placed after the last line");
  if (error.column > input.size()) fail("read error placed past the input");
}

}  // namespace ondrel::fuzz
