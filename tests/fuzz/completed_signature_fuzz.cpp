// CompletedSignature reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/records.hpp"
#include "fuzz_check.hpp"

// Feeds the raw bytes as text to read_completed_signature; any rejection must pass check_failure's
// position and description rules, or the process aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto completed = ondrel::core::read_completed_signature(body);
  if (!completed) ondrel::fuzz::check_failure(body, completed.error());
  return 0;
}
