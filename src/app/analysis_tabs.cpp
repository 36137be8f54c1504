// The tab strip under the meter and the Streaming, History, Stereo and
// Spectrum views.
#include "app/analysis_tabs.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/info_tab.h"
#include "app/meter_panel.h"
#include "fft/fft.h"
#include "i18n/i18n.h"
#include "loudness/loudness.h"
#include "text/numeric.h"

namespace qd {

namespace {

constexpr ImU32 kWarnRed = rgb_hex(0xEB5A50);
constexpr ImU32 kOnTarget = rgb_hex(0x6EBE64);

// The colour bits stay as they are and only the alpha byte is replaced. `alpha` has to lie in 0 to
// 255; 120, for instance, gives a bit under half opacity.
ImU32 with_alpha(ImU32 col, unsigned alpha) {
  return (col & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT);
}

void fill(ImDrawList* dl, float x0, float y0, float x1, float y1, ImU32 col) {
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), col);
}

// An interaction area at a fixed screen rectangle.
bool area(const char* id, float x0, float y0, float x1, float y1) {
  // This moves the ImGui layout cursor and does not put it back, so each caller passes absolute
  // positions. IsItemHovered and IsItemActive after the call refer to this button until another
  // item is submitted.
  ImGui::SetCursorScreenPos(ImVec2(x0, y0));
  // ImGui does not accept an invisible button of zero size, so each side is at least 1 pixel.
  return ImGui::InvisibleButton(id, ImVec2(std::max(x1 - x0, 1.0f), std::max(y1 - y0, 1.0f)));
}

void centred_message(const App& app, ImDrawList* dl, ImVec2 p0, ImVec2 p1, const char* text) {
  draw_text(dl, FontFamily::Proportional, 12.0f, ImVec2((p0.x + p1.x) * 0.5f, (p0.y + p1.y) * 0.5f), app.palette[7],
            text, 0.5f, 0.5f);
}

// The play position in frames; 0 without an engine, so the views draw as if stopped at the start.
double engine_position(const App& app) { return app.engine ? app.engine->position() : 0.0; }

// The content area handed to a view, in screen pixels with y growing downwards.
struct Box {
  float left, top, right, bottom;
};

// A plot area with a vertical dB scale from `floor` (bottom) to 0 (top).
struct Plot {
  float left, top, right, bottom;
  // Must be negative: y() divides by -floor.
  float floor;

  // Maps dB to a screen y, limiting `v` to `floor`..0 first. With a floor of -40, top 0 and bottom
  // 100, -10 dB lies at (−10 + 40) / 40 = 0.75 of the height, so y is 25. Minus infinity lands on
  // the bottom, but NaN passes through both limits, so callers have to filter it out.
  float y(float v) const {
    return bottom - (bottom - top) * (std::min(std::max(v, floor), 0.0f) - floor) / -floor;
  }
  // Lines across the plot from `first` up to 0 every `step`, each numbered
  // at its left.
  void grid(ImDrawList* dl, const ThemePalette& pal, int first, int step) const {
    // `first` has to be a multiple of `step` for the last line to fall on 0, and `step` must be
    // positive for the loop to end. -80 and 20 give lines at -80, -60, -40, -20 and 0.
    for (int v = first; v <= 0; v += step) {
      const float ly = std::floor(y(static_cast<float>(v)));
      fill(dl, left, ly, right, ly + 1.0f, pal[6]);
      draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(left - 4.0f, ly + 0.5f), pal[7], fmt::format("{}", v), 1.0f,
                0.5f);
    }
  }
};

