// The window on a desktop with a window manager (openbox on a 1920 x 1080
// screen, see the test's environment in CMake): where the program opens its
// window at the first start and when it was saved maximised, and mouse input
// as X delivers it when frames are slow, through the real SDL window, event
// pump and ImGui backend.
// Needs an X display with a window manager, xdotool and ImageMagick; skipped
// otherwise.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/fonts.h"
#include "app/theme.h"
#include "app/window.h"
#include "config/config.h"
#include "fakes/test_support.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"
#include "support/program.h"
#include "support/run_program.h"
#include "support/saved_config.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::have_program;
using qd::testing::ItemProbe;
using qd::testing::kProgram;
using qd::testing::output_of;
using qd::testing::saved_config;
using qd::testing::TempDir;
using qd::testing::wait_until;

namespace {

// Skips the test unless a window manager runs on the display.
#define REQUIRE_DESKTOP(scratch)                                                                        \
  do {                                                                                                  \
    if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("import")) {     \
      GTEST_SKIP() << "needs an X display, xdotool and ImageMagick";                                    \
    }                                                                                                   \
    if (!output_of({"xdotool", "get_num_desktops"}, scratch)) GTEST_SKIP() << "needs a window manager"; \
  } while (false)

// Where an item is drawn in a window of `size` with these settings, and the
// palette it is drawn in: the same layout drawn headless.
struct HeadlessItem {
  ImVec2 centre;
  ThemePalette palette{};
};
std::optional<HeadlessItem> headless_item(const std::string& config_text, std::array<int, 2> size,
                                          const fs::path& folder, const char* window, const char* item) {
  TempDir settings;
  fs::create_directories(settings.path() / "quillendrift");
  qd::testing::write_bytes((settings.path() / "quillendrift" / "config.json").string(), config_text);
  qd::testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", settings.path().string()), appdata("APPDATA", nullptr);
  qd::testing::FakeWorkers workers;
  qd::testing::FakeAudioOutput audio;
  qd::testing::HeadlessImGui gui(ImVec2(static_cast<float>(size[0]), static_cast<float>(size[1])), true);
  auto app = App::create_with(audio, nullptr, nullptr, folder);
  apply_theme(app->config.dark);
  const auto frame = [&] { gui.app_frame(*app); };
  for (int i = 0; i < 5; ++i) frame();
  qd::testing::ItemFinder items(frame);
  const std::optional<ImRect> r = items.rect(window, {item});
  if (!r) return std::nullopt;
  return HeadlessItem{r->GetCenter(), app->palette};
}

std::array<int, 2> screen_size(const fs::path& scratch) {
  const auto out = output_of({"xdotool", "getdisplaygeometry"}, scratch);
  std::array<int, 2> s{0, 0};
  if (out) std::istringstream(*out) >> s[0] >> s[1];
  return s;
}

// Two of the values xdotool gives of an X window's geometry, by name.
std::optional<std::array<int, 2>> window_geometry(const std::string& window, const std::string& first,
                                                  const std::string& second, const fs::path& scratch) {
  const auto out = output_of({"xdotool", "getwindowgeometry", "--shell", window}, scratch);
  if (!out) return std::nullopt;
  std::array<int, 2> v{0, 0};
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(first + "=", 0) == 0) v[0] = std::atoi(line.c_str() + first.size() + 1);
    if (line.rfind(second + "=", 0) == 0) v[1] = std::atoi(line.c_str() + second.size() + 1);
  }
  return v;
}

// The size of an X window (its inside, without the window manager's frame).
std::optional<std::array<int, 2>> window_size(const std::string& window, const fs::path& scratch) {
  return window_geometry(window, "WIDTH", "HEIGHT", scratch);
}

// Where xdotool finds an X window (its X and Y).
std::optional<std::array<int, 2>> window_position(const std::string& window, const fs::path& scratch) {
  return window_geometry(window, "X", "Y", scratch);
}

