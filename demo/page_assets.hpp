#pragma once
// The demo page's files, embedded at build time from demo/www/.

#include <optional>
#include <string_view>

namespace ondrel::demo {

struct PageAsset {
  std::string_view body;
  std::string_view content_type;
};

/// The file served at `path` ("/", "/demo.js", "/demo.css"), or none.
[[nodiscard]] std::optional<PageAsset> page_asset(std::string_view path);

}  // namespace ondrel::demo
