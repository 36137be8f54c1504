// The meter panel, its analysis tabs and the Info tab: geometry and texts as
// pure functions, and clicks driven through a headless ImGui context.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "app/analysis_tabs.h"
#include "app/app.h"
#include "app/info_tab.h"
#include "app/meter_panel.h"
#include "app/panels.h"
#include "app/theme.h"
#include "app/window.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using namespace qd;

using qd::testing::TempDir;

namespace {

// Silent blocks are stored as minus infinity and damaged samples or values as NaN, so the tests
// below feed both into the text, series and stereo functions.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// An em dash stands for a missing value, while an en dash plus infinity sign stands for a level
// too low to print. From -100 dB down db_text gives the second, and -99.9 still prints as a
// number.
const std::string kDash = "\u2014";
const std::string kMinusInf = "\u2013\u221e";

// Samples are interleaved, so the vector length must be a multiple of channels; its length divided
// by channels gives the frames. The bit depth keeps its default, and InfoFixture sets it when the
// Info tab needs one.
DecodedTrackPtr make_track(std::vector<float> samples, std::size_t channels, std::uint32_t rate) {
  auto t = std::make_shared<DecodedTrack>();
  t->samples.assign(samples.begin(), samples.end());
  t->channels = channels;
  t->sample_rate = rate;
  return t;
}

// An App with a silent engine (no output device) and the dark palette.
struct TestApp {
  // The engine inside app is built from this object. Members are destroyed in reverse order, so
  // audio has to stay declared before app to outlive the engine.
  qd::testing::FakeAudioOutput audio;
  std::unique_ptr<App> app = qd::testing::make_test_app();

