// Binary assets built into the program: the fonts, the window icon and the
// six logo images.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qd::assets {

std::span<const std::uint8_t> font_sans();   // DejaVu Sans
std::span<const std::uint8_t> font_mono();   // DejaVu Sans Mono
std::span<const std::uint8_t> font_brand();  // the wordmark's display font

inline constexpr int kIconSize = 128;
// The window icon: 128 x 128 non-premultiplied RGBA, rows top to bottom.
std::span<const std::uint8_t> app_icon_rgba();
// The same icon as a PNG file's bytes (for the desktop entry's icon).
std::vector<std::uint8_t> app_icon_png();

struct LogoImage {
  int size = 0;  // pixels a side
  std::span<const std::uint8_t> rgba;  // size * size * 4 bytes, non-premultiplied
};
// The logo at 32, 48, 64, 96, 128 and 192 pixels, in this order.
std::array<LogoImage, 6> logo_images();

}  // namespace qd::assets
