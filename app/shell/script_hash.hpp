#pragma once
// The policy hash source of a page script, as the build computes it for the page's security policy.

#include <string>
#include <string_view>

namespace ondrel::app::shell {

/// "'sha256-" + Base64(SHA-256(text with every CR LF turned into LF)) + "'": the browser hashes the
/// script after the HTML parser has normalised its line ends, so the stored CR LF must not count.
[[nodiscard]] std::string script_hash_source(std::string_view text);

}  // namespace ondrel::app::shell
