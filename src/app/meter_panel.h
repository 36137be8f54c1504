// The meter panel: level bars with peak hold, the MAX PEAK read-out and the
// loudness table of the loaded file, plus the number texts the meter and its
// analysis tabs share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/fonts.h"

namespace qd {

struct App;
struct LoudnessResult;

// The bars' scale: 0 dB at `top`, -60 dB and below at top + h.
float meter_bar_y(float db, float top, float h);

// A number rounded half away from zero to `decimals` places, then written
// with a full stop; `plus` adds a "+" before values that are not negative.
std::string fixed_text(double v, int decimals, bool plus = false);

// A level with one decimal, or "–∞" at or below -100 dB (NaN also "–∞").
std::string db_text(float db);

// "—" for a value that does not exist or is not finite, else one decimal.
std::string optional_text(std::optional<float> v);

// The series value that covers the frame `position` (index position /
// block_len, negative as 0, limited to the last value); nothing when the
// series is empty, block_len is 0 or the value is not finite.
std::optional<float> series_value_at(const std::vector<float>& series, std::size_t block_len, double position);

// Where everything of the panel lies, for a panel rectangle (x0,y0)-(x1,y1).
struct MeterLayout {
  bool tabs = false;                 // analysis tabs below y0 + 246
  float left = 0, top = 0, right = 0, bottom = 0;  // the meter block's inner edges
  float bar_block = 0, bar_w = 0;
  float l_x0 = 0, l_x1 = 0, r_x0 = 0, r_x1 = 0;
  float bar_top = 0, bar_h = 0;
  float xm = 0;                      // left edge of MAX PEAK and the table
  bool readout = false;              // MAX PEAK block and table fit
};
MeterLayout meter_layout(ImVec2 p0, ImVec2 p1);

// Colour of a lit segment whose lower edge is at `s` dB.
ImU32 segment_colour(float s);
// Whether the segment with lower edge `s` is lit at `level`.
bool segment_lit(float level, float s);

// One row of the loudness table: label and the texts now, Max, Ø Song.
struct LoudnessRow {
  std::string label;
  std::string now, max, song;
  bool operator==(const LoudnessRow&) const = default;
};
// The table's rows: M to LRA while a file is loaded (`loaded`; `loudness`
// may still be missing), Sel while a selection loudness exists.
std::vector<LoudnessRow> loudness_rows(bool loaded, const LoudnessResult* loudness, float hold_l, float hold_r,
                                       double position, const LoudnessResult* selection);
// The hover text of a row (lines joined by newlines), empty for an unknown label.
std::string loudness_row_hover(std::string_view label);

// Draws the whole panel into (p0)-(p1) of the current window.
void draw_meter_panel_at(App& app, ImVec2 p0, ImVec2 p1);

// Text drawing shared by the meter and its tabs: `text` with its anchor at
// `pos`; ax/ay 0 = left/top, 0.5 = centred, 1 = right/bottom.
void draw_text(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, ImU32 col, std::string_view text,
               float ax = 0.0f, float ay = 0.0f);
float text_width(FontFamily family, float size, std::string_view text);

// "Keine Datei geladen" / "No file loaded" centred in the rectangle.
void draw_no_file(const App& app, ImDrawList* dl, ImVec2 p0, ImVec2 p1);

}  // namespace qd