  // Starting from English keeps expected texts independent of the test order, because several
  // tests below switch to German.
  TestApp() {
    set_ui_language(Language::English);
    audio.device = false;
    app->engine = std::make_unique<Engine>(audio);
    app->palette = theme_palette(true);
  }
  // A loaded track with a loudness result.
  void load(DecodedTrackPtr track, LoudnessResult loud = {}, fs::path path = "/music/take.wav") {
    // The whole LoadedFile is replaced, so tags or a size set earlier do not survive. The loudness
    // pointer is set even for the default argument: the panel then gets a result with default
    // contents, not a missing one. The path need not exist on disk.
    LoadedFile lf;
    lf.path = std::move(path);
    lf.track = std::move(track);
    lf.loudness = std::make_shared<LoudnessResult>(std::move(loud));
    app->loaded = std::move(lf);
  }
};

// Draws the meter panel (or another body) as the only window, at the origin.
class Gui {
 public:
  void frame(App& app, ImVec2 size) {
    frame_with(size, [&] { draw_meter_panel(app); });
  }
  // Runs one complete ImGui frame around the body. Mouse changes must be written to the IO before
  // this call, since NewFrame turns them into hover, press and release.
  template <typename Body>
  void frame_with(ImVec2 size, Body body) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    // Zero padding lets positions in the window equal screen positions, which the click
    // coordinates in the tests rely on. It must be pushed before Begin, which reads it, and popped
    // once the window has ended.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##meter", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    body();
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
  }
  // Draws a frame at the new position, so the hover state is settled before a button changes. With
  // the button held, the same call acts as a drag.
  void move(App& app, ImVec2 size, ImVec2 p) {
    ImGui::GetIO().MousePos = p;
    frame(app, size);
  }
  // One state change per frame: if press and release were both written before a single frame,
  // ImGui would see no change at all.
  void button(App& app, ImVec2 size, bool down) {
    ImGui::GetIO().MouseDown[0] = down;
    frame(app, size);
  }
  // Takes four frames: hover, press, release and one more to settle. ImGui's usual buttons report
  // a click on release, over the item that was pressed, so the steps cannot be merged.
  void click(App& app, ImVec2 size, ImVec2 p) {
    move(app, size, p);
    button(app, size, true);
    button(app, size, false);
    frame(app, size);
  }
  // ImGui keeps windows in its list after they stop being drawn, so Active is what tells whether
  // the last frame submitted one. A child's full name also contains its parent's name and an id,
  // hence the search for a part.
  bool child_window_shown(std::string_view name_part) const {
    for (ImGuiWindow* w : imgui_.context()->Windows) {
      if (w->Active && std::string_view(w->Name).find(name_part) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  // Owns the ImGui context, so a Gui must be alive while a test draws or measures text. The
  // display is larger than the panels drawn here, which keeps the mouse positions on it.
  qd::testing::HeadlessImGui imgui_{ImVec2(1200, 1000)};
};

// --- The meter update, once per frame ---

// Runs one meter update as if the previous one was `since_last` ago, with
// the given peaks left by the render callback.
bool meter_step(TestApp& t, float peak_l, float peak_r, std::chrono::duration<double> since_last) {
  MeterState& m = t.app->meter;
  // The update reads the clock a little later, so the time it measures slightly exceeds
  // since_last. Tests that expect exact falls therefore pass a second or more, which the 0.1 s cap
  // turns into a fixed step.
  m.last_frame = Clock::now() - std::chrono::duration_cast<Clock::duration>(since_last);
  t.app->engine->shared()->peak_l.store(peak_l);
  t.app->engine->shared()->peak_r.store(peak_r);
  FrameIo io;
  MeterUpdate(*t.app, io);
  // The result tells whether the update asked for another frame, which is how the panel keeps
  // animating while levels fall.
  return io.repaint_now;
}

TEST(MeterUpdate, PeaksBecomeLevelsHoldsMaximumAndClip) {
  struct Case {
    float peak;
    float db;
    bool clip;
  };
  // The clip limit lies between 0.9994 and 0.9995, just under full scale. A peak of 0.5 gives
  // about -6.02 dB and 1e-6 exactly the floor of -120 dB. Zero and NaN must land on that floor
  // too, not on minus infinity or NaN.
  const Case cases[] = {
      {1.0f, 0.0f, true},       {0.9995f, 20.0f * std::log10(0.9995f), true},
      {0.5f, 20.0f * std::log10(0.5f), false}, {0.9994f, 20.0f * std::log10(0.9994f), false},
      {1e-6f, -120.0f, false},  {0.0f, -120.0f, false},
      {kNaN, -120.0f, false},
  };
  for (const Case& c : cases) {
    // A new app per case is needed because the maximum and the clip flag latch; the first case
    // would otherwise decide the later ones.
    TestApp t;
    meter_step(t, c.peak, 0.0f, std::chrono::milliseconds(16));
    const MeterState& m = t.app->meter;
    EXPECT_FLOAT_EQ(m.level_l, c.db) << c.peak;
    EXPECT_FLOAT_EQ(m.hold_l, c.db) << c.peak;
    EXPECT_FLOAT_EQ(m.max_peak, c.db) << c.peak;
    EXPECT_EQ(m.clip, c.clip) << c.peak;
    EXPECT_FLOAT_EQ(m.level_r, -120.0f);
    // Each peak is taken exactly once.
    EXPECT_EQ(t.app->engine->shared()->peak_l.load(), 0.0f);
  }
}

TEST(MeterUpdate, LevelsFallAt40DbPerSecondWithFramesCappedAtATenth) {
  TestApp t;
  MeterState& m = t.app->meter;
  m.level_l = m.level_r = -10.0f;
  m.hold_l = m.hold_r = -10.0f;
  // A fresh hold time keeps the holds from falling, so just the levels move in this step.
  m.hold_since_l = m.hold_since_r = Clock::now();
  // Two seconds since the last frame count as 0.1 s: 4 dB, not 80.
  EXPECT_TRUE(meter_step(t, 0.0f, 0.0f, std::chrono::seconds(2)));
  EXPECT_FLOAT_EQ(m.level_l, -14.0f);
  EXPECT_FLOAT_EQ(m.level_r, -14.0f);
  // The holds were raised a moment ago and stay.
  EXPECT_FLOAT_EQ(m.hold_l, -10.0f);
  // A louder peak lifts the level at once.
  meter_step(t, 0.5f, 0.0f, std::chrono::seconds(2));
  // The right side, without a peak, loses another 4 dB and reaches -18. On the left the new peak
  // of about -6.02 dB beats the fallen level of -18 and replaces it without any ramp.
  EXPECT_FLOAT_EQ(m.level_l, 20.0f * std::log10(0.5f));
  EXPECT_FLOAT_EQ(m.level_r, -18.0f);
}

TEST(MeterUpdate, HoldStaysTwoAndAHalfSecondsThenFallsTo120) {
  TestApp t;
  MeterState& m = t.app->meter;
  m.hold_l = -6.0f;
  // One second is inside the hold time of 2.5 s, so this step leaves the hold alone; the three
  // seconds set below are past it and let it fall.
  m.hold_since_l = Clock::now() - std::chrono::seconds(1);
  meter_step(t, 0.0f, 0.0f, std::chrono::seconds(1));
  EXPECT_FLOAT_EQ(m.hold_l, -6.0f);
  m.hold_since_l = Clock::now() - std::chrono::seconds(3);
  meter_step(t, 0.0f, 0.0f, std::chrono::seconds(1));
  EXPECT_FLOAT_EQ(m.hold_l, -7.5f);  // 15 dB/s over the capped 0.1 s
  // A full step would give -119 - 1.5 = -120.5, so this checks that the fall stops at the floor.
  // The hold time is still the expired one from above.
  m.hold_l = -119.0f;
  meter_step(t, 0.0f, 0.0f, std::chrono::seconds(1));
  EXPECT_FLOAT_EQ(m.hold_l, -120.0f);
  // A peak at the hold raises it again and restarts its time.
  meter_step(t, std::pow(10.0f, -3.0f / 20.0f), 0.0f, std::chrono::seconds(1));
  // The amplitude 10^(-3/20) is about 0.708, and going to decibels and back costs some precision,
  // so the comparison allows a small error.
  EXPECT_NEAR(m.hold_l, -3.0f, 1e-4f);
  meter_step(t, 0.0f, 0.0f, std::chrono::seconds(1));
  // Had the peak not restarted the hold time, the expired one would have let the value drop to
  // -4.5 here.
  EXPECT_NEAR(m.hold_l, -3.0f, 1e-4f);
}

TEST(MeterUpdate, ClipAndMaximumLatchUntilReset) {
  TestApp t;
  MeterState& m = t.app->meter;
  meter_step(t, 1.0f, 0.25f, std::chrono::milliseconds(16));
  // A peak of 0.01 is -40 dB, well under the first one. The five capped steps take the left level
  // from 0 to -20 dB, while the latched values must not move.
  for (int i = 0; i < 5; ++i) meter_step(t, 0.01f, 0.01f, std::chrono::seconds(1));
  EXPECT_TRUE(m.clip);
  EXPECT_FLOAT_EQ(m.max_peak, 0.0f);
  // Kept to show that reset_peaks leaves the current level alone: holds, maximum and clip go back,
  // but the bar does not jump.
  const float level = m.level_l;
  m.reset_peaks();
  EXPECT_FALSE(m.clip);
  EXPECT_FLOAT_EQ(m.max_peak, -120.0f);
  EXPECT_FLOAT_EQ(m.hold_l, -120.0f);
  // The right hold had been raised to about -12 dB by the peak of 0.25, so this shows that both
  // sides are reset.
  EXPECT_FLOAT_EQ(m.hold_r, -120.0f);
  EXPECT_FLOAT_EQ(m.level_l, level);  // the levels simply fall
}

TEST(MeterUpdate, AsksForFramesOnlyWhileSomethingAboveMinus60) {
  TestApp t;
  MeterState& m = t.app->meter;
  // A new meter rests at -120 dB everywhere, so an idle panel requests no redraw.
  EXPECT_FALSE(meter_step(t, 0.0f, 0.0f, std::chrono::milliseconds(16)));
  // The hold time is renewed first so that the update does not lower the hold before the limit is
  // tested. The limit is strict: -59.9 asks for a frame, -60.0 does not.
  m.hold_since_r = Clock::now();
  m.hold_r = -59.9f;
  EXPECT_TRUE(meter_step(t, 0.0f, 0.0f, std::chrono::milliseconds(16)));
  m.hold_r = -60.0f;
  EXPECT_FALSE(meter_step(t, 0.0f, 0.0f, std::chrono::milliseconds(16)));
}

// --- Geometry and texts of the meter ---

TEST(MeterLayout, PanelOfTheDefaultWidth) {
  // The two arguments are opposite corners, not position and size: 350 wide and 500 high. Eight
  // points of margin on both sides leave 334. The bars are 39 wide with a gap of 6 (22 to 61 and
  // 67 to 106), and the readout starts 16 after the second bar.
  const MeterLayout g = meter_layout(ImVec2(1000, 100), ImVec2(1350, 600));
  EXPECT_FLOAT_EQ(g.right - g.left, 334.0f);
  EXPECT_FLOAT_EQ(g.bar_block, 108.0f);
  EXPECT_FLOAT_EQ(g.bar_w, 39.0f);
  EXPECT_FLOAT_EQ(g.l_x0 - g.left, 22.0f);
  EXPECT_FLOAT_EQ(g.l_x1 - g.left, 61.0f);
  EXPECT_FLOAT_EQ(g.r_x0 - g.left, 67.0f);
  EXPECT_FLOAT_EQ(g.r_x1 - g.left, 106.0f);
  EXPECT_FLOAT_EQ(g.xm - g.left, 122.0f);
  EXPECT_TRUE(g.readout);
  // Tall enough for the tabs: the meter block ends 246 below the top.
  EXPECT_TRUE(g.tabs);
  EXPECT_FLOAT_EQ(g.bottom, 100.0f + 246.0f - 8.0f);
  EXPECT_FLOAT_EQ(g.bar_top, 124.0f);
  // With these numbers the bars get 338 - 16 - 124 = 198 points.
  EXPECT_FLOAT_EQ(g.bar_h, g.bottom - 16.0f - g.bar_top);
}

TEST(MeterLayout, TabsFromHeight396AndReadoutOnlyWhenItFits) {
  // One point too low for the tabs, the meter takes the whole panel and ends 8 above its lower
  // edge, at 387. For the panel of height 40 further down the same sums give 40 - 8 - 16 - 24 =
  // -8, which is why a minimum bar height is needed.
  EXPECT_FALSE(meter_layout(ImVec2(0, 0), ImVec2(350, 395)).tabs);
  EXPECT_FLOAT_EQ(meter_layout(ImVec2(0, 0), ImVec2(350, 395)).bottom, 387.0f);
  EXPECT_TRUE(meter_layout(ImVec2(0, 0), ImVec2(350, 396)).tabs);
  // 140 points must remain right of the bars plus 16.
  EXPECT_FALSE(meter_layout(ImVec2(0, 0), ImVec2(200, 300)).readout);
  // A very low panel keeps a bar height of 20.
  EXPECT_FLOAT_EQ(meter_layout(ImVec2(0, 0), ImVec2(350, 40)).bar_h, 20.0f);
}

TEST(MeterBars, ScaleSegmentsAndZones) {
  // The scale runs from 0 dB at the top to -60 dB at the bottom. With 120 points that is 2 points
  // per dB, so -30 dB sits at 10 + 60 = 70. Values beyond either end are clamped to the bar's
  // edges.
  EXPECT_FLOAT_EQ(meter_bar_y(0.0f, 10.0f, 120.0f), 10.0f);
  EXPECT_FLOAT_EQ(meter_bar_y(-30.0f, 10.0f, 120.0f), 70.0f);
  EXPECT_FLOAT_EQ(meter_bar_y(-90.0f, 10.0f, 120.0f), 130.0f);
  EXPECT_FLOAT_EQ(meter_bar_y(6.0f, 10.0f, 120.0f), 10.0f);
  // The lowest segment (-60 … -58.5) lights from -59.25.
  EXPECT_TRUE(segment_lit(-59.25f, -60.0f));
  // A segment spans 1.5 dB and lights once the level reaches its middle, here -60 + 0.75 = -59.25.
  EXPECT_FALSE(segment_lit(-59.3f, -60.0f));
  EXPECT_FALSE(segment_lit(-120.0f, -60.0f));
  EXPECT_TRUE(segment_lit(0.0f, -1.5f));
  struct Zone {
    float s;
    ImU32 colour;
  };
  // The values are the lower edges of segments. The pairs -1.5 and -3, -9 and -10.5, and -18 and
  // -19.5 are neighbours on either side of a colour change, so moving a limit by one segment fails
  // here.
  for (const Zone z : {Zone{-1.5f, rgb_hex(0xEB3C3C)}, Zone{-3.0f, rgb_hex(0xF0BE32)}, Zone{-9.0f, rgb_hex(0xF0BE32)},
                       Zone{-10.5f, rgb_hex(0xAACD3C)}, Zone{-18.0f, rgb_hex(0xAACD3C)},
                       Zone{-19.5f, rgb_hex(0x78BE5A)}, Zone{-60.0f, rgb_hex(0x78BE5A)}}) {
    EXPECT_EQ(segment_colour(z.s), z.colour) << z.s;
  }
}

TEST(MeterTexts, NumbersRoundHalfAwayFromZero) {
  struct Case {
    float db;
    std::string text;
  };
  // Both -3.25 and 2.25 are exact in binary and so are true ties; printf would usually round them
  // to the even digit and give -3.2 and 2.2. NaN is a missing value and gets the dash, while minus
  // infinity is a very low level.
  for (const Case& c : {Case{0.0f, "0.0"}, Case{-3.25f, "-3.3"}, Case{2.25f, "2.3"}, Case{-60.0f, "-60.0"},
                        Case{-99.9f, "-99.9"}, Case{-100.0f, kMinusInf}, Case{-120.0f, kMinusInf},
                        Case{-kInf, kMinusInf}, Case{kNaN, kDash}}) {
    EXPECT_EQ(db_text(c.db), c.text) << c.db;
  }
  // The third argument asks for a plus sign on values that are not negative; it defaults to off,
  // as the 128 below shows.
  EXPECT_EQ(fixed_text(0.3, 1, true), "+0.3");
  EXPECT_EQ(fixed_text(-2.0, 1, true), "-2.0");
  EXPECT_EQ(fixed_text(0.125, 2, true), "+0.13");
  EXPECT_EQ(fixed_text(127.5, 0), "128");
  // Values that round to zero carry no minus sign.
  EXPECT_EQ(fixed_text(-0.004, 2, true), "+0.00");
  EXPECT_EQ(fixed_text(-0.0, 2, true), "+0.00");
  EXPECT_EQ(db_text(-0.04f), "0.0");
  EXPECT_EQ(optional_text(-0.0f), "0.0");
  // This one rounds away from zero and not to it, so the minus sign has to stay.
  EXPECT_EQ(fixed_text(-0.05, 1), "-0.1");
  EXPECT_EQ(optional_text(std::nullopt), kDash);
  // Unlike db_text, this function treats minus infinity as no value and shows the dash.
  EXPECT_EQ(optional_text(-kInf), kDash);
  EXPECT_EQ(optional_text(-14.04f), "-14.0");
}

TEST(MeterTexts, SeriesValueAtThePlayPosition) {
  std::vector<float> series(50);
  // Block i holds -30 + i / 2, so a returned value tells which block was read.
  for (std::size_t i = 0; i < series.size(); ++i) series[i] = -30.0f + static_cast<float>(i) * 0.5f;
  // Block i covers the frames from i * 4800 up to, but not including, (i + 1) * 4800. Frame 4799.9
  // therefore still reads block 0 and frame 4800 reads block 1. A negative or NaN position counts
  // as the start.
  EXPECT_EQ(series_value_at(series, 4800, 0.0), -30.0f);
  EXPECT_EQ(series_value_at(series, 4800, 4799.9), -30.0f);
  EXPECT_EQ(series_value_at(series, 4800, 4800.0), -29.5f);
  EXPECT_EQ(series_value_at(series, 4800, -1e9), -30.0f);
  EXPECT_EQ(series_value_at(series, 4800, std::nan("")), -30.0f);
  EXPECT_EQ(series_value_at(series, 4800, 1e12), series.back());  // past the end: the last value
  // A block length of zero cannot be divided by, and an empty series has no last value to fall
  // back on, so both give no value.
  EXPECT_EQ(series_value_at(series, 0, 100.0), std::nullopt);
  EXPECT_EQ(series_value_at({}, 4800, 0.0), std::nullopt);
  series[0] = -kInf;
  // A silent block exists but has no finite value, so the table can show a dash for it.
  EXPECT_EQ(series_value_at(series, 4800, 0.0), std::nullopt);
}

TEST(LoudnessTable, RowsOfALoadedFile) {
  LoudnessResult r;
  r.momentary = {-20.0f, -18.04f};
  r.short_term = {-21.0f, -kInf};
  r.block_len = 4800;
  r.integrated = -14.26f;
  r.max_momentary = -9.96f;
  r.rms_db = -kInf;
  r.sample_peak_db = -0.04f;
  r.true_peak_db = 0.3f;
  // The position 5000 divided by the block length 4800 selects block 1. The two levels before it
  // are the left and right peak holds, and the last argument is the loudness of a selection,
  // absent here.
  const std::vector<LoudnessRow> rows = loudness_rows(true, &r, -6.0f, -3.26f, 5000.0, nullptr);
  // The columns are label, value now, maximum and value for the whole song. Fields never set on
  // the result, such as the loudness range, become dashes, whereas an RMS of minus infinity is a
  // real result and prints as such.
  const std::vector<LoudnessRow> expected = {
      {"M", "-18.0", "-10.0", ""},  // momentary now from block 1, Max rounded half away
      {"S", kDash, kDash, ""},      // silent block, no short-term maximum
      {"I", "", "", "-14.3"},
      {"RMS", "", "", kMinusInf},
      {"Peak", "-3.3", "0.0", ""},  // the larger hold; no sign on a zero
      {"TP", "", "0.3", ""},
      {"LRA", "", "", kDash},
  };
  EXPECT_EQ(rows, expected);
}

TEST(LoudnessTable, WithoutAFileOnlyTheSelectionRow) {
  EXPECT_TRUE(loudness_rows(false, nullptr, 0.0f, 0.0f, 0.0, nullptr).empty());
  LoudnessResult sel;
  sel.integrated = -11.0f;
  EXPECT_EQ(loudness_rows(false, nullptr, 0.0f, 0.0f, 0.0, &sel),
            (std::vector<LoudnessRow>{{"Sel", "", "", "-11.0"}}));
  // A selection whose loudness could not be measured still gets its row, with a dash.
  sel.integrated.reset();
  const auto rows = loudness_rows(true, nullptr, -120.0f, -120.0f, 0.0, &sel);
  // Seven rows for the file plus one for the selection, which comes last.
  ASSERT_EQ(rows.size(), 8u);
  // A file whose loudness is missing shows dashes, not numbers.
  EXPECT_EQ(rows[0], (LoudnessRow{"M", kDash, kDash, ""}));
  // The current peak comes from the live holds, so it shows minus infinity even though the file
  // has no loudness result; just the maximum is missing.
  EXPECT_EQ(rows[4], (LoudnessRow{"Peak", kMinusInf, kDash, ""}));
  EXPECT_EQ(rows[7], (LoudnessRow{"Sel", "", "", kDash}));
}

TEST(LoudnessTable, EveryRowHasItsHoverText) {
  set_ui_language(Language::German);
  // The row labels serve as keys and stay the same in both languages; the hover text is what gets
  // translated.
  EXPECT_EQ(loudness_row_hover("Sel"), "Integrierte Lautheit (LUFS) nur des markierten Bereichs.");
  EXPECT_NE(loudness_row_hover("TP").find("\u22121 dBTP droht"), std::string::npos);
  // The language is shared state and this test has no TestApp to set it, so it is put back by hand
  // before the English text is compared.
  set_ui_language(Language::English);
  for (const char* label : {"M", "S", "I", "RMS", "Peak", "TP", "LRA", "Sel"}) {
    EXPECT_FALSE(loudness_row_hover(label).empty()) << label;
  }
  EXPECT_EQ(loudness_row_hover("LRA"),
            "Loudness range (LU), \u00d8 song: loudness spread, i.e. the dynamics of the song\n"
            "(10th to 95th percentile of the short-term values).");
}

// --- The panel in a window ---

TEST(MeterPanel, ClickOnMaxPeakResetsHoldsMaximumAndClip) {
  TestApp t;
  Gui gui;
  // A height of 380 is under the 396 the tabs need, so the panel consists of the meter alone. The
  // point (200, 30) lies right of the bars, which end at 8 + 106 = 114.
  const ImVec2 size(350, 380);
  MeterState& m = t.app->meter;
  m.level_l = -4.0f;
  m.hold_l = -1.0f;
  m.hold_r = -2.0f;
  m.max_peak = 0.0f;
  m.clip = true;
  gui.frame(*t.app, size);
  // Hovering alone changes nothing; the click does.
  gui.move(*t.app, size, ImVec2(200, 30));
  EXPECT_TRUE(m.clip);
  gui.click(*t.app, size, ImVec2(200, 30));
  EXPECT_FALSE(m.clip);
  EXPECT_EQ(m.max_peak, -120.0f);
  EXPECT_EQ(m.hold_l, -120.0f);
  EXPECT_EQ(m.hold_r, -120.0f);
  // Still unchanged after several frames, which also shows that drawing does not make levels fall;
  // that is left to MeterUpdate.
  EXPECT_EQ(m.level_l, -4.0f);  // levels are never reset
}

TEST(MeterPanel, NarrowPanelHasNoResetArea) {
  TestApp t;
  Gui gui;
  // At this width the layout has no readout, and with it goes the area that resets the peaks.
  const ImVec2 size(200, 380);
  t.app->meter.clip = true;
  gui.click(*t.app, size, ImVec2(150, 30));
  EXPECT_TRUE(t.app->meter.clip);
}

TEST(MeterPanel, TabStripSetsTheViewOnlyWhenShown) {
  TestApp t;
  Gui gui;
  gui.frame(*t.app, ImVec2(350, 395));
  // The first tab's label starts 8 points in; the second follows it.
  const float info_w = text_width(FontFamily::Proportional, 13.0f, "Info") + 18.0f;
  // Ten points into the second tab and 16 below the top of the strip, which starts at 246.
  const ImVec2 second_tab(8.0f + info_w + 10.0f, 246.0f + 16.0f);
  gui.click(*t.app, ImVec2(350, 395), second_tab);
  EXPECT_EQ(t.app->config.meter_view, 0);
  gui.click(*t.app, ImVec2(350, 396), second_tab);
  EXPECT_EQ(t.app->config.meter_view, 1);
  // An out-of-range view from an edited file is drawn; a click repairs it.
  t.app->config.meter_view = 9;
  gui.frame(*t.app, ImVec2(350, 700));
  gui.click(*t.app, ImVec2(350, 700), ImVec2(12, 246.0f + 16.0f));
  EXPECT_EQ(t.app->config.meter_view, 0);
}

TEST(MeterPanel, InfoTabNeedsSeventyPointsOfContent) {
  TestApp t;
  t.load(make_track(std::vector<float>(9600, 0.0f), 2, 48000));
  Gui gui;
  // Content height = strip height - 36 - 10.
  const auto strip = [&](float content_h) {
    gui.frame_with(ImVec2(350, 700), [&] { draw_analysis_tabs(*t.app, ImVec2(0, 100), ImVec2(350, 146 + content_h)); });
  };
  strip(69.0f);
  EXPECT_FALSE(gui.child_window_shown("/info_"));
  strip(70.0f);
  EXPECT_TRUE(gui.child_window_shown("/info_"));
}

TEST(MeterPanel, EveryTabDrawsWithAndWithoutAFile) {
  TestApp t;
  Gui gui;
  // The first round has no file loaded, so the tabs must cope with the absence of a track and of a
  // loudness result.
  for (std::uint8_t v = 0; v < 6; ++v) {
    t.app->config.meter_view = v;
    gui.frame(*t.app, ImVec2(350, 700));
  }
  std::vector<float> s(48000 * 2);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  LoudnessResult r;
  // The silent block in the middle makes the history draw a series with a hole.
  r.short_term = {-20.0f, -18.0f, -kInf, -16.0f};
  r.integrated = -17.0f;
  r.true_peak_db = -0.5f;
  r.block_len = 4800;
  t.load(make_track(std::move(s), 2, 48000), r);
  // A position inside the track gives the tabs that look at samples before the play position
  // something to work on.
  t.app->engine->seek(30000.0);
  for (std::uint8_t v = 0; v < 6; ++v) {
    t.app->config.meter_view = v;
    gui.frame(*t.app, ImVec2(350, 700));
    // A height of 400 is just above the limit for tabs and leaves 400 - 246 - 46 = 108 points of
    // content, so the drawing is also run when cramped.
    gui.frame(*t.app, ImVec2(350, 400));
  }
  // Drawing the tabs has to leave the app's spectrum state at its full number of bands.
  EXPECT_EQ(t.app->spectrum.bands.size(), kSpectrumBands);
}

TEST(MeterPanel, HistoryClickAndDragSeekWithoutPlaying) {
  TestApp t;
  LoudnessResult r;
  r.short_term = std::vector<float>(50, -20.0f);
  r.block_len = 4800;
  // 240000 frames are 5 s and match the 50 blocks of 4800 frames, so the plot and the track have
  // the same length.
  t.load(make_track(std::vector<float>(2 * 240000, 0.0f), 2, 48000), r);
  t.app->config.meter_view = static_cast<std::uint8_t>(MeterView::History);
  Gui gui;
  const ImVec2 size(350, 700);
  // Plot from x = 12 + 30 to 350 - 12, y from 246 + 36 + 2 to 700 - 10 - 18.
  const float pl = 42.0f, pr = 338.0f;
  // A quarter of the plot's 296 points is x = 116 and stands for frame 60000. One frame of
  // tolerance covers the float coordinates.
  gui.click(*t.app, size, ImVec2(pl + (pr - pl) * 0.25f, 400));
  EXPECT_NEAR(t.app->engine->position(), 240000.0 * 0.25, 1.0);
  // Dragging past the right edge reaches the end, past the left edge 0.
  gui.move(*t.app, size, ImVec2(200, 400));
  // The press happens inside the plot. The drag has to keep following the mouse after it leaves
  // the plot, with positions clamped to the ends of the track.
  gui.button(*t.app, size, true);
  gui.move(*t.app, size, ImVec2(349, 400));
  EXPECT_DOUBLE_EQ(t.app->engine->position(), 240000.0);
  gui.move(*t.app, size, ImVec2(2, 400));
  EXPECT_DOUBLE_EQ(t.app->engine->position(), 0.0);
  gui.button(*t.app, size, false);
  EXPECT_FALSE(t.app->engine->is_playing());
}

// --- Streaming ---

TEST(Streaming, ChangeColourAndHoverText) {
  set_ui_language(Language::English);
  const ThemePalette pal = theme_palette(true);
  const ImU32 green = rgb_hex(0x6EBE64);
  struct Case {
    float target, integrated;
    ImU32 colour;
    std::string hover;
  };
  // The change is target minus measured loudness, so a positive one means the song is quieter: -14
  // - (-14.3) = 0.3, still green. At -2 the palette's entry 4 is used, at +6 its entry 3. The
  // hover text has its own, narrower limit for calling a song on target.
  const Case cases[] = {
      {-14.0f, -14.3f, green,
       "Spotify normalizes to about -14 LUFS. Your song is 0.3 dB quieter; some services raise it, others leave it "
       "unchanged."},
      {-14.0f, -14.02f, green, "Spotify: your song is practically at the target of -14 LUFS."},
      {-16.0f, -14.0f, pal[4],
       "Spotify normalizes to about -16 LUFS. Your song is 2.0 dB louder and would be turned down by 2.0 dB."},
      {-14.0f, -20.0f, pal[3],
       "Spotify normalizes to about -14 LUFS. Your song is 6.0 dB quieter; some services raise it, others leave it "
       "unchanged."},
  };
  for (const Case& c : cases) {
    const float change = c.target - c.integrated;
    EXPECT_EQ(streaming_change_colour(change, pal), c.colour) << c.integrated;
    EXPECT_EQ(streaming_hover("Spotify", c.target, change), c.hover) << c.integrated;
  }
  // Exactly ±0.05 is still "practically at the target"; the colour only
  // follows the 0.5 threshold.
  for (const float change : {-0.05f, 0.05f}) {
    EXPECT_EQ(streaming_hover("Tidal", -14.0f, change), "Tidal: your song is practically at the target of -14 LUFS.");
  }
  // The limit belongs to the coloured side: exactly 0.5 in either direction is no longer green,
  // 0.4999 still is.
  EXPECT_EQ(streaming_change_colour(-0.5f, pal), pal[4]);
  EXPECT_EQ(streaming_change_colour(0.5f, pal), pal[3]);
  EXPECT_EQ(streaming_change_colour(0.4999f, pal), green);
}

TEST(Streaming, TargetsAndTheirNamesPerLanguage) {
  // The checks below read entries by index, so adding, removing or reordering targets means
  // updating them too.
  ASSERT_EQ(streaming_targets.size(), 7u);
  set_ui_language(Language::German);
  EXPECT_STREQ(streaming_name(streaming_targets[6]), "Rundfunk (EBU R128)");
  set_ui_language(Language::English);
  EXPECT_STREQ(streaming_name(streaming_targets[6]), "Broadcast (EBU R128)");
  EXPECT_EQ(streaming_targets[6].target, -23.0f);
  EXPECT_STREQ(streaming_name(streaming_targets[1]), "Apple Music");
  EXPECT_EQ(streaming_targets[1].target, -16.0f);
}

// --- History ---

TEST(History, ColumnsCoverTheSeries) {
  // Three values over ten columns: each value repeats across the width.
  const std::vector<float> three = {-30.0f, -20.0f, -10.0f};
  std::vector<float> shown;
  // Column j reads value j * 3 / 10, rounded down: columns 0 to 3 give value 0, 4 to 6 value 1 and
  // 7 to 9 value 2.
  for (std::size_t j = 0; j < 10; ++j) shown.push_back(*history_column_value(three, j, 10));
  EXPECT_EQ(shown, (std::vector<float>{-30, -30, -30, -30, -20, -20, -20, -10, -10, -10}));
  // More values than columns: each column takes the largest finite value.
  const std::vector<float> many = {-30.0f, -12.0f, -kInf, kNaN, -25.0f, -24.0f};
  // A range is half open: column 0 of 3 over 6 values takes the indexes 0 and 1. Column 1 then
  // holds just minus infinity and NaN, neither of which may count as a maximum.
  EXPECT_EQ(history_column_range(0, 3, 6), (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(history_column_value(many, 0, 3), -12.0f);
  EXPECT_EQ(history_column_value(many, 1, 3), std::nullopt);  // no finite value: empty column
  EXPECT_EQ(history_column_value(many, 2, 3), -24.0f);
  // Every index is covered exactly once when the series is longer than the plot.
  std::size_t next = 0;
  for (std::size_t j = 0; j < 7; ++j) {
    // 100 values do not divide evenly by 7 columns, so rounding could leave gaps or overlaps. Each
    // start must equal the previous end, and the last end the length.
    const auto [a, b] = history_column_range(j, 7, 100);
    EXPECT_EQ(a, next);
    next = b;
  }
  EXPECT_EQ(next, 100u);
}

TEST(History, SeekTargetAndTimeText) {
  // The arguments are the mouse x, the plot's left edge, its width and the track's frames. For x =
  // 175 that is 75 / 300 = 0.25 of 48000, or 12000; positions outside the plot are clamped.
  EXPECT_DOUBLE_EQ(history_seek_frame(400.0f, 100.0f, 300.0f, 48000), 48000.0);
  EXPECT_DOUBLE_EQ(history_seek_frame(50.0f, 100.0f, 300.0f, 48000), 0.0);
  EXPECT_DOUBLE_EQ(history_seek_frame(175.0f, 100.0f, 300.0f, 48000), 12000.0);
  EXPECT_DOUBLE_EQ(history_seek_frame(175.0f, 100.0f, 300.0f, 0), 0.25);  // max(frames, 1)
  EXPECT_EQ(minutes_seconds(0.0), "0:00");
  // Whole seconds, cut like every other time display: 9.6 s is 0:09.
  EXPECT_EQ(minutes_seconds(9.6), "0:09");
  EXPECT_EQ(minutes_seconds(59.99), "0:59");
  EXPECT_EQ(minutes_seconds(60.0), "1:00");
  EXPECT_EQ(minutes_seconds(185.2), "3:05");
  EXPECT_EQ(minutes_seconds(-3.0), "0:00");
  EXPECT_EQ(minutes_seconds(std::nan("")), "0:00");
}

// --- Stereo ---

TEST(Stereo, CorrelationAndGoniometer) {
  // Flattens left and right pairs into the interleaved order that make_track expects.
  const auto stereo = [](std::vector<std::pair<float, float>> frames) {
    std::vector<float> s;
    for (auto [l, r] : frames) {
      s.push_back(l);
      s.push_back(r);
    }
    return make_track(std::move(s), 2, 48000);
  };
  const auto in_phase = stereo({{0.5f, 0.5f}, {-0.25f, -0.25f}, {0.1f, 0.1f}});
  const auto out_of_phase = stereo({{0.5f, -0.5f}, {-0.25f, 0.25f}});
  const auto one_sided = stereo({{0.5f, 0.0f}, {0.3f, 0.0f}});
  EXPECT_NEAR(stereo_correlation(*in_phase, 0, 3), 1.0, 1e-12);
  EXPECT_NEAR(stereo_correlation(*out_of_phase, 0, 2), -1.0, 1e-12);
  // With one side silent its energy is zero and the usual quotient would be 0 / 0, so a fixed 1.0
  // is returned. An empty range is handled the same way.
  EXPECT_EQ(stereo_correlation(*one_sided, 0, 2), 1.0);  // one side silent
  EXPECT_EQ(stereo_correlation(*in_phase, 0, 0), 1.0);   // play frame 0: no frames
  const auto mono = make_track({0.3f, -0.7f, 0.2f}, 1, 48000);
  // A mono track has no second channel to compare, so it counts as fully correlated.
  EXPECT_NEAR(stereo_correlation(*mono, 0, 3), 1.0, 1e-12);
  // A damaged frame is passed over.
  const auto damaged = stereo({{0.5f, -0.5f}, {kNaN, 0.25f}, {-0.25f, 0.25f}});
  // A single NaN would spoil the sums for the whole range; without that frame the other two are
  // exact opposites.
  EXPECT_NEAR(stereo_correlation(*damaged, 0, 3), -1.0, 1e-12);
  // Mono material lies on the vertical, out-of-phase on the horizontal.
  EXPECT_EQ(goniometer_offset(0.4f, 0.4f, 100.0f).x, 0.0f);
  // A negative y points up on the screen. At a size of 100, the sum of 0.8 moves the point by 38,
  // and with opposite signs the difference moves it by the same amount to the left.
  EXPECT_FLOAT_EQ(goniometer_offset(0.4f, 0.4f, 100.0f).y, -38.0f);
  EXPECT_EQ(goniometer_offset(0.4f, -0.4f, 100.0f).y, 0.0f);
  EXPECT_FLOAT_EQ(goniometer_offset(0.4f, -0.4f, 100.0f).x, -38.0f);
}

TEST(Stereo, MonoMixAndPlayFrame) {
  const auto t = make_track({1.0f, 0.0f, 0.5f, 0.5f, -1.0f, 0.0f}, 2, 48000);
  // The mix is the mean of the channels: (1.0 + 0.0) / 2 = 0.5, and so on for the three frames.
  EXPECT_EQ(mono_mix(*t, 0, 3), (std::vector<float>{0.5f, 0.5f, -0.5f}));
  // The end is clamped to the track's three frames, and a start beyond the end gives an empty
  // result instead of a read out of bounds.
  EXPECT_EQ(mono_mix(*t, 1, 99), (std::vector<float>{0.5f, -0.5f}));
  EXPECT_TRUE(mono_mix(*t, 5, 2).empty());
  EXPECT_EQ(play_frame(-5.0, 100), 0u);
  EXPECT_EQ(play_frame(std::nan(""), 100), 0u);
  EXPECT_EQ(play_frame(41.9, 100), 41u);
  // The upper limit is the frame count itself, not the last index, so the result fits as the
  // exclusive end of a range but must not be used to index a frame.
  EXPECT_EQ(play_frame(1e30, 100), 100u);
}

// --- Spectrum ---

TEST(Spectrum, FrequencyAxis) {
  // The axis ends at 0.49 times the sample rate, just under half of it, and at 20000 Hz at most:
  // 48000 * 0.49 = 23520 is cut.
  EXPECT_DOUBLE_EQ(spectrum_fmax(22050), 10804.5);
  EXPECT_EQ(spectrum_ticks(spectrum_fmax(22050)).size(), 3u);
  EXPECT_DOUBLE_EQ(spectrum_fmax(16000), 7840.0);
  const auto ticks = spectrum_ticks(spectrum_fmax(16000));
  // At 16000 Hz the axis stops at 7840 Hz and loses a tick that the 10804.5 Hz axis above still
  // shows.
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_STREQ(ticks[1].second, "1k");
  EXPECT_DOUBLE_EQ(spectrum_fmax(48000), 20000.0);
}

TEST(Spectrum, BandsRiseAtOnceAndFallAt36DbPerSecond) {
  const std::uint32_t rate = 48000;
  std::vector<float> tone(rate);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i) / rate);
  }
  tone.resize(2 * rate, 0.0f);  // a second of silence after the tone
  const auto track = make_track(tone, 1, rate);
  SpectrumState st;
  // The play position is the end of the tone, so the loud result means that the samples before the
  // position are analysed. The short frame time of 1/60 s shows that rising is not slowed down.
  update_spectrum(st, *track, rate, 1.0f / 60.0f);
  ASSERT_EQ(st.bands.size(), kSpectrumBands);
  ASSERT_EQ(st.window.size(), kSpectrumWindow);
  const auto loudest = std::max_element(st.bands.begin(), st.bands.end());
  EXPECT_GT(*loudest, -12.0f);
  const std::vector<float> before = st.bands;
  // In the silence the bands sink by 36 dB/s; a long frame counts as 0.1 s.
  update_spectrum(st, *track, rate + 8192, 0.05f);
  // The two updates count as 0.05 + 0.1 = 0.15 s, so a band sinks by 36 * 0.15 = 5.4 dB in total.
  update_spectrum(st, *track, rate + 8192, 2.0f);
  for (std::size_t k = 0; k < kSpectrumBands; ++k) {
    // Bands that were already very quiet are left out, since they are not required to sink by the
    // full amount.
    if (before[k] > -100.0f) {
      EXPECT_NEAR(st.bands[k], before[k] - 36.0f * 0.15f, 1e-3f) << k;
    }
  }
  // A state with the wrong sizes is rebuilt.
  st.bands.resize(3);
  st.window.clear();
  // Position 0 has no samples before it, so the rebuild has to work without any audio to analyse.
  update_spectrum(st, *track, 0, 0.0f);
  EXPECT_EQ(st.bands.size(), kSpectrumBands);
}

// --- Info tab ---

struct InfoFixture {
  // Declared first and so destroyed last: the directory stays in place as long as the app that
  // refers to a file in it.
  TempDir dir;
  TestApp t;
  fs::path path;

  explicit InfoFixture(const std::string& name, std::uint64_t size = 1000) {
    path = dir.path() / name;
    qd::testing::write_bytes(path.string(), "data");
    // 3 * 44100 + 11025 frames at 44100 Hz make 3.25 s, which the duration row shows as 0:03.250.
    t.load(make_track(std::vector<float>(2 * 44100 * 3 + 2 * 11025, 0.0f), 2, 44100), {}, path);
    // This size is independent of the four bytes written to disk, so large files can be tested
    // without creating them.
    t.app->loaded->size = size;
    // The bit depth is set on a copy, which then takes the place of the loaded track; the shared
    // one is not edited.
    auto track = std::make_shared<DecodedTrack>(*t.app->loaded->track);
    track->bits_per_sample = 16;
    t.app->loaded->track = track;
  }
  // Builds the model anew at each call, so tests can change the app in between. There must be a
  // loaded file, because the optional is dereferenced unchecked.
  InfoModel model() const { return *info_model(*t.app); }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& r : model().rows) out.push_back(r.label);
    return out;
  }
  std::string value(const std::string& label, std::size_t nth = 0) const {
    for (const auto& r : model().rows) {
      if (r.label == label && nth-- == 0) return r.value;
    }
    return "<none>";
  }
};

