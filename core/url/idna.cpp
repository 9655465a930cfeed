// Domain to ASCII: UTS #46 processing with the URL Standard's choice of flags.

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "core/url.hpp"

namespace ondrel::core::url {
namespace {

struct IdnFree {
  void operator()(void* p) const noexcept { idn2_free(p); }
};

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|': case ' ': case '%': case 0x7F:
      return true;
    default:
      return c <= 0x1F;
  }
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  if (!be_strict && is_ascii(domain)) {
    result = ascii_lowercase(domain);
  } else {
    const std::string input(domain);
    uint8_t* out = nullptr;
    int flags = IDN2_NONTRANSITIONAL;
    if (be_strict) flags |= IDN2_USE_STD3_ASCII_RULES;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &out, flags);
    std::unique_ptr<uint8_t, IdnFree> owner(out);
    if (rc != IDN2_OK) return std::unexpected(ParseError{"invalid international domain name"});
    result = reinterpret_cast<const char*>(out);
  }
  if (!be_strict) {
    if (result.empty()) return std::unexpected(ParseError{"empty host"});
    for (const char c : result) {
      if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
        return std::unexpected(ParseError{"invalid domain character"});
      }
    }
  }
  return result;
}

}  // namespace ondrel::core::url
