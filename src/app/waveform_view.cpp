// The waveform view: one lane per channel (at most two) under a time ruler,
// with selection or loop, markers and playhead; zoom, scroll, select and seek.
#include "app/waveform_view.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "app/fonts.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/numeric.h"

namespace qd {

// A missing track counts as one frame, which gives clamp_view a length above zero to work with. A
// loaded track without frames does return 0.
std::uint64_t view_frame_count(const DecodedTrack* track) {
  if (track == nullptr) return 1;
  return track->frames();
}

// A loaded entry whose track pointer is still null is treated like no file at all.
std::uint64_t view_frame_count(const App& app) {
  return view_frame_count(app.loaded && app.loaded->track ? app.loaded->track.get() : nullptr);
}

// Brings the span into min(n, kMinViewFrames) .. n first, because the upper limit of the start, n
// - span, depends on it. With 1000 frames and a span left at 400, a start of 900 becomes 600. A
// span that is not a number becomes the whole track, such a start becomes 0. Every change to the
// view in this file ends here.
void clamp_view(WaveView& view, std::uint64_t frames) {
  const double n = static_cast<double>(frames);
  double span = view.view_span;
  if (std::isnan(span)) span = n;
  span = std::min(n, std::max(std::min(n, kMinViewFrames), span));
  double start = view.view_start;
  if (std::isnan(start)) start = 0.0;
  start = std::min(std::max(n - span, 0.0), std::max(start, 0.0));
  view.view_span = span;
  view.view_start = start;
}

namespace {

// Never below 1, so the callers can divide by it even when the panel has collapsed.
double lane_width(float left, float right) { return std::max(static_cast<double>(right) - left, 1.0); }

}  // namespace

// The result is not limited to the lane: a frame outside the view lands left or right of it, and
// the painters test for that. Start 100, span 200 and a lane from 10 to 410 put frame 150 at 50 /
// 200 * 400 + 10 = 110. A span of zero, or one that is not a number, gives the left edge instead
// of a division by it.
double x_at_frame(const WaveView& view, double frame, float left, float right) {
  if (!(view.view_span > 0.0)) return left;
  return (frame - view.view_start) / view.view_span * lane_width(left, right) + left;
}

// The inverse of x_at_frame, but limited to the track: a pointer dragged off the panel gives at
// least 0 and at most `frames`, which is one past the last frame and so fits as an exclusive end.
double frame_at_x(const WaveView& view, double x, float left, float right, std::uint64_t frames) {
  const double f = (x - left) / lane_width(left, right) * view.view_span + view.view_start;
  if (std::isnan(f)) return 0.0;
  return std::clamp(f, 0.0, static_cast<double>(frames));
}

// The factor is exponential, so equal and opposite wheel movements cancel out unless a limit was
// hit: d = 100 multiplies the span by about 0.61, d = -100 by about 1.65.
void zoom_view(WaveView& view, double d, double pointer_x, float left, float right, std::uint64_t frames) {
  const double u = (pointer_x - left) / lane_width(left, right);
  // The frame under the pointer, taken before the span changes. In a view of 1000 .. 2000 with the
  // pointer at a quarter it is 1250; a span shrunk to 500 then starts at 1250 - 125 = 1125, which
  // leaves 1250 under the pointer. Only clamp_view may shift it, at the track's ends or the span's
  // limits.
  const double c = view.view_start + view.view_span * u;
  view.view_span *= std::exp(-0.005 * d);
  view.view_start = c - u * view.view_span;
  clamp_view(view, frames);
}

// The sound follows the pointer: moving right lowers the start. 40 pixels in a lane of 400 with a
// span of 1000 move the view by 100 frames.
void pan_view(WaveView& view, double dx, float left, float right, std::uint64_t frames) {
  view.view_start -= dx / lane_width(left, right) * view.view_span;
  clamp_view(view, frames);
}

// Turns pages instead of scrolling: nothing moves while the playhead is in view, and once it is
// outside, on either side, the view starts at it. Near the end clamp_view holds the start at n -
// span. During playback this also brings back a view that was panned away from the playhead.
void follow_playhead(WaveView& view, double position, bool playing, std::uint64_t frames) {
  if (!playing || !(view.view_span < static_cast<double>(frames))) return;
  if (position > view.view_start + view.view_span || position < view.view_start) {
    view.view_start = position;
    clamp_view(view, frames);
  }
}

// Takes the first step of the table whose ticks lie more than 80 pixels apart, so the table has to
// ascend for this to be the finest one. At 800 pixels and 30 seconds fewer than 10 steps may fit:
// 2 seconds would give 15 and fail, 5 seconds give 6 and pass. Beyond the table it is ten minutes.
double ruler_step(double visible_secs, float width) {
  const double room = static_cast<double>(width) / 80.0;
  for (double step : ruler_steps) {
    if (room > visible_secs / step) return step;
  }
  return 600.0;
}

// As many decimals as neighbouring labels need to differ: a step of 0.005 takes 3, 0.05 takes 2,
// 0.5 takes 1, whole seconds none.
int ruler_decimals(double step) {
  if (step < 0.01) return 3;
  if (step < 0.1) return 2;
  if (step < 1.0) return 1;
  return 0;
}

// Tick times in seconds, from the last multiple of the step at or before the view's start. With a
// start at 1.3 s and a step of 0.5 the first is 1.0, so the caller must skip what lies left of the
// lane.
std::vector<double> ruler_ticks(const WaveView& view, double sample_rate, double step) {
  std::vector<double> ticks;
  if (!(sample_rate > 0.0) || !(step > 0.0)) return ticks;
  const double first = std::floor(view.view_start / sample_rate / step);
  const double last = (view.view_start + view.view_span) / sample_rate;
  // Without finite bounds the loop below might never meet its end condition.
  if (!std::isfinite(first) || !std::isfinite(last)) return ticks;
  for (double k = first;; k += 1.0) {
    // Multiplied afresh for each tick, so that rounding errors do not add up along the ruler.
    const double t = k * step;
    if (t > last) break;
    ticks.push_back(t);
  }
  return ticks;
}

// One point per frame of [first, end), with `end` cut to the track's length. Nothing comes back
// for a lane the track does not have or for an empty range.
std::vector<ImVec2> waveform_points(const DecodedTrack& track, std::size_t lane, std::uint64_t first,
                                    std::uint64_t end, const LaneGeometry& g) {
  std::vector<ImVec2> points;
  const std::size_t ch = track.channels;
  if (lane >= ch) return points;
  end = std::min<std::uint64_t>(end, track.frames());
  if (first >= end) return points;
  points.reserve(static_cast<std::size_t>(end - first));
  const WaveView view{g.view_start, g.view_span};
  for (std::uint64_t f = first; f < end; ++f) {
    // Samples are interleaved by channel: in a stereo track, frame 3 of lane 1 is at index 3 * 2 +
    // 1 = 7.
    float v = track.samples[static_cast<std::size_t>(f) * ch + lane];
    // std::clamp would let a non-number through into the coordinates; as 0 it lies on the centre
    // line.
    if (std::isnan(v)) v = 0.0f;
    const auto x = static_cast<float>(x_at_frame(view, static_cast<double>(f), g.left, g.right));
    points.emplace_back(x, g.centre - std::clamp(v, -1.0f, 1.0f) * g.amp);
  }
  return points;
}

namespace {

// Vectors of the GCC and Clang extension: a comparison yields -1 or 0 per element, and `?:` then
// selects element by element, without a branch.
typedef float v4f __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));