// Needs `app.loaded`, which draw_analysis_tabs checks before calling any of the four views here.
void draw_streaming(const App& app, ImDrawList* dl, Box b) {
  const ThemePalette& pal = app.palette;
  const LoudnessResult* loud = app.loaded->loudness.get();
  if (loud == nullptr || !loud->integrated || !std::isfinite(*loud->integrated)) {
    centred_message(app, dl, ImVec2(b.left, b.top), ImVec2(b.right, b.bottom),
                    tr("Lautheit nicht messbar (zu leise oder zu kurz)",
                       "Loudness not measurable (too quiet or too short)"));
    return;
  }
  const float integrated = *loud->integrated;
  const float tp = loud->true_peak_db;
  // Exactly -1.0 does not warn yet. The flag drives both the colour of the peak at the top and the
  // choice of the footnote.
  const bool tp_warn = tp > -1.0f;
  draw_text(dl, FontFamily::Proportional, 14.0f, ImVec2(b.left, b.top), pal[8],
            fmt::format("Song: {} LUFS", fixed_text(integrated, 1)));
  draw_text(dl, FontFamily::Proportional, 14.0f, ImVec2(b.right, b.top), tp_warn ? kWarnRed : pal[8],
            fmt::format("True-Peak {} dBTP", db_text(tp)), 1.0f, 0.0f);

  // The right edge of the target column; headings and values are both right-aligned to it.
  const float target_x = b.left + 0.62f * (b.right - b.left);
  const float head_y = b.top + 24.0f;
  draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(b.left, head_y), pal[7], tr("Plattform", "Platform"));
  draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(target_x, head_y), pal[7], tr("Richtwert", "Target"), 1.0f);
  draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(b.right, head_y), pal[7], tr("\u00c4nderung", "Change"), 1.0f);

  float y = b.top + 41.0f;
  for (const StreamingTarget& t : streaming_targets) {
    // The last 16 pixels belong to the footnote, so rows that would reach into them are left out,
    // from the end of the table. All seven rows need a box at least 189 pixels high: 41 above, six
    // steps of 19, 18 for the last row and the 16 below.
    if (y + 18.0f > b.bottom - 16.0f) break;
    const char* name = streaming_name(t);
    // The gain that would bring the song to the target: a song at -9.5 against -14 gives -4.5, so
    // negative means turned down.
    const float change = t.target - integrated;
    draw_text(dl, FontFamily::Proportional, 13.0f, ImVec2(b.left, y), pal[8], name);
    draw_text(dl, FontFamily::Monospace, 12.0f, ImVec2(target_x, y), pal[7],
              fmt::format("{} LUFS", fixed_text(t.target, 0)), 1.0f);
    draw_text(dl, FontFamily::Monospace, 13.0f, ImVec2(b.right, y), streaming_change_colour(change, pal),
              fmt::format("{} dB", fixed_text(change, 1, true)), 1.0f);
    // The row's name serves as its ImGui id, so names in the table must differ within one
    // language. Each area is 18 pixels high at a step of 19, so neighbouring rows do not overlap.
    ImGui::PushID("plat");
    area(name, b.left, y - 1.0f, b.right, y + 17.0f);
    // The text goes through "%s" so that it is not itself read as a format string.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", streaming_hover(name, t.target, change).c_str());
    ImGui::PopID();
    y += 19.0f;
  }
  if (tp_warn) {
    draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(b.left, b.bottom - 13.0f), kWarnRed,
              tr("True-Peak \u00fcber \u22121 dBTP: Clipping-Gefahr beim Umkodieren.",
                 "True peak above \u22121 dBTP: risk of clipping when transcoding."));
  } else {
    draw_text(dl, FontFamily::Proportional, 11.0f, ImVec2(b.left, b.bottom - 13.0f), pal[7],
              tr("Richtwerte der Dienste, ohne Gew\u00e4hr (\u00e4ndern sich).",
                 "Service targets, without guarantee (they change)."));
  }
}

