// The header, transport and status bars: their texts and numbers directly,
// and the bars themselves drawn in a headless ImGui context with clicks fed
// through ImGuiIO.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <limits>

#include "app/app.h"
#include "app/bars.h"
#include "app/panel_widgets.h"
#include "app/panels.h"
#include "app/theme.h"
#include "text/time_text.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"

namespace fs = std::filesystem;
using namespace qd;

namespace {

// Saves the current UI language and puts it back on scope exit, which also covers a test that
// leaves early through an ASSERT. Scopes nest: FactsLine opens a German one while the English one
// is alive. They unwind in reverse, so German gives way to English and then to the language from
// before the test.
struct LanguageScope {
  explicit LanguageScope(Language l) : saved(ui_language()) { set_ui_language(l); }
  ~LanguageScope() { set_ui_language(saved); }
  Language saved;
};

// Builds silent audio, since the texts under test depend on length, rate, channels and bits but
// not on the signal. The buffer holds frames * channels samples, so track(10, 0, 0) has an empty
// one despite its 10 frames.
DecodedTrack track(std::size_t frames, std::size_t channels, std::uint32_t rate,
                   std::optional<std::uint32_t> bits = std::nullopt) {
  DecodedTrack t;
  t.channels = channels;
  t.sample_rate = rate;
  t.bits_per_sample = bits;
  t.samples.assign(frames * channels, 0.0f);
  return t;
}

// With scanned false the entry has no meta at all and the frames and rate arguments are dropped.
// That differs from a scanned row whose rate is 0, which has meta but still no usable length.
FileEntry row(std::uint64_t size, std::optional<std::uint64_t> frames, std::uint32_t rate, bool scanned = true) {
  FileEntry e;
  e.size = size;
  if (scanned) {
    TrackMeta m;
    m.frames = frames;
    m.sample_rate = rate;
    e.meta = m;
  }
  return e;
}

}  // namespace

// Rounding has to come before the split into minutes, otherwise 59.96 would give "0:60.0". The
// same input is held against tenths, thousandths and whole seconds, so it may carry in one text
// and not in another: 59.96 becomes 1:00.0 but stays 0:59.960. Negative and NaN inputs read as
// zero.
TEST(BarTexts, TimeTextsRoundBeforeSplittingMinutes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double secs;
    const char* position;
    const char* length;
    const char* hms;
  } cases[] = {
      {0.0, "0:00.0", "0:00.000", "0:00:00"},
      {125.34, "2:05.3", "2:05.340", "0:02:05"},
      {59.96, "1:00.0", "0:59.960", "0:01:00"},
      {59.9996, "1:00.0", "1:00.000", "0:01:00"},
      {0.25, "0:00.3", "0:00.250", "0:00:00"},  // ties away from zero, not to even
      {2.5, "0:02.5", "0:02.500", "0:00:03"},
      {3723.5, "62:03.5", "62:03.500", "1:02:04"},  // minutes are not limited to 59
      {-3.0, "0:00.0", "0:00.000", "0:00:00"},
      {nan, "0:00.0", "0:00.000", "0:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(position_text(c.secs), c.position);
    EXPECT_EQ(length_text(c.secs), c.length);
    EXPECT_EQ(hms_text(c.secs), c.hms);
  }
}

TEST(BarTexts, PlayStateAndPosition) {
  EXPECT_STREQ(play_state_label(true, 0.0), "Play:");
  EXPECT_STREQ(play_state_label(false, 10.0), "Pause:");
  EXPECT_STREQ(play_state_label(false, 0.0), "Stop:");
  EXPECT_DOUBLE_EQ(play_position_secs(72000.0, 48000), 1.5);
  EXPECT_DOUBLE_EQ(play_position_secs(3.0, 0), 3.0);  // a rate of 0 counts as 1
  EXPECT_DOUBLE_EQ(play_position_secs(-5.0, 48000), 0.0);
}

