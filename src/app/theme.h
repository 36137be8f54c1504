// The two colour schemes: the program's own palette for custom painting, the
// changes made to ImGui's dark and light styles, text styles and the slider
// colours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <imgui.h>

namespace qd {

// 18 colours as ImGui stores them (straight, not premultiplied alpha). Entry
// numbers are referred to throughout the panels.
using ThemePalette = std::array<ImU32, 18>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
constexpr ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
constexpr Rgba to_rgba(ImU32 c) {
  return Rgba{static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
              static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_A_SHIFT)};
}
// An opaque colour from 0xrrggbb.
constexpr ImU32 rgb_hex(std::uint32_t rrggbb) {
  return IM_COL32((rrggbb >> 16) & 0xff, (rrggbb >> 8) & 0xff, rrggbb & 0xff, 255);
}

ThemePalette theme_palette(bool dark);

// ImGui's default dark or light style with the program's changes.
ImGuiStyle themed_style(bool dark);

// Installs the style of the scheme into the current ImGui context and selects
// the text styles. Called at start and whenever the scheme flips, right after
// the palette has been rebuilt.
void apply_theme(bool dark);

// The text styles of both schemes; with ImGui they are fonts (see fonts.h),
// and this makes Body the default font when the fonts are installed.
void apply_text_styles();

// Slider colours for the widgets drawn while this object lives (pushes style
// colours; pops them when destroyed).
class SliderStyle {
 public:
  explicit SliderStyle(bool dark);
  ~SliderStyle();
  SliderStyle(const SliderStyle&) = delete;
  SliderStyle& operator=(const SliderStyle&) = delete;
};
inline SliderStyle style_sliders(bool dark) { return SliderStyle(dark); }

}  // namespace qd