// Draws one vertical line per pixel column from the short-term series, then the reference lines
// and the playhead above them, and last handles the mouse, which can seek in the track.
void draw_history(App& app, ImDrawList* dl, Box b) {
  const ThemePalette& pal = app.palette;
  const LoudnessResult* loud = app.loaded->loudness.get();
  // From here on the series has at least three values, so `k - 1` below cannot wrap around.
  if (loud == nullptr || loud->short_term.size() <= 2) {
    centred_message(app, dl, ImVec2(b.left, b.top), ImVec2(b.right, b.bottom),
                    tr("Datei zu kurz f\u00fcr einen Verlauf", "File too short for a history"));
    return;
  }
  const std::vector<float>& series = loud->short_term;
  const std::size_t k = series.size();
  // The margins hold the dB numbers at the left and the times underneath.
  const Plot plot{b.left + 30.0f, b.top + 2.0f, b.right, b.bottom - 18.0f, -40.0f};
  const float pl = plot.left, pt = plot.top, pr = plot.right, pb = plot.bottom, pw = pr - pl;
  plot.grid(dl, pal, -40, 10);
  const std::size_t n = pw >= 1.0f ? static_cast<std::size_t>(pw) : 1;
  const ImU32 col = with_alpha(pal[3], 120);
  for (std::size_t j = 0; j < n; ++j) {
    // A column without a finite value stays blank instead of being drawn at the floor.
    const std::optional<float> v = history_column_value(series, j, n);
    if (!v) continue;
    // Half a pixel puts the one-pixel line on the centre of its column.
    const float x = pl + static_cast<float>(j) + 0.5f;
    dl->AddLine(ImVec2(x, plot.y(*v)), ImVec2(x, pb), col, 1.0f);
  }
  // Reference line at -14 LUFS, dashed.
  const float ry = std::floor(plot.y(-14.0f)) + 0.5f;
  for (float x = pl; x < pr; x += 8.0f) dl->AddLine(ImVec2(x, ry), ImVec2(std::min(x + 4.0f, pr), ry), pal[7], 1.0f);
  draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(pr - 2.0f, ry - 1.0f), pal[7], "\u221214", 1.0f, 1.0f);
  if (loud->integrated && std::isfinite(*loud->integrated)) {
    // Loudness below -40 is drawn on the bottom edge, while the label still gives the real number.
    const float iy = std::floor(plot.y(*loud->integrated)) + 0.5f;
    dl->AddLine(ImVec2(pl, iy), ImVec2(pr, iy), with_alpha(pal[4], 160), 1.0f);
    draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(pl + 3.0f, iy - 1.0f), pal[4],
              fmt::format("I {}", fixed_text(*loud->integrated, 1)), 0.0f, 1.0f);
  }
  const DecodedTrack* track = app.loaded->track.get();
  const std::uint64_t frames = track != nullptr ? track->frames() : 0;
  // A missing track or a rate of 0 becomes 1 here, so the duration is still a finite number.
  const std::uint32_t rate = track != nullptr && track->sample_rate > 0 ? track->sample_rate : 1;
  const double duration = static_cast<double>(frames) / rate;
  draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(pl, pb + 3.0f), pal[7], "0:00");
  draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(pr, pb + 3.0f), pal[7], minutes_seconds(duration), 1.0f);

  const double frames_d = static_cast<double>(std::max<std::uint64_t>(frames, 1));
  const double pos = engine_position(app) / frames_d;
  // std::clamp does not remove NaN, so it is replaced by 0 before the playhead is placed.
  const float hx = pl + static_cast<float>(std::isnan(pos) ? 0.0 : std::clamp(pos, 0.0, 1.0)) * pw;
  dl->AddLine(ImVec2(hx, pt), ImVec2(hx, pb), pal[4], 1.5f);

  area("histplot", pl, pt, pr, pb);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // The area stays active while the button is held, even with the pointer outside it, so dragging
  // past an edge keeps seeking to the start or end. The playhead above was drawn from the position
  // before this seek.
  if (ImGui::IsItemActive() && ImGui::IsMousePosValid(&mouse) && app.engine) {
    app.engine->seek(history_seek_frame(mouse.x, pl, pw, frames));
  }
  if (ImGui::IsItemHovered() && ImGui::IsMousePosValid(&mouse)) {
    // With a frame count of 1 the seek position is simply the fraction of the plot width, 0 to 1.
    const double f = history_seek_frame(mouse.x, pl, pw, 1);
    // Reads a single value of the series: with 101 values, the middle of the plot gives index 50.
    // The column drawn there shows the maximum of its slice, so the number can be lower than the
    // line suggests.
    const auto idx = std::min<std::size_t>(k - 1, saturate_cast<std::size_t>(static_cast<double>(k - 1) * f));
    const float v = series[idx];
    const std::string value = std::isfinite(v) ? fixed_text(v, 1) : std::string("\u2014");
    draw_text(dl, FontFamily::Monospace, 11.0f, ImVec2(pl + 4.0f, pt + 2.0f), pal[8],
              fmt::format("{}  {} LUFS", minutes_seconds(f * duration), value));
  }
}

