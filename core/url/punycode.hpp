#pragma once
// Punycode (RFC 3492), the encoding of international labels after "xn--".

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::core::url::detail {

/// The Punycode form of `label` (without "xn--"); none when a count would overflow.
[[nodiscard]] std::optional<std::string> punycode_encode(std::u32string_view label);

/// The code points that `encoded` (without "xn--") stands for; none when it is not valid Punycode.
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace ondrel::core::url::detail
