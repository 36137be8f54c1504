// The meter panel.
#include "app/meter_panel.h"

#include <algorithm>
#include <array>
#include <span>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "app/analysis_tabs.h"
#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "loudness/loudness.h"
#include "text/numeric.h"

namespace qd {

namespace {

// segment_colour picks from these four by a segment's lower edge. kRed also marks a hold line or a
// peak text that has reached -0.1 dB, and the clip label.
constexpr ImU32 kRed = rgb_hex(0xEB3C3C);
constexpr ImU32 kAmber = rgb_hex(0xF0BE32);
constexpr ImU32 kYellowGreen = rgb_hex(0xAACD3C);
constexpr ImU32 kGreen = rgb_hex(0x78BE5A);

// Measured from the panel's top: tabs appear once the panel is 396 px high, and they begin at 246
// px, so they get at least 150 px.
constexpr float kTabsMinHeight = 396.0f;
constexpr float kTabsOffset = 246.0f;
// The two texts mean different things: "–∞" is a real level too low to show, "—" says there is no
// value at all.
constexpr const char* kMinusInfinity = "\u2013\u221e";
constexpr const char* kNoValue = "\u2014";

// font() can return null; the current ImGui font then stands in, so the text functions below can
// use the result without a check of their own.
ImFont* font_or_default(FontFamily family, float size) {
  ImFont* f = font(family, size);
  return f != nullptr ? f : ImGui::GetFont();
}

void fill(ImDrawList* dl, float x0, float y0, float x1, float y1, ImU32 col) {
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), col);
}

// A hover (and click) area at a fixed screen rectangle.
bool area(const char* id, float x0, float y0, float x1, float y1) {
  // InvisibleButton places itself at the layout cursor, so the cursor is moved first. The size is
  // held to at least 1 px because ImGui asserts on a zero-sized button, which a very narrow panel
  // could ask for.
  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  return ImGui::InvisibleButton(id, ImVec2(std::max(x1 - x0, 1.0f), std::max(y1 - y0, 1.0f)));
}

