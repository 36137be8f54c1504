/*
 * Hands out the embedded fonts and images as spans over the built-in bytes, uncopied; only the
 * icon's PNG form is made at run time, encoded anew on each call.
 */
#include "app/assets.h"

#include <stb_image_write.h>

#include <cstddef>

#include "app/embedded.h"

QD_EMBEDDED(font_sans)
QD_EMBEDDED(font_mono)
QD_EMBEDDED(font_brand)
QD_EMBEDDED(icon128)
QD_EMBEDDED(mark32)
QD_EMBEDDED(mark48)
QD_EMBEDDED(mark64)
QD_EMBEDDED(mark96)
QD_EMBEDDED(mark128)
QD_EMBEDDED(mark192)

namespace qd::assets {

namespace e = qd::embedded;

std::span<const std::uint8_t> font_sans() { return {e::font_sans, e::font_sans_size}; }
std::span<const std::uint8_t> font_mono() { return {e::font_mono, e::font_mono_size}; }
std::span<const std::uint8_t> font_brand() { return {e::font_brand, e::font_brand_size}; }
std::span<const std::uint8_t> app_icon_rgba() { return {e::icon128, e::icon128_size}; }

std::vector<std::uint8_t> app_icon_png() {
  std::vector<std::uint8_t> png;
  // Captures nothing, so that it converts to the plain function pointer stb takes; the vector
  // arrives through `context`.
  const auto append = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  // The stride is 128 * 4 = 512 bytes a row. On failure (0) the caller gets an empty vector.
  if (stbi_write_png_to_func(append, &png, kIconSize, kIconSize, 4, e::icon128, kIconSize * 4) == 0) png.clear();
  return png;
}

std::array<LogoImage, 6> logo_images() {
  // Each size must match its pixels: 32 goes with 32 * 32 * 4 = 4096 bytes.
  return {{{32, {e::mark32, e::mark32_size}},
           {48, {e::mark48, e::mark48_size}},
           {64, {e::mark64, e::mark64_size}},
           {96, {e::mark96, e::mark96_size}},
           {128, {e::mark128, e::mark128_size}},
           {192, {e::mark192, e::mark192_size}}}};
}

}  // namespace qd::assets
