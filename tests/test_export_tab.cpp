// The "Export / Slicing" tab and the convert dialog, drawn headlessly: real
// exports into a temporary folder, slice names and boundaries, the option
// row's depth rule, the convert button and the dialog's states; and the
// desktop folder dialog through fake dialog programs on PATH.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/convert_dialog.h"
#include "app/export_options.h"
#include "app/export_tab.h"
#include "app/panels.h"
#include "app/update_windows.h"
#include "decode/decoder.h"
#include "fft/markers.h"
#include "fakes/test_support.h"
#include "i18n/i18n.h"
#include "mp3/mp3.h"
#include "platform/folder_picker.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing_support::ScopedEnv;
using qd::testing_support::TempDir;
using qd::testing_support::wait_until;

namespace {

constexpr const char* kWindow = "tab";

DecodedTrackPtr tone(std::size_t frames, std::size_t channels = 2, std::uint32_t rate = 48000) {
  auto t = std::make_shared<DecodedTrack>();
  t->channels = channels;
  t->sample_rate = rate;
  t->bits_per_sample = 16;
  t->samples.resize(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    for (std::size_t c = 0; c < channels; ++c) t->samples[i * channels + c] = v;
  }
  return t;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::size_t frames_of(const fs::path& file) {
  auto r = decode_file(file.string());
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? r->frames() : 0;
}

// An App without window or audio, a headless ImGui context whose frames draw
// one body in a full-size window, and a folder dialog that answers from
// `pick` and counts how often it was asked.
class TabTest : public ::testing::Test {
 protected:
  TabTest() : saved_picker_(folder_picker()) {
    set_ui_language(Language::English);
    out_ = dir_.path() / "out";
    fs::create_directories(out_);
    pick = out_;
    // Runs on the dialog's worker; read here once its answer was taken.
    folder_picker() = [this](const FolderDialog& dialog, const std::atomic<bool>&) {
      titles.push_back(dialog.title);
      return pick;
    };
    draw = [this] { export_slicing_tab(*app); };
  }
  ~TabTest() override { folder_picker() = saved_picker_; }

  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    draw();
    ImGui::End();
    ImGui::Render();
  }
  bool click(std::initializer_list<const char*> path) { return items_.click(kWindow, path); }

  // The folder dialog answers on its worker, and exports run on theirs:
  // waits for the answer and for the exports' outcome, and takes them as
  // the next frames do.
  void settle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app->folder_request && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app->poll_folder_dialog();
    }
    ASSERT_FALSE(app->folder_request) << "the folder dialog never answered";
    while (app->exports.busy() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app->poll_exports();
    }
    ASSERT_FALSE(app->exports.busy()) << "an export never finished";
  }

  void load(const std::string& name, DecodedTrackPtr track) {
    LoadedFile f;
    f.path = dir_.path() / name;
    f.track = std::move(track);
    app->loaded = std::move(f);
  }
  void select(std::uint64_t start, std::uint64_t end) {
    app->selection.active = true;
    app->selection.start = start;
    app->selection.end = end;
  }

  TempDir dir_;
  // A settings folder of the test's own: choosing the export folder saves
  // the settings.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().string()};
  ScopedEnv appdata_{"APPDATA", nullptr};
  fs::path out_;
  std::unique_ptr<App> app = qd::testing::make_test_app();
  std::optional<fs::path> pick;
  std::vector<std::string> titles;
  std::function<void()> draw;

 private:
  FolderPicker saved_picker_;
  qd::testing::HeadlessImGui gui_{ImVec2(1400, 500)};
  qd::testing::ItemFinder items_{[this] { frame(); }};
};

}  // namespace

// ---- the selection ------------------------------------------------------------

TEST_F(TabTest, SelectionIsWrittenUnderTheNextFreeCutName) {
  load("kick.flac", tone(4800));
  app->config.export_settings.format = ExportFormat::Wav;
  select(1000, 3000);
  ASSERT_TRUE(click({"export_buttons", "Export selection###sel"}));
  settle();
  EXPECT_EQ(app->status, "Written: " + (out_ / "kick_cut.wav").string());
  EXPECT_EQ(frames_of(out_ / "kick_cut.wav"), 2000u);
  // The folder was asked for once and is kept, and its save was started
  // when the export began (the next start looks there for what an export
  // cut short left); the save runs on a worker, so it is waited for here.
  EXPECT_EQ(titles, std::vector<std::string>{"Choose target folder"});
  EXPECT_EQ(app->config.export_dir, out_);
  EXPECT_TRUE(app->config_saving.running() || Config::load().export_dir == out_);
  app->finish_saves(std::chrono::steady_clock::now() + std::chrono::seconds(10), false);
  EXPECT_EQ(Config::load().export_dir, out_);

  // The export runs on its own thread: until its file is complete, the
  // status line says that it is at work, and nothing has the name yet.
  ASSERT_TRUE(click({"export_buttons", "Export selection###sel"}));
  EXPECT_EQ(app->status, "Exporting the selection …");
  settle();
  EXPECT_EQ(app->status, "Written: " + (out_ / "kick_cut_2.wav").string());
  EXPECT_EQ(names_in(out_), (std::set<std::string>{"kick_cut.wav", "kick_cut_2.wav"}));
  EXPECT_EQ(titles.size(), 1u);
}

