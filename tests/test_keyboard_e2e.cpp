// Keys and clicks as X delivers them to the real window under a window
// manager (openbox on a 1920 x 1080 screen, see the test's environment in
// CMake). On a busy machine (a folder of 500 files being analysed in the
// background, eight busy loops beside it) key presses come faster than the
// frames, and every press is one step: Down pressed 19 times moves 19 rows,
// BackSpace pressed 5 times in the filter deletes 5 characters. And a click
// after Escape closed a context menu goes where it is aimed.
// The application runs in this process, in the real window with its real
// event pump and workers; each step waits until the window has taken the
// input before the next. Needs an X display with a window manager, xdotool;
// skipped otherwise.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "analysis/analysis.h"
#include "app/app.h"
#include "app/folder_model.h"
#include "app/window.h"
#include "fakes/test_support.h"
#include "filelist/file_list.h"
#include "support/imgui_items.h"
#include "support/program.h"
#include "support/run_program.h"
#include "support/spawn_quiet.h"
#include "support/wav_fixture.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::have_program;
using qd::testing::ItemProbe;
using qd::testing::output_of;
using qd::testing::TempDir;

namespace {

#define REQUIRE_DESKTOP(scratch)                                                                        \
  do {                                                                                                  \
    if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool")) {                                \
      GTEST_SKIP() << "needs an X display and xdotool";                                                 \
    }                                                                                                   \
    if (!output_of({"xdotool", "get_num_desktops"}, scratch)) GTEST_SKIP() << "needs a window manager"; \
  } while (false)

// A busy machine: threads that only spin, as many as asked, for the
// object's lifetime.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// xdotool run beside the window, which goes on drawing meanwhile.
class Xdotool {
 public:
  explicit Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = spawn_quiet(argv.data());
  }
  ~Xdotool() {
    if (pid_ > 0 && !done()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xdotool(const Xdotool&) = delete;
  Xdotool& operator=(const Xdotool&) = delete;
  bool started() const { return pid_ > 0; }
  bool done() {
    if (finished_) return true;
    if (pid_ <= 0) return finished_ = true;
    finished_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return finished_;
  }

 private:
  pid_t pid_ = -1;
  bool finished_ = false;
};

void xdotool(std::vector<std::string> args, const fs::path& scratch) {
  args.insert(args.begin(), "xdotool");
  ASSERT_TRUE(output_of(args, scratch)) << args[1];
}

std::string coord(float v) { return std::to_string(static_cast<int>(std::lround(v))); }

// What the window has taken in so far, counted from the input of each frame
// before the application sees it.
struct Taken {
  int frames = 0;
  int downs = 0;
  int backspaces = 0;
  int escapes = 0;
  int presses = 0;  // of the primary button
  int most_downs_in_a_frame = 0;
};

// Runs the application in the window, frame after frame, and carries out the
// steps in order, each once its condition holds (checked after every frame).
// Ends after the last step, or after three minutes.
struct Step {
  std::function<bool(App&, const Taken&)> ready;  // nothing: at once
  std::function<void(App&, const Taken&)> act;
};

bool run_steps(Window& window, App& app, const std::vector<Step>& steps) {
  std::atomic<bool> exited{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!exited && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!exited) raise(SIGTERM);  // the window closes as with its close button
  });
  Taken taken;
  std::size_t next = 0;
  bool finished = false;
  AppCallbacks cb;
  cb.update = [&](FrameIo& io) {
    ++taken.frames;
    int downs = 0;
    for (const SDL_Keycode k : io.input.key_downs) {
      downs += k == SDLK_DOWN ? 1 : 0;
      taken.backspaces += k == SDLK_BACKSPACE ? 1 : 0;
      taken.escapes += k == SDLK_ESCAPE ? 1 : 0;
    }
    taken.downs += downs;
    taken.most_downs_in_a_frame = std::max(taken.most_downs_in_a_frame, downs);
    taken.presses += static_cast<int>(io.input.primary_presses.size());
    app.update(io);
    io.repaint_now = true;  // as while a file plays
    if (next < steps.size() && (!steps[next].ready || steps[next].ready(app, taken))) {
      steps[next].act(app, taken);
      ++next;
    }
    if (next == steps.size() || ::testing::Test::HasFatalFailure()) {
      finished = next == steps.size();
      io.close = true;
    }
  };
  window.run(cb);
  exited = true;
  watchdog.join();
  return finished;
}

// A home of the test's own: settings, the folder it shows.
struct Home {
  TempDir dir;
  qd::testing_support::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  qd::testing_support::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  qd::testing_support::ScopedEnv home{"HOME", (dir.path() / "home").string()};
  qd::testing_support::ScopedEnv appdata{"APPDATA", nullptr};
  qd::testing_support::ScopedEnv profile{"USERPROFILE", nullptr};

