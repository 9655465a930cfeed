#pragma once
// A strict reader of single DER values (tag, definite length, content) over untrusted bytes. Used
// where the certificate reader walks structures itself instead of through OpenSSL's templates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ondrel::core::x509 {

using Bytes = std::span<const std::uint8_t>;

/// One DER value: its identifier octets folded into class, constructed flag and tag number.
struct DerValue {
  std::uint8_t tag_class = 0;  // the two top bits of the first identifier octet (0x00, 0x40, 0x80, 0xC0)
  bool constructed = false;
  std::uint64_t tag_number = 0;
  Bytes whole;    // identifier, length and content
  Bytes content;  // content octets only
};

/// The value at the start of `bytes`, or none when its header is malformed (indefinite or
/// over-long length, tag number past 2^56) or its content runs past the end. Bytes after the value
/// are left for the caller (`rest`).
[[nodiscard]] std::optional<DerValue> read_der_value(Bytes bytes, Bytes* rest = nullptr) noexcept;

}  // namespace ondrel::core::x509
