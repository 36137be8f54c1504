// The whole main window, headless, under the mouse: for every item that takes
// input in a frame of the real application object (every panel, tab and
// dialog, both themes, the smallest and the default window size, the side
// panels at their limits), the window that ImGui hovers at the item's centre
// and 2 points inside each of its corners must be the item's own window. A
// window lying over another panel (a splitter grown to ImGui's minimum
// window size, a child wider than its panel) takes the clicks there and
// fails this check.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/convert_dialog.h"
#include "app/folder_model.h"
#include "app/fonts.h"
#include "app/theme.h"
#include "app/update_windows.h"
#include "app/window.h"
#include "fakes/test_support.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::ItemFinder;
using qd::testing::ItemLog;
using qd::testing::RecordedItem;
using qd::testing::TempDir;

namespace {

enum class Dialog { None, Convert, Info, Readme, Update, WhatsNew };

const char* dialog_name(Dialog d) {
  switch (d) {
    case Dialog::None: return "none";
    case Dialog::Convert: return "convert";
    case Dialog::Info: return "info";
    case Dialog::Readme: return "readme";
    case Dialog::Update: return "update";
    case Dialog::WhatsNew: return "whats_new";
  }
  return "?";
}

struct Scene {
  bool dark = true;
  ImVec2 size{2000, 990};
  bool side_panels_wide = false;  // browser and waveform at their largest, else smallest
  int tabs = 0;                   // picks the central, browser and meter tabs
  Dialog dialog = Dialog::None;

  std::string name() const {
    return fmt::format("{} {}x{} {} tabs {} dialog {}", dark ? "dark" : "light", size.x, size.y,
                       side_panels_wide ? "wide" : "narrow", tabs, dialog_name(dialog));
  }
};

class LayoutCheck {
 public:
  LayoutCheck()
      : xdg_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        appdata_("APPDATA", nullptr),
        profile_("USERPROFILE", (dir_.path() / "home").string()) {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "config" / "quillendrift");
    qd::testing::write_bytes((dir_.path() / "config" / "quillendrift" / "config.json").string(),
                             R"({"check_updates": false})");
    music_ = dir_.path() / "music";
    fs::create_directories(music_ / "drums");
    fs::create_directories(music_ / "vocals");
    for (int i = 0; i < 60; ++i) {
      qd::testing::write_bytes((music_ / fmt::format("take {:02} with a rather long name.wav", i)).string(), "x");
    }
    hooks_ = window_hooks();
    window_hooks().start_update_check = [](UpdateCheckJob) { return true; };
    window_hooks().per_user_install = [] { return true; };
  }
  ~LayoutCheck() {
    app_.reset();
    window_hooks() = hooks_;
  }
  LayoutCheck(const LayoutCheck&) = delete;
  LayoutCheck& operator=(const LayoutCheck&) = delete;

  // A fresh application on the music folder, in the theme and size given.
  App& start(ImVec2 size, bool dark) {
    app_.reset();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = size;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    app_ = App::create_with(audio_, nullptr, nullptr, music_);
    App& app = *app_;
    // German texts are the longer ones: with the dark theme.
    set_ui_language(dark ? Language::German : Language::English);
    app.config.dark = dark;
    app.palette = theme_palette(dark);
    apply_theme(dark);
    return app;
  }

  // Hands the application a loaded track of 8 s for `file`, as the loader
  // would, and draws the frame that takes it.
  void load(const fs::path& file) {
    (void)app_->tx.send(qd::testing::loaded_message(app_->load_gen, file, 8.0));
    frame();
  }

  const fs::path& music() const { return music_; }

  // Builds the application in the scene's state and draws until the layout
  // has settled.
  void set_up(const Scene& s) {
    App& app = start(s.size, s.dark);
    const fs::path file = music_ / "take 03 with a rather long name.wav";
    load(file);
    app.markers = {48000, 96000, 200000};
    app.selection.active = true;
    app.selection.start = 60000;
    app.selection.end = 150000;
    app.selected = {2, 3, 4};
    app.config.favorites = {music_ / "drums", file, music_ / "take 07 with a rather long name.wav"};
    for (int i = 10; i < 40; ++i) app.config.push_history(music_ / fmt::format("take {:02} with a rather long name.wav", i));
    app.config.push_history(file);

    const int k = s.tabs;
    app.central_tab = static_cast<CentralTab>(k % 3);
    app.browser_tab = static_cast<BrowserTab>(k % 3);
    app.config.meter_view = static_cast<std::uint8_t>(k % 5);
    app.panels.browser = s.side_panels_wide ? 1e6f : 0.0f;
    app.panels.wave = s.side_panels_wide ? 1e6f : 0.0f;
    if (s.side_panels_wide) {
      // A table wider than the central panel, so that it scrolls sideways.
      app.config.col_widths["name"] = 900.0f;
      app.config.col_widths["modified"] = 400.0f;
    }

    // A newer release, offered in the status bar.
    app.update_release = Release{"1.0.0", "https://example.invalid/setup.exe", "", "• Neu\n• Besser",
                                 "• New\n• Better", "2025-01-01"};
    switch (s.dialog) {
      case Dialog::None: break;
      case Dialog::Convert: open_convert_dialog(app, {file, music_ / "take 04 with a rather long name.wav"}); break;
      case Dialog::Info: app.show_info = true; break;
      case Dialog::Readme: app.show_readme = true; break;
      case Dialog::Update: app.show_update = true; break;
      case Dialog::WhatsNew: app.whats_new_since = "0.9.0"; break;
    }
    for (int i = 0; i < 4; ++i) frame();
  }

