// The waveform view: view geometry, the painted pieces, and the panel driven
// through a headless ImGui context (wheel, drags, clicks).
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "app/waveform_view.h"
#include "app/panels.h"
#include "app/theme.h"
#include "engine/engine.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"

using namespace qd;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DecodedTrackPtr make_track(std::size_t frames, std::size_t channels, std::uint32_t rate = 48000,
                           float value = 0.25f) {
  auto t = std::make_shared<DecodedTrack>();
  t->channels = channels;
  t->sample_rate = rate;
  t->samples.assign(frames * channels, value);
  return t;
}

// Palette entries that differ from each other, so painted colours tell which
// entry was used.
ThemePalette distinct_palette() {
  ThemePalette p{};
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto k = static_cast<int>(i);
    p[i] = IM_COL32(10 + k * 13, 200 - k * 7, 30 + k * 11, 255);
  }
  return p;
}

ImU32 alpha(ImU32 c, int a) { return (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a) << IM_COL32_A_SHIFT); }

}  // namespace

// ---------------------------------------------------------------------------
// View geometry

TEST(WaveView, ClampKeepsSpanAndStartInRange) {
  struct Case {
    std::uint64_t frames;
    double start, span;
    double want_start, want_span;
  };
  const Case cases[] = {
      {20, 0, 5, 0, 20},              // a 20-frame track zooms no further than 20
      {100000, 500, 10, 500, 32},     // a long track no further than 32
      {100000, 0, 1e9, 0, 100000},    // never wider than the track
      {100000, -40, 1000, 0, 1000},   // never before the start
      {100000, 99500, 1000, 99000, 1000},  // never past the end
      {100000, kNaN, kNaN, 0, 100000},
      {0, 3, 1, 0, 0},                // a track without frames
      {1, 0, 1, 0, 1},                // no track loaded
  };
  for (const Case& c : cases) {
    WaveView v{c.start, c.span};
    clamp_view(v, c.frames);
    EXPECT_EQ(v.view_span, c.want_span) << c.frames << " " << c.start << " " << c.span;
    EXPECT_EQ(v.view_start, c.want_start) << c.frames << " " << c.start << " " << c.span;
  }
}

TEST(WaveView, FrameCountOfTheLoadedTrack) {
  EXPECT_EQ(view_frame_count(nullptr), 1u);
  EXPECT_EQ(view_frame_count(make_track(300, 2).get()), 300u);
  auto odd = std::make_shared<DecodedTrack>();
  odd->samples.assign(10, 0.0f);  // channel count 0
  EXPECT_EQ(view_frame_count(odd.get()), 0u);
}

TEST(WaveView, FramesAndPixelsMapBothWaysWithinTheTrack) {
  const WaveView v{1000, 2000};
  EXPECT_DOUBLE_EQ(x_at_frame(v, 1000, 100, 600), 100.0);
  EXPECT_DOUBLE_EQ(x_at_frame(v, 3000, 100, 600), 600.0);
  EXPECT_DOUBLE_EQ(frame_at_x(v, 350, 100, 600, 10000), 2000.0);
  EXPECT_DOUBLE_EQ(frame_at_x(v, -1000, 100, 600, 10000), 0.0);
  EXPECT_DOUBLE_EQ(frame_at_x(v, 1e6, 100, 600, 10000), 10000.0);
  // A zero-width panel counts as one pixel.
  EXPECT_DOUBLE_EQ(frame_at_x(v, 101, 100, 100, 10000), 3000.0);
}

TEST(WaveView, ZoomKeepsTheFrameUnderThePointerUntilTheEnd) {
  const std::uint64_t frames = 100000;
  WaveView v{50000, 40000};
  const float left = 0, right = 1000;
  // Pointer at the right edge: the frame there stays there while zooming in.
  zoom_view(v, 100, right, left, right, frames);
  EXPECT_NEAR(v.view_span, 40000 * std::exp(-0.5), 1e-6);
  EXPECT_NEAR(v.view_start + v.view_span, 90000, 1e-6);
  // Zooming out past the track end: clamp_view shifts the view back.
  zoom_view(v, -300, right, left, right, frames);
  EXPECT_NEAR(v.view_start + v.view_span, 100000, 1e-6);
  EXPECT_GT(v.view_span, 40000);
  // Deep zoom stops at 32 frames.
  zoom_view(v, 1e4, 500, left, right, frames);
  EXPECT_EQ(v.view_span, 32.0);
  // A huge delta with the pointer at the left edge cannot produce NaN.
  zoom_view(v, -1e6, left, left, right, frames);
  EXPECT_EQ(v.view_span, 100000.0);
  EXPECT_EQ(v.view_start, 0.0);
}