TEST(InfoTab, FileWithoutTags) {
  InfoFixture f("Kick 01.wav");
  EXPECT_EQ(info_model(*qd::testing::make_test_app()), std::nullopt);
  InfoModel m = f.model();
  EXPECT_EQ(m.title, "Kick 01");
  EXPECT_TRUE(m.artist_line.empty());
  EXPECT_FALSE(m.favorite);
  // Rows without a value are left out altogether, so this list is also a check that empty tags add
  // nothing.
  EXPECT_EQ(f.labels(), (std::vector<std::string>{"Key", "Tempo", "Format", "Duration", "Modified", "Folder", "File"}));
  // As long as loaded_analysis is empty the analysis counts as running; an Analysis without a key
  // or tempo means that it finished and found none.
  EXPECT_EQ(f.value("Key"), "calculating \u2026");
  EXPECT_EQ(f.value("Tempo"), "calculating \u2026");
  // The bit rate of uncompressed audio is computed from the format: 44100 * 2 * 16 = 1411200
  // bit/s.
  EXPECT_EQ(f.value("Format"), "WAV (verlustfrei)  \u00b7  44100 Hz  \u00b7  Stereo  \u00b7  16 Bit  \u00b7  1411 kbit/s");
  EXPECT_EQ(f.value("Duration"), "0:03.250  \u00b7  0.00 MB");
  EXPECT_EQ(f.value("Folder"), f.dir.path().string());
  EXPECT_EQ(f.value("File"), "Kick 01.wav");
  // The analysis arrives without results.
  f.t.app->loaded_analysis = Analysis{};
  EXPECT_EQ(f.value("Key"), "not detectable");
  EXPECT_EQ(f.value("Tempo"), "not detectable");
  // The file goes away: only the modification time is lost.
  fs::remove(f.path);
  // This row is read from the disk each time the model is built, while the others come from what
  // was loaded.
  EXPECT_EQ(f.value("Modified"), "<none>");
  EXPECT_EQ(f.value("File"), "Kick 01.wav");
}

