/*
 * Reads a whole file and refuses it when it is not valid UTF-8, using an error code of its own
 * category beside the system's codes.
 */
#include "core/trust/text_file.hpp"

#include "core/platform/platform.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core {
namespace {

class TextFileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "text_file"; }
  [[nodiscard]] std::string message(int) const override { return "the file is not valid UTF-8"; }
};

}  // namespace

std::error_code not_utf8_error() {
  // One static instance, because std::error_code equality compares category identity; each call
  // then yields codes that compare equal.
  static const TextFileCategory category;
  return {1, category};
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  std::string text;
  if (auto ec = platform::read_file(path, text)) return std::unexpected(ec);
  if (!utf8::is_valid(text)) return std::unexpected(not_utf8_error());
  return text;
}

}  // namespace ondrel::core
