/*
 * Turns the host text of a URL into its serialised form. parse_host takes one of three paths.
 * Bracketed input goes through parse_ipv6, which fills eight 16-bit pieces, and then
 * serialise_ipv6, which writes them in lower-case hex with at most one "::". An opaque host only
 * has forbidden code points rejected and the rest percent-encoded. Any other input is
 * percent-decoded and mapped by domain_to_ascii; if its last label looks numeric it must then
 * parse as IPv4, which parse_ipv4 rewrites as four decimal bytes.
 */
#include "core/url/host.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/url/percent.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core::url::detail {
namespace {

ParseError ipv4_error() { return {"invalid IPv4 address"}; }
ParseError ipv6_error() { return {"invalid IPv6 address"}; }

bool is_forbidden_host_code_point(char32_t c) {
  // The length is given explicitly because the literal starts with a NUL, where a plain C string
  // constructor would stop. Only ASCII code points are looked up, since the cast would truncate
  // anything above 0x7F.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Always returns at least one part: an empty input gives one empty part, and a trailing dot gives
// an empty last part, so callers may use back() without checking.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values past 2^32 are clamped to 2^32: every caller rejects them anyway, and the clamp keeps
// arbitrarily long digit runs from overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone is left with no digits, and the empty loop then yields 0, so "0x" reads as zero;
  // "010" becomes octal 8, while a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    unsigned digit;
    if (ch >= '0' && ch <= '9')
      digit = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F')
      digit = static_cast<unsigned>(ch - 'A' + 10);
    else
      return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // A last label made only of decimal digits counts as a number even when it is too large for
  // IPv4, so "host.99999999999" still reaches parse_ipv4 and fails there; a valid hex or octal
  // part such as "0x1F" also counts.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ipv4_error());
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(ipv4_error());
    numbers.push_back(*n);
  }
  // Every part but the last is one byte, and the last fills the remaining bytes, so with n parts
  // it must be below 256^(5-n): four parts allow 0 to 255, one part allows up to 2^32-1, and the
  // clamped 2^32 is rejected.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(ipv4_error());
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected(ipv4_error());
  std::uint64_t address = numbers.back();
  // For "0x7f.1" the numbers are 127 and 1, so the address is 1 + (127 << 24), which serialises as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end yield a value that is not ':', '.' or a digit, so lookahead never indexes
  // out of range.
  const auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : char32_t{0xFFFFFFFF}; };
  const auto hex = [](char32_t c) -> unsigned { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // A leading colon must be part of "::"; compress then points at index 1, and piece 0 stays zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(ipv6_error());
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::unexpected(ipv6_error());
    if (at(p) == ':') {
      if (compress) return std::unexpected(ipv6_error());
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::unexpected(ipv6_error());
      // The digits just read began the dotted quad, so the pointer moves back to re-read them in
      // decimal, and two pieces must still be free for the four bytes.
      p -= length;
      if (piece > 6) return std::unexpected(ipv6_error());
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::unexpected(ipv6_error());
        }
        if (!is_ascii_digit(at(p))) return std::unexpected(ipv6_error());
        while (is_ascii_digit(at(p))) {
          const unsigned digit = at(p) - '0';
          // A number may not have a leading zero, so "01" fails while a lone "0" is accepted; each
          // number stays at most 255.
          if (!v4)
            v4 = digit;
          else if (*v4 == 0)
            return std::unexpected(ipv6_error());
          else
            v4 = *v4 * 10 + digit;
          if (*v4 > 255) return std::unexpected(ipv6_error());
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(ipv6_error());
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::unexpected(ipv6_error());
    } else if (p < in.size()) {
      return std::unexpected(ipv6_error());
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The pieces written after the compression point move to the end, leaving zeros in between.
    // For "1::2", piece 0 is 1, compress is 2 and the 2 lands in piece 2; one swap moves it to
    // piece 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(ipv6_error());
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Because best_len starts at 1, only runs of two or more zeros qualify, and the strict
    // comparison keeps the first of several equal runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // A run at the start needs both colons, while elsewhere the previous piece already wrote
      // one. After the run is skipped, [1,0,0,0,0,0,0,0] gives "[1::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, ParseError> parse_opaque_host(std::u32string_view in) {
  std::string out;
  for (const char32_t c : in) {
    if (is_forbidden_host_code_point(c)) return std::unexpected(ParseError{"invalid host character"});
    append_percent_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

}  // namespace

std::expected<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(ipv6_error());
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialise_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = utf8::to_valid(percent_decode(encode_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // A numeric last label commits the host to IPv4, so "example.1" is rejected rather than kept as
  // a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace ondrel::core::url::detail