// The colour of one pixel of a PNG file, as 0xRRGGBB.
std::optional<std::uint32_t> pixel(const fs::path& png, int x, int y, const fs::path& scratch) {
  const std::string p = fmt::format("p{{{},{}}}", x, y);
  const auto out = output_of({"convert", png.string(), "-format",
                              "%[fx:int(255*" + p + ".r+0.5)] %[fx:int(255*" + p + ".g+0.5)] %[fx:int(255*" + p +
                                  ".b+0.5)]",
                              "info:"},
                             scratch);
  if (!out) return std::nullopt;
  unsigned r = 0, g = 0, b = 0;
  std::istringstream in(*out);
  if (!(in >> r >> g >> b)) return std::nullopt;
  return (r << 16) | (g << 8) | b;
}

std::uint32_t rgb_of(ImU32 c) {
  return (((c >> IM_COL32_R_SHIFT) & 0xFF) << 16) | (((c >> IM_COL32_G_SHIFT) & 0xFF) << 8) |
         ((c >> IM_COL32_B_SHIFT) & 0xFF);
}

bool near_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 3) return false;
  }
  return true;
}

// A home of the program's own: settings, data and the folder it shows.
struct Home {
  TempDir dir;
  fs::path config_file = dir.path() / "config" / "quillendrift" / "config.json";
  fs::path log = dir.path() / "log.txt";

  Home() { fs::create_directories(config_file.parent_path()); }
  std::vector<std::string> env() const {
    return {"APPDATA",
            "HOME=" + dir.path().string(),
            "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
            "XDG_DATA_HOME=" + (dir.path() / "data").string(),
            "SDL_AUDIODRIVER=dummy",
            "SDL_VIDEODRIVER=x11"};
  }
};

}  // namespace

