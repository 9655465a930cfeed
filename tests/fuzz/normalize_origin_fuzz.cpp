// normalize_origin and check_origin on any text: normalising twice changes nothing, and the check
// of an accepted origin never fails on its form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/trust/origin_policy.hpp"
#include "core/url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondrel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto origin = normalize_origin(text);
  if (!origin) {
    if (origin.error().code() != "invalid_launch_url") std::abort();
    return 0;
  }
  const auto again = normalize_origin(*origin);
  if (!again || *again != *origin) std::abort();

  const auto parsed = url::parse(*origin);
  if (!parsed) std::abort();
  const OriginPolicy policy{{*origin}, true};
  const auto checked = check_origin(policy, *parsed);
  if (checked) {
    if (*checked) std::abort();  // the origin itself is listed
  } else if (checked.error().code() != "origin_not_allowed") {
    std::abort();
  }
  return 0;
}