TEST(InfoTab, ComputedKeyTempoAndTuning) {
  InfoFixture f("Pad.wav");
  // Tonic 9 counted in semitones from C is A, and the flag marks minor. The confidence word
  // follows from the fourth value, 0.1. A tuning of -8 cents gives 440 * 2^(-8/1200), about 438.0
  // Hz.
  f.t.app->loaded_analysis = Analysis{KeyResult{9, true, 0.8f, 0.1f, -8.0f}, Tempo{87.4f, 174.8f, 2.0f}};
  EXPECT_EQ(f.value("Key"), "A Moll  \u00b7  Camelot 8A  \u00b7  relative C Dur  \u00b7  ziemlich sicher  (calculated)");
  EXPECT_EQ(f.value("Tuning"), "-8 Cent  (A = 438.0 Hz)");
  EXPECT_EQ(f.value("Tempo"), "87 BPM  (or 175)  (calculated)");
  set_ui_language(Language::German);
  // The labels are translated as well, so the row has to be looked up by its German name.
  EXPECT_EQ(f.value("Tonart"), "A Moll  \u00b7  Camelot 8A  \u00b7  verwandt C Dur  \u00b7  ziemlich sicher  (berechnet)");
  set_ui_language(Language::English);
  // A damaged cache's tonic is taken modulo 12.
  f.t.app->loaded_analysis = Analysis{KeyResult{12, false, 0.5f, 0.0f, 7.9f}, std::nullopt};
  EXPECT_EQ(f.value("Key"), "C Dur  \u00b7  Camelot 8B  \u00b7  relative A Moll  \u00b7  unsicher  (calculated)");
  // A deviation of 7.9 cents stays hidden, whereas the 8 cents above got a row.
  EXPECT_EQ(f.value("Tuning"), "<none>");
  // Both limits, 0.1 and 0.04, belong to the better word. NaN must end in the weakest one.
  for (const auto& [gap, word] : {std::pair{0.1f, "ziemlich sicher"}, std::pair{0.0999f, "wahrscheinlich"},
                                  std::pair{0.04f, "wahrscheinlich"}, std::pair{0.0399f, "unsicher"},
                                  std::pair{kNaN, "unsicher"}}) {
    EXPECT_STREQ(key_confidence(gap), word) << gap;
  }
}