// No settings yet: the 2000 x 990 default does not fit a 1920 x 1080 screen.
// The window is shrunk and brought onto the screen, all of it, and the
// position saved for the next start is on the screen too.
TEST(Desktop, FirstStartShowsTheWholeWindowAndSavesAPositionOnScreen) {
  Home home;
  REQUIRE_DESKTOP(home.dir.path());
  const std::array<int, 2> screen = screen_size(home.dir.path());
  ASSERT_GT(screen[0], 0);
  qd::testing::Process program({kProgram.string(), home.dir.path().string()}, home.env(), home.log);
  ASSERT_TRUE(program.started());
  const std::optional<std::string> window = qd::testing::wait_for_window(program, home.dir.path());
  ASSERT_TRUE(window) << qd::testing::read_bytes(home.log.string());

  std::optional<Config> saved;
  const auto on_screen = [&](const Config& c) {
    if (!c.window_pos || !c.window_size) return false;
    const auto [x, y] = *c.window_pos;
    const auto [w, h] = *c.window_size;
    return x >= 0.0f && y >= 0.0f && x + w <= static_cast<float>(screen[0]) && y + h <= static_cast<float>(screen[1]);
  };
  const bool settled = wait_until(
      [&] {
        saved = saved_config(home.config_file);
        return saved && on_screen(*saved);
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(saved) << qd::testing::read_bytes(home.log.string());
  EXPECT_TRUE(settled) << "saved position " << (*saved->window_pos)[0] << ", " << (*saved->window_pos)[1] << " size "
                       << (*saved->window_size)[0] << " x " << (*saved->window_size)[1];
  EXPECT_FALSE(saved->window_maximized);
  // The window has the size that was saved.
  const auto size = window_size(*window, home.dir.path());
  ASSERT_TRUE(size);
  EXPECT_EQ(static_cast<float>((*size)[0]), (*saved->window_size)[0]);
  EXPECT_EQ(static_cast<float>((*size)[1]), (*saved->window_size)[1]);
  const fs::path shot = fs::path(QD_BINARY_DIR) / "desktop_first_start.png";
  output_of({"import", "-window", "root", shot.string()}, home.dir.path());
}

// Saved maximised: the window manager maximises the window and the program
// draws into all of it. The status bar reaches the window's bottom right
// corner, and the language switch at the right end of the status bar takes a
// click at its centre.
TEST(Desktop, MaximisedStartDrawsToTheEdgesAndTakesClicksThere) {
  Home home;
  REQUIRE_DESKTOP(home.dir.path());
  const std::array<int, 2> screen = screen_size(home.dir.path());
  const std::string config_text =
      R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3, "language": "en",
          "window_size": [1500, 800], "window_pos": [100, 100], "window_maximized": true})";
  qd::testing::write_bytes(home.config_file.string(), config_text);
  qd::testing::Process program({kProgram.string(), home.dir.path().string()}, home.env(), home.log);
  ASSERT_TRUE(program.started());
  const std::optional<std::string> window = qd::testing::wait_for_window(program, home.dir.path());
  ASSERT_TRUE(window) << qd::testing::read_bytes(home.log.string());

  // Maximised: as wide as the screen.
  std::optional<std::array<int, 2>> size;
  ASSERT_TRUE(wait_until(
      [&] {
        size = window_size(*window, home.dir.path());
        return size && (*size)[0] == screen[0] && (*size)[1] > screen[1] / 2;
      },
      std::chrono::seconds(60)))
      << "the window manager did not maximise the window";
  const auto saved_maximised = [&] {
    const auto c = saved_config(home.config_file);
    return c && c->window_maximized && c->language == "en";
  };
  ASSERT_TRUE(wait_until(saved_maximised, std::chrono::seconds(60)));

  // Where the language switch is in a window of this size: the same layout
  // drawn headless.
  const std::optional<HeadlessItem> lang_de_item =
      headless_item(config_text, *size, home.dir.path(), "##status", "##lang_de");
  ASSERT_TRUE(lang_de_item);
  const ImVec2 lang_de = lang_de_item->centre;
  const ThemePalette palette = lang_de_item->palette;
  ASSERT_GT(lang_de.x, static_cast<float>((*size)[0]) - 200.0f) << "near the right edge";

  // The status bar's fill in the window's bottom right corner, once the
  // program has drawn a frame at the maximised size.
  const fs::path shot = home.dir.path() / "maximised.png";
  std::optional<std::uint32_t> corner;
  const bool drawn = wait_until(
      [&] {
        if (!output_of({"import", "-window", *window, shot.string()}, home.dir.path())) return false;
        corner = pixel(shot, (*size)[0] - 3, (*size)[1] - 2, home.dir.path());
        return corner && near_colour(*corner, rgb_of(palette[1]));
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(corner);
  EXPECT_TRUE(drawn) << fmt::format("bottom right pixel {:06x}, status bar {:06x}", *corner, rgb_of(palette[1]));
  fs::copy_file(shot, fs::path(QD_BINARY_DIR) / "desktop_maximised.png", fs::copy_options::overwrite_existing);

  const std::string x = std::to_string(std::lround(lang_de.x)), y = std::to_string(std::lround(lang_de.y));
  ASSERT_TRUE(output_of({"xdotool", "mousemove", "--window", *window, x, y}, home.dir.path()));
  ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "1", "0"}, home.dir.path()));
  ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "--", "-1", "0"}, home.dir.path()));
  ASSERT_TRUE(output_of({"xdotool", "click", "1"}, home.dir.path()));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto c = saved_config(home.config_file);
        return c && c->language == "de";
      },
      std::chrono::seconds(60)))
      << "the click on DE at " << x << ", " << y << " did not switch the language";
}