TEST(WaveView, FollowThePlayheadByWholeViewWidths) {
  const std::uint64_t frames = 10000;
  WaveView v{0, 1000};
  follow_playhead(v, 999, true, frames);
  EXPECT_EQ(v.view_start, 0.0);
  follow_playhead(v, 1000.5, true, frames);
  EXPECT_EQ(v.view_start, 1000.5);
  follow_playhead(v, 9500, true, frames);
  EXPECT_EQ(v.view_start, 9000.0);  // clamped at the end
  follow_playhead(v, 10, false, frames);
  EXPECT_EQ(v.view_start, 9000.0);  // paused: stays
  WaveView whole{0, 10000};
  follow_playhead(whole, 20000, true, frames);
  EXPECT_EQ(whole.view_start, 0.0);
}

// ---------------------------------------------------------------------------
// Ruler and time texts

TEST(WaveRuler, StepIsTheFirstWithRoomForTheLabels) {
  struct Case {
    double secs;
    float width;
    double step;
    int decimals;
  };
  const Case cases[] = {
      {0.005, 800, 0.001, 3},  // 10 labels of room, 5 ticks
      {0.01, 800, 0.002, 3},   // 0.001 would give exactly 10: not less than the room
      {1.0, 800, 0.2, 1},
      {10.0, 800, 2, 0},
      {0.3, 800, 0.05, 2},
      {3600, 800, 600, 0},     // nothing fits: 600 s
      {100, 0, 600, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ruler_step(c.secs, c.width), c.step) << c.secs;
    EXPECT_EQ(ruler_decimals(c.step), c.decimals) << c.step;
  }
  EXPECT_EQ(ruler_decimals(0.01), 2);
  EXPECT_EQ(ruler_decimals(0.1), 1);
  EXPECT_EQ(ruler_decimals(1), 0);
}

TEST(WaveRuler, TicksStartAtTheStepBeforeTheViewAndEndWithIt) {
  // View 1.25 s to 3.25 s at 1000 Hz, step 0.5.
  const std::vector<double> t = ruler_ticks(WaveView{1250, 2000}, 1000, 0.5);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.front(), 1.0);
  EXPECT_EQ(t.back(), 3.0);
  EXPECT_TRUE(ruler_ticks(WaveView{0, 100}, 0, 0.5).empty());  // no rate, no ruler
}