TEST_F(TabTest, TheStemIsTheNameBeforeItsLastDot) {
  struct Case {
    const char* loaded;
    const char* written;
  } cases[] = {
      {"a.b.c.wav", "a.b.c_cut.aiff"},
      {".hidden", ".hidden_cut.aiff"},
      {"noext", "noext_cut.aiff"},
      {"take 1.mp3", "take 1_cut.aiff"},
  };
  app->config.export_settings.format = ExportFormat::Aiff;
  app->config.export_dir = out_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded);
    load(c.loaded, tone(2000));
    select(0, 1000);
    export_selection(*app);
    settle();
    EXPECT_TRUE(fs::exists(out_ / c.written)) << app->status;
  }
}

TEST_F(TabTest, NothingHappensWithoutAFolderAFileOrASelection) {
  app->status = "before";
  // Cancelled folder dialog: no file, no message, no folder stored.
  pick.reset();
  load("kick.wav", tone(4800));
  select(0, 100);
  export_selection(*app);
  settle();
  app->markers = {1000};
  export_slices(*app);
  settle();
  EXPECT_EQ(titles.size(), 2u);
  EXPECT_FALSE(app->config.export_dir.has_value());
  EXPECT_EQ(app->status, "before");

  // No selection: the button is disabled and the dialog is not asked for.
  app->selection.active = false;
  ASSERT_TRUE(click({"export_buttons", "Export selection###sel"}));
  // No loaded file.
  app->loaded.reset();
  select(0, 100);
  export_selection(*app);
  export_slices(*app);
  EXPECT_EQ(titles.size(), 2u);
  EXPECT_EQ(app->status, "before");
  EXPECT_TRUE(names_in(out_).empty());
}

TEST_F(TabTest, AFailedSelectionExportReportsItsErrorAndLeavesNoEmptyFile) {
  load("kick.wav", tone(4800));
  app->config.export_dir = out_;
  select(2000, 2000);
  export_selection(*app);
  settle();
  EXPECT_EQ(app->status, "Error: empty region");
  EXPECT_TRUE(names_in(out_).empty());

  set_ui_language(Language::German);
  select(3000, 100);
  export_selection(*app);
  settle();
  EXPECT_EQ(app->status.rfind("Fehler: ", 0), 0u) << app->status;
  EXPECT_TRUE(names_in(out_).empty());
}

// ---- slices -----------------------------------------------------------------------