// Minimised and shown again, the window draws on; destroyed from outside
// (xdotool windowclose, as some session managers do), it closes as with its
// close button: the program ends with code 0 and the change made just before
// is saved.
TEST(Desktop, AWindowDestroyedFromOutsideEndsTheProgramAsACloseDoes) {
  Home home;
  REQUIRE_DESKTOP(home.dir.path());
  const std::string config_text =
      R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3, "language": "en",
          "window_size": [1400, 800], "window_pos": [100, 100]})";
  qd::testing::write_bytes(home.config_file.string(), config_text);
  qd::testing::Process program({kProgram.string(), home.dir.path().string()}, home.env(), home.log);
  ASSERT_TRUE(program.started());
  std::optional<std::string> window = qd::testing::wait_for_window(program, home.dir.path());
  ASSERT_TRUE(window) << qd::testing::read_bytes(home.log.string());
  const std::optional<std::array<int, 2>> size = window_size(*window, home.dir.path());
  ASSERT_TRUE(size);

  // Where the theme switch is, and the status bar's fill in the light theme:
  // the same layout drawn headless.
  const std::optional<HeadlessItem> theme_item =
      headless_item(config_text, *size, home.dir.path(), "##status", "##theme");
  ASSERT_TRUE(theme_item);
  const ImVec2 theme = theme_item->centre;
  const ThemePalette light = theme_palette(false);

  // Minimised: the window leaves the screen, and the program draws its
  // frames into no room at all. Shown again, it is still there.
  const auto visible = [&] {
    const auto out = output_of({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()),
                                "--class", "quillendrift"},
                               home.dir.path());
    return out && !out->empty();
  };
  const std::optional<std::array<int, 2>> placed = window_position(*window, home.dir.path());
  ASSERT_TRUE(placed);
  ASSERT_TRUE(output_of({"xdotool", "windowminimize", *window}, home.dir.path()));
  ASSERT_TRUE(wait_until([&] { return !visible(); }, std::chrono::seconds(60))) << "not minimised";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  output_of({"xdotool", "windowactivate", *window}, home.dir.path());
  window = qd::testing::wait_for_window(program, home.dir.path(), std::chrono::seconds(60));
  ASSERT_TRUE(window) << "the window did not come back: " << qd::testing::read_bytes(home.log.string());
  // Until the window manager has put it back in its place, xdotool places
  // the pointer off the window.
  ASSERT_TRUE(wait_until([&] { return window_position(*window, home.dir.path()) == placed; },
                         std::chrono::seconds(60)));

  // The theme switched; once the window shows it, the window is destroyed.
  const std::string x = std::to_string(std::lround(theme.x)), y = std::to_string(std::lround(theme.y));
  ASSERT_TRUE(output_of({"xdotool", "mousemove", "--window", *window, x, y}, home.dir.path()));
  ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "1", "0"}, home.dir.path()));
  ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "--", "-1", "0"}, home.dir.path()));
  ASSERT_TRUE(output_of({"xdotool", "click", "1"}, home.dir.path()));
  const fs::path shot = home.dir.path() / "light.png";
  std::optional<std::uint32_t> corner;
  ASSERT_TRUE(wait_until(
      [&] {
        if (!output_of({"import", "-window", *window, shot.string()}, home.dir.path())) return false;
        corner = pixel(shot, (*size)[0] - 3, (*size)[1] - 2, home.dir.path());
        return corner && near_colour(*corner, rgb_of(light[1]));
      },
      std::chrono::seconds(60)))
      << "the click on the theme switch at " << x << ", " << y << " was not taken: the status bar shows "
      << fmt::format("{:06x}", corner.value_or(0));
  ASSERT_TRUE(output_of({"xdotool", "windowclose", *window}, home.dir.path()));

  const std::optional<int> code = program.wait(std::chrono::seconds(120));
  const std::string log = qd::testing::read_bytes(home.log.string());
  ASSERT_TRUE(code) << "still running after its window was destroyed";
  EXPECT_EQ(*code, 0) << log;
  EXPECT_EQ(log.find("X Error"), std::string::npos) << log;
  const auto saved = saved_config(home.config_file);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->dark) << "the theme switched just before was not saved";
}

// ---- Mouse input on slow frames, through the real window ----
//
// What X and SDL deliver when a frame takes long (recorded with the program
// under openbox): every event that came meanwhile arrives in one batch before
// the next frame, and ImGui samples the pointer and the buttons once per
// frame; the window therefore hands it at most one button event per frame
// (PointerEvents), as the last pointer event of it. Here the frames are made slow
// by input given while a frame is being drawn: the test's own update runs
// xdotool and waits for it, so its events are all queued when the next frame
// takes in its events.

