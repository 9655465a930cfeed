/*
 * Number texts for the JSON reader's faults, worked from digit strings rather than by arithmetic:
 * format_float rewrites a double's shortest scientific form in plain decimal, and
 * literal_overflows uses a literal's digit positions and exponent to tell overflow from underflow.
 */
#include "core/server/json_number.hpp"

#include <charconv>
#include <system_error>

namespace ondrel::core::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string format_float(double value) {
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double,
  // with one digit before the point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "?";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // For 1e+20 the digits are "1" and the exponent is 20, giving "1", twenty zeros and ".0". For
  // 1.25e+00 the next branch gives "1.25". For 1.5e-04 the last branch gives "0.00015".
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

bool literal_overflows(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  long magnitude = 0;
  bool found = false;
  long position = 0;  // digits of the integer part seen so far
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    ++position;
    // Leading zeros do not count, so "00123" has magnitude 3.
    if (!found && literal[i] != '0') {
      found = true;
      magnitude = 0;
    }
    if (found) ++magnitude;
  }
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    long zeros = 0;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      if (!found) {
        if (literal[i] == '0') {
          ++zeros;
        } else {
          found = true;
          // "0.0005" meets three zeros before its first significant digit, so its magnitude is -3.
          magnitude = -zeros;
        }
      }
    }
  }
  long exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // The exponent stops growing at 100000000, so a long run of digits cannot overflow long.
      // Every remaining byte is taken as a digit, because parse_number has already checked the
      // literal.
      if (exponent < 100000000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is at least 10^(magnitude+exponent-1), so a positive sum means it is at least 1.
  // "1e400" gives 401, which is too large; "1e-400" gives -399, which is too small. A literal of
  // zeros alone is never too large.
  return found && magnitude + exponent > 0;
}

}  // namespace ondrel::core::json