// The smallest minimum and the largest maximum of runs of (min, max) pairs,
// two pairs at a time. The maxima are kept negated, so that one `<` serves
// both; comparisons with NaN are false, so non-numbers are passed over, and
// `seen` tells whether a number came at all.
struct PairExtremes {
  // Elements 0 and 2 hold minima, 1 and 3 negated maxima.
  v4f acc;
  v4i seen = {0, 0, 0, 0};

  // Infinity is the neutral start for both kinds, as a negated maximum of +infinity stands for
  // -infinity: the first real number replaces it.
  PairExtremes() {
    const float inf = std::numeric_limits<float>::infinity();
    acc = v4f{inf, inf, inf, inf};
  }
  // May be called repeatedly; the results accumulate. The pairs (-0.5, 0.25) and (-0.1, 0.75)
  // become -0.5, -0.25, -0.1, -0.75, from which extent() makes -0.5 and 0.75. The size check
  // guarantees that two pairs fill one vector without padding, and memcpy loads them whatever
  // their alignment.
  void add(const std::pair<float, float>* p, std::size_t n) {
    static_assert(sizeof(std::pair<float, float>) == 2 * sizeof(float));
    const v4f sign = {1.0f, -1.0f, 1.0f, -1.0f};
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      v4f x;
      std::memcpy(&x, p + i, sizeof x);
      x *= sign;
      // Only a non-number differs from itself, so this marks the elements that held a number.
      seen |= x == x;
      acc = x < acc ? x : acc;
    }
    if (i < n) {
      // An odd last pair: the unused half is infinity, which never wins the comparison, and must
      // not be marked as seen.
      const v4f x = {p[i].first, -p[i].second, std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::infinity()};
      seen |= v4i{x[0] == x[0] ? -1 : 0, x[1] == x[1] ? -1 : 0, 0, 0};
      acc = x < acc ? x : acc;
    }
  }
  // The column's extent: a run whose one end is not a number still shows
  // its other end; nothing but non-numbers gives nothing.
  std::optional<ColumnExtent> extent() const {
    const bool any_lo = (seen[0] | seen[2]) != 0, any_hi = (seen[1] | seen[3]) != 0;
    if (!any_lo && !any_hi) return std::nullopt;
    float lo = acc[0] < acc[2] ? acc[0] : acc[2];
    float hi = -(acc[1] < acc[3] ? acc[1] : acc[3]);
    if (!any_lo) lo = hi;
    if (!any_hi) hi = lo;
    return ColumnExtent{lo, hi};
  }
};