void draw_stereo(const App& app, ImDrawList* dl, Box b) {
  const ThemePalette& pal = app.palette;
  const DecodedTrack* track = app.loaded->track.get();
  const float cw = b.right - b.left, ch = b.bottom - b.top;
  // The square leaves 30 pixels below for the correlation bar and is never smaller than 50. A box
  // 300 wide and 230 high gives a side of 200.
  const float s = std::max(std::min(ch - 30.0f, cw), 50.0f);
  const float sx = (b.left + b.right) * 0.5f - s * 0.5f, sy = b.top;
  dl->AddRectFilled(ImVec2(sx, sy), ImVec2(sx + s, sy + s), pal[1], 4.0f);
  const float cx = sx + s * 0.5f, cy = sy + s * 0.5f, r = s * 0.5f - 2.0f;
  // 0.7071 is the cosine of 45 degrees, so the diagonals end on the circle.
  const float d = 0.7071f * r;
  dl->AddCircle(ImVec2(cx, cy), r, pal[6], 64, 1.0f);
  dl->AddLine(ImVec2(cx, cy - r), ImVec2(cx, cy + r), pal[6], 1.0f);
  dl->AddLine(ImVec2(cx - r, cy), ImVec2(cx + r, cy), pal[6], 1.0f);
  dl->AddLine(ImVec2(cx - d, cy - d), ImVec2(cx + d, cy + d), pal[6], 1.0f);
  dl->AddLine(ImVec2(cx - d, cy + d), ImVec2(cx + d, cy - d), pal[6], 1.0f);
  draw_text(dl, FontFamily::Proportional, 10.0f, ImVec2(cx + 3.0f, cy - r + 1.0f), pal[7], "M");
  draw_text(dl, FontFamily::Proportional, 10.0f, ImVec2(cx - d - 2.0f, cy - d), pal[7], "L", 1.0f, 1.0f);
  draw_text(dl, FontFamily::Proportional, 10.0f, ImVec2(cx + d + 2.0f, cy - d), pal[7], "R", 0.0f, 1.0f);
  draw_text(dl, FontFamily::Proportional, 10.0f, ImVec2(cx + r - 2.0f, cy + 2.0f), pal[7], "S", 1.0f, 0.0f);

  // Stays at +1 when there is no track to measure.
  double corr = 1.0;
  if (track != nullptr && track->channels > 0) {
    const std::uint64_t pf = play_frame(engine_position(app), track->frames());
    // The dots are the last 2048 frames before the play position, fewer near the start and none at
    // frame 0. Because `n_points` never exceeds `pf`, the unsigned subtraction below cannot wrap.
    const std::uint64_t n_points = std::min<std::uint64_t>(2048, pf);
    const ImU32 dot = with_alpha(pal[3], 110);
    const std::size_t chans = track->channels;
    // A mono track uses its one channel for both sides, which puts every dot on the vertical M
    // axis. Channels after the second are ignored.
    const std::size_t second = chans >= 2 ? 1 : 0;
    for (std::uint64_t f = pf - n_points; f < pf; ++f) {
      const float l = track->samples[f * chans], rr = track->samples[f * chans + second];
      const ImVec2 o = goniometer_offset(l, rr, r);
      if (!std::isfinite(o.x) || !std::isfinite(o.y)) continue;
      dl->AddCircleFilled(ImVec2(cx + o.x, cy + o.y), 1.2f, dot, 6);
    }
    // Measured over up to 4096 frames, twice the stretch shown as dots.
    corr = stereo_correlation(*track, pf - std::min<std::uint64_t>(4096, pf), pf);
  }

  const float bl = b.left + 6.0f, br = b.right - 6.0f, bt = sy + s + 12.0f, bh = 6.0f;
  const float third = (br - bl) / 3.0f;
  // The colours change at correlations of -1/3 and +1/3.
  fill(dl, bl, bt, bl + third, bt + bh, rgb_hex(0xC83C3C));
  fill(dl, bl + third, bt, bl + 2.0f * third, bt + bh, rgb_hex(0xDCB43C));
  fill(dl, bl + 2.0f * third, bt, br, bt + bh, rgb_hex(0x64B464));
  // Maps -1..+1 onto the bar from left to right: 0 is the middle and +0.5 is three quarters along.
  const float bx = bl + (br - bl) * static_cast<float>(std::clamp(corr, -1.0, 1.0) + 1.0) / 2.0f;
  dl->AddTriangleFilled(ImVec2(bx, bt - 1.0f), ImVec2(bx - 4.0f, bt - 8.0f), ImVec2(bx + 4.0f, bt - 8.0f), pal[8]);
  const float ty = bt + bh + 2.0f;
  draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(bl, ty), pal[7], "\u22121");
  draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(br, ty), pal[7], "+1", 1.0f);
  draw_text(dl, FontFamily::Monospace, 11.0f, ImVec2((bl + br) * 0.5f, ty), pal[8],
            fmt::format("{} {}", tr("Korrelation", "Correlation"), fixed_text(corr, 2, true)), 0.5f);
}

