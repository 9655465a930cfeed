// parse_launch_url on any text: it must answer, and what it accepts must keep its promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/trust/origin_policy.hpp"
#include "core/trust/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const auto got = ondrel::core::parse_launch_url(link);
  if (!got) {
    if (got.error().code() != "invalid_launch_url") std::abort();
    return 0;
  }
  const auto& token = got->request;
  if (token.empty() || token.size() > 2048) std::abort();
  for (const char c : token) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '.' || c == '_' || c == '=';
    if (!ok) std::abort();
  }
  // The origin is already in its one canonical form.
  const auto again = ondrel::core::normalize_origin(got->origin.href());
  if (!again || (*again + "/" != got->origin.href() && *again != got->origin.href())) std::abort();
  return 0;
}
