// Painted icon buttons of the transport and status bars, and the favourite
// star.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <imgui.h>

#include "app/theme.h"

namespace qd {

enum class IconKind : std::uint8_t { Play = 0, Pause, Stop, Previous, Next, Loop, Sun, Moon, Star };

struct IconResponse {
  bool hovered = false;
  bool clicked = false;
};

struct IconColors {
  ImU32 background = 0;
  ImU32 symbol = 0;
};

// The symbol's unit for a button of height h: max(0.26 h, 5).
float icon_unit(float height);

// Background and symbol colour of a button in its state.
IconColors icon_colors(const ThemePalette& p, IconKind kind, bool active, bool hovered);

// Allocates width x height points at the cursor, paints the button and shows
// `hover_text` as a tooltip while hovered. The widget id is `id` when given,
// else derived from the kind (push an id when one window shows a kind twice).
IconResponse icon_button(const ThemePalette& p, IconKind kind, bool active, float width, float height,
                         const char* hover_text, const char* id = nullptr);

// Paints the symbol of `kind` centred at `centre` with unit m. `background`
// is needed by the moon, whose crescent is cut with it.
void paint_icon_symbol(ImDrawList* dl, IconKind kind, ImVec2 centre, float m, IconColors colors, bool active);

// n + 1 points: i at angle a0 + (a1 - a0) i / n (screen coordinates, y down).
std::vector<ImVec2> arc_points(ImVec2 centre, float radius, float a0, float a1, int n);

// The ten corners of the star: even indices are the tips (radius r), odd the
// inner corners (0.42 r); P0 straight above the centre, then clockwise.
std::array<ImVec2, 10> star_points(float cx, float cy, float r);

// A five-pointed star, filled (no outline) or outlined (1.2 points wide).
void paint_star(ImDrawList* dl, float cx, float cy, float r, ImU32 colour, bool filled);

}  // namespace qd