void draw_spectrum(App& app, ImDrawList* dl, Box b) {
  const ThemePalette& pal = app.palette;
  const DecodedTrack* track = app.loaded->track.get();
  if (track != nullptr) {
    // Advances the bars by one step per drawn frame, so their fall stands still while another view
    // is shown.
    update_spectrum(app.spectrum, *track, play_frame(engine_position(app), track->frames()),
                    ImGui::GetIO().DeltaTime);
  }
  const Plot plot{b.left + 28.0f, b.top + 2.0f, b.right, b.bottom - 18.0f, -90.0f};
  const float pl = plot.left, pr = plot.right, pb = plot.bottom, pw = pr - pl;
  plot.grid(dl, pal, -80, 20);
  const std::vector<float>& bands = app.spectrum.bands;
  const float slot = pw / static_cast<float>(kSpectrumBands);
  // `bands` is still empty if no track has ever been fed to update_spectrum, so its real size is
  // checked as well.
  for (std::size_t k = 0; k < bands.size() && k < kSpectrumBands; ++k) {
    if (std::isnan(bands[k])) continue;
    const float y = plot.y(bands[k]);
    // A bar of half a pixel or less is not drawn; this covers bands at or below the -90 dB floor.
    if (pb - y <= 0.5f) continue;
    const float x0 = pl + slot * static_cast<float>(k);
    fill(dl, x0 + 0.5f, y, x0 + slot - 0.5f, pb, pal[3]);
  }
  const double fmax = spectrum_fmax(track != nullptr ? track->sample_rate : 0);
  for (const auto& [f, label] : spectrum_ticks(fmax)) {
    // Logarithmic frequency axis from 20 Hz to `fmax`: with 20000, the 1k tick lies at log(50) /
    // log(1000), about 57 % of the width. spectrum_ticks gives nothing for an `fmax` of 100 or
    // less, so the divisor is positive whenever this runs.
    const float x = std::floor(pl + pw * static_cast<float>(std::log(f / 20.0) / std::log(fmax / 20.0)));
    fill(dl, x, pb, x + 1.0f, pb + 3.0f, pal[7]);
    draw_text(dl, FontFamily::Monospace, 10.0f, ImVec2(x + 0.5f, pb + 4.0f), pal[7], label, 0.5f);
  }
}

}  // namespace

// Rows are drawn in this order, so the entries at the end are the first to go when the box is low.
const std::array<StreamingTarget, 7> streaming_targets = {{
    {"Spotify", "Spotify", -14.0f},
    {"Apple Music", "Apple Music", -16.0f},
    {"YouTube", "YouTube", -14.0f},
    {"Tidal", "Tidal", -14.0f},
    {"Amazon Music", "Amazon Music", -14.0f},
    {"Deezer", "Deezer", -15.0f},
    {"Rundfunk (EBU R128)", "Broadcast (EBU R128)", -23.0f},
}};