TEST(InfoTab, TagRowsAndStatedKeysAndTempos) {
  // The file name carries a key and a tempo of its own, which must appear next to those from the
  // tags.
  InfoFixture f("Bass_A minor_126bpm.wav");
  TrackMeta meta;
  meta.title = "Deep Bass";
  meta.artist = "Someone";
  meta.album = "Loops";
  meta.key = "F#m";
  // Spaces around the number are ignored, and 127.6 is rounded to 128.
  meta.bpm = " 127.6 ";
  meta.genre = "House";
  meta.cues = "3";
  f.t.app->loaded->meta = meta;
  // The extra "." makes the stored path differ as text, so the favourite is found only if paths
  // are normalised before they are compared.
  f.t.app->config.favorites = {f.dir.path() / "." / "Bass_A minor_126bpm.wav"};
  InfoModel m = f.model();
  EXPECT_EQ(m.title, "Deep Bass");
  EXPECT_TRUE(m.favorite);
  EXPECT_EQ(m.artist_line, (std::vector<std::string>{"Someone", "Loops"}));
  // Key and tempo have three rows each, in the order tag, file name, calculated. No analysis has
  // been set, so the third is still pending.
  EXPECT_EQ(f.labels(), (std::vector<std::string>{"Key", "Key", "Key", "Tempo", "Tempo", "Tempo", "Artist", "Album",
                                                  "Genre", "Cues", "Format", "Duration", "Modified", "Folder",
                                                  "File"}));
  EXPECT_EQ(f.value("Key", 0), "F# Moll  (tag)");
  EXPECT_EQ(f.value("Key", 1), "A Moll  (file name)");
  EXPECT_EQ(f.value("Tempo", 0), "128 BPM  (tag)");
  EXPECT_EQ(f.value("Tempo", 1), "126 BPM  (file name)");
  // A key tag that is not a key is shown as it is; a bpm tag that is not a
  // positive number adds no row.
  for (const char* bpm : {"fast", "0", "-5", "12a", "1e2"}) {
    meta.key = "weird key";
    meta.bpm = bpm;
    f.t.app->loaded->meta = meta;
    EXPECT_EQ(f.value("Key", 0), "weird key  (tag)");
    // The first tempo row now comes from the file name, which proves that the tag added none.
    EXPECT_EQ(f.value("Tempo", 0), "126 BPM  (file name)") << bpm;
  }
  f.t.app->config.favorites.clear();
  EXPECT_FALSE(f.model().favorite);
}