TEST(WaveRuler, TimeTexts) {
  struct Case {
    double secs;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {65.3, 1, "1:05.3"},       {2.25, 2, "0:02.25"},    {0.125, 3, "0:00.125"},
      {125, 0, "2:05"},          {7.44, 1, "0:07.4"},     {5.25, 3, "0:05.250"},
      {59.96, 1, "1:00.0"},      {59.9996, 3, "1:00.000"}, {-3, 1, "0:00.0"},
      {kNaN, 3, "0:00.000"},     {36000, 0, "600:00"},    {0.30000000000000004, 1, "0:00.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(time_text(c.secs, c.decimals), c.text) << c.secs;
  EXPECT_EQ(position_text(7.44), "0:07.4");
  EXPECT_EQ(length_text(5.25), "0:05.250");
}

// ---------------------------------------------------------------------------
// Painted pieces

TEST(WavePaint, PolylineThroughVisibleFramesOfOneChannel) {
  auto t = std::make_shared<DecodedTrack>();
  t->channels = 2;
  t->sample_rate = 1000;
  // Left: 0.5, 2.0 (clipped), NaN, -1; right: 0 throughout.
  t->samples = {0.5f, 0.0f, 2.0f, 0.0f, std::nanf(""), 0.0f, -1.0f, 0.0f};
  LaneGeometry g;
  g.left = 10;
  g.right = 40;
  g.centre = 50;
  g.amp = 20;
  g.view_start = 0;
  g.view_span = 3;
  const auto pts = waveform_points(*t, 0, 0, 10, g);  // end beyond the track
  ASSERT_EQ(pts.size(), 4u);
  const float want_x[] = {10, 20, 30, 40};
  const float want_y[] = {40, 30, 50, 70};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(pts[i].x, want_x[i]) << i;
    EXPECT_FLOAT_EQ(pts[i].y, want_y[i]) << i;
  }
  const auto right = waveform_points(*t, 1, 1, 3, g);
  ASSERT_EQ(right.size(), 2u);
  EXPECT_FLOAT_EQ(right[0].y, 50);
  EXPECT_TRUE(waveform_points(*t, 2, 0, 4, g).empty());  // no such channel
}

TEST(WavePaint, ColumnsReadSamplesBelow256FramesPerPixelAndPeaksFrom256) {
  // 1024 frames of 0.1, with one spike of 0.6 at frame 300; the overview
  // deliberately says something else so its use is visible.
  auto t = make_track(1024, 1, 48000, 0.1f);
  auto& s = const_cast<DecodedTrack&>(*t).samples;
  s[300] = 0.6f;
  s[301] = std::nanf("");
  WavePeaks peaks;
  peaks.channels = {{{-0.9f, 0.9f}, {-0.5f, 0.7f}, {-0.2f, 0.2f}, {-0.3f, std::nanf("")}}};

  auto c = column_extent(*t, &peaks, 0, 300, 304, 4.0);  // exactly 4: samples
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->min, 0.1f);
  EXPECT_FLOAT_EQ(c->max, 0.6f);
  c = column_extent(*t, &peaks, 0, 255.5, 511.5, 255.9);  // just below 256: samples
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->max, 0.6f);
  c = column_extent(*t, &peaks, 0, 256, 512, 256.0);  // buckets 1 and 2
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->min, -0.5f);
  EXPECT_FLOAT_EQ(c->max, 0.7f);
  c = column_extent(*t, &peaks, 0, 768, 1024, 256.0);  // end bucket 4 does not exist; NaN max skipped
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->min, -0.3f);
  EXPECT_FLOAT_EQ(c->max, -0.3f);
  // A column narrower than one frame still reads the frame it starts in.
  c = column_extent(*t, &peaks, 0, 300.2, 300.2, 4.0);
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->max, 0.6f);
  // A column of nothing but non-numbers draws nothing.
  EXPECT_FALSE(column_extent(*t, &peaks, 0, 301, 302, 4.0));
  // Without an overview the samples serve at any zoom.
  c = column_extent(*t, nullptr, 0, 256, 512, 256.0);
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->max, 0.6f);
}

TEST(WavePaint, BadgeStaysInsideThePanel) {
  EXPECT_EQ(badge_left(100, 100, 900), 100.0f);  // far left: flush with the left edge
  EXPECT_EQ(badge_left(900, 100, 900), 858.0f);  // far right: ends at the right edge
  EXPECT_EQ(badge_left(500, 100, 900), 479.0f);
  EXPECT_EQ(badge_left(110, 100, 120), 100.0f);  // narrower than the badge
}

// ---------------------------------------------------------------------------
// The panel, headless

namespace {

class WaveGui {
 public:
  static constexpr float kW = 1000, kH = 300;

  WaveGui() {
    set_ui_language(Language::English);
    app->engine = std::make_unique<Engine>(audio);
    app->palette = distinct_palette();
  }

  void load(DecodedTrackPtr track) {
    app->loaded = LoadedFile{};
    app->loaded->track = track;
    app->loaded->peaks = std::make_shared<const WavePeaks>(compute_wave_peaks(*track));
    app->engine->load(track);
    app->view = WaveView{0, static_cast<double>(track->frames())};
  }

  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, kH));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##wave", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    draw_waveform_panel(*app);
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
    app->frame_input = FrameInput{};
  }
  void move(float x, float y = 150) {
    ImGui::GetIO().MousePos = ImVec2(x, y);
    frame();
  }
  void button(int b, bool down) {
    ImGui::GetIO().MouseDown[b] = down;
    frame();
  }
  void click(float x, int b = 0) {
    move(x);
    button(b, true);
    button(b, false);
  }
  // `points` of scrolling, reported by the window in wheel steps.
  void wheel(float points, bool ctrl = false) {
    ImGui::GetIO().KeyCtrl = ctrl;
    app->frame_input.wheel_y = static_cast<float>(points / kWheelPointsPerStep);
    frame();
    ImGui::GetIO().KeyCtrl = false;
  }

  // Every vertex colour painted in the last frame.
  std::set<ImU32> painted() const {
    std::set<ImU32> out;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int i = 0; i < dd->CmdListsCount; ++i) {
      for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer) out.insert(v.col);
    }
    return out;
  }

  PlaybackShared& shared() { return *app->engine->shared(); }

  float width = kW;  // of the panel
  qd::testing::HeadlessImGui imgui{ImVec2(kW, kH)};
  qd::testing::FakeAudioOutput audio;
  std::unique_ptr<App> app = qd::testing::make_test_app();
};

}  // namespace

