/*
 * Paints buttons straight into ImGui draw lists, with symbols built from triangles, rectangles,
 * circles and polylines instead of a font or images. A button first registers its invisible hit
 * area, which tells whether the mouse is over it; that state and the active flag choose two
 * palette colours, and then the background and the symbol are drawn in that order. Symbol sizes
 * derive from one unit m taken from the button's height, apart from line widths and the loop's
 * arrow head. Nothing is kept between frames.
 */
#include "app/icons.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qd {

namespace {

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Per channel (alpha included): 0.38 a + 0.62 b + 0.5, truncated to 0 … 255.
ImU32 blend_38_62(ImU32 a, ImU32 b) {
  ImU32 out = 0;
  for (int shift : {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT, IM_COL32_A_SHIFT}) {
    float ca = static_cast<float>((a >> shift) & 0xff);
    float cb = static_cast<float>((b >> shift) & 0xff);
    // With channels 200 and 100 this is 76 + 62 + 0.5 = 138.5, stored as 138; the added half turns
    // the cast's truncation into rounding.
    float v = std::clamp(0.38f * ca + 0.62f * cb + 0.5f, 0.0f, 255.0f);
    out |= static_cast<ImU32>(v) << shift;
  }
  return out;
}

void filled_rect_centred(ImDrawList* dl, float cx, float cy, float w, float h, ImU32 c) {
  dl->AddRectFilled(ImVec2(cx - 0.5f * w, cy - 0.5f * h), ImVec2(cx + 0.5f * w, cy + 0.5f * h), c);
}

}  // namespace

// A height of 26 gives 6.76; below about 19.2 points the floor of 5 holds and the symbol no longer
// shrinks with the button.
float icon_unit(float height) { return std::max(0.26f * height, 5.0f); }

// The order of the tests matters: the active loop has its own pair and must come before the
// general active case, and active comes before hovered, so an active button does not change colour
// under the mouse.
IconColors icon_colors(const ThemePalette& p, IconKind kind, bool active, bool hovered) {
  if (active && kind == IconKind::Loop) return {blend_38_62(p[4], p[14]), p[4]};
  if (active) return {p[16], p[17]};
  if (hovered) return {p[12], p[8]};
  return {p[14], p[15]};
}

std::vector<ImVec2> arc_points(ImVec2 centre, float radius, float a0, float a1, int n) {
  std::vector<ImVec2> pts;
  // A negative n gives no points. Zero gives the single point at a0, since the loop below then
  // avoids dividing by n.
  if (n < 0) return pts;
  pts.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    float a = n == 0 ? a0 : a0 + (a1 - a0) * static_cast<float>(i) / static_cast<float>(n);
    pts.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a));
  }
  return pts;
}

std::array<ImVec2, 10> star_points(float cx, float cy, float r) {
  std::array<ImVec2, 10> pts;
  constexpr float kDeg = 3.14159265358979323846f / 180.0f;
  for (int i = 0; i < 10; ++i) {
    // Corners lie 36 degrees apart, starting at -90: with y pointing down, sin(-90) = -1 puts
    // corner 0 above the centre, and growing angles run clockwise.
    float a = (static_cast<float>(i) * 36.0f - 90.0f) * kDeg;
    float ri = i % 2 == 0 ? r : 0.42f * r;
    pts[i] = ImVec2(cx + ri * std::cos(a), cy + ri * std::sin(a));
  }
  return pts;
}

void paint_star(ImDrawList* dl, float cx, float cy, float r, ImU32 colour, bool filled) {
  const std::array<ImVec2, 10> p = star_points(cx, cy, r);
  if (filled) {
    // A star is not convex, so AddConvexPolyFilled cannot take it whole. The five inner corners
    // form a convex pentagon, and each tip adds a triangle with its two neighbours; tip 0 uses
    // corners 9 and 1.
    const ImVec2 inner[5] = {p[1], p[3], p[5], p[7], p[9]};
    dl->AddConvexPolyFilled(inner, 5, colour);
    for (int tip = 0; tip < 10; tip += 2) {
      dl->AddTriangleFilled(p[tip], p[(tip + 9) % 10], p[(tip + 1) % 10], colour);
    }
  } else {
    // Repeating the first corner as the eleventh point closes the outline, because the polyline is
    // drawn without the closed flag.
    ImVec2 ring[11];
    std::copy(p.begin(), p.end(), ring);
    ring[10] = p[0];
    dl->AddPolyline(ring, 11, colour, ImDrawFlags_None, 1.2f);
  }
}