// Buckets a .. b (inclusive) of one level of the overview (0: the 256-frame
// buckets, then its coarse levels) into `out`: the stretch that whole pairs
// of the next coarser level cover is read there, so a view of a long track
// reads a few dozen pairs per column at most. Minimum and maximum come out
// the same however the stretch is split.
void take_buckets(const WavePeaks& peaks, std::size_t lane, std::size_t level, std::uint64_t a, std::uint64_t b,
                  PairExtremes& out) {
  // coarse[level - 1] belongs to `level`, so coarse[level] is the next coarser one.
  const auto& pairs = level == 0 ? peaks.channels[lane] : peaks.coarse[level - 1][lane];
  auto run = [&](std::uint64_t from, std::uint64_t to) {  // [from, to)
    if (from < to) out.add(pairs.data() + from, static_cast<std::size_t>(to - from));
  };
  // Happens when the column begins behind the last bucket, since the caller limits only the end.
  if (a > b) return;
  if (level < peaks.coarse.size() && lane < peaks.coarse[level].size()) {
    // Rounded up here and down for `end`, so only groups lying wholly inside are taken from above.
    // Were the factor 8, buckets 5 .. 30 would split into 5 .. 7, the coarse pairs 1 .. 2 (buckets
    // 8 .. 23) and 24 .. 30.
    const std::uint64_t first = (a + kWaveCoarseFactor - 1) / kWaveCoarseFactor;  // wholly inside
    const std::uint64_t end = (b + 1) / kWaveCoarseFactor;
    // With no whole group inside, or a coarser level too short for the range, this level is read
    // directly. The first test also keeps `end - 1` from wrapping round.
    if (first < end && end <= peaks.coarse[level][lane].size()) {
      run(a, first * kWaveCoarseFactor);
      take_buckets(peaks, lane, level + 1, first, end - 1, out);
      run(end * kWaveCoarseFactor, b + 1);
      return;
    }
  }
  run(a, b + 1);
}

}  // namespace

// The extent of the frames s .. e of one lane, from the peaks when a column is at least one bucket
// wide, otherwise from the samples. Both ways pass over non-numbers and give none when there is
// nothing else.
std::optional<ColumnExtent> column_extent(const DecodedTrack& track, const WavePeaks* peaks, std::size_t lane,
                                          double s, double e, double fpp) {
  const std::uint64_t frames = track.frames();
  if (frames == 0 || lane >= track.channels) return std::nullopt;
  const auto fs = saturate_cast<std::uint64_t>(std::floor(s));
  const auto fe = saturate_cast<std::uint64_t>(std::floor(e));
  if (fpp >= static_cast<double>(kWavePeakBucket) && peaks != nullptr && lane < peaks->channels.size()) {
    const auto& buckets = peaks->channels[lane];
    if (buckets.empty()) return std::nullopt;
    const std::uint64_t b0 = fs / kWavePeakBucket;
    // The bucket that holds `e` is included, so the extent can reach a little past the column on
    // both sides: with 256 frames per bucket, 1000 .. 1600 reads buckets 3 .. 6, that is frames
    // 768 .. 1791.
    const std::uint64_t b1 = std::min<std::uint64_t>(fe / kWavePeakBucket, buckets.size() - 1);
    PairExtremes x;
    take_buckets(*peaks, lane, 0, b0, b1, x);
    return x.extent();
  }
  // Frames past the end count as the last frame, so the range shrinks to
  // the frames that exist (at least the last one).
  const std::size_t ch = track.channels;
  const std::uint64_t first = std::min(fs, frames - 1);
  // At least one frame is read even when a column is narrower than that: 10.2 .. 10.7 floors to 10
  // and 10, and the stop becomes 11.
  const std::uint64_t stop = std::min(std::max(fe, fs + 1), frames);
  const float* p = track.samples.data() + static_cast<std::size_t>(first) * ch + lane;
  // Comparisons with NaN are false, so these skip non-numbers.
  float mn = std::numeric_limits<float>::infinity();
  float mx = -std::numeric_limits<float>::infinity();
  for (std::uint64_t f = first; f < std::max(stop, first + 1); ++f, p += ch) {
    const float v = *p;
    mn = v < mn ? v : mn;
    mx = v > mx ? v : mx;
  }
  // Still infinity against -infinity when no number came, so the test fails.
  if (!(mn <= mx)) return std::nullopt;
  return ColumnExtent{mn, mx};
}