namespace {

// Noise with non-numbers in it: single samples, a whole 256-frame bucket and
// a whole 4096-frame stretch of channel 0, all of channel 1 for a while.
DecodedTrackPtr noise_track(std::size_t frames, std::size_t channels, std::uint32_t seed) {
  auto t = std::make_shared<DecodedTrack>();
  t->channels = channels;
  t->sample_rate = 48000;
  t->samples.resize(frames * channels);
  std::uint32_t z = seed;
  for (std::size_t f = 0; f < frames; ++f) {
    const float env = 0.2f + 0.8f * static_cast<float>((f / 20000) % 5) / 4.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      z = z * 1664525u + 1013904223u;
      t->samples[f * channels + c] = env * (static_cast<float>(z >> 8) / 8388608.0f - 1.0f);
    }
  }
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t f = 0; f < frames; f += 7919) t->samples[f * channels] = qnan;
  for (std::size_t f = 256 * 9; f < 256 * 10; ++f) t->samples[f * channels] = qnan;
  for (std::size_t f = 4096 * 20; f < 4096 * 21; ++f) t->samples[f * channels] = qnan;
  if (channels > 1) {
    for (std::size_t f = 100000; f < 300000 && f < frames; ++f) t->samples[f * channels + 1] = qnan;
  }
  return t;
}

// Every vertex of the last frame.
std::vector<ImDrawVert> vertices() {
  std::vector<ImDrawVert> out;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i) {
    for (const ImDrawVert& v : dd->CmdLists[i]->VtxBuffer) out.push_back(v);
  }
  return out;
}

// A column as the view has always read it: every 256-frame bucket it
// touches from 256 frames per pixel up, else every frame, passing over
// non-numbers.
std::optional<ColumnExtent> reference_extent(const DecodedTrack& track, const WavePeaks& peaks, std::size_t lane,
                                             double s, double e, double fpp) {
  float lo = 0.0f, hi = 0.0f;
  bool any_lo = false, any_hi = false;
  auto take = [&](float mn, float mx) {
    if (!std::isnan(mn) && (!any_lo || mn < lo)) lo = mn, any_lo = true;
    if (!std::isnan(mx) && (!any_hi || mx > hi)) hi = mx, any_hi = true;
  };
  const auto fs = static_cast<std::uint64_t>(std::floor(s));
  const auto fe = static_cast<std::uint64_t>(std::floor(e));
  const std::uint64_t frames = track.frames();
  if (fpp >= 256.0) {
    const auto& b = peaks.channels[lane];
    for (std::uint64_t k = fs / 256; k <= std::min<std::uint64_t>(fe / 256, b.size() - 1); ++k) {
      take(b[k].first, b[k].second);
    }
  } else {
    const std::uint64_t first = std::min(fs, frames - 1);
    const std::uint64_t stop = std::max(std::min(std::max(fe, fs + 1), frames), first + 1);
    for (std::uint64_t f = first; f < stop; ++f) {
      const float v = track.samples[f * track.channels + lane];
      take(v, v);
    }
  }
  if (!any_lo && !any_hi) return std::nullopt;
  if (!any_lo) lo = hi;
  if (!any_hi) hi = lo;
  return ColumnExtent{lo, hi};
}

bool same_vertices(const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ImDrawVert)) == 0;
}

}  // namespace