TEST(SliceBoundaries, SortedDistinctMarkersInsideTheTrack) {
  EXPECT_EQ(slice_boundaries({48000, 0, 96000, 48000, 500000}, 200000),
            (std::vector<std::uint64_t>{0, 48000, 96000, 200000}));
  EXPECT_EQ(slice_boundaries({200000, 700000}, 200000), (std::vector<std::uint64_t>{0, 200000}));
  EXPECT_EQ(slice_boundaries({}, 0), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(slice_stem("take", 1), "take_001");
  EXPECT_EQ(slice_stem("take", 999), "take_999");
  EXPECT_EQ(slice_stem("take", 1000), "take_1000");
}

TEST_F(TabTest, SlicesAreWrittenBetweenTheMarkers) {
  load("loop.wav", tone(200000, 1));
  app->config.export_settings.format = ExportFormat::Flac;
  app->markers = {48000, 0, 96000, 48000, 500000};
  ASSERT_TRUE(click({"export_buttons", "Export slices (6)###slices"}));
  settle();
  EXPECT_EQ(app->status, "3 slices written to " + out_.string());
  EXPECT_EQ(names_in(out_), (std::set<std::string>{"loop_001.flac", "loop_002.flac", "loop_003.flac"}));
  EXPECT_EQ(frames_of(out_ / "loop_001.flac"), 48000u);
  EXPECT_EQ(frames_of(out_ / "loop_002.flac"), 48000u);
  EXPECT_EQ(frames_of(out_ / "loop_003.flac"), 104000u);
  // The markers themselves stay as they were.
  EXPECT_EQ(app->markers.size(), 5u);
}

TEST_F(TabTest, MarkersOutsideTheTrackGiveOneWholeSlice) {
  load("loop.wav", tone(5000, 1));
  app->markers = {5000, 9000};
  export_slices(*app);
  settle();
  EXPECT_EQ(app->status, "1 slices written to " + out_.string());
  EXPECT_EQ(frames_of(out_ / "loop_001.wav"), 5000u);
}

TEST_F(TabTest, FailedSlicesAreCountedAndTheOthersStillWritten) {
  load("loop.wav", tone(5000, 1));
  app->markers = {1000, 2000};
  app->config.export_dir = dir_.path() / "gone";
  export_slices(*app);
  EXPECT_EQ(app->status, "Exporting 3 slices …");
  settle();
  EXPECT_EQ(app->status, "0 slices written to " + (dir_.path() / "gone").string() + ", 3 errors");

  // A slice whose name is taken by a folder moves to the next free name.
  app->config.export_dir = out_;
  fs::create_directories(out_ / "loop_002.wav");
  set_ui_language(Language::German);
  export_slices(*app);
  EXPECT_EQ(app->status, "3 Slices werden exportiert …");
  settle();
  EXPECT_EQ(app->status, "3 Slices geschrieben nach " + out_.string());
  EXPECT_TRUE(fs::is_regular_file(out_ / "loop_002_2.wav"));
}

TEST_F(TabTest, TheSlicesButtonIsDisabledWithoutMarkers) {
  load("loop.wav", tone(5000, 1));
  ASSERT_TRUE(click({"export_buttons", "Export slices (1)###slices"}));
  EXPECT_TRUE(titles.empty());
  EXPECT_TRUE(names_in(out_).empty());
}

// ---- MP3 without the library ------------------------------------------------------

// No test here needs the real library: this program runs as if it were not
// installed (the opener can only be replaced before the first load).
const bool kLameHidden = set_lame_opener([](const std::string&) -> void* { return nullptr; });

TEST_F(TabTest, Mp3WithoutTheLibraryReportsTheMissingLibrary) {
  ASSERT_TRUE(kLameHidden);
  ASSERT_FALSE(mp3_available());
  load("kick.wav", tone(4800));
  app->config.export_dir = out_;
  app->config.export_settings.format = ExportFormat::Mp3;
  frame();  // the row with its hint draws without the library
  select(0, 2000);
  export_selection(*app);
  settle();
  EXPECT_EQ(app->status, "Error: " + mp3_missing_dll_message());
  app->markers = {1000};
  export_slices(*app);
  settle();
  EXPECT_EQ(app->status, "0 slices written to " + out_.string() + ", 2 errors");
  EXPECT_TRUE(names_in(out_).empty());
}

// ---- the options row ----------------------------------------------------------------

TEST_F(TabTest, FloatDepthOnlyStaysWithWav) {
  // Each step sets the format (and maybe the depth) and draws one frame.
  struct Step {
    ExportFormat format;
    std::optional<SampleDepth> set_depth;
    SampleDepth depth_after;
  } steps[] = {
      {ExportFormat::Wav, SampleDepth::Float32, SampleDepth::Float32},
      {ExportFormat::Aiff, std::nullopt, SampleDepth::Pcm24},
      {ExportFormat::Wav, std::nullopt, SampleDepth::Pcm24},
      // MP3 and Ogg have no depth box: the setting waits for the next switch.
      {ExportFormat::Ogg, SampleDepth::Float32, SampleDepth::Float32},
      {ExportFormat::Flac, std::nullopt, SampleDepth::Pcm24},
  };
  Settings& s = app->config.export_settings;
  for (const Step& st : steps) {
    s.format = st.format;
    if (st.set_depth) s.depth = *st.set_depth;
    frame();
    EXPECT_EQ(s.depth, st.depth_after) << label(st.format);
  }
}

TEST(ExportOptions, Labels) {
  set_ui_language(Language::English);
  EXPECT_EQ(rate_label(0), "Rate: original");
  EXPECT_EQ(rate_label(44100), "44100 Hz");
  EXPECT_EQ(target_folder_label(std::nullopt), "Target folder: choose …");
  EXPECT_EQ(target_folder_label(fs::path("/x/y")), "Target folder: /x/y");
  EXPECT_EQ(target_folder_label(fs::path("/x/\xff")), "Target folder: /x/\xEF\xBF\xBD");
  EXPECT_EQ(folder_dialog_notice_text(), "Choose a folder in the dialog …");
  set_ui_language(Language::German);
  EXPECT_EQ(rate_label(0), "Rate: Original");
  EXPECT_EQ(target_folder_label(std::nullopt), "Zielordner: wählen …");
  EXPECT_EQ(folder_dialog_notice_text(), "Ordner im Dialog wählen …");
  set_ui_language(Language::English);
}

TEST_F(TabTest, TheTargetFolderButtonReplacesTheFolderUnlessCancelled) {
  app->config.export_dir = dir_.path();
  ASSERT_TRUE(click({"###target_folder"}));
  settle();
  EXPECT_EQ(app->config.export_dir, out_);
  pick.reset();
  ASSERT_TRUE(click({"###target_folder"}));
  settle();
  EXPECT_EQ(app->config.export_dir, out_);
  EXPECT_EQ(titles.size(), 2u);
}

// ---- markers ------------------------------------------------------------------------

TEST_F(TabTest, MarkerButtons) {
  // Without a loaded file the adding buttons do nothing.
  app->markers = {5};
  ASSERT_TRUE(click({"markers", "Marker here (M)###here"}));
  ASSERT_TRUE(click({"markers", "Auto markers###auto"}));
  EXPECT_EQ(app->markers, std::vector<std::uint64_t>{5});
  ASSERT_TRUE(click({"markers", "Delete markers###delete"}));
  EXPECT_TRUE(app->markers.empty());

  // Hits every 0.5 s: auto markers find them.
  auto t = std::make_shared<DecodedTrack>();
  t->channels = 1;
  t->sample_rate = 48000;
  t->samples.assign(96000, 0.0f);
  for (std::size_t hit = 0; hit < 4; ++hit) {
    for (std::size_t i = 0; i < 2000; ++i) t->samples[hit * 24000 + 4800 + i] = (i % 2 ? 0.8f : -0.8f);
  }
  load("hits.wav", t);
  app->auto_marker_sensitivity = 0.5f;
  ASSERT_TRUE(click({"markers", "Auto markers###auto"}));
  EXPECT_EQ(app->markers, detect_auto_markers(*t, 0.5f));
  EXPECT_FALSE(app->markers.empty());
}

TEST_F(TabTest, MarkerHereTakesThePlayPositionTruncated) {
  qd::testing::FakeAudioOutput audio;
  app->engine = std::make_unique<Engine>(audio);
  load("kick.wav", tone(48000));
  app->engine->load(app->loaded->track);
  struct Case {
    double position;
    std::uint64_t marker;
  } cases[] = {{1234.9, 1234}, {0.0, 0}, {47999.99, 47999}};
  for (const Case& c : cases) {
    app->markers.clear();
    app->engine->shared()->position.store(c.position);
    ASSERT_TRUE(click({"markers", "Marker here (M)###here"}));
    EXPECT_EQ(app->markers, std::vector<std::uint64_t>{c.marker}) << c.position;
  }
  app->loaded.reset();
  app->engine.reset();
}

// ---- the convert button ------------------------------------------------------------------

TEST_F(TabTest, ConvertButtonTakesTheSelectedRowsElseTheLoadedFile) {
  for (const char* n : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
    FileEntry e;
    e.path = dir_.path() / n;
    app->entries.push_back(e);
  }
  // Neither rows nor a loaded file: disabled.
  ASSERT_TRUE(click({"export_buttons", "Convert files … (0)###convert"}));
  EXPECT_FALSE(app->convert.files.has_value());

  load("kick.wav", tone(100));
  app->selected = {3, 0, 2};
  ASSERT_TRUE(click({"export_buttons", "Convert files … (3)###convert"}));
  ASSERT_TRUE(app->convert.files.has_value());
  EXPECT_EQ(*app->convert.files,
            (std::vector<fs::path>{dir_.path() / "a.wav", dir_.path() / "c.wav", dir_.path() / "d.wav"}));

  app->selected.clear();
  EXPECT_EQ(convert_count(*app), 1u);
  ASSERT_TRUE(click({"export_buttons", "Convert files … (1)###convert"}));
  EXPECT_EQ(*app->convert.files, std::vector<fs::path>{dir_.path() / "kick.wav"});
}

// ---- the convert dialog --------------------------------------------------------------------

TEST(ConvertDialog, Texts) {
  set_ui_language(Language::English);
  EXPECT_EQ(convert_count_label(1), "1 file");
  EXPECT_EQ(convert_count_label(2), "2 files");
  EXPECT_EQ(convert_count_label(0), "0 files");
  EXPECT_EQ(convert_result_line(3, 1), "Done: 2 ok, 1 errors");
  set_ui_language(Language::German);
  EXPECT_EQ(convert_count_label(1), "1 Datei");
  EXPECT_EQ(convert_count_label(2), "2 Dateien");
  EXPECT_EQ(convert_result_line(3, 0), "Fertig: 3 ok, 0 Fehler");
  set_ui_language(Language::English);

  EXPECT_FLOAT_EQ(convert_progress(2, 4), 0.5f);
  EXPECT_FLOAT_EQ(convert_progress(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(convert_progress(5, 4), 1.0f);

  const std::vector<fs::path> files{"/a/kick.wav", "/a/dir/", "/a/\xff.wav", ""};
  EXPECT_EQ(convert_file_names(files), (std::vector<std::string>{"kick.wav", "", "\xEF\xBF\xBD.wav", ""}));
}

TEST(ConvertDialog, OpeningReplacesTheListUnlessEmptyOrRunning) {
  auto app = qd::testing::make_test_app();
  open_convert_dialog(*app, {});
  EXPECT_FALSE(app->convert.files.has_value());

  open_convert_dialog(*app, {"/a.wav"});
  app->convert.finished = true;
  app->convert.done = 1;
  app->convert.failed = 1;
  open_convert_dialog(*app, {});
  EXPECT_EQ(*app->convert.files, std::vector<fs::path>{"/a.wav"});
  EXPECT_TRUE(app->convert.finished);

  open_convert_dialog(*app, {"/b.wav", "/c.wav"});
  EXPECT_EQ(app->convert.files->size(), 2u);
  EXPECT_EQ(app->convert.done, 0u);
  EXPECT_EQ(app->convert.failed, 0u);
  EXPECT_FALSE(app->convert.finished);

  app->convert.running = true;
  app->convert.done = 1;
  open_convert_dialog(*app, {"/d.wav"});
  EXPECT_EQ(app->convert.files->size(), 2u);
  EXPECT_EQ(app->convert.done, 1u);
}

TEST_F(TabTest, DialogButtonsFollowTheState) {
  struct Case {
    bool running, finished;
    const char* button;
    bool start, close;
  } cases[] = {
      {false, false, "Convert###convert_start", true, false},
      {false, false, "Cancel###convert_cancel", false, true},
      {true, false, "Convert###convert_start", false, false},
      {true, false, "Cancel###convert_cancel", false, false},
      {false, true, "Close###convert_close", false, true},
      {false, true, "Convert###convert_start", false, false},  // not shown once finished
  };
  const std::vector<std::string> names{"a.wav", "b.wav", "c.wav", "d.wav"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ConvertDialogRequests req;
    bool any_start = false, any_close = false;
    draw = [&] {
      req = {};
      draw_convert_dialog(names, names.size(), c.running, c.finished, 2, 0, app->config, app->palette, req);
      any_start |= req.start;
      any_close |= req.close;
    };
    const bool found = click({"convert_dialog", c.button});
    EXPECT_EQ(found, !(c.finished && std::string(c.button).find("start") != std::string::npos));
    EXPECT_EQ(any_start, c.start);
    EXPECT_EQ(any_close, c.close);
  }
}

TEST_F(TabTest, TheDialogsOptionsAreLockedWhileRunning) {
  app->config.export_dir = dir_.path();
  ConvertDialogRequests req;
  bool running = true;
  draw = [&] {
    draw_convert_dialog(std::vector<std::string>{"a.wav"}, 1, running, false, 0, 0, app->config, app->palette, req);
  };
  ASSERT_TRUE(click({"convert_dialog", "###target_folder"}));
  EXPECT_FALSE(req.choose_folder);
  running = false;
  ASSERT_TRUE(click({"convert_dialog", "###target_folder"}));
  EXPECT_TRUE(req.choose_folder);
}

// ---- the folder dialog ----------------------------------------------------------------------

namespace {

// Fake dialog programs in front of PATH; each logs its arguments, then runs
// its body (QD_FAKE_DELEGATE) or exits with QD_FAKE_EXIT.
struct FakeDialogs {
  TempDir dir;
  ScopedEnv path;
  ScopedEnv log;
  explicit FakeDialogs(std::initializer_list<std::pair<const char*, std::string>> programs)
      : path("PATH", qd::testing_support::path_with(dir.str("bin"))), log("QD_FAKE_LOG_DIR", dir.str()) {
    fs::create_directories(dir.path() / "bin");
    for (const auto& [name, script] : programs) {
      qd::testing_support::write_file(dir.str("bin/" + std::string(name) + ".body"), script, 0755);
      qd::testing_support::install_fake("logging_fake.sh", dir.str("bin"), name);
    }
  }
  std::string log_of(const char* name) const { return qd::testing_support::read_file(dir.str(std::string(name) + ".log")); }
};

}  // namespace

TEST(FolderPicker, ZenityFirstThenKdialogElseCancelled) {
  const std::string sh = "#!/bin/sh\n";
  {
    FakeDialogs d({{"zenity", sh + "printf '/music/my folder\\n'\n"}, {"kdialog", sh + "echo /other\n"}});
    ScopedEnv delegate("QD_FAKE_DELEGATE", d.dir.str("bin/zenity.body"));
    const PickedFolder picked = pick_folder(FolderDialog{"Choose target folder", ""});
    EXPECT_EQ(picked.folder, fs::path("/music/my folder"));
    EXPECT_FALSE(picked.no_dialog);
    EXPECT_EQ(d.log_of("zenity"), "<--file-selection><--directory><--title=Choose target folder>\n");
    EXPECT_EQ(d.log_of("kdialog"), "");
    // zenity's folder dialog takes no parent window.
    EXPECT_EQ(pick_folder(FolderDialog{"t", "4194311"}).folder, fs::path("/music/my folder"));
    EXPECT_EQ(d.log_of("zenity"), "<--file-selection><--directory><--title=Choose target folder>\n"
                                  "<--file-selection><--directory><--title=t>\n");
  }
  {
    // zenity cancelled: kdialog is not asked, and that is no missing dialog.
    FakeDialogs d({{"zenity", ""}, {"kdialog", ""}});
    ScopedEnv code("QD_FAKE_EXIT", "1");
    const PickedFolder picked = pick_folder(FolderDialog{"t", ""});
    EXPECT_EQ(picked.folder, std::nullopt);
    EXPECT_FALSE(picked.no_dialog);
    EXPECT_EQ(d.log_of("kdialog"), "");
  }
  // A dialog program that cannot be started gives way to the next one; the
  // real zenity may be installed here, so a missing one is named instead.
  const std::vector<ProcessCommand> commands = folder_picker_commands(FolderDialog{"Zielordner wählen", ""});
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(folder_picker_commands(FolderDialog{"t", "77"})[1].args,
            (std::vector<std::string>{"--attach", "77", "--getexistingdirectory", "--title", "t"}));
  {
    FakeDialogs d({{"kdialog", sh + "echo '/from kdialog'\n"}});
    ScopedEnv delegate("QD_FAKE_DELEGATE", d.dir.str("bin/kdialog.body"));
    EXPECT_EQ(pick_folder_with({ProcessCommand{"qd-no-such-dialog", {}}, commands[1]}).folder,
              fs::path("/from kdialog"));
    EXPECT_EQ(d.log_of("kdialog"), "<--getexistingdirectory><--title><Zielordner wählen>\n");
  }
  const PickedFolder none =
      pick_folder_with({ProcessCommand{"qd-no-such-dialog", {}}, ProcessCommand{"qd-no-such-either", {}}});
  EXPECT_EQ(none.folder, std::nullopt);
  EXPECT_TRUE(none.no_dialog);
}

// Without zenity and kdialog, choosing the target folder and exporting say
// so in the status line (naming the package) instead of acting as if the
// user had cancelled.
TEST_F(TabTest, WithoutAFolderDialogTheStatusLineSaysWhichPackageGivesOne) {
  TempDir empty;
  ScopedEnv path("PATH", empty.str());  // neither dialog program can be found
  folder_picker() = [](const FolderDialog& dialog, const std::atomic<bool>& stop) {
    return pick_folder(dialog, &stop);
  };
  load("kick.wav", tone(4800));
  select(0, 100);
  for (const Language lang : {Language::English, Language::German}) {
    set_ui_language(lang);
    const std::string expected = lang == Language::English
                                     ? "No folder dialog available: install the package zenity (or kdialog)."
                                     : "Kein Ordnerdialog vorhanden: bitte das Paket zenity (oder kdialog) installieren.";
    app->status.clear();
    ASSERT_TRUE(click({"###target_folder"}));
    settle();
    EXPECT_EQ(app->status, expected);
    EXPECT_FALSE(app->config.export_dir);

    // An export asks for the folder first; the same word, and nothing written.
    app->status.clear();
    EXPECT_EQ(export_target_dir(*app, FolderRequest::ExportSelection), std::nullopt);
    settle();
    EXPECT_EQ(app->status, expected);
    EXPECT_FALSE(app->config.export_dir);
  }
  set_ui_language(Language::English);
}

TEST(FolderPicker, OutputIsThePathUpToOneLineBreak) {
  EXPECT_EQ(parse_picked_folder("/a b/c\n"), fs::path("/a b/c"));
  EXPECT_EQ(parse_picked_folder("/ends in space \n"), fs::path("/ends in space "));
  EXPECT_EQ(parse_picked_folder("/raw\xff\n"), fs::path("/raw\xff"));
  EXPECT_EQ(parse_picked_folder("\n"), std::nullopt);
  EXPECT_EQ(parse_picked_folder(""), std::nullopt);
}

// ---- while the folder dialog is open --------------------------------------------------------

namespace {

// A folder dialog that stays open until the test answers it. It gives up
// (cancelled) after a while of its own, so that a UI thread that waited for
// it would show as one very long frame rather than hang the test.
class SlowDialog {
 public:
  PickedFolder open(const FolderDialog& dialog, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++opened_;
    titles_.push_back(dialog.title);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answer_ && !stop && std::chrono::steady_clock::now() < give_up) {
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    PickedFolder given = answer_.value_or(PickedFolder{});
    answer_.reset();
    return given;
  }
  void answer(PickedFolder picked) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(picked);
    cv_.notify_all();
  }
  int opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  std::vector<std::string> titles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return titles_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<PickedFolder> answer_;
  int opened_ = 0;
  std::vector<std::string> titles_;
};

// The whole application, drawn headless frame by frame as the window draws
// it, with a loaded take, a folder dialog that answers when told, and
// conversions recorded instead of run.
class DialogOpen : public ::testing::Test {
 protected:
  DialogOpen() : saved_picker_(folder_picker()), saved_hooks_(window_hooks()) {
    set_ui_language(Language::English);
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(out_);
    folder_picker() = [d = dialog_](const FolderDialog& f, const std::atomic<bool>& stop) { return d->open(f, stop); };
    window_hooks().start_convert = [this](ConvertJob j) {
      converts_.push_back(std::move(j));
      return true;
    };
    app_ = App::create_with(audio_, nullptr, nullptr, std::nullopt);
    app_->config.autoplay = false;
    (void)app_->tx.send(qd::testing::loaded_message(app_->load_gen, take_, 1.0));
    frame();
    app_->central_tab = CentralTab::ExportSlicing;
    for (int i = 0; i < 3; ++i) frame();
  }
  ~DialogOpen() override {
    // A dialog a failed test left open gives way.
    if (app_->folder_dialog.running()) {
      app_->folder_dialog.request_stop();
      (void)app_->folder_dialog.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }
    app_->finish_saves(std::chrono::steady_clock::now() + std::chrono::seconds(10), true);
    folder_picker() = saved_picker_;
    window_hooks() = saved_hooks_;
  }

  // One frame of the whole window with these key presses; the longest frame
  // is kept.
  void frame(std::vector<SDL_Keycode> keys = {}) {
    FrameIo io;
    io.input.key_downs = std::move(keys);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    const auto start = std::chrono::steady_clock::now();
    ImGui::NewFrame();
    app_->update(io);
    ImGui::Render();
    longest_frame_ = std::max(longest_frame_, std::chrono::steady_clock::now() - start);
  }

  // The export tab's own child window.
  std::string tab_window() const {
    for (ImGuiWindow* w : gui_.context()->Windows) {
      if (std::string_view(w->Name).find("export_frame") != std::string_view::npos && w->WasActive) return w->Name;
    }
    return {};
  }
  bool click_tab(std::initializer_list<const char*> path) { return items_.click(tab_window().c_str(), path); }
  bool click(const char* window, std::initializer_list<const char*> path) { return items_.click(window, path); }

  bool notice_shown() const {
    ImGuiWindow* w = ImGui::FindWindowByName("###folder_dialog");
    return w != nullptr && w->Active;
  }

  // Frames go on until the dialog's answer has been taken.
  void frames_until_answered() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_->folder_request && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      frame();
    }
    ASSERT_FALSE(app_->folder_request) << "the dialog's answer was never taken";
  }

  // Frames go on until the exports at work have finished and said so.
  void frames_until_exported() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_->exports.busy() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      frame();
    }
    ASSERT_FALSE(app_->exports.busy()) << "an export never finished";
  }

  TempDir dir_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().string()};
  ScopedEnv appdata_{"APPDATA", nullptr};
  ScopedEnv profile_{"USERPROFILE", (dir_.path() / "home").string()};
  const fs::path out_ = dir_.path() / "out";
  const fs::path take_ = dir_.path() / "take.wav";
  std::shared_ptr<SlowDialog> dialog_ = std::make_shared<SlowDialog>();
  std::vector<ConvertJob> converts_;
  Clock::duration longest_frame_{};
  FolderPicker saved_picker_;
  WindowHooks saved_hooks_;
  qd::testing::FakeWorkers workers_;
  qd::testing::FakeAudioOutput audio_;
  qd::testing::HeadlessImGui gui_{ImVec2(1600, 1000)};
  std::unique_ptr<App> app_;
  qd::testing::ItemFinder items_{[this] { frame(); }};
};

}  // namespace