// Centred on x, then pushed inside the panel. The left limit wins when the panel is narrower than
// the badge. Were the badge 50 wide in a panel 0 .. 400, x = 10 would give 0 and x = 390 would
// give 350.
float badge_left(float x, float left, float right) {
  return std::min(std::max(x - kBadgeWidth / 2.0f, left), std::max(right - kBadgeWidth, left));
}

// Applies one frame's input to the view, the selection and the engine. Zooming and panning come
// first, so that the positions below are converted with the new view. Without an engine the
// selection still changes; only looping, seeking and playing drop out.
void apply_wave_input(App& app, const WaveInput& in, float left, float right) {
  const std::uint64_t frames = view_frame_count(app);
  WaveView& view = app.view;
  Selection& sel = app.selection;
  Engine* engine = app.engine.get();

  if (in.hovered && in.wheel != 0.0 && in.pointer_x) {
    if (in.ctrl) {
      pan_view(view, in.wheel, left, right, frames);
    } else {
      zoom_view(view, in.wheel, *in.pointer_x, left, right, frames);
    }
  }
  if (in.dragged && in.pan_button_down) pan_view(view, in.pointer_dx, left, right, frames);
  if (in.drag_started && in.primary_down && in.pointer_x) {
    sel.dragging = true;
    // Kept in frames, not pixels, so the anchor stays on the same sound when the view is zoomed
    // during the drag.
    sel.anchor = frame_at_x(view, in.press_x.value_or(*in.pointer_x), left, right, frames);
  }
  if (in.dragged && in.primary_down && sel.dragging && in.pointer_x) {
    const double c = frame_at_x(view, *in.pointer_x, left, right, frames);
    const double lo = std::min(sel.anchor, c);
    const double hi = std::max(sel.anchor, c);
    // The selection's length at the current zoom: 50 frames in a span of 1000 over 400 pixels are
    // 20 pixels.
    const double pixels = view.view_span > 0.0 ? (hi - lo) / view.view_span * lane_width(left, right) : 0.0;
    const auto start = saturate_cast<std::uint64_t>(lo);
    const auto end = saturate_cast<std::uint64_t>(hi);
    // At the deepest zoom a few pixels can be less than one frame: a
    // selection always keeps at least one frame.
    if (pixels > kSelectMinPixels && start < end) {
      // Reached anew on each frame of the drag, so the engine's loop follows the pointer. A drag
      // that is still too short leaves an earlier selection untouched.
      sel.active = true;
      sel.start = start;
      sel.end = end;
      if (engine) engine->set_loop(app.config.looping, start, end);
    }
  }
  if (in.drag_stopped) sel.dragging = false;
  // Each click of a double click passes here too, so it also seeks and starts playback before the
  // selection is cleared below.
  if (in.clicked && in.pointer_x && engine) {
    engine->seek(frame_at_x(view, *in.pointer_x, left, right, frames));
    if (!engine->is_playing()) engine->play();
  }
  if (in.clicked && in.double_clicked) {
    sel.active = false;
    if (engine) engine->set_loop(app.config.looping, 0, 0);
  }
}

namespace {

// Replaces the alpha and keeps the colour: 24 of 255 is a tint of about 9 percent.
ImU32 with_alpha(ImU32 c, std::uint8_t a) {
  return (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a) << IM_COL32_A_SHIFT);
}

// A font at a size, or the current font when the program's fonts are not
// installed (headless tests).
struct Face {
  ImFont* font;
  float size;
};

// The fallback brings its own size and ignores the requested one, so text must be measured with
// the returned face.
Face face(FontFamily family, float size) {
  if (ImFont* f = font(family, size)) return Face{f, size};
  return Face{ImGui::GetFont(), ImGui::GetFontSize()};
}