TEST(WavePanel, ColumnsFromTheCoarseLevelsEqualThoseFromTheBuckets) {
  // The columns the panel draws, against a plain reading of every 256-frame
  // bucket or every frame a column touches, for every zoom that picks
  // another way of reading.
  for (std::size_t channels : {1, 2, 6}) {
    WaveGui g;
    const auto track = noise_track(3'234'567, channels, 11);
    g.load(track);
    const double frames = static_cast<double>(track->frames());
    // At 1000 and at 40 pixels: up to 3234 and 80864 frames per pixel.
    const double views[][3] = {{0, frames, 1000},      {0.25, 4000, 1000},     {333.3, 100000, 1000},
                               {1000.5, 255000, 1000}, {77, 256000, 1000},     {5000.7, 300000, 1000},
                               {12345.6, 2e6, 1000},   {7.5, frames - 20, 1000}, {0, frames, 40},
                               {99.9, 3e6, 40},        {65536.0 * 3, 2e6, 40}, {4095.5, 164000, 40}};
    for (const auto& view : views) {
      g.width = static_cast<float>(view[2]);
      g.app->view = WaveView{view[0], view[1]};
      clamp_view(g.app->view, track->frames());
      g.frame();
      const WaveColumns& cols = g.app->wave_columns;
      const double fpp = g.app->view.view_span / cols.width;
      ASSERT_EQ(cols.lanes.size(), channels == 1 ? 1u : 2u);
      for (std::size_t lane = 0; lane < cols.lanes.size(); ++lane) {
        ASSERT_GT(cols.lanes[lane].size(), 0u);
        for (std::size_t j = 0; j < cols.lanes[lane].size(); ++j) {
          const double s = static_cast<double>(j) * fpp + g.app->view.view_start;
          const double e = std::min(s + fpp, frames);
          const auto want = reference_extent(*track, *g.app->loaded->peaks, lane, s, e, fpp);
          const WaveColumn& got = cols.lanes[lane][j];
          ASSERT_EQ(got.any, want.has_value()) << channels << " " << view[1] << " " << lane << " " << j;
          if (!want) continue;
          ASSERT_EQ(got.min, want->min) << channels << " " << view[1] << " " << lane << " " << j;
          ASSERT_EQ(got.max, want->max) << channels << " " << view[1] << " " << lane << " " << j;
        }
      }
    }
  }
}

TEST(WavePaint, ColumnsReadFromTheCoarseLevelsEqualEveryBucketRead) {
  // Columns of every width at every place, over a track whose overview has
  // all its levels, some pairs partial at the end.
  const auto track = noise_track(9'000'001, 2, 5);
  const WavePeaks peaks = compute_wave_peaks(*track);
  const double frames = static_cast<double>(track->frames());
  std::uint32_t z = 99;
  auto next = [&z] {
    z = z * 1664525u + 1013904223u;
    return static_cast<double>(z >> 8) / 16777216.0;
  };
  for (int k = 0; k < 4000; ++k) {
    const double fpp = 256.0 * std::pow(2.0, next() * 16.0);  // 256 .. 16.7M frames
    const double s = next() * frames;
    const double e = std::min(s + fpp, frames);
    for (std::size_t lane : {0u, 1u}) {
      const auto want = reference_extent(*track, peaks, lane, s, e, fpp);
      const auto got = column_extent(*track, &peaks, lane, s, e, fpp);
      ASSERT_EQ(got.has_value(), want.has_value()) << s << " " << fpp;
      if (!want) continue;
      ASSERT_EQ(got->min, want->min) << s << " " << fpp << " " << lane;
      ASSERT_EQ(got->max, want->max) << s << " " << fpp << " " << lane;
    }
  }
}