// The bit rate is the file size over the duration: 16000 bytes * 8 / 1 s = 128 kbps, and 31625 * 8
// / 2 s = 126.5 kbps. A pitch other than 0 adds the length at the changed speed, so 2 s at -12
// semitones (speed 0.5) becomes 4 s.
TEST(BarTexts, FactsLine) {
  LanguageScope english(Language::English);
  struct Case {
    const char* name;
    DecodedTrack t;
    std::uint64_t size;
    float pitch;
    const char* expected;
  } cases[] = {
      {"take.wav", track(48000, 2, 48000, 24), 288000, 0.0f, "48000 Hz, stereo, lossless, 24 Bit"},
      // Upper-case extension: lossy, the bit rate instead of the bits.
      {"Song.MP3", track(44100, 2, 44100, 16), 16000, 0.0f, "44100 Hz, stereo, lossy, 128 kbps"},
      // 126.5 kbps rounds away from zero.
      {"a.ogg", track(88200, 1, 44100), 31625, 0.0f, "44100 Hz, mono, lossy, 127 kbps"},
      // A lossy file of length 0 falls back to its bits, when known.
      {"empty.m4a", track(0, 2, 44100, 16), 100, 0.0f, "44100 Hz, stereo, lossy, 16 Bit"},
      {"empty.webm", track(0, 2, 44100), 100, 0.0f, "44100 Hz, stereo, lossy"},
      {"six.flac", track(10, 6, 96000), 100, 0.0f, "96000 Hz, 6 channels, lossless"},
      {"noext", track(10, 0, 0), 100, 0.0f, "0 Hz, 0 channels, lossless"},
      // An octave down: half the speed, twice the length.
      {"two.wav", track(96000, 2, 48000, 16), 1, -12.0f,
       "48000 Hz, stereo, lossless, 16 Bit  —  pitch -12.0 st (0:04.000)"},
      {"two.wav", track(96000, 2, 48000, 16), 1, 12.0f,
       "48000 Hz, stereo, lossless, 16 Bit  —  pitch +12.0 st (0:01.000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(facts_line(c.t, fs::path("/music") / c.name, c.size, c.pitch), c.expected);
  }
  // From here to the end of the test the texts are German. The length follows from the speed
  // 2^(0.5/12), about 1.0293: 2 s / 1.0293 = 1.943 s.
  LanguageScope german(Language::German);
  EXPECT_EQ(facts_line(track(96000, 3, 48000), "x.wav", 1, 0.5f),
            "48000 Hz, 3 Kanäle, lossless  —  Pitch +0.5 st (0:01.943)");
}

// Negative zero must print with a plus sign like ordinary zero, and 0.25 rounds away from zero to
// 0.3. Speed is 2^(pitch/12), so 12 semitones double or halve it.
TEST(BarTexts, PitchLabelAndSpeed) {
  EXPECT_EQ(pitch_label(0.0f), "Pitch +0.0 st");
  EXPECT_EQ(pitch_label(-0.0f), "Pitch +0.0 st");
  EXPECT_EQ(pitch_label(-3.5f), "Pitch -3.5 st");
  EXPECT_EQ(pitch_label(0.25f), "Pitch +0.3 st");
  EXPECT_FLOAT_EQ(speed_for_pitch(-12.0f), 0.5f);
  EXPECT_FLOAT_EQ(speed_for_pitch(12.0f), 2.0f);
  EXPECT_FLOAT_EQ(speed_for_pitch(0.0f), 1.0f);
}

// Units are binary and the switch to GB is made on the byte count, not on the rounded text. One
// byte below 2^30 therefore still prints as 1024.00 MB. GB is the last unit here, so 5 * 2^40
// bytes give 5120.00 GB.
TEST(BarTexts, SizeText) {
  EXPECT_EQ(size_text(0), "0.00 MB");
  EXPECT_EQ(size_text(3 * 524288), "1.50 MB");
  EXPECT_EQ(size_text((std::uint64_t{1} << 30) - 1), "1024.00 MB");
  EXPECT_EQ(size_text(std::uint64_t{1} << 30), "1.00 GB");
  EXPECT_EQ(size_text(std::uint64_t{5} << 40), "5120.00 GB");
}

// The second argument lists indexes into the entries, the third is the number of selected rows.
// Rows of unknown length add nothing to the sum but turn it into a lower bound, marked with ≥:
// rows 0, 1 and 2 give 90 + 30 = 120 s. An empty listing has an exact duration of zero and no
// mark.
TEST(BarTexts, ListingSummary) {
  LanguageScope english(Language::English);
  const std::vector<FileEntry> entries = {
      row(1048576, 48000 * 90, 48000),   // 90 s
      row(1048576, std::nullopt, 0, false),  // not scanned yet
      row(1048576, 44100 * 30, 44100),   // 30 s
      row(1048576, 1000, 0),             // rate 0: undetermined
  };
  EXPECT_EQ(listing_summary(entries, {0, 1, 2}, 0), "3 files, 3.00 MB, duration ≥ 0:02:00");
  EXPECT_EQ(listing_summary(entries, {0, 2}, 1), "2 files, 2.00 MB, duration 0:02:00");
  EXPECT_EQ(listing_summary(entries, {0, 2}, 2), "2 files, 2.00 MB, duration 0:02:00 — 2 selected");
  EXPECT_EQ(listing_summary(entries, {3}, 0), "1 files, 1.00 MB, duration ≥ 0:00:00");
  EXPECT_EQ(listing_summary(entries, {}, 0), "0 files, 0.00 MB, duration 0:00:00");
  // Half a second rounds up.
  const std::vector<FileEntry> half = {row(0, 3, 2)};
  // 3 frames at 2 Hz last 1.5 s, which is shown as 2 s.
  EXPECT_EQ(listing_summary(half, {0}, 0), "1 files, 0.00 MB, duration 0:00:02");
  LanguageScope german(Language::German);
  EXPECT_EQ(listing_summary(entries, {0, 1}, 3), "2 Dateien, 2.00 MB, Spielzeit ≥ 0:01:30 — 3 markiert");
}

// Picks the smallest image that covers 36 points times the scale, rounded up to whole pixels. At
// scale 6 that is 216 px, more than the largest image has, so the last one is used. The textures
// can be null because the choice rests on the sizes.
TEST(BarTexts, LogoRendering) {
  std::vector<StartImage> images;
  for (float s : {32.0f, 48.0f, 64.0f, 96.0f, 128.0f, 192.0f}) images.push_back(StartImage{nullptr, {s, s}});
  EXPECT_EQ(logo_image_index(images, 1.0f), 1u);    // 36 px: the 48 one
  EXPECT_EQ(logo_image_index(images, 1.34f), 2u);   // ceil(48.24) = 49: the 64 one
  EXPECT_EQ(logo_image_index(images, 2.0f), 3u);    // 72: the 96 one
  EXPECT_EQ(logo_image_index(images, 6.0f), 5u);    // nothing big enough: the largest
  EXPECT_EQ(logo_image_index(images, 0.0f), 1u);    // unknown scale counts as 1
  EXPECT_EQ(logo_image_index({}, 1.0f), std::nullopt);
}

TEST(BarTexts, VersionLabel) {
  // Just the fixed beginning and the separator after the bracket are checked, so the text between
  // and after them may differ from build to build.
  const std::string v = version_label();
  EXPECT_EQ(v.rfind("quillendrift 0.9.7 (Build ", 0), 0u) << v;
  EXPECT_NE(v.find(")  ·  "), std::string::npos) << v;
}

namespace {

// An application object with an engine on a scripted output and a loaded
// two-second track, drawn by one bar body per frame in a window laid out
// like the bar's panel.
class BarGui : public ::testing::Test {
 protected:
  // The members are initialized before this body runs, so the app and the audio output already
  // exist when the engine is attached. English is set because the bars draw translated texts.
  BarGui() {
    set_ui_language(Language::English);
    app->engine = std::make_unique<Engine>(audio);
    app->palette = theme_palette(true);
  }
  // LanguageSwitch ends in German, so the language is reset for whatever test runs next.
  ~BarGui() override { set_ui_language(Language::English); }

  // Fills the app's loaded file directly, without queuing a load job, and the path is just a name.
  // The size matches the track: 96000 frames * 2 channels * 2 bytes = 384000.
  void load(const fs::path& p) {
    LoadedFile f;
    f.path = p;
    f.track = std::make_shared<const DecodedTrack>(track(96000, 2, 48000, 16));
    f.size = 384000;
    app->loaded = std::move(f);
  }
  // Dereferences the engine, so it needs the one the constructor attached. Tests use it both to
  // set up a playback state and to see what the bars wrote.
  PlaybackShared& shared() { return *app->engine->shared(); }

  // Runs one complete ImGui frame around the body, which a test must set first: calling an empty
  // std::function throws. Mouse state placed in ImGuiIO beforehand takes effect in NewFrame, so a
  // change of input needs another frame() to be seen.
  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    // The padding is zeroed so that the cursor position below alone sets the margins, 8 points
    // across and 4 down. Begin reads the style value, so it has to be pushed before that call.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("bar", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::SetCursorPos(ImVec2(8, 4));
    // The group keeps later lines of the body starting at x = 8 instead of at the window's edge.
    ImGui::BeginGroup();
    body(*app);
    ImGui::EndGroup();
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
  }

  // Rebuilds the ID ImGui gives an item placed directly in the window: a hash of the label seeded
  // with the window's ID. Items inside a PushID scope would not match. The whole label counts,
  // including the part before "##", as in "Auto##autoplay". The window must have been drawn once,
  // or the lookup returns null.
  ImGuiID item_id(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName("bar");
    return ImHashStr(name, 0, w->ID);
  }

  // Moves the pointer along the first row until the item is under it.
  std::optional<ImVec2> locate(const char* name) {
    // This first frame creates the window that item_id looks up and that the hover test needs.
    frame();
    const ImGuiID id = item_id(name);
    // Tries three heights, the middle of the row first. Steps of 3 points could miss a narrower
    // item. At a width of 1400 a sweep takes 466 frames, so an absent item costs about 1400 frames
    // before nullopt is returned.
    for (float y : {17.0f, 12.0f, 25.0f}) {
      for (float x = 2.0f; x < ImGui::GetIO().DisplaySize.x; x += 3.0f) {
        ImGui::GetIO().MousePos = ImVec2(x, y);
        frame();
        // HoveredId is filled in while the items are drawn, so it is read after the frame that
        // used this pointer position.
        if (ImGui::GetCurrentContext()->HoveredId == id) return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }

  // Hover, press and release get a frame apiece. ImGui finds clicks by comparing the button with
  // the previous frame, and an ordinary button fires on release after it took the press, so
  // merging the steps would lose the click.
  void click_at(ImVec2 p) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = p;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  // A failed ASSERT returns from this helper but not from the calling test, which goes on with its
  // next expectations.
  void click(const char* name) {
    const auto p = locate(name);
    ASSERT_TRUE(p) << name;
    click_at(*p);
  }

  // Declared before app, so it is destroyed after the app and the engine that was built on this
  // output.
  qd::testing::FakeAudioOutput audio;
  qd::testing::FakeWorkers workers;
  std::unique_ptr<App> app = qd::testing::make_test_app();
  std::function<void(App&)> body;
  qd::testing::HeadlessImGui gui{ImVec2(1400, 200)};
};

}  // namespace

// Drawing alone must pass the values on, with no click and no loaded file. The slider value is
// squared to a gain, 0.5 to 0.25, and the pitch becomes a speed, -12 semitones to 0.5.
TEST_F(BarGui, EveryFrameSendsTheVolumeSquaredAndThePitchAsSpeed) {
  body = transport_bar;
  struct Case {
    float volume, gain, pitch, speed;
  } cases[] = {{0.5f, 0.25f, -12.0f, 0.5f}, {1.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 12.0f, 2.0f}};
  for (const auto& c : cases) {
    app->config.volume = c.volume;
    app->pitch = c.pitch;
    frame();
    EXPECT_FLOAT_EQ(shared().volume.load(), c.gain);
    EXPECT_FLOAT_EQ(shared().speed.load(), c.speed);
  }
}

// The selection counts as a half-open range: 1000 is inside and plays on from there, while 2000
// and 999.5 are outside and jump to 1000.
TEST_F(BarGui, PlayPauseStartsAtTheSelectionWhenOutsideIt) {
  app->selection = Selection{true, 1000, 2000};
  struct Case {
    double position;
    double starts_at;
  } cases[] = {{5000.0, 1000.0}, {1500.0, 1500.0}, {2000.0, 1000.0}, {999.5, 1000.0}, {1000.0, 1000.0}};
  load("/music/a.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    // Starts each case paused even if the one before it failed, since toggle_play acts on the
    // current state.
    shared().playing.store(false);
    shared().position.store(c.position);
    toggle_play(*app);
    EXPECT_TRUE(shared().playing.load());
    EXPECT_DOUBLE_EQ(shared().position.load(), c.starts_at);
    toggle_play(*app);  // pauses where it is
    EXPECT_FALSE(shared().playing.load());
    EXPECT_DOUBLE_EQ(shared().position.load(), c.starts_at);
  }
  // Without a loaded file the button does nothing.
  app->loaded.reset();
  shared().position.store(5000.0);
  toggle_play(*app);
  EXPECT_FALSE(shared().playing.load());
  EXPECT_DOUBLE_EQ(shared().position.load(), 5000.0);
}

// The steps share one app and build on each other: the selection and position left by one click
// are the starting point of the next.
TEST_F(BarGui, TransportButtons) {
  body = transport_bar;
  load("/music/a.wav");
  app->selection = Selection{true, 1000, 2000};
  shared().position.store(5000.0);
  click("##play");
  EXPECT_TRUE(shared().playing.load());
  EXPECT_DOUBLE_EQ(shared().position.load(), 1000.0);

  // Stop rewinds to the selection's start, without one to 0, and works
  // without a loaded file too.
  shared().position.store(1500.0);
  click("##stop");
  EXPECT_FALSE(shared().playing.load());
  EXPECT_DOUBLE_EQ(shared().position.load(), 1000.0);
  // The start and end stay at 1000 and 2000. The rewind to 0 below shows that the active flag
  // decides, not the stored bounds.
  app->selection.active = false;
  app->loaded.reset();
  shared().position.store(1500.0);
  click("##stop");
  EXPECT_DOUBLE_EQ(shared().position.load(), 0.0);

  // Loop without a selection: the whole track, 0 to 0.
  shared().loop_start.store(7);
  shared().loop_end.store(9);
  click("##loop");
  EXPECT_TRUE(app->config.looping);
  EXPECT_TRUE(shared().looping.load());
  EXPECT_EQ(shared().loop_start.load(), 0u);
  EXPECT_EQ(shared().loop_end.load(), 0u);
  app->selection = Selection{true, 300, 400};
  // Switching looping off still leaves the current selection's bounds, 300 to 400, in the shared
  // state.
  click("##loop");
  EXPECT_FALSE(app->config.looping);
  EXPECT_FALSE(shared().looping.load());
  EXPECT_EQ(shared().loop_start.load(), 300u);
  EXPECT_EQ(shared().loop_end.load(), 400u);

  // Compared with the value before the click, so the test does not depend on the default setting.
  const bool autoplay = app->config.autoplay;
  click("Auto##autoplay");
  EXPECT_EQ(app->config.autoplay, !autoplay);

  app->pitch = 5.0f;
  click("0##pitch_reset");
  EXPECT_EQ(app->pitch, 0.0f);
}

// The fake workers record the requested loads, and the list grows with each click, so the second
// request is at index 1. Stepping back from c to b shows that the first click had already moved
// the selection.
TEST_F(BarGui, PreviousAndNextStepThroughTheList) {
  body = transport_bar;
  for (const char* n : {"a", "b", "c"}) {
    FileEntry e;
    e.path = fs::path("/music") / (std::string(n) + ".wav");
    e.name = n;
    e.type = "wav";
    app->entries.push_back(e);
  }
  app->selected = {1};
  click("##next");
  ASSERT_EQ(workers.jobs().loads.size(), 1u);
  EXPECT_EQ(workers.jobs().loads[0].path, fs::path("/music/c.wav"));
  click("##previous");  // from the now selected c
  ASSERT_EQ(workers.jobs().loads.size(), 2u);
  EXPECT_EQ(workers.jobs().loads[1].path, fs::path("/music/b.wav"));
}

TEST_F(BarGui, HeaderStarTogglesTheFavouriteAndTheBrandOpensInfo) {
  body = header_panel;
  load("/music/a.wav");
  app->config.favorites = {"/other.wav"};
  click("##favorite");
  EXPECT_EQ(app->config.favorites, (std::vector<fs::path>{"/other.wav", "/music/a.wav"}));
  // A path equal component by component counts as the same favourite.
  app->config.favorites = {"/other.wav", "/music//a.wav/"};
  click("##favorite");
  EXPECT_EQ(app->config.favorites, (std::vector<fs::path>{"/other.wav"}));

  EXPECT_FALSE(app->show_info);
  click("brand");
  EXPECT_TRUE(app->show_info);
}

TEST_F(BarGui, LanguageSwitch) {
  body = status_bar;
  set_ui_language(Language::German);
  // The setting stays "auto" when the label of the language already in use is clicked. Otherwise
  // that click would pin the language and stop it from following the system.
  app->config.language = "auto";
  // The current language's label changes nothing.
  click("##lang_de");
  EXPECT_EQ(app->config.language, "auto");
  EXPECT_EQ(ui_language(), Language::German);
  click("##lang_en");
  EXPECT_EQ(app->config.language, "en");
  EXPECT_EQ(ui_language(), Language::English);
  click("##lang_de");
  EXPECT_EQ(app->config.language, "de");
  EXPECT_EQ(ui_language(), Language::German);
}

namespace {
// Counts the requests so that a test can tell an extra frame was asked for.
struct CountingRepaint : RepaintHandle {
  int requests = 0;
  void request_repaint() noexcept override { ++requests; }
};
}  // namespace

TEST_F(BarGui, ThemeSwitchReplacesThePalette) {
  body = status_bar;
  // The test keeps its own pointer of the concrete type, since it reads the counter after handing
  // the handle to the app.
  auto repaint = std::make_shared<CountingRepaint>();
  app->repaint = repaint;
  app->config.dark = true;
  // The search for the switch draws many frames before the click. A count of exactly 1 afterwards
  // also shows that idle and hovered frames request no repaint.
  click("##theme");
  EXPECT_FALSE(app->config.dark);
  EXPECT_EQ(app->palette, theme_palette(false));
  // The panels drawn before the switch used the old colours: one more frame.
  EXPECT_EQ(repaint->requests, 1);
  click("##theme");
  EXPECT_TRUE(app->config.dark);
  EXPECT_EQ(app->palette, theme_palette(true));
}

TEST_F(BarGui, VersionAndUpdateNotice) {
  body = status_bar;
  // Finding nothing here takes a full sweep at all three heights, so the notice is absent and not
  // merely elsewhere in the row.
  EXPECT_FALSE(locate("##update_notice"));  // only with a release
  click("##version");
  EXPECT_TRUE(app->show_info);
  Release r;
  r.version = "1.0.0";
  app->update_release = r;
  click("##update_notice");
  EXPECT_TRUE(app->show_update);
}

// The right-hand group ends at the bar's right margin; the theme switch sits
// 4 points right of the language labels, like the gaps between them.
TEST_F(BarGui, StatusControlsLayout) {
  body = status_bar;
  qd::testing::ItemFinder items([this] { frame(); });
  const auto theme = items.rect("bar", {"##theme"});
  const auto en = items.rect("bar", {"##lang_en"});
  const auto de = items.rect("bar", {"##lang_de"});
  // Stops before the rectangles are dereferenced if one of the items was not found.
  ASSERT_TRUE(theme && en && de);
  // The right margin of 8 mirrors the left one set in frame(): at a width of 1400 the switch ends
  // at 1392.
  EXPECT_NEAR(theme->Max.x, ImGui::GetIO().DisplaySize.x - 8.0f, 0.01f);
  EXPECT_NEAR(theme->GetWidth(), 24.0f, 0.01f);
  EXPECT_NEAR(theme->Min.x - en->Max.x, 4.0f, 0.01f);
  EXPECT_LT(de->Max.x, en->Min.x);
}

TEST_F(BarGui, LongTextsAreCutToTheirRoom) {
  // Measuring text needs the current font, which NewFrame sets up. Nothing is drawn, so the test
  // closes with EndFrame and does not use frame() or a body.
  ImGui::NewFrame();
  EXPECT_EQ(fit_text(20.0f, "short name", 1000.0f), "short name");
  std::string umlauts;
  for (int i = 0; i < 60; ++i) umlauts += "äöü";
  const std::string cut = fit_text(20.0f, umlauts, 100.0f);
  // The ellipsis takes three bytes in UTF-8. Without this check a shorter result would make size()
  // - 3 wrap around and substr throw.
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  const std::string kept = cut.substr(0, cut.size() - 3);
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(umlauts.compare(0, kept.size(), kept), 0);
  EXPECT_EQ(kept.size() % 2, 0u);  // whole two-byte characters only
  EXPECT_LE(text_width_at(20.0f, cut), 100.0f);
  EXPECT_GT(text_width_at(20.0f, kept + "ä…"), 100.0f);  // the longest that fits
  // When not even the ellipsis fits, the result is empty.
  EXPECT_EQ(fit_text(20.0f, umlauts, 1.0f), "");
  ImGui::EndFrame();
}