// FLT_MAX and 0 switch off clipping and wrapping. The end is passed along because a string_view
// need not be zero-terminated.
ImVec2 measure(const Face& f, std::string_view s) {
  return f.font->CalcTextSizeA(f.size, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

void put_text(ImDrawList* dl, const Face& f, ImVec2 pos, ImU32 col, std::string_view s) {
  dl->AddText(f.font, f.size, pos, col, s.data(), s.data() + s.size());
}

// The frame's input on the area just submitted as the last item.
WaveInput read_input(App& app) {
  const ImGuiIO& io = ImGui::GetIO();
  WaveInput in;
  const bool released = ImGui::IsItemDeactivated();
  in.hovered = ImGui::IsItemHovered();
  // Stays empty while ImGui has no valid position; apply_wave_input checks for that before each
  // use.
  if (ImGui::IsMousePosValid()) in.pointer_x = io.MousePos.x;
  // Both axes add up, so a sideways wheel or touchpad movement zooms or pans as well.
  in.wheel = (static_cast<double>(app.frame_input.wheel_x) + static_cast<double>(app.frame_input.wheel_y)) *
             kWheelPointsPerStep;
  in.ctrl = io.KeyCtrl;
  in.primary_down = io.MouseDown[ImGuiMouseButton_Left];
  in.pan_button_down = io.MouseDown[ImGuiMouseButton_Right] || io.MouseDown[ImGuiMouseButton_Middle];
  // The right and middle buttons activate the area too; only the left one may begin a selection.
  in.drag_started = ImGui::IsItemActivated() && io.MouseClicked[ImGuiMouseButton_Left];
  // True for as long as a button holds the area, even without movement. The minimum width in
  // apply_wave_input is what keeps a mere press from selecting.
  in.dragged = ImGui::IsItemActive();
  in.pointer_dx = io.MouseDelta.x;
  in.drag_stopped = released;
  // A click is a primary release over the area that never moved far enough
  // to select, nor beyond the toolkit's drag threshold.
  const float thr = io.MouseDragThreshold;
  in.clicked = released && io.MouseReleased[ImGuiMouseButton_Left] && ImGui::IsItemHovered() &&
               io.MouseDragMaxDistanceAbs[ImGuiMouseButton_Left].x <= kSelectMinPixels &&
               io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] < thr * thr;
  // Where the press was and whether it completed a double click come from
  // the press itself as SDL reported it: ImGui samples the pointer once per
  // frame, so on a slow frame it sees the pointer where a drag has already
  // taken it, and a quick double click whose four button events arrive
  // between two frames as one press. ImGui's own view serves where no
  // presses were collected (input fed to ImGui directly).
  if (in.drag_started) {
    const std::vector<FrameInput::Press>& presses = app.frame_input.primary_presses;
    // The latest press, if several arrived within this frame.
    in.press_x = presses.empty() ? io.MouseClickedPos[ImGuiMouseButton_Left].x : presses.back().x;
    app.wave_press_double =
        (!presses.empty() && presses.back().clicks == 2) || io.MouseClickedCount[ImGuiMouseButton_Left] == 2;
  }
  // Judged when the press begins and kept in the app, because the click it belongs to is only
  // reported at the release, often some frames later.
  in.double_clicked = app.wave_press_double;
  return in;
}

struct Rect4 {
  float left, top, right, bottom;
};

void paint_ruler(ImDrawList* dl, const App& app, const DecodedTrack& track, const Rect4& r) {
  const double rate = track.sample_rate;
  if (!(rate > 0.0)) return;
  const float width = static_cast<float>(lane_width(r.left, r.right));
  const double step = ruler_step(app.view.view_span / rate, width);
  const int decimals = ruler_decimals(step);
  const Face f = face(FontFamily::Proportional, 11.0f);
  const ImU32 tick = app.palette[6], label = app.palette[7];
  for (double t : ruler_ticks(app.view, rate, step)) {
    const double x = x_at_frame(app.view, t * rate, r.left, r.right);
    // The first tick usually lies before the view, see ruler_ticks.
    if (x < r.left || x > r.right) continue;
    const auto xf = static_cast<float>(x);
    dl->AddLine(ImVec2(xf, r.top + 3.0f), ImVec2(xf, r.top + kWaveRulerHeight), tick, 1.0f);
    put_text(dl, f, ImVec2(xf + 3.0f, r.top + 1.0f), label, time_text(std::max(t, 0.0), decimals));
  }
}

// The smallest and largest sample of each channel of n stereo frames, four
// floats at a time. Comparisons with NaN are false, so non-numbers are
// passed over, as column_extent does.
void stereo_columns(const float* p, std::uint64_t n, std::vector<WaveColumn>& left,
                    std::vector<WaveColumn>& right) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  v4f mn = {inf, inf, inf, inf};
  v4f mx = -mn;
  std::uint64_t i = 0;
  for (; i + 2 <= n; i += 2) {
    v4f x;
    // One load holds two frames in the order left, right, left, right, so elements 0 and 2 belong
    // to the left channel.
    std::memcpy(&x, p + 2 * i, sizeof x);
    mn = x < mn ? x : mn;
    mx = x > mx ? x : mx;
  }
  float lo[2] = {mn[0] < mn[2] ? mn[0] : mn[2], mn[1] < mn[3] ? mn[1] : mn[3]};
  float hi[2] = {mx[0] > mx[2] ? mx[0] : mx[2], mx[1] > mx[3] ? mx[1] : mx[3]};
  // An odd last frame, read singly so as not to load past the end.
  if (i < n) {
    for (int c = 0; c < 2; ++c) {
      const float x = p[2 * i + c];
      lo[c] = x < lo[c] ? x : lo[c];
      hi[c] = x > hi[c] ? x : hi[c];
    }
  }
  // A channel without any number still gets an empty column, so that the index stays the pixel
  // offset from the lane's left edge.
  left.push_back(lo[0] <= hi[0] ? WaveColumn{lo[0], hi[0], true} : WaveColumn{});
  right.push_back(lo[1] <= hi[1] ? WaveColumn{lo[1], hi[1], true} : WaveColumn{});
}

