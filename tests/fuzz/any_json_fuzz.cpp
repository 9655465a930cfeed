// The reader of any JSON value (the answer to a cancellation).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/records.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = ondrel::core::read_any_json(body);
  if (!value) ondrel::fuzz::check_failure(body, value.error());
  return 0;
}
