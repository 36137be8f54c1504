// The waveform view: the geometry of the visible stretch, the pieces that
// decide what is painted, and the input rules of the panel. The panel body
// itself is draw_waveform_panel (panels.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/app.h"
#include "text/time_text.h"
#include "decode/decoder.h"

namespace qd {

// Height of the time ruler above the lanes.
inline constexpr float kWaveRulerHeight = 16.0f;
// The least visible span, unless the track is shorter.
inline constexpr double kMinViewFrames = 32.0;
// A primary drag must pass this many pixels before it selects.
inline constexpr float kSelectMinPixels = 3.0f;
// The window reports the wheel in steps (notches, fractions from touchpads);
// the view's wheel rules are in points.
inline constexpr double kWheelPointsPerStep = 50.0;

// The frame count the view works with: the loaded track's frames (0 when its
// channel count is 0), or 1 when no track is loaded.
std::uint64_t view_frame_count(const DecodedTrack* track);
std::uint64_t view_frame_count(const App& app);

// Keeps the span within [min(frames, 32), frames] and the start within
// [0, frames - span]. Non-numbers give the whole track / its start.
void clamp_view(WaveView& view, std::uint64_t frames);

// Frames and pixels, for lanes spanning x from `left` to `right`.
double x_at_frame(const WaveView& view, double frame, float left, float right);
// The frame under x, limited to [0, frames].
double frame_at_x(const WaveView& view, double x, float left, float right, std::uint64_t frames);

// Zooms by exp(-0.005 d) about the frame under `pointer_x` (positive d zooms
// in), then clamps.
void zoom_view(WaveView& view, double d, double pointer_x, float left, float right, std::uint64_t frames);
// Moves the view so its content follows a pointer movement of `dx` pixels,
// then clamps.
void pan_view(WaveView& view, double dx, float left, float right, std::uint64_t frames);
// While playing zoomed in: when the play position left the view, the view
// starts at the play position (clamped).
void follow_playhead(WaveView& view, double position, bool playing, std::uint64_t frames);

// The ruler's candidate tick steps in seconds; 600 s when none fits.
inline constexpr std::array<double, 18> ruler_steps = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5,
                                                        1,     2,     5,     10,   15,   30,   60,   120, 300};
// The first step that leaves room for width / 80 labels over `visible_secs`.
double ruler_step(double visible_secs, float width);
// Decimals of the ruler labels for a step: 3, 2, 1 or 0.
int ruler_decimals(double step);
// Tick times in seconds over the view, from the step multiple at or before
// its start up to its end.
std::vector<double> ruler_ticks(const WaveView& view, double sample_rate, double step);

// Where one lane is drawn, and the view it shows.
struct LaneGeometry {
  float left = 0.0f;
  float right = 1.0f;
  float centre = 0.0f;
  float amp = 1.0f;  // pixels for a sample of 1.0
  double view_start = 0.0;
  double view_span = 1.0;
};
// The polyline of channel `lane` through frames [first, end): x as
// x_at_frame, y = centre - clamp(sample, -1, 1) * amp (a non-number at the
// centre line). Frames beyond the track are left out.
std::vector<ImVec2> waveform_points(const DecodedTrack& track, std::size_t lane, std::uint64_t first,
                                    std::uint64_t end, const LaneGeometry& geometry);

// The smallest and largest value of one pixel column covering frames [s, e)
// at `fpp` frames per pixel: from the 256-frame buckets of `peaks` when
// fpp >= 256 (and the lane has peaks), else from the samples. Non-numbers are
// skipped; nullopt when nothing is left.
struct ColumnExtent {
  float min = 0.0f;
  float max = 0.0f;
};
std::optional<ColumnExtent> column_extent(const DecodedTrack& track, const WavePeaks* peaks, std::size_t lane,
                                          double s, double e, double fpp);

// Left edge of the 42-point time badge under a playhead at `x`.
inline constexpr float kBadgeWidth = 42.0f;
float badge_left(float x, float left, float right);

// One frame's pointer input on the panel, as the toolkit reports it for the
// panel's area.
struct WaveInput {
  bool hovered = false;
  std::optional<double> pointer_x;  // absent when the pointer position is unknown
  double wheel = 0.0;               // horizontal plus vertical scroll, points
  bool ctrl = false;
  bool primary_down = false;
  bool pan_button_down = false;     // secondary or middle
  bool drag_started = false;        // a press on the area began this frame
  std::optional<double> press_x;    // with drag_started: where that press was made
  bool dragged = false;             // the area is held
  double pointer_dx = 0.0;          // pointer movement in x this frame
  bool drag_stopped = false;        // the hold ended this frame
  bool clicked = false;             // primary press and release without a drag
  bool double_clicked = false;      // the press of that click completed a double click
};

// Applies the frame's input in its fixed order: wheel, pan drag, selection
// drag start, selection drag, drag end, click (seek, and play when paused),
// double click (clears the selection and the loop range).
void apply_wave_input(App& app, const WaveInput& input, float left, float right);

}  // namespace qd
