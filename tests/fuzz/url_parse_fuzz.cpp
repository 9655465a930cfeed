// The URL parser, the host mapping and the form format on any bytes. Besides crashes and hangs it
// checks what the URL Standard promises: a parsed URL's serialisation parses to itself, and a
// domain that maps to ASCII maps to itself again.
//
// Input: a first byte that selects the base (none, a special URL, a non-special one, a file URL,
// an opaque-path URL), then the text.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url/url.hpp"
#include "core/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondrel::core;
  if (size == 0) return 0;
  static constexpr const char* kBases[] = {nullptr, "https://user:pw@h:8443/a/b?q#f", "sc://h/a/b",
                                           "file:///C:/a/b", "mailto:x"};
  const char* base_text = kBases[data[0] % std::size(kBases)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<url::Url> base;
  if (base_text) base = url::parse(base_text).value();
  if (const auto parsed = url::parse(text, base ? &*base : nullptr)) {
    const std::string href = parsed->href();
    const auto again = url::parse(href);
    if (!again || again->href() != href || *again != *parsed) std::abort();
    if (!utf8::is_valid(href)) std::abort();
    for (const char c : href) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F) std::abort();  // controls and non-ASCII are always escaped
    }
  }

  if (const auto ascii = url::domain_to_ascii(text)) {
    const auto again = url::domain_to_ascii(*ascii);
    if (!again || *again != *ascii) std::abort();
  }
  if (const auto strict = url::domain_to_ascii(text, true)) {
    // Strict results are DNS names: letters, digits, "-" and ".", at most 253 bytes.
    if (strict->size() > 254) std::abort();
    for (const char c : *strict) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') std::abort();
    }
    if (std::ranges::any_of(*strict, [](char c) { return c >= 'A' && c <= 'Z'; })) std::abort();
  }

  for (const auto& [name, value] : url::parse_form_urlencoded(text)) {
    if (!utf8::is_valid(name) || !utf8::is_valid(value)) std::abort();
  }
  const auto round = url::parse_form_urlencoded("k=" + url::form_urlencode_bytes(text));
  if (round.size() != 1 || round[0].second != utf8::to_valid(text)) std::abort();
  return 0;
}