// Refers to the last ImGui item, so it has to come directly after the area() call it explains. The
// text goes through "%s" so that a percent sign in it is not read as a format.
void hover_text(const std::string& text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

// The given lines joined by newlines; a null entry ends them.
std::string lines(std::span<const char* const> parts) {
  std::string out;
  for (const char* p : parts) {
    if (p == nullptr) break;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

void draw_bar(const App& app, ImDrawList* dl, const MeterLayout& g, float x0, float x1, float level, float hold,
              const char* label) {
  const ThemePalette& pal = app.palette;
  // Forty segments of 1.5 dB fill the scale from -60 to 0 dB; the last has its lower edge at -1.5.
  // Each is drawn half a pixel short at both ends, which leaves a 1 px gap between neighbours.
  // Unlit ones are drawn too, in the palette's colour 13.
  for (int i = 0; i < 40; ++i) {
    const float s = -60.0f + 1.5f * static_cast<float>(i);
    const float ya = meter_bar_y(s + 1.5f, g.bar_top, g.bar_h) + 0.5f;
    const float yb = meter_bar_y(s, g.bar_top, g.bar_h) - 0.5f;
    fill(dl, x0, ya, x1, yb, segment_lit(level, s) ? segment_colour(s) : pal[13]);
  }
  // At -60 dB or below the marker would only stick to the bottom of the bar, so it is left out; a
  // NaN hold fails the test as well. The number above the bar is written in either case.
  if (hold > -60.0f) {
    const float y = meter_bar_y(hold, g.bar_top, g.bar_h);
    fill(dl, x0 - 2.0f, y - 1.0f, x1 + 2.0f, y + 1.0f, hold >= -0.1f ? kRed : pal[8]);
  }
  const float cx = (x0 + x1) * 0.5f;
  draw_text(dl, FontFamily::Monospace, 11.0f, ImVec2(cx, g.top + 2.0f), pal[8], db_text(hold), 0.5f, 0.0f);
  draw_text(dl, FontFamily::Proportional, 13.0f, ImVec2(cx, g.bottom), pal[7], label, 0.5f, 1.0f);
}

void draw_table(App& app, ImDrawList* dl, const MeterLayout& g) {
  const ThemePalette& pal = app.palette;
  const float xm = g.xm, right = g.right, bottom = g.bottom;
  const float span = right - xm;
  // Right edges of the three value columns, as the cells are drawn right-aligned. For xm = 130 and
  // right = 292 the span is 162, and the columns end near 214, 253 and 292.
  const float col_x[3] = {xm + 0.52f * span, xm + 0.76f * span, right};

  // Stays null without a file and also while a loaded file has no loudness result yet;
  // loudness_rows tells these two cases apart by its first argument.
  const LoudnessResult* loud = app.loaded && app.loaded->loudness ? app.loaded->loudness.get() : nullptr;
  float y = g.top + 65.0f;
  const char* unit = loud != nullptr && loud->is_short ? tr("LUFS (kurz)", "LUFS (short)") : "LUFS / dB";
  draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(xm, y), pal[7], unit);
  const char* titles[3] = {tr("jetzt", "now"), "Max", "\u00d8 Song"};
  for (int c = 0; c < 3; ++c) {
    draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(col_x[c], y), pal[7], titles[c], 1.0f, 0.0f);
  }
  area("mhead", xm, y - 2.0f, right, y + 14.0f);
  hover_text(tr("jetzt = Wert an der aktuellen Abspielposition\n"
                "Max = h\u00f6chster Wert im ganzen Song\n"
                "\u00d8 Song = Durchschnitt \u00fcber den ganzen Song",
                "now = value at the current playback position\n"
                "Max = highest value in the whole song\n"
                "\u00d8 Song = average over the whole song"));

  // Without an engine the "now" column reads the series at their start.
  const double position = app.engine ? app.engine->position() : 0.0;
  const LoudnessResult* sel = app.sel_loudness.result ? &*app.sel_loudness.result : nullptr;
  const std::vector<LoudnessRow> rows =
      loudness_rows(app.loaded.has_value(), loud, app.meter.hold_l, app.meter.hold_r, position, sel);
  y = g.top + 81.0f;
  for (const LoudnessRow& row : rows) {
    // A row needs 15 px and rows are 16 px apart; those that no longer fit are dropped from the
    // end. With top = 8 and bottom = 238 the first row is at 89, and even eight rows fit, which
    // leaves y at 217 and room for the legend below.
    if (y + 15.0f > bottom) break;
    // The row label serves as the button's id, so labels must differ within the table; the pushed
    // scope keeps them apart from other ids in the window.
    ImGui::PushID("mrow");
    area(row.label.c_str(), xm - 2.0f, y - 1.0f, right + 2.0f, y + 15.0f);
    hover_text(loudness_row_hover(row.label));
    ImGui::PopID();
    draw_text(dl, FontFamily::Monospace, 12.0f, ImVec2(xm, y), pal[7], row.label);
    const std::string* cells[3] = {&row.now, &row.max, &row.song};
    for (int c = 0; c < 3; ++c) {
      // An empty cell means the row has no such figure by design, while a figure that is merely
      // unavailable arrives as "—" and is drawn.
      if (!cells[c]->empty()) {
        draw_text(dl, FontFamily::Monospace, 13.0f, ImVec2(col_x[c], y), pal[8], *cells[c], 1.0f, 0.0f);
      }
    }
    y += 16.0f;
  }
  if (bottom > y + 14.0f) {
    draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(xm, y + 2.0f), pal[7],
              tr("M 400 ms \u00b7 S 3 s \u00b7 I integriert", "M 400 ms \u00b7 S 3 s \u00b7 I integrated"));
  }
}

}  // namespace

// Levels outside -60 to 0 dB are clamped, so nothing is drawn beyond the bar's ends. The axis
// points down: -15 dB gives v / -60 = 0.25, a quarter of h below top.
float meter_bar_y(float db, float top, float h) {
  const float v = std::min(std::max(db, -60.0f), 0.0f);
  return top + h * (v / -60.0f);
}

std::string fixed_text(double v, int decimals, bool plus) {
  if (!std::isfinite(v)) return kNoValue;
  const double scale = std::pow(10.0, decimals);
  double r = std::round(v * scale) / scale;
  if (r == 0.0) r = 0.0;  // a value that rounds to zero shows no minus sign
  return plus ? fmt::format("{:+.{}f}", r, decimals) : fmt::format("{:.{}f}", r, decimals);
}

// NaN gives "—". Negative infinity falls under the -100 test and gives "–∞", whereas positive
// infinity passes it and becomes "—" in fixed_text.
std::string db_text(float db) {
  if (std::isnan(db)) return kNoValue;
  if (db <= -100.0f) return kMinusInfinity;
  return fixed_text(db, 1);
}