const char* streaming_name(const StreamingTarget& t) { return tr(t.name_de, t.name_en); }

// Differences strictly under 0.5 dB count as on target: -0.4 does, -0.5 already gets the colour
// for louder songs. The tooltip has a much narrower limit, so a row coloured as on target can
// still name an amount there.
ImU32 streaming_change_colour(float change, const ThemePalette& palette) {
  if (std::fabs(change) < 0.5f) return kOnTarget;
  return change < 0.0f ? palette[4] : palette[3];
}

std::string streaming_hover(const char* name, float target, float change) {
  const std::string t = fixed_text(target, 0);
  // 0.05 is half of the one decimal shown, so the louder and quieter texts do not come up with an
  // amount of 0.0.
  if (change < -0.05f) {
    const std::string amount = fixed_text(-change, 1);
    // The translated pattern is only known at run time, hence fmt::runtime. Both languages must
    // take the arguments in the same order, and a placeholder too many would throw when the
    // tooltip opens instead of failing to compile.
    return fmt::format(fmt::runtime(tr("{} richtet auf etwa {} LUFS aus. Dein Song ist {} dB lauter und w\u00fcrde "
                                       "um {} dB leiser gedreht.",
                                       "{} normalizes to about {} LUFS. Your song is {} dB louder and would be turned "
                                       "down by {} dB.")),
                       name, t, amount, amount);
  }
  if (change > 0.05f) {
    return fmt::format(fmt::runtime(tr("{} richtet auf etwa {} LUFS aus. Dein Song ist {} dB leiser; manche Dienste "
                                       "heben ihn an, andere lassen ihn unver\u00e4ndert.",
                                       "{} normalizes to about {} LUFS. Your song is {} dB quieter; some services "
                                       "raise it, others leave it unchanged.")),
                       name, t, fixed_text(change, 1));
  }
  return fmt::format(fmt::runtime(tr("{}: Dein Song liegt praktisch auf dem Richtwert von {} LUFS.",
                                     "{}: your song is practically at the target of {} LUFS.")),
                     name, t);
}

// The numbers are the values of `config.meter_view` and must match the branches in
// draw_analysis_tabs, where anything above 3 also means the spectrum.
const char* meter_view_label(std::size_t i) {
  switch (i) {
    case 0: return "Info";
    case 1: return "Streaming";
    case 2: return tr("Verlauf", "History");
    case 3: return "Stereo";
    default: return tr("Spektrum", "Spectrum");
  }
}

// Averages all channels of each frame in [first, end): a stereo frame of 0.5 and -0.1 becomes 0.2.
std::vector<float> mono_mix(const DecodedTrack& track, std::uint64_t first, std::uint64_t end) {
  const std::size_t chans = track.channels;
  // `end` is limited first and `first` then to the result, so a reversed or too late range is
  // empty and `end - first` cannot wrap.
  end = std::min<std::uint64_t>(end, track.frames());
  first = std::min(first, end);
  std::vector<float> out;
  if (chans == 0) return out;
  out.reserve(end - first);
  const float inv = static_cast<float>(chans);
  for (std::uint64_t f = first; f < end; ++f) {
    const float* s = track.samples.data() + f * chans;
    float sum = 0.0f;
    for (std::size_t c = 0; c < chans; ++c) sum += s[c];
    out.push_back(sum / inv);
  }
  return out;
}

// The result may equal `frames`, so it serves as the exclusive end of a range and not as the index
// of a frame.
std::uint64_t play_frame(double position, std::uint64_t frames) {
  return std::min(saturate_cast<std::uint64_t>(position), frames);
}