// Each request that needs a folder, with each answer the dialog can give:
// while it is open the window draws on (no frame waits for the dialog), a
// notice covers the window, and nothing happens; the frame that takes the
// answer carries the request out, once.
TEST_F(DialogOpen, EachRequestIsCarriedOutOnceWhenTheDialogAnswers) {
  enum class Answer { Chosen, Cancelled, NoDialog };
  const std::string no_dialog = no_folder_dialog_text();
  for (const FolderRequest request : {FolderRequest::TargetFolder, FolderRequest::ExportSelection,
                                      FolderRequest::ExportSlices, FolderRequest::StartConversion}) {
    for (const Answer answer : {Answer::Chosen, Answer::Cancelled, Answer::NoDialog}) {
      SCOPED_TRACE(::testing::Message() << "request " << static_cast<int>(request) << ", answer "
                                        << static_cast<int>(answer));
      for (const auto& e : fs::directory_iterator(out_)) fs::remove(e.path());
      converts_.clear();
      app_->convert = ConvertDialogState{};
      app_->config.export_dir.reset();
      app_->status = "before";
      app_->selection = Selection{true, 4800, 9600, false, 0.0};
      app_->markers = {24000};
      const int opened_before = dialog_->opened();
      longest_frame_ = {};

      // The request, by a click as the user makes it.
      bool clicked = false;
      switch (request) {
        case FolderRequest::TargetFolder:
          clicked = click_tab({"###target_folder"});
          break;
        case FolderRequest::ExportSelection:
          clicked = click_tab({"export_buttons", "Export selection###sel"});
          break;
        case FolderRequest::ExportSlices:
          clicked = click_tab({"export_buttons", "Export slices (2)###slices"});
          break;
        case FolderRequest::StartConversion:
          open_convert_dialog(*app_, {take_});
          for (int i = 0; i < 3; ++i) frame();
          clicked = click("Convert files###convert", {"convert_dialog", "###convert_start"});
          break;
      }
      ASSERT_TRUE(clicked);
      EXPECT_LT(longest_frame_, std::chrono::seconds(1)) << "the frame of the click waited for the dialog";
      ASSERT_EQ(app_->folder_request, request);
      ASSERT_TRUE(wait_until([&] { return dialog_->opened() == opened_before + 1; }));

      // The dialog is open: frames go on, the notice shows, and the same
      // click again opens no second dialog.
      for (int i = 0; i < 10; ++i) frame();
      EXPECT_TRUE(notice_shown());
      if (request != FolderRequest::StartConversion) {
        ASSERT_TRUE(click_tab({"export_buttons", "Export selection###sel"}));
        ASSERT_TRUE(click_tab({"###target_folder"}));
      } else {
        ASSERT_TRUE(click("Convert files###convert", {"convert_dialog", "###convert_start"}));
      }
      EXPECT_EQ(app_->folder_request, request);
      EXPECT_TRUE(fs::is_empty(out_));
      EXPECT_TRUE(converts_.empty());
      EXPECT_FALSE(app_->config.export_dir);
      EXPECT_EQ(app_->status, "before");
      EXPECT_LT(longest_frame_, std::chrono::seconds(1)) << "a frame waited for the dialog";

      dialog_->answer(answer == Answer::Chosen      ? PickedFolder(out_)
                      : answer == Answer::Cancelled ? PickedFolder(std::nullopt)
                                                    : PickedFolder::unavailable());
      frames_until_answered();
      for (int i = 0; i < 5; ++i) frame();
      frames_until_exported();
      EXPECT_FALSE(notice_shown());
      EXPECT_EQ(dialog_->opened(), opened_before + 1) << "one dialog for one request";

      std::set<std::string> written;
      std::string status = answer == Answer::NoDialog ? no_dialog : "before";
      std::size_t jobs = 0;
      if (answer == Answer::Chosen) {
        EXPECT_EQ(app_->config.export_dir, out_);
        switch (request) {
          case FolderRequest::TargetFolder:
            break;
          case FolderRequest::ExportSelection:
            written = {"take_cut.wav"};
            status = "Written: " + (out_ / "take_cut.wav").string();
            break;
          case FolderRequest::ExportSlices:
            written = {"take_001.wav", "take_002.wav"};
            status = "2 slices written to " + out_.string();
            break;
          case FolderRequest::StartConversion:
            jobs = 1;
            break;
        }
      } else {
        EXPECT_FALSE(app_->config.export_dir);
      }
      EXPECT_EQ(names_in(out_), written);
      EXPECT_EQ(app_->status, status);
      ASSERT_EQ(converts_.size(), jobs);
      if (jobs == 1) {
        EXPECT_EQ(converts_[0].target_dir, out_);
        EXPECT_EQ(converts_[0].files, std::vector<fs::path>{take_});
        EXPECT_TRUE(app_->convert.running);
      }
      // A chosen export folder is saved before anything is written into it.
      if (answer == Answer::Chosen && request != FolderRequest::TargetFolder) {
        EXPECT_TRUE(wait_until([&] {
          app_->autosave_config(false);
          return Config::load().export_dir == out_;
        }));
      }
    }
  }
  EXPECT_EQ(dialog_->titles(), std::vector<std::string>(12, "Choose target folder"));
}

