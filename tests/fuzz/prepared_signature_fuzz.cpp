// PreparedSignature reader, with the strict Base64 of the bytes to sign.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/server/records.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto prepared = ondrel::core::read_prepared_signature(body);
  if (!prepared) {
    ondrel::fuzz::check_failure(body, prepared.error());
    return 0;
  }
  // Decoded bytes come from at most three quarters of the body.
  if (prepared->bytes_to_sign.size() > size) ondrel::fuzz::fail("more bytes to sign than body");
  (void)prepared->signer.dump();
  (void)prepared->policy.dump();
  return 0;
}