// Splits `k` values over `n` columns and gives column `j` its half-open range. Ten values over
// four columns give 0-2, 2-5, 5-7 and 7-10, without gaps or overlap.
std::pair<std::size_t, std::size_t> history_column_range(std::size_t j, std::size_t n, std::size_t k) {
  if (n == 0) return {0, 0};
  const std::size_t first = j * k / n;
  // With more columns than values a slice would come out empty, so it is widened to one value:
  // three values over six columns show each value twice.
  const std::size_t end = std::max((j + 1) * k / n, first + 1);
  // Keeps a column at or past `n`, or an empty series, from reaching beyond the values; the range
  // is then empty.
  return {std::min(first, k), std::min(end, k)};
}

// The loudest finite value of the column, so short peaks survive when many values share one pixel;
// nothing when the slice holds no finite value.
std::optional<float> history_column_value(std::span<const float> series, std::size_t j, std::size_t n) {
  const auto [first, end] = history_column_range(j, n, series.size());
  std::optional<float> best;
  for (std::size_t i = first; i < end; ++i) {
    const float v = series[i];
    if (std::isfinite(v) && (!best || v > *best)) best = v;
  }
  return best;
}

// Turns a screen x into a frame, limited to the track: x 430 in a plot starting at 30 and 800 wide
// is one half, so frame 500 of 1000. A plot without width or a NaN gives the start.
double history_seek_frame(float x, float plot_left, float plot_w, std::uint64_t frames) {
  double f = plot_w > 0.0f ? (static_cast<double>(x) - plot_left) / plot_w : 0.0;
  f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
  return static_cast<double>(std::max<std::uint64_t>(frames, 1)) * f;
}