// The columns of every lane for the current view, made again only when the
// track, the view or the panel's width changed since the last frame.
const WaveColumns& lane_columns(App& app, std::size_t lanes, double width) {
  WaveColumns& cache = app.wave_columns;
  const LoadedFile& file = *app.loaded;
  const WaveView& v = app.view;
  // The cache refers to track and peaks without owning them; lock() gives null once they are gone,
  // so a new track at the same address is not mistaken for the old one. The peaks are part of the
  // key because different ones, or their arrival after the track, call for new columns.
  if (cache.track.lock() == file.track && cache.peaks.lock() == file.peaks && cache.view_start == v.view_start &&
      cache.view_span == v.view_span && cache.width == width && cache.lanes.size() == lanes) {
    return cache;
  }
  const DecodedTrack& track = *file.track;
  const double frames = static_cast<double>(track.frames());
  const double fpp = v.view_span / width;
  const auto columns = static_cast<std::uint64_t>(width);
  cache.lanes.assign(lanes, {});
  for (auto& lane : cache.lanes) lane.reserve(static_cast<std::size_t>(columns));
  // The same limit as in column_extent, and only if the peaks cover every lane.
  const bool from_samples =
      !(fpp >= static_cast<double>(kWavePeakBucket) && file.peaks && file.peaks->channels.size() >= lanes);
  const bool stereo = from_samples && lanes == 2 && track.channels == 2;
  for (std::uint64_t j = 0; j < columns; ++j) {
    const double s = static_cast<double>(j) * fpp + v.view_start;
    // Columns behind the track's end are left out, so there may be fewer than the width. A track
    // without frames stops here at once, which keeps `n - 1` below from wrapping round.
    if (s >= frames) break;
    const double e = std::min(s + fpp, frames);
    if (stereo) {
      // Both lanes in one pass over the interleaved frames, which are read
      // as column_extent reads them.
      const auto n = static_cast<std::uint64_t>(frames);
      const auto fs = saturate_cast<std::uint64_t>(std::floor(s));
      const auto fe = saturate_cast<std::uint64_t>(std::floor(e));
      const std::uint64_t first = std::min(fs, n - 1);
      const std::uint64_t stop = std::max(std::min(std::max(fe, fs + 1), n), first + 1);
      stereo_columns(track.samples.data() + first * 2, stop - first, cache.lanes[0], cache.lanes[1]);
      continue;
    }
    if (!from_samples) {
      // A long track's pairs lie far apart from column to column: ask for
      // those around the start of a column a few ahead (each column's end
      // is the next one's start) on every level while this one is read.
      const double ahead = s + 16.0 * fpp;
      if (ahead < frames) {
        std::size_t b = static_cast<std::size_t>(ahead) / kWavePeakBucket;
        for (std::size_t level = 0; level <= file.peaks->coarse.size(); ++level, b /= kWaveCoarseFactor) {
          // The group of pairs that one pair of the next coarser level covers, which is where the
          // partial runs of take_buckets read.
          const std::size_t group = b / kWaveCoarseFactor * kWaveCoarseFactor;
          for (std::size_t i = 0; i < lanes; ++i) {
            if (level > 0 && i >= file.peaks->coarse[level - 1].size()) break;
            const auto& pairs = level == 0 ? file.peaks->channels[i] : file.peaks->coarse[level - 1][i];
            // Eight pairs of two floats are 64 bytes, a common cache line, so one request per step
            // is enough.
            for (std::size_t k = group; k < std::min(pairs.size(), group + kWaveCoarseFactor); k += 8) {
              __builtin_prefetch(pairs.data() + k);
            }
          }
        }
      }
    }
    for (std::size_t i = 0; i < lanes; ++i) {
      const auto ext = column_extent(track, file.peaks.get(), i, s, e, fpp);
      cache.lanes[i].push_back(ext ? WaveColumn{ext->min, ext->max, true} : WaveColumn{});
    }
  }
  // The key is stored once the columns are complete; the next call compares against it.
  cache.track = file.track;
  cache.peaks = file.peaks;
  cache.view_start = v.view_start;
  cache.view_span = v.view_span;
  cache.width = width;
  return cache;
}