TEST(InfoTab, FormatLineAndSizes) {
  struct Case {
    std::string ext;
    bool lossy;
    std::size_t channels;
    std::optional<std::uint32_t> bits;
    std::uint64_t size;
    double duration;
    std::string line;
  };
  // WAV and AIFF rates follow from the format: 44100 * 3 * 24 gives 3175 kbit/s, and without a bit
  // depth there is no rate. MP3, OGG and FLAC use the file size: 4000000 * 8 / 200 s gives 160
  // kbit/s. A duration of zero drops the rate, while a size of zero shows 0 kbit/s.
  const Case cases[] = {
      {"wav", false, 2, 16, 0, 1.0, "WAV (verlustfrei)  \u00b7  44100 Hz  \u00b7  Stereo  \u00b7  16 Bit  \u00b7  1411 kbit/s"},
      {"aiff", false, 3, 24, 0, 1.0, "AIFF (verlustfrei)  \u00b7  44100 Hz  \u00b7  3 channels  \u00b7  24 Bit  \u00b7  3175 kbit/s"},
      {"wav", false, 1, std::nullopt, 0, 1.0, "WAV (verlustfrei)  \u00b7  44100 Hz  \u00b7  Mono"},
      {"mp3", true, 2, std::nullopt, 4000000, 200.0, "MP3 (verlustbehaftet)  \u00b7  44100 Hz  \u00b7  Stereo  \u00b7  160 kbit/s"},
      {"ogg", true, 2, std::nullopt, 4000000, 0.0, "OGG (verlustbehaftet)  \u00b7  44100 Hz  \u00b7  Stereo"},
      {"flac", false, 2, 16, 0, 10.0, "FLAC (verlustfrei)  \u00b7  44100 Hz  \u00b7  Stereo  \u00b7  16 Bit  \u00b7  0 kbit/s"},
  };
  set_ui_language(Language::English);
  for (const Case& c : cases) {
    EXPECT_EQ(info_format_line(c.ext, c.lossy, 44100, c.channels, c.bits, c.size, c.duration), c.line) << c.ext;
  }
  set_ui_language(Language::German);
  EXPECT_EQ(info_format_line("wav", false, 48000, 3, std::nullopt, 0, 1.0),
            "WAV (verlustfrei)  \u00b7  48000 Hz  \u00b7  3 Kan\u00e4le");
  set_ui_language(Language::English);
  // The size in the duration row, and the extension rule for the line.
  InfoFixture f("clip.MP3", 1073741824);
  // Sizes use powers of 1024: 2^30 bytes is the first value shown in GB. One byte less still falls
  // under MB and rounds up to 1024.00.
  EXPECT_EQ(f.value("Duration"), "0:03.250  \u00b7  1.00 GB");
  // The upper-case extension of the file must still be recognised as lossy. The first 22
  // characters end just after the closing bracket and its space.
  EXPECT_EQ(f.value("Format").substr(0, 22), "MP3 (verlustbehaftet) ");
  f.t.app->loaded->size = 1073741823;
  EXPECT_EQ(f.value("Duration"), "0:03.250  \u00b7  1024.00 MB");
}

}  // namespace