std::string minutes_seconds(double seconds) {
  const auto total = saturate_cast<std::uint64_t>(seconds);  // whole seconds, as every time display
  // Minutes are not carried into hours: 3725 seconds read 62:05.
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

// The sum of products divided by the geometric mean of both energies, without removing a mean.
// Equal channels give 1, one channel inverted gives -1, and the frames (1, 0) and (0, 1) together
// give 0.
double stereo_correlation(const DecodedTrack& track, std::uint64_t first, std::uint64_t end) {
  const std::size_t chans = track.channels;
  if (chans == 0) return 1.0;
  end = std::min<std::uint64_t>(end, track.frames());
  first = std::min(first, end);
  const std::size_t second = chans >= 2 ? 1 : 0;
  double lr = 0.0, ll = 0.0, rr = 0.0;
  for (std::uint64_t f = first; f < end; ++f) {
    const double l = track.samples[f * chans], r = track.samples[f * chans + second];
    if (!std::isfinite(l) || !std::isfinite(r)) continue;  // a damaged frame says nothing
    lr += l * r;
    ll += l * l;
    rr += r * r;
  }
  // With one side practically silent, or no usable frame, the quotient would be meaningless or a
  // division by zero, so the result is +1, as for mono.
  if (ll <= 1e-12 || rr <= 1e-12) return 1.0;
  const double c = lr / std::sqrt(ll * rr);
  return std::isfinite(c) ? c : 1.0;
}

// Turns the left/right plane by 45 degrees. At radius 100, a frame of 1 and 1 goes to (0, -95),
// straight up since screen y grows downwards; left alone goes to (-47.5, -47.5), towards the L.
// The factor 0.95 keeps samples within -1..1 inside the circle.
ImVec2 goniometer_offset(float l, float r, float radius) {
  return ImVec2((r - l) * 0.5f * radius * 0.95f, -(l + r) * 0.5f * radius * 0.95f);
}

// Stays 2 % below half the sample rate and never above 20 kHz: 44100 gives 20000, 32000 gives
// 15680.
double spectrum_fmax(std::uint32_t rate) { return std::min(0.98 * rate / 2.0, 20000.0); }

std::vector<std::pair<double, const char*>> spectrum_ticks(double fmax) {
  std::vector<std::pair<double, const char*>> out;
  for (const auto& t : {std::pair<double, const char*>{100.0, "100"}, {1000.0, "1k"}, {10000.0, "10k"}}) {
    // Only ticks strictly inside the axis are kept: a rate of 8000 ends at 3920 Hz and has just
    // 100 and 1k.
    if (fmax > t.first) out.push_back(t);
  }
  return out;
}

// Measures the frames just before `pf` and moves the bars towards the result: a rise shows at
// once, a drop is slowed down. The window, buffers and bar heights live in `st` between calls.
void update_spectrum(SpectrumState& st, const DecodedTrack& track, std::uint64_t pf, float dt) {
  if (st.window.size() != kSpectrumWindow) st.window = hann_window(kSpectrumWindow);
  // -120 lies under the plot's floor of -90, so fresh bars start out invisible.
  if (st.bands.size() != kSpectrumBands) st.bands.assign(kSpectrumBands, -120.0f);
  pf = std::min<std::uint64_t>(pf, track.frames());
  // Near the start of the track there are fewer frames than the window is long, and the slice is
  // simply shorter.
  const std::uint64_t first = pf > kSpectrumWindow ? pf - kSpectrumWindow : 0;
  const std::vector<float> frame = mono_mix(track, first, pf);
  const std::vector<float> levels =
      band_spectrum(frame, track.sample_rate, kSpectrumBands, st.window, st.re, st.im);
  // Limited to a tenth of a second, so a bar falls at most 3.6 dB after a long pause between
  // frames. At 60 frames a second it is 0.6 dB each.
  const float step = std::isnan(dt) ? 0.0f : std::clamp(dt, 0.0f, 0.1f);
  const float fall = 36.0f * step;
  for (std::size_t k = 0; k < levels.size() && k < st.bands.size(); ++k) {
    const float fallen = st.bands[k] - fall;
    const float v = levels[k];
    // A bar at -20 with a fall of 1.8 goes to -21.8 when the new level is -30, but jumps to -10
    // when the level is -10. A NaN level lets the bar keep falling.
    st.bands[k] = std::isnan(v) || v < fallen ? fallen : v;
  }
}

void draw_analysis_tabs(App& app, ImVec2 p0, ImVec2 p1) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ThemePalette& pal = app.palette;
  fill(dl, p0.x + 8.0f, p0.y, p1.x - 8.0f, p0.y + 1.0f, pal[6]);

  // Read before the tabs handle clicks, so the marked tab and the content agree within one frame;
  // a click shows from the next frame on.
  const std::size_t view = app.config.meter_view;
  float x = p0.x + 8.0f;
  for (std::size_t i = 0; i < kMeterViewCount; ++i) {
    const char* label = meter_view_label(i);
    const float w = text_width(FontFamily::Proportional, 13.0f, label) + 18.0f;
    ImGui::PushID("mtab");
    // All tabs use the id "##tab", so the index on the id stack is what tells them apart.
    ImGui::PushID(static_cast<int>(i));
    if (area("##tab", x, p0.y + 4.0f, x + w, p0.y + 28.0f)) app.config.meter_view = static_cast<std::uint8_t>(i);
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImGui::PopID();
    const bool selected = view == i;
    draw_text(dl, FontFamily::Proportional, 13.0f, ImVec2(x + w * 0.5f, p0.y + 15.0f),
              selected || hovered ? pal[8] : pal[7], label, 0.5f, 0.5f);
    if (selected) fill(dl, x + 6.0f, p0.y + 25.0f, x + w - 6.0f, p0.y + 27.0f, pal[3]);
    x += w;
  }

  const Box b{p0.x + 12.0f, p0.y + 36.0f, p1.x - 12.0f, p1.y - 10.0f};
  // The strip above has been drawn and handled by now, so tabs can still be switched when there is
  // no room for a view.
  if (b.bottom - b.top < 70.0f) return;
  // Comes before the check for a loaded file, so the info tab is drawn without one too.
  if (view == 0) {
    draw_info_tab(app, ImVec2(b.left, b.top), ImVec2(b.right, b.bottom));
    return;
  }
  // The views below dereference `app.loaded` without checking it.
  if (!app.loaded) {
    draw_no_file(app, dl, ImVec2(b.left, b.top), ImVec2(b.right, b.bottom));
    return;
  }
  switch (view) {
    case 1: draw_streaming(app, dl, b); break;
    case 2: draw_history(app, dl, b); break;
    case 3: draw_stereo(app, dl, b); break;
    default: draw_spectrum(app, dl, b); break;
  }
}

}  // namespace qd
