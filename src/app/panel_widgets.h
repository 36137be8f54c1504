// Small drawing pieces shared by the panels: proportional text at a given
// size, and the strip of text tabs at the top of the side and central panels.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/theme.h"

namespace qd {

inline constexpr float kTabStripHeight = 26.0f;

// The proportional font baked nearest to `size`, or the current font when
// the fonts are not installed (headless tests).
ImFont* proportional_font(float size);

// The width of a text in the proportional font at `size`.
float text_width_at(float size, std::string_view s);

// The text cut to `max_width` at `size`: whole when it fits, else its
// longest beginning that fits together with a closing "…" (only "…", or
// nothing, when even that does not fit).
std::string fit_text(float size, std::string_view s, float max_width);

// Paints a text with its top-left corner at `pos`, cut to `clip` when given.
// The text may come from outside: it is bounded and its glyphs collected.
void paint_text(ImDrawList* dl, float size, ImVec2 pos, ImU32 colour, std::string_view s,
                const ImVec4* clip = nullptr);

// A strip of tabs at the cursor, kTabStripHeight high. The first tab starts
// 8 points right of the cursor; each is as wide as its label at 14 points
// plus 16 and has the id "tab" with its label. Labels are centred 1 point
// above the strip's middle, in entry 8 when current or hovered, else entry
// 7; the current tab has a bar in entry 3 from 6 points inside its edges,
// 3 to 1 points above the strip's bottom, with the given corner radius.
// Leaves the cursor below the strip and gives the tab clicked in this frame.
std::optional<std::size_t> tab_strip(const ThemePalette& pal, std::span<const char* const> labels,
                                     std::size_t current, float bar_rounding);

}  // namespace qd