  explicit Home(const std::string& config_text) {
    fs::create_directories(dir.path() / "config" / "quillendrift");
    fs::create_directories(dir.path() / "home");
    qd::testing::write_bytes((dir.path() / "config" / "quillendrift" / "config.json").string(), config_text);
  }
};

constexpr const char* kConfig =
    R"({"check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3, "language": "en",
        "window_size": [1400, 800], "window_pos": [100, 100]})";

// `n` files of one second of a chord with a beat (for the analysis to work
// on), the last `cached` of them already in the analysis cache, so that the
// rest is analysed in the background when the folder opens.
fs::path music_folder(const fs::path& home, int n, int cached) {
  const fs::path music = home / "music";
  fs::create_directories(music);
  const std::vector<float> samples = qd::testing::chord_with_beat(22050, 1, 1.0);
  AnalysisCache cache;
  for (int i = 0; i < n; ++i) {
    const fs::path p = music / fmt::format("take {:03}.wav", i);
    qd::testing::write_wav16(p.string(), samples, 1, 22050);
    if (i >= n - cached) {
      const FileEntry e = file_entry_from_dir_entry(p);
      cache.insert(p, e.size, e.mtime, Analysis{KeyResult{}, std::nullopt});
    }
  }
  if (cached > 0) cache.save();
  return music;
}

// The rows of the file list as drawn in the last frame.
const ImGuiWindow* rows_window() {
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (w->WasActive && std::string_view(w->Name).find("/rows_") != std::string_view::npos) return w;
  }
  return nullptr;
}

// The program's window, 1400 × 800, in this process; null (and a failure)
// where it cannot be made.
std::unique_ptr<Window> test_window() {
  WindowOptions options;
  options.width = 1400;
  options.height = 800;
  Result<std::unique_ptr<Window>> window = Window::create(options);
  if (!window.ok()) {
    ADD_FAILURE() << window.error();
    return nullptr;
  }
  return std::move(*window);
}

// The window's X id, once it is mapped.
std::optional<std::string> our_window(const fs::path& scratch) {
  const auto found = output_of(
      {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(getpid()), "--class", "quillendrift"},
      scratch);
  if (!found || found->empty()) return std::nullopt;
  return found->substr(0, found->find('\n'));
}

// Moves the pointer to `p` in the window and clicks `button` there.
void click_at(const std::string& xid, ImVec2 p, int button, const fs::path& scratch) {
  xdotool({"mousemove", "--window", xid, coord(p.x), coord(p.y)}, scratch);
  xdotool({"mousemove_relative", "1", "0"}, scratch);
  xdotool({"mousemove_relative", "--", "-1", "0"}, scratch);
  xdotool({"click", std::to_string(button)}, scratch);
}

// The row of the first listed file: the first filtered row.
std::size_t first_row(const App& app) { return filtered_indices(app.entries, "").front(); }

// The filtered row `k` places below the first.
std::size_t row_at(const App& app, std::size_t k) { return filtered_indices(app.entries, "").at(k); }

}  // namespace

