/*
 * Reads DER headers over untrusted bytes and decodes small primitive contents. read_der parses one
 * identifier and a definite length and returns views into the input. DerCursor calls it repeatedly
 * on what remains of a constructed value's content, so a structure is walked one field at a time.
 * is_valid_oid and dotted_oid check and print OBJECT IDENTIFIER bodies, with big_decimal handling
 * arcs wider than 63 bits; read_bit_string and BitString expose single bits.
 */
#include "core/x509/der_reader.hpp"

#include <vector>

namespace ondrel::core::x509 {

std::expected<DerValue, DerProblem> read_der(Bytes bytes, Bytes* rest) noexcept {
  std::size_t pos = 0;
  if (bytes.empty()) return std::unexpected("too small");
  DerValue value;
  const std::uint8_t first = bytes[pos++];
  // The first octet splits into class, constructed flag and tag number: 0x30 gives class 0x00,
  // constructed, number 16.
  value.tag_class = first & 0xC0;
  value.constructed = (first & 0x20) != 0;
  value.tag_number = first & 0x1F;
  if (value.tag_number == 0x1F) {  // high tag number form: base-128, last octet without 0x80
    value.tag_number = 0;
    for (;;) {
      if (pos >= bytes.size()) return std::unexpected("header too long");
      // Refusing once the number reaches 2^49 keeps it below 2^56 after the next 7-bit shift, so
      // it never overflows.
      if (value.tag_number >> 49) return std::unexpected("tag number too large");
      const std::uint8_t b = bytes[pos++];
      if (value.tag_number == 0 && b == 0x80) return std::unexpected("non-minimal tag");
      value.tag_number = (value.tag_number << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    // DER writes numbers below 31 in the first octet; another form could pass for a low tag.
    if (value.tag_number < 31) return std::unexpected("non-minimal tag");
  }
  if (pos >= bytes.size()) return std::unexpected("header too long");
  // A first length octet below 0x80 is the length itself. Otherwise its low seven bits count the
  // big-endian length octets that follow, so 0x82 0x01 0x00 gives 256.
  std::uint64_t length = bytes[pos++];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0) return std::unexpected("indefinite length");  // BER only
    if (count > 8) return std::unexpected("length too long");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos >= bytes.size()) return std::unexpected("header too long");
      length = (length << 8) | bytes[pos++];
    }
  }
  // Comparing against the remaining size, instead of adding to pos, cannot overflow even for an
  // 8-octet length near 2^64.
  if (length > bytes.size() - pos) return std::unexpected("too long");
  const auto content_length = static_cast<std::size_t>(length);
  value.content = bytes.subspan(pos, content_length);
  value.whole = bytes.subspan(0, pos + content_length);
  if (rest) *rest = bytes.subspan(pos + content_length);
  return value;
}

std::optional<DerValue> read_der_value(Bytes bytes, Bytes* rest) noexcept {
  auto value = read_der(bytes, rest);
  if (!value) return std::nullopt;
  return *value;
}

std::expected<DerValue, DerProblem> DerCursor::next_any() noexcept {
  if (rest_.empty()) return std::unexpected("field missing");
  // read_der writes rest_ only on success, so a failed read leaves the cursor where it was.
  return read_der(rest_, &rest_);
}

std::expected<DerValue, DerProblem> DerCursor::next(std::uint8_t identifier) noexcept {
  auto value = next_any();
  // By this point the cursor has already moved past the value with the wrong tag.
  if (value && value->identifier() != identifier) return std::unexpected("wrong tag");
  return value;
}

std::expected<void, DerProblem> DerCursor::end() const noexcept {
  if (!rest_.empty()) return std::unexpected("sequence length mismatch");
  return {};
}

bool is_valid_oid(Bytes content) noexcept {
  // A last octet with 0x80 set would leave the final subidentifier unended. A subidentifier that
  // starts with 0x80 only adds a leading zero group, so 0x80 0x01 is refused.
  if (content.empty() || (content.back() & 0x80)) return false;
  bool at_start = true;  // of a subidentifier
  for (const std::uint8_t b : content) {
    if (at_start && b == 0x80) return false;
    at_start = !(b & 0x80);
  }
  return true;
}

namespace {

// Decimal digits of the base-128 number in `groups` minus `subtract` (which it is not below),
// for arcs too large for 64 bits.
std::string big_decimal(Bytes groups, unsigned subtract) {
  std::vector<std::uint8_t> digits;  // least significant first
  for (const std::uint8_t g : groups) {
    // Multiplies the little-endian decimal digits by 128 and adds the next group. For groups 0x81
    // 0x00 this gives 1 and then 128; subtracting 80 then borrows at the tens (2 < 8 gives 4) and
    // leaves 48.
    unsigned carry = g & 0x7F;
    for (auto& d : digits) {
      const unsigned v = d * 128u + carry;
      d = static_cast<std::uint8_t>(v % 10);
      carry = v / 10;
    }
    for (; carry; carry /= 10) digits.push_back(static_cast<std::uint8_t>(carry % 10));
  }
  for (std::size_t i = 0; subtract && i < digits.size(); ++i) {
    const unsigned part = subtract % 10;
    subtract /= 10;
    if (digits[i] < part) {
      digits[i] = static_cast<std::uint8_t>(digits[i] + 10 - part);
      ++subtract;  // borrow
    } else {
      digits[i] = static_cast<std::uint8_t>(digits[i] - part);
    }
  }
  while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
  std::string text;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += static_cast<char>('0' + *it);
  return text.empty() ? "0" : text;
}

}  // namespace

std::string dotted_oid(Bytes content) {
  std::string text;
  std::size_t start = 0;
  bool first = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] & 0x80) continue;
    const Bytes groups = content.subspan(start, i + 1 - start);
    start = i + 1;
    // Nine groups of seven bits make 63 bits, which fit a uint64_t; longer arcs go through
    // big_decimal.
    if (groups.size() <= 9) {  // at most 63 bits
      std::uint64_t arc = 0;
      for (const std::uint8_t g : groups) arc = (arc << 7) | (g & 0x7F);
      if (first) {
        // The first subidentifier holds two arcs: 42 (0x2A) becomes "1.2" and 85 becomes "2.5".
        const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
        text += std::to_string(top);
        arc -= top * 40;
      }
      text += '.';
      text += std::to_string(arc);
    } else {
      text += first ? "2." : ".";  // a first arc this large is in the 2 arc
      text += big_decimal(groups, first ? 80 : 0);
    }
    first = false;
  }
  return text;
}

bool BitString::bit(std::size_t n) const noexcept {
  // Octets {0xC0} with 6 unused bits hold only bits 0 and 1, both set; bit 2 and every later bit
  // read false.
  if (n / 8 >= octets.size() || n >= octets.size() * 8 - unused) return false;
  return (octets[n / 8] & (0x80 >> (n % 8))) != 0;
}

std::optional<BitString> read_bit_string(Bytes content) noexcept {
  // The first content octet is the unused-bit count, and it must be zero when no octet follows:
  // {0x00} is an empty string, while {0x03} is refused.
  if (content.empty() || content[0] > 7 || (content.size() == 1 && content[0] != 0)) return std::nullopt;
  return BitString{content[0], content.subspan(1)};
}

}  // namespace ondrel::core::x509
