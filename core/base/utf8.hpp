#pragma once
// UTF-8 checks shared by every reader of outside text (environment, paths, tokens, certificates).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::core::utf8 {

/// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one
/// (overlong forms, surrogates and values past U+10FFFF are not valid).
[[nodiscard]] std::size_t valid_sequence_length(std::string_view s) noexcept;

[[nodiscard]] bool is_valid(std::string_view s) noexcept;

/// `s` with each maximal invalid subpart replaced by U+FFFD, as the Unicode Standard recommends
/// (and as WHATWG's decoder does).
[[nodiscard]] std::string to_valid(std::string_view s);

/// Whether `c` has Unicode's White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

/// The code point of `sequence`, which must be one valid UTF-8 sequence.
[[nodiscard]] char32_t decode(std::string_view sequence) noexcept;

/// `text` without Unicode white space at either end; bytes that are not valid UTF-8 are not white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

/// `s` with backslash escapes for the quote, the backslash and every control character (C0, DEL and
/// C1: \n, \r, \t, \0, else \u{hex}), the way quoted texts appear in log lines and reader errors.
[[nodiscard]] std::string escape_debug(std::string_view s);
/// `s` with the same escapes for control characters only; quotes and backslashes stay as they are.
/// Keeps a text written plainly on one line.
[[nodiscard]] std::string escape_controls(std::string_view s);

/// Appends the UTF-8 form of `code_point` (which must be a scalar value).
void append(std::string& out, char32_t code_point);

/// UTF-16 `units` as UTF-8, or none when they hold an unpaired surrogate (not valid Unicode).
[[nodiscard]] std::optional<std::string> from_utf16(std::u16string_view units);

/// UTF-16 `units` as UTF-8 with each unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string from_utf16_lossy(std::u16string_view units);

/// `text` as UTF-16; each maximal invalid subpart becomes U+FFFD, as in `to_valid`.
[[nodiscard]] std::u16string to_utf16(std::string_view text);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace ondrel::core::utf8