TEST(WavePanel, ColumnsAreKeptUntilTheViewTheWidthOrTheTrackChanges) {
  WaveGui g;
  const auto a = noise_track(600'000, 2, 3);
  g.load(a);
  g.app->view = WaveView{1000, 400000};
  g.frame();
  const auto first = vertices();
  const WaveColumn* kept = g.app->wave_columns.lanes[0].data();
  g.frame();
  EXPECT_EQ(g.app->wave_columns.lanes[0].data(), kept);  // not made again
  EXPECT_TRUE(same_vertices(vertices(), first));         // and the same pixels

  // Another view: other columns; back again: the first pixels.
  g.app->view = WaveView{2000, 400000};
  g.frame();
  EXPECT_FALSE(same_vertices(vertices(), first));
  g.app->view = WaveView{1000, 400000};
  g.frame();
  EXPECT_TRUE(same_vertices(vertices(), first));

  // Another track of the same length in the same view, even where the old
  // one was: its own columns, as a fresh panel draws them.
  const auto b = noise_track(600'000, 2, 4);
  g.load(b);
  g.app->view = WaveView{1000, 400000};
  g.frame();
  const auto with_b = vertices();
  EXPECT_FALSE(same_vertices(with_b, first));
  WaveGui fresh;
  fresh.load(b);
  fresh.app->view = WaveView{1000, 400000};
  fresh.frame();
  EXPECT_TRUE(same_vertices(vertices(), with_b));
}

TEST(WavePanel, WheelZoomsAboutThePointerAndCtrlWheelPans) {
  WaveGui g;
  g.load(make_track(100000, 2));
  g.app->view = WaveView{20000, 50000};
  g.move(250);
  g.wheel(100);  // zoom in about frame 32500
  EXPECT_NEAR(g.app->view.view_span, 50000 * std::exp(-0.5), 1e-6);
  EXPECT_NEAR(g.app->view.view_start + g.app->view.view_span * 0.25, 32500, 1e-6);

  g.app->view = WaveView{20000, 50000};
  g.wheel(100, true);  // pan: 100 px of 1000 is a tenth of the span
  EXPECT_EQ(g.app->view.view_span, 50000.0);
  EXPECT_NEAR(g.app->view.view_start, 15000, 1e-6);
  EXPECT_FALSE(g.app->selection.active);

  // Not over the panel: nothing.
  g.move(500, 400);
  g.wheel(100);
  EXPECT_NEAR(g.app->view.view_start, 15000, 1e-6);
}

TEST(WavePanel, RightOrMiddleDragPansWithoutSelecting) {
  for (int b : {1, 2}) {
    WaveGui g;
    g.load(make_track(100000, 1));
    g.app->view = WaveView{50000, 10000};
    g.move(500);
    g.button(b, true);
    g.move(400);  // 100 px left: the content follows, the view moves right
    EXPECT_NEAR(g.app->view.view_start, 51000, 1e-6) << b;
    g.button(b, false);
    EXPECT_FALSE(g.app->selection.active) << b;
    EXPECT_FALSE(g.app->selection.dragging) << b;
  }
}

TEST(WavePanel, PrimaryDragSelectsOnlyPastThreePixels) {
  WaveGui g;
  g.load(make_track(100000, 1));
  g.app->config.looping = true;
  g.app->view = WaveView{0, 100000};  // 100 frames per pixel
  g.move(500);
  g.button(0, true);
  EXPECT_TRUE(g.app->selection.dragging);
  EXPECT_DOUBLE_EQ(g.app->selection.anchor, 50000.0);
  g.move(503);
  EXPECT_FALSE(g.app->selection.active);
  g.move(504);
  ASSERT_TRUE(g.app->selection.active);
  EXPECT_EQ(g.app->selection.start, 50000u);
  EXPECT_EQ(g.app->selection.end, 50400u);
  EXPECT_EQ(g.shared().loop_start.load(), 50000u);
  EXPECT_EQ(g.shared().loop_end.load(), 50400u);
  EXPECT_TRUE(g.shared().looping.load());
  g.move(300);  // leftwards past the anchor
  EXPECT_EQ(g.app->selection.start, 30000u);
  EXPECT_EQ(g.app->selection.end, 50000u);
  g.button(0, false);
  EXPECT_FALSE(g.app->selection.dragging);
  EXPECT_TRUE(g.app->selection.active);
  EXPECT_FALSE(g.app->engine->is_playing());  // a drag is no click

  // A new press with a tiny movement leaves the selection in place.
  g.move(700);
  g.button(0, true);
  g.move(702);
  g.button(0, false);
  EXPECT_EQ(g.app->selection.start, 30000u);
  EXPECT_EQ(g.app->selection.end, 50000u);
}

TEST(WavePanel, SelectionKeepsAtLeastOneFrameAtTheDeepestZoom) {
  WaveGui g;
  g.load(make_track(1000, 1));
  g.app->view = WaveView{100.0, 32.0};  // 0.032 frames per pixel
  g.move(500);  // frame 116
  g.button(0, true);
  g.move(510);  // frame 116.32: the same whole frame
  EXPECT_FALSE(g.app->selection.active);
  g.move(540);  // frame 117.28
  ASSERT_TRUE(g.app->selection.active);
  EXPECT_EQ(g.app->selection.start, 116u);
  EXPECT_EQ(g.app->selection.end, 117u);
}

TEST(WavePanel, ClickSeeksAndPlaysAndDoubleClickClearsTheSelection) {
  WaveGui g;
  g.load(make_track(100000, 2));
  g.app->selection.active = true;
  g.app->selection.start = 40000;
  g.app->selection.end = 60000;
  g.app->engine->set_loop(false, 40000, 60000);

  g.click(550);
  EXPECT_DOUBLE_EQ(g.app->engine->position(), 55000.0);
  EXPECT_TRUE(g.app->engine->is_playing());
  EXPECT_TRUE(g.app->selection.active);
  EXPECT_EQ(g.shared().loop_end.load(), 60000u);

  // A click while playing seeks and keeps playing.
  g.app->engine->seek(0);
  g.click(450);
  EXPECT_DOUBLE_EQ(g.app->engine->position(), 45000.0);
  EXPECT_TRUE(g.app->engine->is_playing());
  EXPECT_TRUE(g.app->selection.active);  // too far from the first click for a double click

  // Wait out the double-click time, then double click.
  for (int i = 0; i < 40; ++i) g.frame();
  g.click(500);
  EXPECT_TRUE(g.app->selection.active);
  g.click(500);
  EXPECT_FALSE(g.app->selection.active);
  EXPECT_EQ(g.shared().loop_start.load(), 0u);
  EXPECT_EQ(g.shared().loop_end.load(), 0u);
}

TEST(WavePanel, WithoutATrackNothingIsHandled) {
  WaveGui g;
  g.app->view = WaveView{0, 1};
  g.move(500);
  g.wheel(100);
  g.click(500);
  EXPECT_EQ(g.app->view.view_span, 1.0);
  EXPECT_FALSE(g.app->engine->is_playing());
  EXPECT_TRUE(g.painted().count(g.app->palette[7]));  // the message
}

TEST(WavePanel, LoopAndSelectionColours) {
  WaveGui g;
  g.load(make_track(100000, 2));
  const ThemePalette& p = g.app->palette;
  const ImU32 tag_text = IM_COL32(0x14, 0x14, 0x18, 255);

  // Looping without a selection: the lanes tinted, the bar on top.
  g.app->config.looping = true;
  g.frame();
  auto c = g.painted();
  EXPECT_TRUE(c.count(alpha(p[4], 24)));
  EXPECT_TRUE(c.count(p[4]));
  EXPECT_FALSE(c.count(tag_text));

  // A wide selection while looping: entry 4 at alpha 100 and the tag.
  g.app->selection = Selection{true, 20000, 60000, false, 0};
  g.frame();
  c = g.painted();
  EXPECT_TRUE(c.count(alpha(p[4], 100)));
  EXPECT_FALSE(c.count(alpha(p[4], 24)));
  EXPECT_TRUE(c.count(tag_text));
  EXPECT_TRUE(c.count(p[8]));  // the read-out

  // Not looping: entry 5 fill, entry 10 bar and edges.
  g.app->config.looping = false;
  g.frame();
  c = g.painted();
  EXPECT_TRUE(c.count(p[5]));
  EXPECT_TRUE(c.count(p[10]));
  EXPECT_FALSE(c.count(alpha(p[4], 100)));
  EXPECT_TRUE(c.count(tag_text));

  // A selection narrower than its tag: fill and bar, no tag.
  g.app->selection = Selection{true, 20000, 20500, false, 0};
  g.frame();
  c = g.painted();
  EXPECT_TRUE(c.count(p[5]));
  EXPECT_FALSE(c.count(tag_text));
}

TEST(WavePanel, MarkersAndPlayheadOnlyWhenVisible) {
  WaveGui g;
  g.load(make_track(100000, 1));
  g.app->view = WaveView{10000, 10000};
  g.app->markers = {5000};
  g.app->engine->seek(50000);
  g.frame();
  auto c = g.painted();
  EXPECT_FALSE(c.count(g.app->palette[9]));
  EXPECT_FALSE(c.count(IM_COL32_WHITE));  // no badge text
  g.app->markers = {15000};
  g.app->engine->seek(12000);
  g.frame();
  c = g.painted();
  EXPECT_TRUE(c.count(g.app->palette[9]));
  EXPECT_TRUE(c.count(IM_COL32_WHITE));
}

TEST(WavePanel, PlayingZoomedInJumpsAWholeViewAtTheRightEdge) {
  WaveGui g;
  g.load(make_track(100000, 1));
  g.app->view = WaveView{0, 10000};
  g.app->engine->play();
  g.app->engine->seek(9999);
  g.frame();
  EXPECT_EQ(g.app->view.view_start, 0.0);
  g.app->engine->seek(10001);
  g.frame();
  EXPECT_EQ(g.app->view.view_start, 10001.0);
}
