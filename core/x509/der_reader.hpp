#pragma once
// A strict reader of DER values (tag, definite length, content) over untrusted bytes: the
// certificate reader walks every structure it reads through it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel::core::x509 {

using Bytes = std::span<const std::uint8_t>;

/// First identifier octets of the universal types the certificate reader meets.
namespace tag {
inline constexpr std::uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                              kNull = 0x05, kOid = 0x06, kUtf8String = 0x0C, kNumericString = 0x12,
                              kPrintableString = 0x13, kT61String = 0x14, kIa5String = 0x16, kUtcTime = 0x17,
                              kGeneralizedTime = 0x18, kVisibleString = 0x1A, kUniversalString = 0x1C,
                              kBmpString = 0x1E, kSequence = 0x30, kSet = 0x31;
}  // namespace tag

/// One DER value: its identifier octets folded into class, constructed flag and tag number.
struct DerValue {
  std::uint8_t tag_class = 0;  // the two top bits of the first identifier octet (0x00, 0x40, 0x80, 0xC0)
  bool constructed = false;
  std::uint64_t tag_number = 0;
  Bytes whole;    // identifier, length and content
  Bytes content;  // content octets only

  /// The first identifier octet, for a tag number below 31 (else 0xFF, which none of `tag` is).
  [[nodiscard]] std::uint8_t identifier() const noexcept {
    return tag_number < 31 ? static_cast<std::uint8_t>(tag_class | (constructed ? 0x20 : 0) | tag_number) : 0xFF;
  }
};

/// Why bytes are no DER value (texts used after "DER inválido: ").
using DerProblem = std::string_view;

/// The value at the start of `bytes`, or why there is none: its header is cut short or malformed
/// (indefinite or over-long length, a tag number past 2^56 or not in its shortest form) or its
/// content runs past the end. Bytes after the value are left for the caller (`rest`). A length in
/// a longer form than needed is read, as other certificate readers do.
[[nodiscard]] std::expected<DerValue, DerProblem> read_der(Bytes bytes, Bytes* rest = nullptr) noexcept;

/// The same without the reason.
[[nodiscard]] std::optional<DerValue> read_der_value(Bytes bytes, Bytes* rest = nullptr) noexcept;

/// Walks the values that follow each other in `bytes` (the content of a constructed value).
class DerCursor {
 public:
  explicit DerCursor(Bytes bytes) noexcept : rest_(bytes) {}
  [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }
  /// The next value, which must have this first identifier octet.
  [[nodiscard]] std::expected<DerValue, DerProblem> next(std::uint8_t identifier) noexcept;
  /// The next value whatever its tag.
  [[nodiscard]] std::expected<DerValue, DerProblem> next_any() noexcept;
  /// Whether the next value starts with this identifier octet (an optional field is there).
  [[nodiscard]] bool next_is(std::uint8_t identifier) const noexcept {
    return !rest_.empty() && rest_[0] == identifier;
  }
  /// Nothing may follow the last field of a structure.
  [[nodiscard]] std::expected<void, DerProblem> end() const noexcept;

 private:
  Bytes rest_;
};

/// Whether `content` is a well-formed OBJECT IDENTIFIER body: at least one octet, each subidentifier
/// minimal (no leading 0x80) and ended.
[[nodiscard]] bool is_valid_oid(Bytes content) noexcept;

/// Dotted text of a valid OID body ("2.16.76.1.3.1").
[[nodiscard]] std::string dotted_oid(Bytes content);

/// The content of a BIT STRING as unused-bit count and octets; none when it has no octet or more
/// than 7 unused bits (or unused bits without any octet to hold them).
struct BitString {
  unsigned unused = 0;
  Bytes octets;
  /// Bit `n` (0 is the first), false past the end.
  [[nodiscard]] bool bit(std::size_t n) const noexcept;
};
[[nodiscard]] std::optional<BitString> read_bit_string(Bytes content) noexcept;

}  // namespace ondrel::core::x509