// Down pressed 19 times, 33 ms and 8 ms apart, on a busy machine over a
// folder whose files are being analysed: the selection lands on the 20th
// row each time.
TEST(BusyMachine, NineteenDownPressesMoveNineteenRows) {
  Home home(kConfig);
  REQUIRE_DESKTOP(home.dir.path());
  const fs::path music = music_folder(home.dir.path(), 500, 100);
  const fs::path scratch = home.dir.path();

  const std::unique_ptr<Window> window = test_window();
  ASSERT_TRUE(window);
  const CreationContext ctx = window->creation_context();
  std::unique_ptr<App> app = App::create(ctx, std::nullopt);
  open_folder(*app, music, app->repaint);
  ASSERT_EQ(app->entries.size(), 500u);

  std::string xid;
  std::optional<BusyLoops> busy;
  std::optional<Xdotool> keys;
  int downs_before = 0, presses_before = 0;
  std::vector<std::size_t> landed;      // the selected row after each run
  std::vector<int> most_in_a_frame;     // the most Down presses one frame took, per run
  std::size_t analysed_at_start = 0;

  // One run: a click on the first row, taken; then 19 presses of Down
  // `delay_ms` apart, all taken.
  const auto run_of_presses = [&](int delay_ms) {
    return std::vector<Step>{
        {[&](App& a, const Taken& t) {
           if (a.loading_path || !a.loaded || rows_window() == nullptr) return false;
           presses_before = t.presses;
           return true;
         },
         [&](App&, const Taken&) {
           const ImGuiWindow* rows = rows_window();
           click_at(xid, ImVec2(rows->Pos.x + 120.0f, rows->Pos.y + 11.0f), 1, scratch);
         }},
        {[&](App& a, const Taken& t) {
           return t.presses > presses_before && a.selected == std::set<std::size_t>{first_row(a)};
         },
         [&, delay_ms](App& a, const Taken& t) {
           std::size_t analysed = 0;
           for (const FileEntry& e : a.entries) analysed += e.analysis ? 1 : 0;
           if (landed.empty()) analysed_at_start = analysed;
           downs_before = t.downs;
           busy.emplace(8);
           std::vector<std::string> args{"key", "--delay", std::to_string(delay_ms)};
           for (int i = 0; i < 19; ++i) args.push_back("Down");
           keys.emplace(args);
           ASSERT_TRUE(keys->started());
         }},
        {[&](App&, const Taken& t) { return keys->done() && t.downs >= downs_before + 19; },
         [&](App&, const Taken& t) {
           most_in_a_frame.push_back(t.most_downs_in_a_frame);
         }},
        // The frame after the one that took the last press.
        {{}, [&](App& a, const Taken&) {
           busy.reset();
           landed.push_back(a.selected.size() == 1 ? *a.selected.begin() : a.entries.size());
         }},
    };
  };

  std::vector<Step> steps{
      // The window is mapped and has the keyboard; the first row loaded.
      {[&](App&, const Taken&) {
         const auto found = our_window(scratch);
         if (found) xid = *found;
         return found.has_value() && rows_window() != nullptr;
       },
       [&](App&, const Taken&) {
         xdotool({"windowactivate", "--sync", xid}, scratch);
         const ImGuiWindow* rows = rows_window();
         click_at(xid, ImVec2(rows->Pos.x + 120.0f, rows->Pos.y + 11.0f), 1, scratch);
       }},
  };
  for (const int delay : {33, 8}) {
    for (Step& s : run_of_presses(delay)) steps.push_back(std::move(s));
  }
  const bool finished = run_steps(*window, *app, steps);
  const std::size_t twentieth = row_at(*app, 19);
  app.reset();
  ASSERT_TRUE(finished) << "the run did not get through its steps";

  std::printf("files analysed when the presses began: %zu of 500\n", analysed_at_start);
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0], twentieth) << "19 presses 33 ms apart";
  EXPECT_EQ(landed[1], twentieth) << "19 presses 8 ms apart";
  ASSERT_EQ(most_in_a_frame.size(), 2u);
  EXPECT_GT(most_in_a_frame[1], 1) << "every press 8 ms apart had a frame of its own: the test missed its point";
}

// Five BackSpaces 20 ms apart in the filter, on a busy machine, delete five
// characters.
TEST(BusyMachine, FiveBackSpacesInTheFilterDeleteFiveCharacters) {
  Home home(kConfig);
  REQUIRE_DESKTOP(home.dir.path());
  const fs::path music = music_folder(home.dir.path(), 40, 0);
  const fs::path scratch = home.dir.path();

  const std::unique_ptr<Window> window = test_window();
  ASSERT_TRUE(window);
  const CreationContext ctx = window->creation_context();
  std::unique_ptr<App> app = App::create(ctx, music);

  std::string xid;
  ItemProbe probe;
  std::optional<ImRect> field;
  std::optional<BusyLoops> busy;
  std::optional<Xdotool> keys;
  int backspaces_before = 0;
  std::string typed, after;

  const std::vector<Step> steps{
      {[&](App&, const Taken&) {
         const auto found = our_window(scratch);
         if (found) xid = *found;
         return found.has_value();
       },
       [&](App&, const Taken&) {
         xdotool({"windowactivate", "--sync", xid}, scratch);
         probe.start("##central", {"##filter"});
       }},
      // A click into the filter field, which takes the keyboard.
      {{}, [&](App&, const Taken&) {
         field = probe.take();
         ASSERT_TRUE(field) << "the filter field was not drawn";
         click_at(xid, field->GetCenter(), 1, scratch);
       }},
      {[&](App&, const Taken&) { return ImGui::GetIO().WantTextInput; },
       [&](App&, const Taken&) { keys.emplace(std::vector<std::string>{"type", "--delay", "40", "take 01"}); }},
      {[&](App& a, const Taken&) { return keys->done() && a.filter == "take 01"; },
       [&](App& a, const Taken& t) {
         typed = a.filter;
         backspaces_before = t.backspaces;
         busy.emplace(8);
         keys.emplace(std::vector<std::string>{"key", "--delay", "20", "BackSpace", "BackSpace", "BackSpace",
                                               "BackSpace", "BackSpace"});
       }},
      {[&](App&, const Taken& t) { return keys->done() && t.backspaces >= backspaces_before + 5; },
       [&](App&, const Taken&) {}},
      // Two frames after the one that took the last press, the field has
      // acted on it.
      {{}, [&](App&, const Taken&) {}},
      {{}, [&](App& a, const Taken&) {
         busy.reset();
         after = a.filter;
       }},
  };
  const bool finished = run_steps(*window, *app, steps);
  app.reset();
  ASSERT_TRUE(finished) << "the run did not get through its steps";
  EXPECT_EQ(typed, "take 01");
  EXPECT_EQ(after, "ta") << "five BackSpaces";
}

