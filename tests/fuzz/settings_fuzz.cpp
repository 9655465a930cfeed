// parse_settings on any text must answer; and any list of texts written as a trusted-origins file
// reads back as the same list (the writer's escaping is what keeps hand-written entries intact).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/config.hpp"
#include "core/trust/toml_reader.hpp"
#include "core/trust/trusted_origins.hpp"
#include "core/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondrel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_settings(text);

  std::vector<std::string> origins;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\x1F', start);
    if (end == std::string_view::npos) end = text.size();
    origins.push_back(utf8::to_valid(text.substr(start, end - start)));
    start = end + 1;
  }
  const auto rendered = render_trusted_origins(origins);
  const auto document = toml_reader::parse(rendered);
  if (!document) std::abort();
  const auto* array = (*document)["origins"].as_array();
  if (array == nullptr || array->size() != origins.size()) std::abort();
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const auto* value = (*array)[i].as_string();
    if (value == nullptr || value->get() != origins[i]) std::abort();
  }
  return 0;
}
