#pragma once
// Reading a whole file that must be UTF-8 text (the settings and trusted-origins files).

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace ondrel::core {

/// The error of a file that was read but is not valid UTF-8; its text is "the file is not valid UTF-8".
[[nodiscard]] std::error_code not_utf8_error();

/// The file's whole contents when it can be read and is valid UTF-8; else the system's error, or
/// `not_utf8_error()`.
[[nodiscard]] std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace ondrel::core