// A context menu closed with Escape: the next click, on the theme switch or
// on the logo, does what it shows, three times out of three.
TEST(ContextMenu, AClickAfterEscapeClosedItTakesEffect) {
  Home home(kConfig);
  REQUIRE_DESKTOP(home.dir.path());
  const fs::path music = music_folder(home.dir.path(), 40, 0);
  const fs::path scratch = home.dir.path();

  const std::unique_ptr<Window> window = test_window();
  ASSERT_TRUE(window);
  const CreationContext ctx = window->creation_context();
  std::unique_ptr<App> app = App::create(ctx, music);

  std::string xid;
  ItemProbe probe;
  std::optional<ImRect> theme, brand;
  int escapes_before = 0, presses_before = 0, frames_after_click = 0;
  bool dark_before = true;
  struct Outcome {
    const char* target;
    bool menu_closed_by_escape;
    bool click_took_effect;
  };
  std::vector<Outcome> outcomes;

  std::vector<Step> steps{
      {[&](App&, const Taken&) {
         const auto found = our_window(scratch);
         if (found) xid = *found;
         return found.has_value() && rows_window() != nullptr;
       },
       [&](App&, const Taken&) {
         xdotool({"windowactivate", "--sync", xid}, scratch);
         probe.start("##status", {"##theme"});
       }},
      {{}, [&](App&, const Taken&) {
         theme = probe.take();
         ASSERT_TRUE(theme) << "the theme switch was not drawn";
         probe.start("##header", {"brand"});
       }},
      {{}, [&](App&, const Taken&) {
         brand = probe.take();
         ASSERT_TRUE(brand) << "the logo was not drawn";
       }},
  };
  for (int round = 0; round < 3; ++round) {
    for (const bool on_logo : {false, true}) {
      const std::vector<Step> one{
          // A right click on the third row opens its menu.
          {{}, [&](App&, const Taken&) {
             const ImGuiWindow* rows = rows_window();
             click_at(xid, ImVec2(rows->Pos.x + 120.0f, rows->Pos.y + 22.0f * 2.5f), 3, scratch);
           }},
          {[](App&, const Taken&) { return GImGui->OpenPopupStack.Size > 0; },
           [&](App&, const Taken& t) {
             escapes_before = t.escapes;
             xdotool({"key", "Escape"}, scratch);
           }},
          // Escape taken: the menu is gone. Then the click.
          {[&](App&, const Taken& t) { return t.escapes > escapes_before; },
           [&, on_logo](App& a, const Taken& t) {
             outcomes.push_back(Outcome{on_logo ? "logo" : "theme switch", GImGui->OpenPopupStack.Size == 0, false});
             dark_before = a.config.dark;
             a.show_info = false;
             presses_before = t.presses;
             frames_after_click = 0;
             click_at(xid, on_logo ? brand->GetCenter() : theme->GetCenter(), 1, scratch);
           }},
          // Three frames after the one that took the press (and with it the
          // release, a frame later).
          {[&](App&, const Taken& t) { return t.presses > presses_before && ++frames_after_click > 3; },
           [&, on_logo](App& a, const Taken&) {
             outcomes.back().click_took_effect = on_logo ? a.show_info : a.config.dark != dark_before;
             a.show_info = false;
           }},
      };
      for (const Step& s : one) steps.push_back(s);
    }
  }
  const bool finished = run_steps(*window, *app, steps);
  app.reset();
  ASSERT_TRUE(finished) << "the run did not get through its steps";
  ASSERT_EQ(outcomes.size(), 6u);
  for (const Outcome& o : outcomes) {
    EXPECT_TRUE(o.menu_closed_by_escape) << o.target;
    EXPECT_TRUE(o.click_took_effect) << o.target;
  }
}