void paint_lanes(ImDrawList* dl, App& app, const DecodedTrack& track, const WavePeaks* peaks, const Rect4& r) {
  // Without peaks at most the first two channels are shown.
  const std::size_t lanes = peaks ? peaks->channels.size() : std::min<std::size_t>(track.channels, 2);
  if (lanes == 0) return;
  const std::uint64_t frames = track.frames();
  const WaveView& v = app.view;
  const double width = lane_width(r.left, r.right);
  const double fpp = v.view_span / width;
  const float lanes_top = r.top + kWaveRulerHeight;
  const float lane_h = (r.bottom - lanes_top) / static_cast<float>(lanes);
  const ImU32 accent = app.palette[3];
  for (std::size_t i = 0; i < lanes; ++i) {
    LaneGeometry g;
    g.left = r.left;
    g.right = r.right;
    // Two lanes sharing 200 pixels have their centres at 50 and 150 below the ruler, and an
    // amplitude of 48, which leaves 2 pixels free at each edge.
    g.centre = lanes_top + static_cast<float>(i) * lane_h + lane_h / 2.0f;
    g.amp = lane_h / 2.0f - 2.0f;
    g.view_start = v.view_start;
    g.view_span = v.view_span;
    dl->AddLine(ImVec2(r.left, g.centre), ImVec2(r.right, g.centre), app.palette[6], 1.0f);
    // Below four frames per pixel the single samples are joined by a line; above that each pixel
    // column shows its extent as a vertical stroke.
    if (fpp < 4.0) {
      const auto first = saturate_cast<std::uint64_t>(std::floor(v.view_start));
      // Rounded up and one more, so that the line runs on to the right edge instead of ending at
      // the last visible frame.
      const auto end = std::min(frames, saturate_cast<std::uint64_t>(std::ceil(v.view_start + v.view_span)) + 1);
      const std::vector<ImVec2> pts = waveform_points(track, i, first, end, g);
      // In pieces, so no single draw call outgrows 16-bit vertex indices.
      constexpr std::size_t kChunk = 4000;
      for (std::size_t k = 0; k + 1 < pts.size(); k += kChunk) {
        // Each piece takes the first point of the next one as well, or the line would have gaps:
        // 10000 points become 0 .. 4000, 4000 .. 8000 and 8000 .. 9999.
        const std::size_t n = std::min(kChunk + 1, pts.size() - k);
        dl->AddPolyline(pts.data() + k, static_cast<int>(n), accent, ImDrawFlags_None, 1.2f);
      }
      continue;
    }
    // Called once per lane, but the columns of all lanes are made in the first call and the later
    // ones find them in the cache.
    const std::vector<WaveColumn>& columns = lane_columns(app, lanes, width).lanes[i];
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const WaveColumn& col = columns[j];
      if (!col.any) continue;
      const float x = r.left + static_cast<float>(j) + 0.5f;
      const float y0 = g.centre - std::clamp(col.max, -1.0f, 1.0f) * g.amp;
      // At least one pixel high, so silence stays visible as a line.
      const float y1 = std::max(g.centre - std::clamp(col.min, -1.0f, 1.0f) * g.amp, y0 + 1.0f);
      dl->AddLine(ImVec2(x, y0), ImVec2(x, y1), accent, 1.0f);
    }
  }
}

void paint_selection(ImDrawList* dl, const App& app, const Rect4& r) {
  const bool looping = app.config.looping;
  const Selection& sel = app.selection;
  const float lanes_top = r.top + kWaveRulerHeight;
  // Looping without a selection means the whole track, so the whole width is tinted, more faintly
  // than a selected loop.
  if (looping && !sel.active) {
    dl->AddRectFilled(ImVec2(r.left, lanes_top), ImVec2(r.right, r.bottom), with_alpha(app.palette[4], 24));
    dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.top + 4.0f), app.palette[4]);
    return;
  }
  if (!sel.active) return;
  const auto xs = static_cast<float>(x_at_frame(app.view, static_cast<double>(sel.start), r.left, r.right));
  const auto xe = static_cast<float>(x_at_frame(app.view, static_cast<double>(sel.end), r.left, r.right));
  const float a = std::clamp(xs, r.left, r.right), b = std::clamp(xe, r.left, r.right);
  // Both ends are clamped to the panel, so a selection scrolled out of view shrinks to nothing and
  // ends here.
  if (!(b - a > 0.0f)) return;
  const ImU32 colour = looping ? app.palette[4] : app.palette[10];
  dl->AddRectFilled(ImVec2(a, lanes_top), ImVec2(b, r.bottom),
                    looping ? with_alpha(app.palette[4], 100) : app.palette[5]);
  dl->AddRectFilled(ImVec2(a, r.top), ImVec2(b, r.top + 4.0f), colour);
  const std::string tag = looping ? std::string("LOOP") : tr("Auswahl", "Selection");
  const Face f = face(FontFamily::Monospace, 11.0f);
  const ImVec2 ts = measure(f, tag);
  // The label's box is 10 pixels wider than its text; it is left out unless 4 more pixels of the
  // selection remain beside it.
  if (b - a > ts.x + 14.0f) {
    const ImVec2 box0(a, lanes_top), box1(a + ts.x + 10.0f, r.top + 31.0f);
    dl->AddRectFilled(box0, box1, colour);
    put_text(dl, f, ImVec2(box0.x + (box1.x - box0.x - ts.x) / 2.0f, box0.y + (box1.y - box0.y - ts.y) / 2.0f),
             IM_COL32(0x14, 0x14, 0x18, 255), tag);
  }
}

}  // namespace

