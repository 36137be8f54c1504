#include "app/fonts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "app/assets.h"
#include "app/glyphs.h"

namespace qd {

namespace {

constexpr std::array<float, 10> kSansSizes = {10, 11, 12, 12.5f, 13, 14, 16, 18, 20, 22};
constexpr std::array<float, 5> kMonoSizes = {10, 11, 12, 13, 24};
constexpr std::array<float, 2> kBrandSizes = {30, 34};

// The interface's own characters: Latin-1, Latin Extended-A, Greek and
// Cyrillic, and single code points for the symbols it draws. Every other
// character of a name or tag is added when it is first drawn (app/glyphs.h).
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0100, 0x017F,  // Latin Extended-A
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2013, 0x2014,  // – —
    0x2018, 0x201E,  // quotation marks
    0x2022, 0x2022,  // •
    0x2026, 0x2026,  // …
    0x20AC, 0x20AC,  // €
    0x2190, 0x2195,  // arrows
    0x2212, 0x2212,  // −
    0x221E, 0x221E,  // ∞
    0x2248, 0x2248,  // ≈
    0x2264, 0x2265,  // ≤ ≥
    0x25B2, 0x25B2,  // ▲
    0x25B6, 0x25B6,  // ▶
    0x25BC, 0x25BC,  // ▼
    0x25CF, 0x25CF,  // ●
    0x266D, 0x266D,  // ♭
    0x266F, 0x266F,  // ♯
    0x26A0, 0x26A0,  // ⚠
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

constexpr ImWchar kBrandRanges[] = {0x0020, 0x017F, 0};

struct BakedFont {
  FontFamily family;
  float size;
  ImFont* font;
};

struct Registry {
  ImFontAtlas* atlas = nullptr;
  std::vector<BakedFont> fonts;
};

Registry& registry() {
  static Registry r;
  return r;
}

ImFont* add(ImFontAtlas* atlas, std::span<const std::uint8_t> data, float size, const ImWchar* ranges,
            bool merge) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the data is static
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.MergeMode = merge;
  return atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data.data()), static_cast<int>(data.size()), size,
                                     &cfg, ranges);
}

}  // namespace

float text_style_size(TextStyle style) {
  switch (style) {
    case TextStyle::Small: return 12;
    case TextStyle::Body: return 14;
    case TextStyle::Button: return 14;
    case TextStyle::Monospace: return 13;
    case TextStyle::Heading: return 18;
  }
  return 14;
}

FontFamily text_style_family(TextStyle style) {
  return style == TextStyle::Monospace ? FontFamily::Monospace : FontFamily::Proportional;
}

std::span<const float> baked_sizes(FontFamily family) {
  switch (family) {
    case FontFamily::Proportional: return kSansSizes;
    case FontFamily::Monospace: return kMonoSizes;
    case FontFamily::Brand: return kBrandSizes;
  }
  return {};
}

const ImWchar* text_glyph_ranges() { return kTextRanges; }

// The atlas is this wide; below the interface's glyphs (about 1,100 rows)
// it keeps a region for the glyphs added while the program runs.
constexpr int kAtlasWidth = 2048;
constexpr int kInterfaceRows = 1280;

void install_fonts(ImFontAtlas* atlas) {
  Registry& reg = registry();
  atlas->Clear();
  const int width = std::min(kAtlasWidth, max_texture_size());
  atlas->TexDesiredWidth = width;
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  reg.atlas = atlas;
  reg.fonts.clear();
  // Body first: the first font is ImGui's default.
  reg.fonts.push_back({FontFamily::Proportional, 14, add(atlas, assets::font_sans(), 14, kTextRanges, false)});
  for (float size : kSansSizes) {
    if (size == 14) continue;
    reg.fonts.push_back({FontFamily::Proportional, size, add(atlas, assets::font_sans(), size, kTextRanges, false)});
  }
  for (float size : kMonoSizes) {
    ImFont* f = add(atlas, assets::font_mono(), size, kTextRanges, false);
    // Symbols the monospace face lacks come from the proportional one.
    add(atlas, assets::font_sans(), size, kTextRanges, true);
    reg.fonts.push_back({FontFamily::Monospace, size, f});
  }
  for (float size : kBrandSizes) {
    reg.fonts.push_back({FontFamily::Brand, size, add(atlas, assets::font_brand(), size, kBrandRanges, false)});
  }
  const int spare = std::min(spare_atlas_rows(), max_texture_size() - kInterfaceRows);
  const int spare_rect = spare > 0 ? atlas->AddCustomRectRegular(width - 8, spare) : -1;
  std::vector<std::pair<ImFont*, FontFamily>> fonts;
  for (const BakedFont& f : reg.fonts) fonts.emplace_back(f.font, f.family);
  attach_glyph_collector(atlas, fonts, spare_rect);
}

ImFont* font(FontFamily family, float size) {
  const Registry& reg = registry();
  if (ImGui::GetCurrentContext() == nullptr || reg.atlas != ImGui::GetIO().Fonts) return nullptr;
  ImFont* best = nullptr;
  float best_diff = 0;
  for (const BakedFont& f : reg.fonts) {
    if (f.family != family) continue;
    float diff = std::fabs(f.size - size);
    if (best == nullptr || diff < best_diff) {
      best = f.font;
      best_diff = diff;
    }
  }
  // A cleared or rebuilt atlas no longer holds the registered fonts.
  if (best != nullptr && !reg.atlas->Fonts.contains(best)) return nullptr;
  return best;
}

ImFont* text_style_font(TextStyle style) { return font(text_style_family(style), text_style_size(style)); }

FontScope::FontScope(FontFamily family, float size) {
  if (ImFont* f = font(family, size)) {
    ImGui::PushFont(f);
    pushed_ = true;
  }
}

FontScope::FontScope(TextStyle style) : FontScope(text_style_family(style), text_style_size(style)) {}

FontScope::~FontScope() {
  if (pushed_) ImGui::PopFont();
}

}  // namespace qd
