#include "core/x509/der_reader.hpp"

namespace ondrel::core::x509 {

std::optional<DerValue> read_der_value(Bytes bytes, Bytes* rest) noexcept {
  std::size_t pos = 0;
  if (bytes.empty()) return std::nullopt;
  DerValue value;
  const std::uint8_t first = bytes[pos++];
  value.tag_class = first & 0xC0;
  value.constructed = (first & 0x20) != 0;
  value.tag_number = first & 0x1F;
  if (value.tag_number == 0x1F) {  // high tag number form: base-128, last octet without 0x80
    value.tag_number = 0;
    for (;;) {
      if (pos >= bytes.size() || value.tag_number >> 49) return std::nullopt;
      const std::uint8_t b = bytes[pos++];
      value.tag_number = (value.tag_number << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
  }
  if (pos >= bytes.size()) return std::nullopt;
  std::uint64_t length = bytes[pos++];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 8) return std::nullopt;  // indefinite form is not DER
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos >= bytes.size()) return std::nullopt;
      length = (length << 8) | bytes[pos++];
    }
  }
  if (length > bytes.size() - pos) return std::nullopt;
  const auto content_length = static_cast<std::size_t>(length);
  value.content = bytes.subspan(pos, content_length);
  value.whole = bytes.subspan(0, pos + content_length);
  if (rest) *rest = bytes.subspan(pos + content_length);
  return value;
}

}  // namespace ondrel::core::x509