  void frame() { gui_.app_frame(*app_); }

  // The window ImGui hovers at `p`, as the next frame would see it: the same
  // step that ImGui::NewFrame takes, over the windows of the frame just drawn.
  static ImGuiWindow* hovered_at(ImVec2 p) {
    ImGui::GetIO().MousePos = p;
    ImGui::UpdateHoveredWindowAndCaptureFlags();
    return GImGui->HoveredWindow;
  }

  std::vector<RecordedItem> record() {
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame();
    ItemLog log;
    frame();
    // The implicit debug window begins every frame and is dropped unused.
    std::vector<RecordedItem> items;
    for (const RecordedItem& it : log.items()) {
      if (it.window->Active) items.push_back(it);
    }
    return items;
  }

  App& app() { return *app_; }

 private:
  TempDir dir_;
  qd::testing_support::ScopedEnv xdg_, appdata_, profile_;
  fs::path music_;
  qd::testing::FakeAudioOutput audio_;
  qd::testing::FakeWorkers workers_;
  WindowHooks hooks_;
  qd::testing::HeadlessImGui gui_{ImVec2(2000, 990), true};
  std::unique_ptr<App> app_;
};

bool is_splitter(const ImGuiWindow* w) {
  const std::string_view n = w->RootWindow->Name;
  return n == "##wave_edge" || n == "##browser_edge";
}

bool in_dialog(const ImGuiWindow* w) { return (w->RootWindow->Flags & ImGuiWindowFlags_NoTitleBar) == 0; }

// The points probed for an item: its centre and 2 points inside each corner
// of the part of it that its window shows.
std::vector<ImVec2> probe_points(const ImRect& r) {
  std::vector<ImVec2> pts{r.GetCenter()};
  if (r.GetWidth() > 4.0f && r.GetHeight() > 4.0f) {
    pts.emplace_back(r.Min.x + 2.0f, r.Min.y + 2.0f);
    pts.emplace_back(r.Max.x - 2.0f, r.Min.y + 2.0f);
    pts.emplace_back(r.Min.x + 2.0f, r.Max.y - 2.0f);
    pts.emplace_back(r.Max.x - 2.0f, r.Max.y - 2.0f);
  }
  return pts;
}

// Checks the scene; gives one line per point that another window takes.
std::vector<std::string> check_scene(LayoutCheck& check, const Scene& s, std::size_t* checked_items) {
  check.set_up(s);
  const std::vector<RecordedItem> items = check.record();
  // The splitters' handles straddle the edge between two panels: within
  // their 6 points the handle takes the pointer, over either panel.
  std::vector<std::pair<ImRect, ImGuiWindow*>> handles;
  for (const RecordedItem& it : items) {
    if (is_splitter(it.window)) handles.emplace_back(it.rect, it.window);
  }
  std::vector<std::string> failures;
  std::size_t n = 0;
  for (const RecordedItem& it : items) {
    if (s.dialog != Dialog::None && !in_dialog(it.window)) continue;
    ++n;
    for (const ImVec2 p : probe_points(it.rect)) {
      ImGuiWindow* expected = it.window;
      if (!in_dialog(it.window)) {
        for (const auto& [rect, window] : handles) {
          if (rect.Contains(p)) expected = window;
        }
      }
      ImGuiWindow* hovered = LayoutCheck::hovered_at(p);
      if (hovered == expected) continue;
      failures.push_back(fmt::format("{}: item {:08x} of {} at ({:.0f},{:.0f})-({:.0f},{:.0f}), point ({:.0f},{:.0f}) "
                                     "hovers {}, not {}",
                                     s.name(), it.id, it.window->Name, it.rect.Min.x, it.rect.Min.y, it.rect.Max.x,
                                     it.rect.Max.y, p.x, p.y, hovered ? hovered->Name : "nothing", expected->Name));
    }
  }
  *checked_items += n;
  return failures;
}

}  // namespace