namespace {

struct SlowFrameRun {
  // Frames into the run when each step happened; the steps run in order, one
  // per frame once its condition holds.
  struct Step {
    std::function<bool(App&)> ready;  // nothing: at once
    std::function<void(App&)> act;
  };
  std::vector<Step> steps;
  bool finished = false;
};

// Runs `app` in `window` with frames one after another (as while playing)
// and carries out the steps; ends after the last one, or after two minutes.
void run_steps(Window& window, App& app, SlowFrameRun& run) {
  std::atomic<bool> exited{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!exited && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!exited) raise(SIGTERM);  // the window closes as with its close button
  });
  std::size_t next = 0;
  int frames_since_step = 0;
  AppCallbacks cb;
  cb.update = [&](FrameIo& io) {
    app.update(io);
    io.repaint_now = true;
    ++frames_since_step;
    // A few frames between steps let the window take in what the last one did.
    if (next < run.steps.size() && frames_since_step >= 3 &&
        (!run.steps[next].ready || run.steps[next].ready(app))) {
      run.steps[next].act(app);
      ++next;
      frames_since_step = 0;
    }
    if (next == run.steps.size() && frames_since_step >= 10) {
      run.finished = true;
      io.close = true;
    }
  };
  window.run(cb);
  exited = true;
  watchdog.join();
}

void xdotool(std::vector<std::string> args, const fs::path& scratch) {
  args.insert(args.begin(), "xdotool");
  ASSERT_TRUE(output_of(args, scratch)) << args[1];
}

}  // namespace

