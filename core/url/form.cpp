// application/x-www-form-urlencoded, as the URL Standard defines it.

#include "core/url/url.hpp"
#include "core/url/percent.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core::url {
namespace {

// Plus signs become blanks before percent-decoding, so "+" reads as a space while "%2B" still
// yields a literal "+"; decoded bytes that are not valid UTF-8 are then passed through
// utf8::to_valid.
std::string decode_form_text(std::string_view bytes) {
  std::string plus_as_blank(bytes);
  for (char& c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  return utf8::to_valid(detail::percent_decode(plus_as_blank));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty sequences are skipped, a name without "=" gets an empty value, and only the first "="
  // splits; "a=1&&b&c=d=e" gives ("a","1"), ("b",""), ("c","d=e").
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (!sequence.empty()) {
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(decode_form_text(name), decode_form_text(value));
    }
    if (amp == std::string_view::npos) break;
  }
  return pairs;
}

std::string form_urlencode_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // A space becomes "+", bytes in the form encode set are percent-escaped, and every other byte
    // is copied as it is.
    if (b == ' ') {
      out.push_back('+');
    } else if (detail::in_encode_set(b, detail::EncodeSet::kForm)) {
      detail::append_escape(out, b);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace ondrel::core::url