TEST(Layout, EveryItemTakesThePointerInItsOwnWindow) {
  LayoutCheck check;
  std::vector<Scene> scenes;
  for (const bool dark : {true, false}) {
    for (const ImVec2 size : {ImVec2(1100, 650), ImVec2(2000, 990)}) {
      for (const bool wide : {false, true}) {
        for (int tabs = 0; tabs < 5; ++tabs) scenes.push_back(Scene{dark, size, wide, tabs, Dialog::None});
      }
      for (const Dialog d : {Dialog::Convert, Dialog::Info, Dialog::Readme, Dialog::Update, Dialog::WhatsNew}) {
        scenes.push_back(Scene{dark, size, false, 0, d});
      }
    }
  }
  std::size_t items = 0;
  std::vector<std::string> failures;
  for (const Scene& s : scenes) {
    for (std::string& f : check_scene(check, s, &items)) failures.push_back(std::move(f));
  }
  EXPECT_GT(items, 1000u);
  for (std::size_t i = 0; i < failures.size() && i < 40; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " points";
}

// The header is as high with a loaded file as without one, loading or after
// a failed load: nothing below it moves when the first file loads.
TEST(Layout, PanelsStayPutWhateverTheHeaderShows) {
  LayoutCheck check;
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    App& app = check.start(ImVec2(1100, 650), dark);
    const auto tops = [&] {
      for (int i = 0; i < 3; ++i) check.frame();
      std::vector<float> y;
      for (const char* name : {"##wave", "##transport", "##browser", "##central", "##meter"}) {
        y.push_back(ImGui::FindWindowByName(name)->Pos.y);
      }
      return y;
    };
    const std::vector<float> empty = tops();
    app.loading_path = check.music() / "take 01 with a rather long name.wav";
    EXPECT_EQ(tops(), empty) << "loading";
    app.loading_path.reset();
    app.load_error = "take 01 with a rather long name.wav: Invalid data found when processing input";
    EXPECT_EQ(tops(), empty) << "load error";
    check.load(check.music() / "take 01 with a rather long name.wav");
    EXPECT_EQ(tops(), empty) << "loaded";
  }
}

// A file name far wider than the header is cut with "…": the star, the play
// position, the length and the brand stay where they can be seen and clicked.
TEST(Layout, LongFileNameLeavesTheHeaderItemsVisible) {
  LayoutCheck check;
  for (const ImVec2 size : {ImVec2(1100, 650), ImVec2(2000, 990)}) {
    App& app = check.start(size, true);
    const fs::path file = check.music() / (std::string(200, 'n') + " end.wav");
    qd::testing::write_bytes(file.string(), "x");
    check.load(file);
    check.frame();
    const std::vector<RecordedItem> items = check.record();
    ImGuiWindow* header = ImGui::FindWindowByName("##header");
    const ImGuiID star = ItemFinder::item_id("##header", {"##favorite"});
    const ImGuiID brand = ItemFinder::item_id("##header", {"brand"});
    std::optional<ImRect> star_rect, brand_rect;
    for (const RecordedItem& it : items) {
      if (it.id == star) star_rect = it.rect;
      if (it.id == brand) brand_rect = it.rect;
    }
    ASSERT_TRUE(star_rect && brand_rect) << size.x;
    // The star, then position and length, all left of the brand.
    EXPECT_LT(star_rect->Max.x + 150.0f, brand_rect->Min.x) << size.x;
    EXPECT_LE(brand_rect->Max.x, header->Pos.x + header->Size.x + 4.0f);
    EXPECT_TRUE(app.loaded);
  }
}

// The edges of the browser and of the waveform move with a drag that starts
// anywhere on their 6-point handles, also on the half over the panel they
// resize.
TEST(Layout, PanelEdgesFollowADragFromEitherSide) {
  LayoutCheck check;
  App& app = check.start(ImVec2(1100, 650), true);
  check.load(check.music() / "take 01 with a rather long name.wav");
  ImGuiIO& io = ImGui::GetIO();
  const auto drag = [&](ImVec2 from, ImVec2 by) {
    io.MousePos = from;
    check.frame();
    io.MouseDown[0] = true;
    check.frame();
    for (int i = 1; i <= 4; ++i) {
      io.MousePos = ImVec2(from.x + by.x * i / 4, from.y + by.y * i / 4);
      check.frame();
    }
    io.MouseDown[0] = false;
    check.frame();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    check.frame();
  };
  for (const float side : {-2.0f, 2.0f}) {
    SCOPED_TRACE(side);
    const float browser = app.panels.browser;
    const ImGuiWindow* central = ImGui::FindWindowByName("##central");
    drag(ImVec2(central->Pos.x + side, central->Pos.y + 200.0f), ImVec2(60.0f, 0.0f));
    EXPECT_FLOAT_EQ(app.panels.browser, browser + 60.0f);

    const float wave = app.panels.wave;
    const ImGuiWindow* transport = ImGui::FindWindowByName("##transport");
    drag(ImVec2(transport->Pos.x + 500.0f, transport->Pos.y + side), ImVec2(0.0f, -40.0f));
    EXPECT_FLOAT_EQ(app.panels.wave, wave - 40.0f);
  }
  EXPECT_FALSE(app.selection.active);  // the drags selected nothing in the waveform
}

