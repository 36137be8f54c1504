/*
 * Measures, shortens and paints text in the proportional font, and builds a row of clickable tabs
 * from the same pieces. Measuring and painting both take their font from proportional_font at the
 * requested size, so a measured width matches what is painted. tab_strip relies on this to size
 * its tabs and centre their labels. It keeps no selection of its own: the caller passes the
 * current index and acts on the one returned.
 */
#include "app/panel_widgets.h"

#include <cfloat>
#include <string>

#include "app/fonts.h"
#include "app/glyphs.h"

namespace qd {

ImFont* proportional_font(float size) {
  if (ImFont* f = font(FontFamily::Proportional, size)) return f;
  return ImGui::GetFont();
}

float text_width_at(float size, std::string_view s) {
  return proportional_font(size)->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
}

std::string fit_text(float size, std::string_view s, float max_width) {
  if (text_width_at(size, s) <= max_width) return std::string(s);
  constexpr std::string_view kEllipsis = "…";
  // The ellipsis takes its share first: with max_width 100 and an ellipsis 10 wide, the beginning
  // of the text may fill 90.
  const float room = max_width - text_width_at(size, kEllipsis);
  if (room < 0.0f) return {};
  // The font measures up to the last whole character that fits.
  const char* end = s.data();
  proportional_font(size)->CalcTextSizeA(size, room, 0.0f, s.data(), s.data() + s.size(), &end);
  std::string out(s.data(), end);
  out += kEllipsis;
  return out;
}

void paint_text(ImDrawList* dl, float size, ImVec2 pos, ImU32 colour, std::string_view s, const ImVec4* clip) {
  if (s.empty()) return;
  if (clip != nullptr && (clip->z <= clip->x || clip->w <= clip->y)) return;
  ImFont* f = proportional_font(size);
  // Only what reaches into the clip rectangle is drawn.
  std::string storage;
  // storage is declared outside this expression so that a view into it would still be valid when
  // AddText reads it.
  const std::string_view shown =
      clip != nullptr ? fitting_prefix(f, size, s, clip->z - pos.x) : bounded_text(s, storage);
  note_glyphs(shown, f);
  dl->AddText(f, size, pos, colour, shown.data(), shown.data() + shown.size(), 0.0f, clip);
}

std::optional<std::size_t> tab_strip(const ThemePalette& pal, std::span<const char* const> labels,
                                     std::size_t current, float bar_rounding) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 strip = ImGui::GetCursorScreenPos();
  std::optional<std::size_t> clicked;
  float x = strip.x + 8.0f;
  ImGui::PushID("tab");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string_view label = labels[i];
    const float tw = text_width_at(14.0f, label);
    const float w = tw + 16.0f;
    ImGui::SetCursorScreenPos(ImVec2(x, strip.y));
    // The hover test below refers to the last submitted item, so no other item may come between it
    // and this button. Tabs touch: a label 40 wide gives a tab of 56, and the next starts right
    // there.
    if (ImGui::InvisibleButton(labels[i], ImVec2(w, kTabStripHeight))) clicked = i;
    const bool selected = i == current;
    const ImU32 col = selected || ImGui::IsItemHovered() ? pal[8] : pal[7];
    paint_text(dl, 14.0f, ImVec2(x + (w - tw) * 0.5f, strip.y + (kTabStripHeight - 14.0f) * 0.5f - 1.0f), col, label);
    if (selected) {
      dl->AddRectFilled(ImVec2(x + 6.0f, strip.y + kTabStripHeight - 3.0f),
                        ImVec2(x + w - 6.0f, strip.y + kTabStripHeight - 1.0f), pal[3], bar_rounding);
    }
    x += w;
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(ImVec2(strip.x, strip.y + kTabStripHeight));
  // Moving the cursor alone does not extend the window's content; an item submitted there does.
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
  return clicked;
}

}  // namespace qd
