#pragma once
// The URL Standard's host parser: bracketed IPv6 addresses, opaque hosts of non-special schemes,
// and domains (mapped to ASCII by UTS #46) that may turn out to be IPv4 addresses in any notation.

#include <expected>
#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace ondrel::core::url::detail {

/// The host in its serialised form ("example.com", "1.2.3.4", "[::1]", an opaque host), or why
/// `input` is none. `is_opaque` is true for the hosts of non-special schemes.
[[nodiscard]] std::expected<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque);

}  // namespace ondrel::core::url::detail