// The Settings tab at a common laptop screen size, in German (the longer
// texts) and English: every line ends inside the tab; notes wrap.
TEST(Layout, SettingsTabTextsEndInsideTheTabAt1366x768) {
  LayoutCheck check;
  for (const bool dark : {true, false}) {  // German with the dark theme
    SCOPED_TRACE(dark ? "German" : "English");
    App& app = check.start(ImVec2(1366, 768), dark);
    app.central_tab = CentralTab::Settings;
    for (int i = 0; i < 4; ++i) check.frame();
    const ImGuiWindow* tab = nullptr;
    for (const ImGuiWindow* w : GImGui->Windows) {
      if (w->Active && std::string_view(w->Name).find("/settings_frame") != std::string_view::npos) tab = w;
    }
    ASSERT_NE(tab, nullptr);
    // Where the widest line ended, against the tab's right margin.
    EXPECT_LE(tab->DC.CursorMaxPos.x, tab->ContentRegionRect.Max.x + 0.5f)
        << "the tab's text runs " << tab->DC.CursorMaxPos.x - tab->ContentRegionRect.Max.x << " points past its edge";
    EXPECT_GT(tab->ContentRegionRect.GetWidth(), 300.0f);
  }
}

// A minimised window reports a display of 0 x 0 points to the toolkit, and a
// window whose X window was destroyed from outside may do so for its last
// frames: every panel, tab and dialog is still drawn, in both themes, with
// the side panels at either limit, without a widget of no size (which the
// toolkit refuses with an assertion that ends the program).
TEST(Layout, AWindowOfNoSizeDrawsEveryPanelTabAndDialog) {
  LayoutCheck check;
  for (const ImVec2 size : {ImVec2(0, 0), ImVec2(1, 1), ImVec2(0, 650), ImVec2(1100, 0), ImVec2(40, 30)}) {
    for (const bool wide : {false, true}) {
      for (int tabs = 0; tabs < 5; ++tabs) {
        const Scene s{tabs % 2 == 0, size, wide, tabs, Dialog::None};
        SCOPED_TRACE(s.name());
        check.set_up(s);
        (void)check.record();
      }
    }
    for (const Dialog d : {Dialog::Convert, Dialog::Info, Dialog::Readme, Dialog::Update, Dialog::WhatsNew}) {
      const Scene s{true, size, false, 0, d};
      SCOPED_TRACE(s.name());
      check.set_up(s);
      (void)check.record();
    }
  }
  // Minimised and restored, the window shows its panels as they were: the
  // widths and heights the user gave them stay.
  const Scene normal{true, ImVec2(1100, 650), false, 0, Dialog::None};
  check.set_up(normal);
  App& app = check.app();
  app.panels.browser = 333.0f;
  app.panels.wave = 222.0f;
  check.frame();
  ImGui::GetIO().DisplaySize = ImVec2(0, 0);
  for (int i = 0; i < 3; ++i) check.frame();
  ImGui::GetIO().DisplaySize = normal.size;
  for (int i = 0; i < 3; ++i) check.frame();
  EXPECT_EQ(app.panels.browser, 333.0f);
  EXPECT_EQ(app.panels.wave, 222.0f);
  const ImGuiWindow* central = ImGui::FindWindowByName("##central");
  ASSERT_NE(central, nullptr);
  EXPECT_GT(central->Size.x, 100.0f);
  EXPECT_GT(central->Size.y, 100.0f);
}

// The theme switch is clicked while the status bar is drawn, inside a panel
// that has pushed colours of the old theme (its fill, among them). Once the
// frame is over, the whole style is the new theme's: dialogs opened after
// the switch (the Info window) have the new theme's fill, not the old one
// behind text in the new one's colours.
TEST(Layout, TheThemeSwitchGivesTheWholeStyleOfTheNewTheme) {
  LayoutCheck check;
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "to light" : "to dark");
    App& app = check.start(ImVec2(1100, 650), dark);
    for (int i = 0; i < 3; ++i) check.frame();
    ItemFinder items([&] { check.frame(); });
    ASSERT_TRUE(items.click("##status", {"##theme"}));
    ASSERT_EQ(app.config.dark, !dark);
    const ImGuiStyle expected = themed_style(!dark);
    for (int c = 0; c < ImGuiCol_COUNT; ++c) {
      const ImVec4 got = ImGui::GetStyle().Colors[c], want = expected.Colors[c];
      EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z && got.w == want.w)
          << ImGui::GetStyleColorName(c);
    }
  }
}