// Input is applied before painting, so the picture shows this frame's view and selection. The
// layers go from back to front: ruler and lanes, selection, markers, selection edges, playhead
// with its badge, and the selection's times on top.
void draw_waveform_panel(App& app) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // ImGui does not accept an invisible button of zero size.
  const ImVec2 size(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f));
  const Rect4 r{origin.x, origin.y, origin.x + size.x, origin.y + size.y};

  const DecodedTrack* track = app.loaded && app.loaded->track ? app.loaded->track.get() : nullptr;
  if (track == nullptr) {
    // Takes up the room in the layout that the button below would otherwise take.
    ImGui::Dummy(size);
    dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), app.palette[2]);
    const std::string msg = app.loading_path ? tr("Lade …", "Loading …") : tr("Keine Datei geladen", "No file loaded");
    const Face f = face(FontFamily::Proportional, 16.0f);
    const ImVec2 ts = measure(f, msg);
    put_text(dl, f, ImVec2(r.left + (size.x - ts.x) / 2.0f, r.top + (size.y - ts.y) / 2.0f), app.palette[7], msg);
    return;
  }

  // All three buttons, since the right and middle ones pan. It must stay directly before
  // read_input, which asks about the last submitted item.
  ImGui::InvisibleButton("##wave_area", size,
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                             ImGuiButtonFlags_MouseButtonMiddle);
  apply_wave_input(app, read_input(app), r.left, r.right);

  const WavePeaks* peaks = app.loaded->peaks.get();
  const std::uint64_t frames = track->frames();
  const double rate = track->sample_rate;
  // Frames to seconds; 0 when the track names no usable rate, instead of a division by zero.
  auto secs = [rate](double f) { return rate > 0.0 ? std::max(f, 0.0) / rate : 0.0; };

  dl->PushClipRect(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), true);
  dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), app.palette[2]);
  dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.top + kWaveRulerHeight), app.palette[1]);
  paint_ruler(dl, app, *track, r);
  paint_lanes(dl, app, *track, peaks, r);
  paint_selection(dl, app, r);

  const float lanes_top = r.top + kWaveRulerHeight;
  auto within = [&](double x) { return x >= r.left && x <= r.right; };
  for (std::uint64_t m : app.markers) {
    const double x = x_at_frame(app.view, static_cast<double>(m), r.left, r.right);
    if (!within(x)) continue;
    dl->AddLine(ImVec2(static_cast<float>(x), lanes_top), ImVec2(static_cast<float>(x), r.bottom), app.palette[9],
                1.0f);
  }

  const Selection& sel = app.selection;
  if (sel.active) {
    const ImU32 colour = app.config.looping ? app.palette[4] : app.palette[10];
    for (std::uint64_t edge : {sel.start, sel.end}) {
      const double x = x_at_frame(app.view, static_cast<double>(edge), r.left, r.right);
      if (!within(x)) continue;
      dl->AddLine(ImVec2(static_cast<float>(x), lanes_top), ImVec2(static_cast<float>(x), r.bottom), colour, 1.5f);
    }
  }

  const double position = app.engine ? app.engine->position() : 0.0;
  const double px = x_at_frame(app.view, position, r.left, r.right);
  if (within(px)) {
    const auto x = static_cast<float>(px);
    dl->AddLine(ImVec2(x, r.top), ImVec2(x, r.bottom), app.palette[4], 1.5f);
    const float bx = badge_left(x, r.left, r.right);
    const ImVec2 b0(bx, r.bottom - 17.0f), b1(bx + kBadgeWidth, r.bottom - 2.0f);
    dl->AddRectFilled(b0, b1, app.palette[4], 2.0f);
    const Face f = face(FontFamily::Proportional, 11.0f);
    const std::string t = position_text(secs(position));
    const ImVec2 ts = measure(f, t);
    put_text(dl, f, ImVec2(b0.x + (kBadgeWidth - ts.x) / 2.0f, b0.y + (15.0f - ts.y) / 2.0f), IM_COL32_WHITE, t);
  }

  if (sel.active) {
    // Start, end and length. The subtraction is written so that it yields 0 rather than wrapping
    // round should the end lie before the start.
    const std::string t = fmt::format("{} – {}  ({})", length_text(secs(static_cast<double>(sel.start))),
                                      length_text(secs(static_cast<double>(sel.end))),
                                      length_text(secs(static_cast<double>(sel.end - std::min(sel.start, sel.end)))));
    const Face f = face(FontFamily::Monospace, 12.0f);
    const ImVec2 ts = measure(f, t);
    put_text(dl, f, ImVec2(r.right - 6.0f - ts.x, r.top + 20.0f), app.palette[8], t);
  }
  dl->PopClipRect();

  // Comes after the painting, with the position just drawn: a page turn shows from the next frame
  // on, and everything within one frame uses the same view.
  follow_playhead(app.view, position, app.engine && app.engine->is_playing(), frames);
}

}  // namespace qd