std::string optional_text(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return kNoValue;
  return fixed_text(*v, 1);
}

// Each value covers block_len frames: with 480, position 1000 gives 2.08 and thus index 2.
// Positions past the end use the last value. The cast saturates since converting an out-of-range
// double to an integer directly is undefined.
std::optional<float> series_value_at(const std::vector<float>& series, std::size_t block_len, double position) {
  if (series.empty() || block_len == 0) return std::nullopt;
  // NaN and negative quotients give 0.
  const std::size_t index =
      std::min(saturate_cast<std::size_t>(position / static_cast<double>(block_len)), series.size() - 1);
  const float v = series[index];
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// All sizes derive from the panel rectangle. Example for 300 x 400 px at the origin: tabs are on,
// so the block ends at 246 and bottom is 238; bar_block is capped at 108, bar_w is 39, the bars
// span 30-69 and 75-114, bar_top is 24 and bar_h 198. The read-out starts at xm = 130 and needs
// 140 px up to right = 292, so it fits; the narrowest panel that shows it is 278 px wide.
MeterLayout meter_layout(ImVec2 p0, ImVec2 p1) {
  MeterLayout g;
  g.tabs = p1.y - p0.y >= kTabsMinHeight;
  const float block_end = g.tabs ? p0.y + kTabsOffset : p1.y;
  g.left = p0.x + 8.0f;
  g.top = p0.y + 8.0f;
  g.right = p1.x - 8.0f;
  g.bottom = block_end - 8.0f;
  g.bar_block = std::min(0.55f * (g.right - g.left), 108.0f);
  g.bar_w = std::max((g.bar_block - 22.0f) / 2.0f - 4.0f, 8.0f);
  g.l_x0 = g.left + 22.0f;
  g.l_x1 = g.l_x0 + g.bar_w;
  g.r_x0 = g.left + 28.0f + g.bar_w;
  g.r_x1 = g.r_x0 + g.bar_w;
  g.bar_top = g.top + 16.0f;
  g.bar_h = std::max(g.bottom - 16.0f - g.bar_top, 20.0f);
  g.xm = g.r_x1 + 16.0f;
  g.readout = !(g.xm + 140.0f > g.right);
  return g;
}

// On the 1.5 dB grid of draw_bar this makes the top segment red, the next five amber, six more
// yellow-green and the remaining 28 green.
ImU32 segment_colour(float s) {
  if (s >= -1.5f) return kRed;
  if (s >= -9.0f) return kAmber;
  if (s >= -18.0f) return kYellowGreen;
  return kGreen;
}

// A segment lights when the level reaches its middle. At -10 dB the one from -12 is lit (-11.25 is
// reached), the one from -10.5 is not (it needs -9.75). A NaN level lights none.
bool segment_lit(float level, float s) { return level >= s + 0.75f; }

// The three lambdas take member pointers, so each row names only its field and the missing-result
// case is handled in one place. While `loud` is null the rows still appear with "—", except the
// current Peak, which comes from the meter's holds and not from the analysis.
std::vector<LoudnessRow> loudness_rows(bool loaded, const LoudnessResult* loud, float hold_l, float hold_r,
                                       double position, const LoudnessResult* selection) {
  std::vector<LoudnessRow> rows;
  if (loaded) {
    const auto db_or_none = [&](float LoudnessResult::*field) {
      return loud != nullptr ? db_text(loud->*field) : std::string(kNoValue);
    };
    const std::optional<float> none;
    const auto at = [&](const std::vector<float> LoudnessResult::*series) {
      return loud != nullptr ? optional_text(series_value_at(loud->*series, loud->block_len, position))
                             : std::string(kNoValue);
    };
    const auto opt = [&](const std::optional<float> LoudnessResult::*field) {
      return optional_text(loud != nullptr ? loud->*field : none);
    };
    // The larger hold; a NaN on either side is passed over.
    const float hold = std::isnan(hold_l) ? hold_r : std::isnan(hold_r) ? hold_l : std::max(hold_l, hold_r);
    rows.push_back({"M", at(&LoudnessResult::momentary), opt(&LoudnessResult::max_momentary), ""});
    rows.push_back({"S", at(&LoudnessResult::short_term), opt(&LoudnessResult::max_short_term), ""});
    rows.push_back({"I", "", "", opt(&LoudnessResult::integrated)});
    rows.push_back({"RMS", "", "", db_or_none(&LoudnessResult::rms_db)});
    rows.push_back({"Peak", db_text(hold), db_or_none(&LoudnessResult::sample_peak_db), ""});
    rows.push_back({"TP", "", db_or_none(&LoudnessResult::true_peak_db), ""});
    rows.push_back({"LRA", "", "", opt(&LoudnessResult::lra)});
  }
  // Independent of `loaded`: a selection result alone yields a table with just this row.
  if (selection != nullptr) rows.push_back({"Sel", "", "", optional_text(selection->integrated)});
  return rows;
}

namespace {

// The explanation of each table row, one line per entry, German and English.
struct RowHover {
  const char* label;
  // Unused slots are set to null by the aggregate initialisation, and lines() stops at the first
  // null. An explanation can have at most four lines.
  std::array<const char*, 4> de, en;
};

const RowHover kRowHovers[] = {
    {"M",
     {"Momentary Loudness (LUFS): Lautheit der letzten 400 ms.", "jetzt = an der Abspielposition",
      "Max = lauteste Stelle des ganzen Songs"},
     {"Momentary loudness (LUFS): loudness of the last 400 ms.", "now = at the playback position",
      "Max = loudest point of the whole song"}},
    {"S",
     {"Short-term Loudness (LUFS): Lautheit der letzten 3 Sekunden.", "jetzt = an der Abspielposition",
      "Max = lauteste Stelle des ganzen Songs"},
     {"Short-term loudness (LUFS): loudness of the last 3 seconds.", "now = at the playback position",
      "Max = loudest point of the whole song"}},
    {"I",
     {"Integrated Loudness (LUFS), \u00d8 Song: durchschnittliche Lautheit des ganzen Songs nach EBU R128.",
      "Stille und sehr leise Stellen z\u00e4hlen nicht mit (Gating).",
      "Das ist der Wert, an dem Streamingdienste normalisieren."},
     {"Integrated loudness (LUFS), \u00d8 song: average loudness of the whole song according to EBU R128.",
      "Silence and very quiet passages are ignored (gating).", "This is the value streaming services normalize to."}},
    {"RMS",
     {"Mittlerer Effektivpegel (dBFS) \u00fcber den ganzen Song, ohne Frequenzbewertung.",
      "Nicht dasselbe wie LUFS, liegt meist einige dB darunter."},
     {"Average RMS level (dBFS) over the whole song, without frequency weighting.",
      "Not the same as LUFS, usually a few dB lower."}},
    {"Peak",
     {"Spitzenpegel in dBFS (Sample-Peak).", "jetzt = Peak-Hold seit Start oder Reset",
      "Max = h\u00f6chster Wert im ganzen Song", "0 dBFS ist die Vollaussteuerung; dar\u00fcber \u00fcbersteuert es."},
     {"Peak level in dBFS (sample peak).", "now = peak hold since start or reset",
      "Max = highest value in the whole song", "0 dBFS is full scale; above that it clips."}},
    {"TP",
     {"True-Peak (dBTP): wahrer Spitzenpegel nach 4-facher \u00dcberabtastung, also auch Spitzen zwischen den "
      "Samples.",
      "\u00dcber \u22121 dBTP droht \u00dcbersteuern beim Umkodieren (MP3/AAC/Streaming)."},
     {"True peak (dBTP): actual peak level after 4\u00d7 oversampling, including peaks between samples.",
      "Above \u22121 dBTP there is a risk of clipping when transcoding (MP3/AAC/streaming)."}},
    {"LRA",
     {"Loudness Range (LU), \u00d8 Song: Lautheitsumfang bzw. Dynamik des Songs",
      "(10. bis 95. Perzentil der Short-term-Werte)."},
     {"Loudness range (LU), \u00d8 song: loudness spread, i.e. the dynamics of the song",
      "(10th to 95th percentile of the short-term values)."}},
    {"Sel",
     {"Integrierte Lautheit (LUFS) nur des markierten Bereichs."},
     {"Integrated loudness (LUFS) of the selected region only."}},
};

}  // namespace

// Found by exact label, so a row renamed in loudness_rows has to be renamed in kRowHovers too, or
// it loses its explanation.
std::string loudness_row_hover(std::string_view label) {
  for (const RowHover& h : kRowHovers) {
    if (label == h.label) return lines(ui_language() == Language::German ? h.de : h.en);
  }
  return {};
}

void draw_text(ImDrawList* dl, FontFamily family, float size, ImVec2 pos, ImU32 col, std::string_view text,
               float ax, float ay) {
  if (text.empty()) return;
  ImFont* f = font_or_default(family, size);
  // The view need not end in a null character, so both the measuring and the drawing call get an
  // explicit end pointer.
  const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  // The anchor shifts the text by its share of the measured size, then the position is floored to
  // whole pixels to keep glyphs sharp. Centred on x = 100, a text 31 px wide starts at 84.
  dl->AddText(f, size, ImVec2(std::floor(pos.x - ax * ts.x), std::floor(pos.y - ay * ts.y)), col, text.data(),
              text.data() + text.size());
}

// Uses the same font fallback as draw_text, so the width matches what is drawn.
float text_width(FontFamily family, float size, std::string_view text) {
  return font_or_default(family, size)->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

void draw_no_file(const App& app, ImDrawList* dl, ImVec2 p0, ImVec2 p1) {
  draw_text(dl, FontFamily::Proportional, 13.0f, ImVec2((p0.x + p1.x) * 0.5f, (p0.y + p1.y) * 0.5f), app.palette[7],
            tr("Keine Datei geladen", "No file loaded"), 0.5f, 0.5f);
}

// Paints back to front: background and left border, tabs, scale, bars, then read-out and table.
// Bars and texts share one MeterLayout, so they stay aligned at any panel size.
void draw_meter_panel_at(App& app, ImVec2 p0, ImVec2 p1) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ThemePalette& pal = app.palette;
  fill(dl, p0.x, p0.y, p1.x, p1.y, pal[2]);
  fill(dl, p0.x, p0.y, p0.x + 1.0f, p1.y, pal[6]);

  const MeterLayout g = meter_layout(p0, p1);
  if (g.tabs) draw_analysis_tabs(app, ImVec2(p0.x, p0.y + kTabsOffset), p1);

  // Scale lines first: the segments cover them.
  static constexpr int kScale[] = {0, -6, -12, -18, -24, -36, -48, -60};
  for (int v : kScale) {
    // Floored so that the 1 px line falls on a whole pixel. With bar_top = 24 and bar_h = 198, the
    // -24 dB line is at 24 + 79.2, drawn at 103.
    const float y = std::floor(meter_bar_y(static_cast<float>(v), g.bar_top, g.bar_h));
    fill(dl, g.left + 18.0f, y, g.r_x1, y + 1.0f, pal[6]);
    draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(g.left + 16.0f, y + 0.5f), pal[7], fmt::format("{}", v), 1.0f,
              0.5f);
  }
  const MeterState& m = app.meter;
  draw_bar(app, dl, g, g.l_x0, g.l_x1, m.level_l, m.hold_l, "L");
  draw_bar(app, dl, g, g.r_x0, g.r_x1, m.level_r, m.hold_r, "R");

  // A narrow panel ends here, with neither the table nor the click area that resets the peaks.
  if (!g.readout) return;
  const float xm = g.xm, top = g.top;
  // A clip flag or a maximum from -0.1 dB up reddens the number; the label below turns red and
  // says CLIP for the flag alone.
  const bool red = m.clip || m.max_peak >= -0.1f;
  draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(xm, top), pal[7], "MAX PEAK");
  draw_text(dl, FontFamily::Monospace, 24.0f, ImVec2(xm, top + 13.0f), red ? kRed : pal[8], db_text(m.max_peak));
  draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(xm, top + 41.0f), m.clip ? kRed : pal[7],
            m.clip ? "dBFS  CLIP" : "dBFS");
  // Covers the heading, number and unit as one click target. The click is only remembered here.
  const bool reset = area("peakreset", xm - 4.0f, top, g.right, top + 54.0f);
  hover_text(tr("Klick: Peak-Hold und Maximum zur\u00fccksetzen", "Click: reset peak hold and maximum"));

  draw_table(app, dl, g);
  // Applied once the panel is drawn, so the whole frame shows one state.
  if (reset) app.meter.reset_peaks();
}

// Takes the whole current ImGui window as the panel's rectangle, so it must be called between that
// window's Begin and End.
void draw_meter_panel(App& app) {
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  draw_meter_panel_at(app, pos, ImVec2(pos.x + size.x, pos.y + size.y));
}

}  // namespace qd