TEST(SlowFrames, DragSelectsFromThePressAndADoubleClickInOneBatchClearsTheSelection) {
  Home home;
  REQUIRE_DESKTOP(home.dir.path());
  qd::testing::write_bytes(home.config_file.string(),
                           R"({"autoplay": false, "check_updates": false, "last_seen_version": "0.9.7",
                               "layout_version": 3})");
  qd::testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", (home.dir.path() / "config").string());
  qd::testing_support::ScopedEnv data("XDG_DATA_HOME", (home.dir.path() / "data").string());
  qd::testing_support::ScopedEnv appdata("APPDATA", nullptr);
  qd::testing::FakeWorkers workers;
  qd::testing::FakeAudioOutput audio;

  WindowOptions options;
  options.width = 1400;
  options.height = 800;
  Result<std::unique_ptr<Window>> window = Window::create(options);
  ASSERT_TRUE(window.ok()) << window.error();
  const CreationContext ctx = (*window)->creation_context();
  std::unique_ptr<App> app = App::create_with(audio, nullptr, &ctx, home.dir.path());
  const fs::path file = home.dir.path() / "tone.wav";
  const std::uint32_t rate = 48000;
  ASSERT_FALSE(app->tx.send(qd::testing::loaded_message(app->load_gen, file, 10.0, rate)));

  const fs::path scratch = home.dir.path();
  std::string xid;
  float left = 0, right = 0, y = 0;
  std::optional<Selection> after_drag;
  bool cleared = false, played = false;
  const auto frame_at = [&](float x) { return (x - left) / (right - left) * 10.0 * rate; };
  const float x0 = 400.0f;  // window coordinates of the press

  SlowFrameRun run;
  run.steps = {
      // The track is shown: where the waveform is, and the window's X id.
      {[](App& a) { return a.loaded.has_value(); },
       [&](App&) {
         const ImGuiWindow* wave = ImGui::FindWindowByName("##wave");
         ASSERT_NE(wave, nullptr);
         left = wave->InnerRect.Min.x;
         right = wave->InnerRect.Max.x;
         y = wave->InnerRect.GetCenter().y;
         const auto found = output_of({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid()),
                                       "--class", "quillendrift"},
                                      scratch);
         ASSERT_TRUE(found && !found->empty());
         xid = found->substr(0, found->find('\n'));
         xdotool({"mousemove", "--window", xid, std::to_string(static_cast<int>(x0)),
                  std::to_string(static_cast<int>(y))},
                 scratch);
         xdotool({"mousemove_relative", "1", "0"}, scratch);
         xdotool({"mousemove_relative", "--", "-1", "0"}, scratch);
       }},
      // A press and 100 points of movement during one frame.
      {{}, [&](App&) {
         xdotool({"mousedown", "1"}, scratch);
         xdotool({"mousemove_relative", "100", "0"}, scratch);
       }},
      {{}, [&](App&) { xdotool({"mousemove_relative", "100", "0"}, scratch); }},
      {{}, [&](App&) { xdotool({"mouseup", "1"}, scratch); }},
      // A double click during one frame, away from the selection.
      {{}, [&](App& a) {
         after_drag = a.selection;
         xdotool({"mousemove", "--window", xid, "900", std::to_string(static_cast<int>(y))}, scratch);
         xdotool({"mousemove_relative", "1", "0"}, scratch);
         xdotool({"mousemove_relative", "--", "-1", "0"}, scratch);
       }},
      {{}, [&](App&) { xdotool({"click", "--repeat", "2", "--delay", "40", "1"}, scratch); }},
      // The window hands the toolkit one button event per frame, so that it
      // sees every press and release: the double click takes four frames.
      {{}, [](App&) {}},
      {{}, [&](App& a) {
         cleared = !a.selection.active;
         played = a.engine->is_playing();
       }},
  };
  run_steps(**window, *app, run);
  app.reset();
  ASSERT_TRUE(run.finished) << "the run did not get through its steps";

  ASSERT_TRUE(after_drag && after_drag->active) << "the drag selected nothing";
  const double tolerance = 2.0 / (right - left) * 10.0 * rate;  // two points
  EXPECT_NEAR(static_cast<double>(after_drag->start), frame_at(x0), tolerance) << "the selection starts at the press";
  EXPECT_NEAR(static_cast<double>(after_drag->end), frame_at(x0 + 200.0f), tolerance);
  EXPECT_TRUE(played) << "the first click of the double click seeks and plays";
  EXPECT_TRUE(cleared) << "the double click clears the selection";
}

// ---- Drags from input of the X test extension ----
//
// Remote desktops sharing a running session, input sharing between machines,
// accessibility and automation tools move the pointer through the X test
// extension, to absolute positions. SDL reports each such move as a motion
// event with the right position, but its global pointer state (which the
// toolkit's SDL backend reads) changes only with raw device events, which
// such input does not make: a drag must follow the motion events. Here every
// move is absolute (xdotool mousemove), never relative.

namespace {

std::string coord(float v) { return std::to_string(static_cast<int>(std::lround(v))); }

}  // namespace

