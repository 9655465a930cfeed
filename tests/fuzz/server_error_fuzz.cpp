// ServerError reader and the answer handling of a refused request, which reads the body as
// UTF-8 text (invalid bytes replaced) before reading it as JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/server/client.hpp"
#include "core/server/records.hpp"
#include "core/base/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto error = ondrel::core::read_server_error(body);
  if (!error) ondrel::fuzz::check_failure(body, error.error());

  ondrel::core::HttpAnswer answer;
  answer.status = 404;
  answer.body = std::string(body);
  const auto failure = ondrel::core::server_failure_of(answer);
  const auto* server = failure.server_failure();
  if (!server || server->status != 404) ondrel::fuzz::fail("a refused request is not a server error");
  if (!ondrel::core::utf8::is_valid(server->message) || !ondrel::core::utf8::is_valid(server->code)) {
    ondrel::fuzz::fail("server failure texts are not UTF-8");
  }
  return 0;
}