// What a pending export depends on stays as it was while the dialog is
// open: keys do nothing, a load that finishes meanwhile waits for the
// answer, and so does the move to the next file at the end of the track.
TEST_F(DialogOpen, NothingThePendingExportNeedsChangesUnderIt) {
  app_->markers = {24000};
  app_->selection = Selection{true, 4800, 9600, false, 0.0};
  ASSERT_TRUE(click_tab({"export_buttons", "Export slices (2)###slices"}));
  ASSERT_TRUE(app_->folder_request);
  EXPECT_FALSE(app_->ask_for_folder(FolderRequest::TargetFolder)) << "a second dialog";
  const fs::path other = dir_.path() / "other.wav";
  (void)app_->tx.send(qd::testing::loaded_message(app_->load_gen, other, 0.5));
  app_->config.autoplay = true;
  app_->engine->shared()->reached_end = true;
  frame({SDLK_m});
  frame({SDLK_ESCAPE});
  frame({SDLK_SPACE});
  for (int i = 0; i < 5; ++i) frame();
  ASSERT_TRUE(app_->loaded);
  EXPECT_EQ(app_->loaded->path, take_);
  EXPECT_EQ(app_->markers, std::vector<std::uint64_t>{24000});
  EXPECT_TRUE(app_->selection.active);
  EXPECT_FALSE(app_->engine->is_playing());
  EXPECT_TRUE(app_->engine->shared()->reached_end) << "the end of the track waits for the answer";

  dialog_->answer(PickedFolder(out_));
  frames_until_answered();
  frames_until_exported();
  // The slices are those of the take the request was made on; then the
  // load that came meanwhile took its place.
  EXPECT_EQ(names_in(out_), (std::set<std::string>{"take_001.wav", "take_002.wav"}));
  EXPECT_EQ(frames_of(out_ / "take_001.wav"), 24000u);
  ASSERT_TRUE(app_->loaded);
  EXPECT_EQ(app_->loaded->path, other);
  EXPECT_TRUE(app_->markers.empty());
  frame();
  EXPECT_FALSE(app_->engine->shared()->reached_end);
}

// Closing the window while the dialog is open closes the dialog: its
// program is ended and reaped, and the exit does not wait for the user.
TEST_F(DialogOpen, ClosingTheWindowEndsTheDialogProgram) {
  TempDir bin;
  const std::string pid_file = bin.str("pid");
  qd::testing_support::write_file(bin.str("zenity"), "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 30\n",
                                  0755);
  ScopedEnv path("PATH", qd::testing_support::path_with(bin.str()));
  folder_picker() = [](const FolderDialog& dialog, const std::atomic<bool>& stop) {
    return pick_folder(dialog, &stop);
  };
  ASSERT_TRUE(click_tab({"###target_folder"}));
  ASSERT_TRUE(wait_until([&] { return !qd::testing_support::read_file(pid_file).empty(); }));
  const pid_t pid = static_cast<pid_t>(std::stol(qd::testing_support::read_file(pid_file)));
  const auto closing = std::chrono::steady_clock::now();
  app_->on_exit();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
  EXPECT_FALSE(app_->folder_dialog.running());
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "the dialog program is still there";
  EXPECT_EQ(errno, ESRCH);
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}