void paint_icon_symbol(ImDrawList* dl, IconKind kind, ImVec2 c, float m, IconColors colors, bool active) {
  const ImU32 s = colors.symbol;
  const float cx = c.x, cy = c.y;
  switch (kind) {
    case IconKind::Play:
      // The corners' x offsets of -0.5, -0.5 and 1 m sum to zero, so the triangle's centre of
      // gravity sits on the button's centre.
      dl->AddTriangleFilled(ImVec2(cx - 0.5f * m, cy - m), ImVec2(cx - 0.5f * m, cy + m), ImVec2(cx + m, cy), s);
      break;
    case IconKind::Pause:
      filled_rect_centred(dl, cx - 0.55f * m, cy, 0.65f * m, 2 * m, s);
      filled_rect_centred(dl, cx + 0.55f * m, cy, 0.65f * m, 2 * m, s);
      break;
    case IconKind::Stop:
      filled_rect_centred(dl, cx, cy, 1.7f * m, 1.7f * m, s);
      break;
    case IconKind::Previous:
      filled_rect_centred(dl, cx - 0.95f * m, cy, 0.45f * m, 2 * m, s);
      dl->AddTriangleFilled(ImVec2(cx + 0.9f * m, cy - m), ImVec2(cx + 0.9f * m, cy + m),
                            ImVec2(cx - 0.6f * m, cy), s);
      break;
    case IconKind::Next:
      filled_rect_centred(dl, cx + 0.95f * m, cy, 0.45f * m, 2 * m, s);
      dl->AddTriangleFilled(ImVec2(cx - 0.9f * m, cy - m), ImVec2(cx - 0.9f * m, cy + m),
                            ImVec2(cx + 0.6f * m, cy), s);
      break;
    case IconKind::Loop: {
      // The sweep is about 5.53 radians, or 317 degrees, in 24 segments, which leaves a gap of
      // some 43 degrees for the arrow head.
      const std::vector<ImVec2> arc = arc_points(c, 1.05f * m, -0.35f, 5.1792035f, 24);
      dl->AddPolyline(arc.data(), static_cast<int>(arc.size()), s, ImDrawFlags_None, 1.8f);
      const ImVec2 a = arc.back();
      // The head sits on the arc's last point: its tip lies 4.5 points ahead along the tangent
      // there, its base 3.2 points to either side. These offsets are fixed for the end angle above
      // and do not scale with m, so a changed end angle needs new ones.
      dl->AddTriangleFilled(add(a, ImVec2(4.0185289f, 2.0251975f)), add(a, ImVec2(1.4401406f, -2.8576207f)),
                            add(a, ImVec2(-1.4401406f, 2.8576207f)), s);
      break;
    }
    case IconKind::Sun: {
      dl->AddCircleFilled(c, 0.65f * m, s);
      constexpr float kStep = 3.14159265358979323846f / 4.0f;
      for (int i = 0; i < 8; ++i) {
        const float a = static_cast<float>(i) * kStep;
        const float ca = std::cos(a), sa = std::sin(a);
        // Rays start at m while the disc ends at 0.65 m, which keeps a visible gap between them.
        dl->AddLine(ImVec2(cx + m * ca, cy + m * sa), ImVec2(cx + 1.45f * m * ca, cy + 1.45f * m * sa), s, 1.4f);
      }
      break;
    }
    case IconKind::Moon:
      dl->AddCircleFilled(c, 1.15f * m, s);
      // The second disc covers the upper right of the first in the button's own background colour,
      // so it must come second and the colour must match what lies behind the symbol.
      dl->AddCircleFilled(ImVec2(cx + 0.65f * m, cy - 0.4f * m), m, colors.background);
      break;
    case IconKind::Star:
      paint_star(dl, cx, cy + 0.5f, 1.5f * m, s, active);
      break;
  }
}

IconResponse icon_button(const ThemePalette& p, IconKind kind, bool active, float width, float height,
                         const char* hover_text, const char* id) {
  // Declared outside the branch because id points into it until InvisibleButton has read it.
  char auto_id[16];
  if (id == nullptr) {
    std::snprintf(auto_id, sizeof auto_id, "##icon%d", static_cast<int>(kind));
    id = auto_id;
  }
  // Read before the button is placed, since placing it moves the cursor.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  IconResponse r;
  // ImGui does not accept a zero-sized button, hence the floor of one point; the painted rectangle
  // below keeps the size as given.
  r.clicked = ImGui::InvisibleButton(id, ImVec2(std::max(width, 1.0f), std::max(height, 1.0f)));
  r.hovered = ImGui::IsItemHovered();
  const IconColors colors = icon_colors(p, kind, active, r.hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + height), colors.background, 4.0f);
  paint_icon_symbol(dl, kind, ImVec2(pos.x + 0.5f * width, pos.y + 0.5f * height), icon_unit(height), colors, active);
  if (r.hovered && hover_text != nullptr && hover_text[0] != '\0') ImGui::SetTooltip("%s", hover_text);
  return r;
}

}  // namespace qd
