#include "app/assets.h"

#include <cstddef>

namespace qd::embedded {
extern const unsigned char font_sans[];
extern const std::size_t font_sans_size;
extern const unsigned char font_mono[];
extern const std::size_t font_mono_size;
extern const unsigned char font_brand[];
extern const std::size_t font_brand_size;
extern const unsigned char icon128[];
extern const std::size_t icon128_size;
extern const unsigned char mark32[];
extern const std::size_t mark32_size;
extern const unsigned char mark48[];
extern const std::size_t mark48_size;
extern const unsigned char mark64[];
extern const std::size_t mark64_size;
extern const unsigned char mark96[];
extern const std::size_t mark96_size;
extern const unsigned char mark128[];
extern const std::size_t mark128_size;
extern const unsigned char mark192[];
extern const std::size_t mark192_size;
}  // namespace qd::embedded

namespace qd::assets {

namespace e = qd::embedded;

std::span<const std::uint8_t> font_sans() { return {e::font_sans, e::font_sans_size}; }
std::span<const std::uint8_t> font_mono() { return {e::font_mono, e::font_mono_size}; }
std::span<const std::uint8_t> font_brand() { return {e::font_brand, e::font_brand_size}; }
std::span<const std::uint8_t> app_icon_rgba() { return {e::icon128, e::icon128_size}; }

std::array<LogoImage, 6> logo_images() {
  return {{{32, {e::mark32, e::mark32_size}},
           {48, {e::mark48, e::mark48_size}},
           {64, {e::mark64, e::mark64_size}},
           {96, {e::mark96, e::mark96_size}},
           {128, {e::mark128, e::mark128_size}},
           {192, {e::mark192, e::mark192_size}}}};
}

}  // namespace qd::assets
