#pragma once
// Constant tables generated at build time (see tools/embed_page.cpp).

#include <cstdint>
#include <span>

namespace ondrel::app::shell {

/// The 32x32 window icon, 4,096 bytes of RGBA.
[[nodiscard]] std::span<const std::uint8_t> window_icon_rgba();

}  // namespace ondrel::app::shell
