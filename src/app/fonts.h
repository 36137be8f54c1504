// The embedded fonts, baked into ImGui's atlas at every size the interface
// uses: DejaVu Sans (proportional), DejaVu Sans Mono (monospace) and the
// display font of the wordmark (family "lobster").
#pragma once

#include <span>

#include <imgui.h>

namespace qd {

enum class FontFamily { Proportional, Monospace, Brand };

// The text styles: Small 12, Body 14 and Button 14 proportional, Monospace
// 13, Heading 18 proportional.
enum class TextStyle { Small, Body, Button, Monospace, Heading };
float text_style_size(TextStyle style);
FontFamily text_style_family(TextStyle style);

// The sizes baked for a family, ascending.
std::span<const float> baked_sizes(FontFamily family);

// The glyph ranges baked for the text families (zero-terminated pairs, as
// ImGui takes them): Latin-1, Latin Extended-A, Greek, Cyrillic and the single
// symbols the interface shows. Other characters are added on demand.
const ImWchar* text_glyph_ranges();

// Adds every font to the atlas (replacing what it held), reserves the region
// for glyphs added on demand and hands the fonts to the glyph collector; the
// first font added is Body. The caller or the renderer backend builds the
// atlas afterwards.
void install_fonts(ImFontAtlas* atlas);

// The baked font of the family nearest to `size` (the exact size when baked);
// nullptr when install_fonts has not run for the current context's atlas.
ImFont* font(FontFamily family, float size);
ImFont* text_style_font(TextStyle style);
inline ImFont* brand_font(float size) { return font(FontFamily::Brand, size); }

// Pushes the font for the lifetime of the object (nothing when not installed).
class FontScope {
 public:
  FontScope(FontFamily family, float size);
  explicit FontScope(TextStyle style);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  bool pushed_ = false;
};

}  // namespace qd
