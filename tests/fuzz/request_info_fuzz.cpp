// RequestInfo reader: any body either reads, and then survives the page's writing and a second
// reading unchanged, or fails with a placed read error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/records.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto info = ondrel::core::read_request_info(body);
  if (!info) {
    ondrel::fuzz::check_failure(body, info.error());
    return 0;
  }
  auto again = ondrel::core::read_request_info(ondrel::core::write_request_info(*info));
  if (!again) ondrel::fuzz::fail("the written RequestInfo does not read back");
  if (!(*again == *info)) ondrel::fuzz::fail("the written RequestInfo reads back different");
  return 0;
}