// The volume slider, the waveform, a panel edge and a column's width.
TEST(TestExtensionInput, DragsFollowAbsoluteMoves) {
  Home home;
  REQUIRE_DESKTOP(home.dir.path());
  qd::testing::write_bytes(home.config_file.string(),
                           R"({"autoplay": false, "check_updates": false, "last_seen_version": "0.9.7",
                               "layout_version": 3, "volume": 0.8})");
  qd::testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", (home.dir.path() / "config").string());
  qd::testing_support::ScopedEnv data("XDG_DATA_HOME", (home.dir.path() / "data").string());
  qd::testing_support::ScopedEnv appdata("APPDATA", nullptr);
  qd::testing::FakeWorkers workers;
  qd::testing::FakeAudioOutput audio;

  WindowOptions options;
  options.width = 1400;
  options.height = 800;
  Result<std::unique_ptr<Window>> window = Window::create(options);
  ASSERT_TRUE(window.ok()) << window.error();
  const CreationContext ctx = (*window)->creation_context();
  std::unique_ptr<App> app = App::create_with(audio, nullptr, &ctx, home.dir.path());
  const fs::path file = home.dir.path() / "tone.wav";
  const std::uint32_t rate = 48000;
  const double seconds = 10.0;
  ASSERT_FALSE(app->tx.send(qd::testing::loaded_message(app->load_gen, file, seconds, rate)));

  const fs::path scratch = home.dir.path();
  std::string xid;
  ItemProbe probe;
  std::optional<ImRect> slider;
  float left = 0, right = 0, wave_y = 0;
  ImVec2 edge;  // the middle of the browser panel's edge
  float browser_before = 0;
  float volume_step = -1, volume_drag = -1, volume_one_batch = -1;
  std::optional<Selection> selection;
  bool played_after_drag = true;
  float browser_after = 0;
  ImVec2 handle(-1.0f, -1.0f);  // the name column's resize handle
  float name_width = -1;
  // Where the last input left the pointer and the button: each step waits
  // until the window has taken it (the toolkit's pointer and button are so),
  // however long a busy machine takes to deliver it.
  ImVec2 target(-1.0f, -1.0f);
  bool held = false;
  const auto move_to = [&](float x, float y) {
    target = ImVec2(static_cast<float>(std::lround(x)), static_cast<float>(std::lround(y)));
    xdotool({"mousemove", "--window", xid, coord(x), coord(y)}, scratch);
  };
  const auto press = [&] {
    held = true;
    xdotool({"mousedown", "1"}, scratch);
  };
  const auto release = [&] {
    held = false;
    xdotool({"mouseup", "1"}, scratch);
  };
  const auto taken = [&](App&) {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseDown[0] != held) return false;
    // Released outside the window, the pointer is no longer the window's.
    const bool outside = target.x < 0.0f || target.y < 0.0f || target.x >= io.DisplaySize.x ||
                         target.y >= io.DisplaySize.y;
    if (outside && !held && !ImGui::IsMousePosValid()) return true;
    return std::fabs(io.MousePos.x - target.x) < 1.5f && std::fabs(io.MousePos.y - target.y) < 1.5f;
  };
  const auto slider_x = [&](float f) { return slider->Min.x + f * slider->GetWidth(); };
  const auto frame_at = [&](float x) { return (x - left) / (right - left) * seconds * rate; };
  const float x0 = 400.0f;

  SlowFrameRun run;
  run.steps = {
      // The track is shown and the window mapped.
      {[&](App& a) {
         if (!a.loaded) return false;
         const auto found = output_of({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid()),
                                       "--class", "quillendrift"},
                                      scratch);
         if (!found || found->empty()) return false;
         xid = found->substr(0, found->find('\n'));
         return true;
       },
       [&](App&) { probe.start("##transport", {"##volume"}); }},
      // The volume slider: a press at a quarter of it, then absolute moves
      // to three quarters and beyond its right end, one per frame.
      {{}, [&](App&) {
         slider = probe.take();
         ASSERT_TRUE(slider) << "the volume slider was not drawn";
         move_to(slider_x(0.25f), slider->GetCenter().y);
       }},
      {taken, [&](App&) { press(); }},
      {taken, [&](App& a) {
         volume_step = a.config.volume;  // where the press put it
         move_to(slider_x(0.75f), slider->GetCenter().y);
       }},
      {taken, [&](App&) { move_to(slider->Max.x + 40.0f, slider->GetCenter().y); }},
      {taken, [&](App&) { release(); }},
      // A whole drag within one frame, down to below the slider's left end:
      // press, moves and release all reach the window in one batch.
      {taken, [&](App& a) {
         volume_drag = a.config.volume;
         move_to(slider_x(0.5f), slider->GetCenter().y);
       }},
      {taken, [&](App&) {
         target = ImVec2(static_cast<float>(std::lround(slider->Min.x - 40.0f)),
                         static_cast<float>(std::lround(slider->GetCenter().y)));
         held = false;
         xdotool({"mousedown", "1", "mousemove", "--window", xid, coord(slider_x(0.3f)), coord(slider->GetCenter().y),
                  "mousemove", "--window", xid, coord(slider->Min.x - 40.0f), coord(slider->GetCenter().y), "mouseup",
                  "1"},
                 scratch);
       }},
      // The waveform: a drag of 200 points selects, and its release does not
      // seek or play.
      {taken, [&](App& a) {
         volume_one_batch = a.config.volume;
         const ImGuiWindow* wave = ImGui::FindWindowByName("##wave");
         ASSERT_NE(wave, nullptr);
         left = wave->InnerRect.Min.x;
         right = wave->InnerRect.Max.x;
         wave_y = wave->InnerRect.GetCenter().y;
         move_to(x0, wave_y);
       }},
      {taken, [&](App&) { press(); }},
      {taken, [&](App&) { move_to(x0 + 100.0f, wave_y); }},
      {taken, [&](App&) { move_to(x0 + 200.0f, wave_y); }},
      {taken, [&](App&) { release(); }},
      // The browser panel's edge follows a drag of 60 points.
      {taken, [&](App& a) {
         selection = a.selection;
         played_after_drag = a.engine->is_playing();
         const ImGuiWindow* e = ImGui::FindWindowByName("##browser_edge");
         ASSERT_NE(e, nullptr);
         edge = ImVec2(e->Pos.x + e->Size.x * 0.5f, e->Pos.y + e->Size.y * 0.5f);
         browser_before = a.panels.browser;
         move_to(edge.x, edge.y);
       }},
      {taken, [&](App&) { press(); }},
      {taken, [&](App&) { move_to(edge.x + 30.0f, edge.y); }},
      {taken, [&](App&) { move_to(edge.x + 60.0f, edge.y); }},
      {taken, [&](App&) { release(); }},
      // The name column's resize handle follows a drag of 40 points to the
      // left (the column is 300 points wide at first).
      {taken, [&](App& a) {
         browser_after = a.panels.browser;
         for (const ImGuiWindow* w : GImGui->Windows) {
           if (w->Active && std::string_view(w->Name).find("/header_") != std::string_view::npos) {
             handle = ImVec2(w->Pos.x + 300.0f - 3.0f, w->Pos.y + w->Size.y * 0.5f);
           }
         }
         ASSERT_GT(handle.x, 0.0f) << "the table's header was not drawn";
         move_to(handle.x, handle.y);
       }},
      {taken, [&](App&) { press(); }},
      {taken, [&](App&) { move_to(handle.x - 20.0f, handle.y); }},
      {taken, [&](App&) { move_to(handle.x - 40.0f, handle.y); }},
      {taken, [&](App&) { release(); }},
      {taken, [&](App& a) {
         const auto w = a.config.col_widths.find("name");
         if (w != a.config.col_widths.end()) name_width = w->second;
       }},
  };
  run_steps(**window, *app, run);
  app.reset();
  ASSERT_TRUE(run.finished) << "the run did not get through its steps";

  EXPECT_NEAR(volume_step, 0.25f, 0.05f) << "the press sets the value under the pointer";
  EXPECT_EQ(volume_drag, 1.0f) << "the slider followed the drag to its right end";
  EXPECT_EQ(volume_one_batch, 0.0f) << "a drag within one frame reached its end too";

  ASSERT_TRUE(selection && selection->active) << "the drag across the waveform selected nothing";
  const double tolerance = 2.0 / (right - left) * seconds * rate;  // two points
  EXPECT_NEAR(static_cast<double>(selection->start), frame_at(x0), tolerance);
  EXPECT_NEAR(static_cast<double>(selection->end), frame_at(x0 + 200.0f), tolerance);
  EXPECT_FALSE(played_after_drag) << "the release of a drag neither seeks nor plays";

  EXPECT_FLOAT_EQ(browser_after, browser_before + 60.0f) << "the panel edge followed the drag";
  EXPECT_FLOAT_EQ(name_width, 260.0f) << "the column's width followed the drag";
}
