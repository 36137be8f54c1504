// Start-up rules (command line, window geometry, shortcut keys) and the whole
// program started as a process.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "app/startup.h"
#include "text/numeric.h"
#include "app/window.h"
#include "support/program.h"
#include "support/run_program.h"

extern char** environ;

namespace qd {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::have_program;
using testing::kProgram;
using testing::Process;
using testing::run_to_end;

StartRequest parse(std::vector<const char*> args) { return parse_command_line(args); }

TEST(CommandLine, OptionsAndPaths) {
  TempDir dir;
  const fs::path file = dir.path() / "song.wav";
  std::ofstream(file) << "x";
  const std::string folder = dir.path().string(), missing = (dir.path() / "gone.wav").string();

  EXPECT_EQ(parse({}).mode, StartMode::Window);
  EXPECT_FALSE(parse({}).initial_path);
  EXPECT_EQ(parse({"--unregister"}).mode, StartMode::Unregister);
  EXPECT_EQ(parse({"--register", "--unregister", folder.c_str()}).mode, StartMode::Register);
  // Near misses are paths; they name nothing and are dropped.
  for (const char* near : {"--Register", "-register", "--register ", "--UNREGISTER", ""}) {
    const StartRequest r = parse({near});
    EXPECT_EQ(r.mode, StartMode::Window) << near;
    EXPECT_FALSE(r.initial_path) << near;
  }
  EXPECT_EQ(parse({folder.c_str()}).initial_path, fs::path(folder));
  EXPECT_FALSE(parse({missing.c_str()}).initial_path);
  // Only the first argument counts.
  EXPECT_FALSE(parse({missing.c_str(), folder.c_str()}).initial_path);
}

TEST(CommandLine, RelativePathIsMadeAbsolute) {
  TempDir dir;
  std::ofstream(dir.path() / "song.wav") << "x";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const StartRequest r = parse({"song.wav"});
  fs::current_path(before);
  ASSERT_TRUE(r.initial_path);
  EXPECT_TRUE(r.initial_path->is_absolute());
  EXPECT_EQ(r.initial_path->parent_path(), fs::path(fs::canonical(dir.path())));
}

TEST(Geometry, SavedValuesAndTheirLimits) {
  using P = std::optional<std::array<int, 2>>;
  struct Case {
    const char* what;
    SavedGeometry saved;
    int w, h;
    std::optional<bool> maximized;
    P position;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"defaults", {}, 2000, 990, std::nullopt, std::nullopt},
      {"small size raised", {3, std::array{800.f, 600.f}, false, {}}, 1100, 650, false, std::nullopt},
      {"old layout ignored", {2, std::array{1500.f, 900.f}, true, std::array{10.f, 10.f}}, 2000, 990, std::nullopt,
       std::nullopt},
      {"maximised kept", {3, std::array{1500.4f, 900.5f}, true, {}}, 1500, 901, true, std::nullopt},
      {"not a number", {3, std::array{nan, 700.f}, false, {}}, 1100, 700, false, std::nullopt},
      {"far left", {3, {}, false, std::array{-20000.f, 100.f}}, 2000, 990, std::nullopt, std::nullopt},
      {"too high", {3, {}, false, std::array{100.f, -50.f}}, 2000, 990, std::nullopt, std::nullopt},
      {"just inside", {3, {}, false, std::array{-9999.f, -49.f}}, 2000, 990, std::nullopt, P{{-9999, -49}}},
      {"position without size", {3, {}, true, std::array{40.f, 30.f}}, 2000, 990, std::nullopt, P{{40, 30}}},
      {"position not a number", {3, {}, false, std::array{nan, 30.f}}, 2000, 990, std::nullopt, std::nullopt},
      {"absurd size", {3, std::array{1e30f, 1e30f}, false, {}}, 16384, 16384, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const WindowGeometry g = window_geometry(c.saved);
    EXPECT_EQ(g.width, c.w) << c.what;
    EXPECT_EQ(g.height, c.h) << c.what;
    EXPECT_EQ(g.maximized, c.maximized) << c.what;
    EXPECT_EQ(g.position, c.position) << c.what;
  }
}

// A saved position is used only while the window's top-left corner lies on
// a display (two side by side here, the second one lower).
TEST(Geometry, SavedPositionMustStartOnADisplay) {
  const std::vector<Rect> displays{{0, 0, 1920, 1080}, {1920, 200, 2560, 1440}};
  struct Case {
    std::array<int, 2> corner;
    bool used;
  };
  for (const Case c : {Case{{0, 0}, true}, Case{{27, 45}, true}, Case{{-40, 45}, false}, Case{{100, -1}, false},
                       Case{{1919, 1079}, true}, Case{{1920, 100}, false}, Case{{1920, 200}, true},
                       Case{{4479, 1639}, true}, Case{{4480, 300}, false}, Case{{2000, 1640}, false}}) {
    EXPECT_EQ(corner_on_a_display(c.corner, displays), c.used) << c.corner[0] << ", " << c.corner[1];
  }
  EXPECT_FALSE(corner_on_a_display({0, 0}, {}));
}

TEST(Geometry, SaturatingRound) {
  EXPECT_EQ(round_to<int>(std::nanf("")), 0);
  EXPECT_EQ(round_to<int>(2.5f), 3);
  EXPECT_EQ(round_to<int>(-2.5f), -3);
  EXPECT_EQ(round_to<int>(1e30f), INT_MAX);
  EXPECT_EQ(round_to<int>(-INFINITY), INT_MIN);
}

TEST(Shortcuts, EveryPressOfAFrameInOrder) {
  using K = Shortcut;
  struct Case {
    std::vector<SDL_Keycode> keys;
    bool captured;
    std::vector<Shortcut> expect;
  };
  const Case cases[] = {
      {{SDLK_SPACE, SDLK_SPACE, SDLK_m}, false, {K::Space, K::Space, K::M}},
      {{SDLK_DOWN, SDLK_UP, SDLK_DOWN}, false, {K::Down, K::Up, K::Down}},
      {{SDLK_HOME, SDLK_l, SDLK_ESCAPE, SDLK_a}, false, {K::Home, K::L, K::Escape}},
      {{SDLK_m, SDLK_SPACE}, true, {}},  // typing into the filter field
  };
  for (const Case& c : cases) EXPECT_EQ(shortcut_presses(c.keys, c.captured), c.expect);
}

// The pointer the toolkit sees, frame by frame, from a stream of SDL events
// pumped as the window does: an event that must wait ends the frame's batch.
namespace {

constexpr Uint32 kOurs = 7;

SDL_Event motion(int x, int y, Uint32 window = kOurs) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = window;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}
SDL_Event button(bool down, int x, int y, Uint8 which = SDL_BUTTON_LEFT, Uint32 window = kOurs) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = window;
  e.button.button = which;
  e.button.x = x;
  e.button.y = y;
  return e;
}
SDL_Event crossing(bool enter) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.windowID = kOurs;
  e.window.event = enter ? SDL_WINDOWEVENT_ENTER : SDL_WINDOWEVENT_LEAVE;
  return e;
}

struct Seen {
  float x;   // -1: no pointer
  bool left, right;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> frames_for(const std::vector<SDL_Event>& events) {
  PointerEvents p;
  ImGuiIO io;
  std::vector<Seen> seen;
  const auto frame = [&] {
    p.apply(io);
    p.frame_drawn();
    seen.push_back(Seen{io.MousePos.x == -FLT_MAX ? -1.0f : io.MousePos.x, io.MouseDown[0], io.MouseDown[1]});
  };
  for (const SDL_Event& e : events) {
    if (p.must_wait(e, kOurs)) frame();
    p.take(e, kOurs);
  }
  frame();
  return seen;
}

}  // namespace

TEST(PointerEvents, EveryPressMoveAndReleaseGetsAFrameOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<SDL_Event> events;
    std::vector<Seen> frames;
  } cases[] = {
      {"moves only: the last one counts",
       {crossing(true), motion(10, 5), motion(20, 5), motion(30, 5)},
       {{30, false, false}}},
      {"a whole drag in one batch: press where it was, moves held, then the release",
       {crossing(true), motion(10, 5), button(true, 10, 5), motion(50, 5), motion(90, 5), button(false, 90, 5)},
       {{10, false, false}, {10, true, false}, {90, true, false}, {90, false, false}}},
      {"a double click in one batch: four button states",
       {crossing(true), button(true, 10, 5), button(false, 10, 5), button(true, 10, 5), button(false, 10, 5)},
       {{10, true, false}, {10, false, false}, {10, true, false}, {10, false, false}}},
      {"leaving the window: no pointer",
       {crossing(true), motion(10, 5), crossing(false)},
       {{-1, false, false}}},
      {"a held drag goes on outside the window, and its release ends it anywhere",
       {crossing(true), button(true, 10, 5), motion(-30, 5), crossing(false), button(false, 0, 0, SDL_BUTTON_LEFT, 0)},
       {{10, true, false}, {-30, true, false}, {-1, false, false}}},
      {"other windows and other buttons",
       {crossing(true), motion(10, 5), motion(99, 5, kOurs + 1), button(true, 10, 5, SDL_BUTTON_X1),
        button(true, 12, 5, SDL_BUTTON_RIGHT)},
       {{10, false, false}, {12, false, true}}},
  };
  for (const Case& c : cases) {
    const std::vector<Seen> seen = frames_for(c.events);
    EXPECT_EQ(seen.size(), c.frames.size()) << c.what;
    for (std::size_t i = 0; i < std::min(seen.size(), c.frames.size()); ++i) {
      EXPECT_EQ(seen[i], c.frames[i]) << c.what << ", frame " << i << ": x " << seen[i].x;
    }
  }
}

// The key events a frame hands the toolkit, from a stream of SDL events
// pumped as the window does: an event that must wait ends the frame's batch.
namespace {

SDL_Event key(bool down, SDL_Scancode code, Uint16 mod = KMOD_NONE, bool repeat = false) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.scancode = code;
  e.key.keysym.mod = mod;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}
SDL_Event typed(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
  return e;
}

std::string describe(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return std::string(SDL_GetScancodeName(e.key.keysym.scancode)) + (e.type == SDL_KEYDOWN ? "+" : "-") +
             (e.key.repeat != 0 ? "r" : "");
    case SDL_TEXTINPUT: return std::string("'") + e.text.text + "'";
    case SDL_MOUSEBUTTONDOWN: return "press";
    case SDL_MOUSEBUTTONUP: return "release";
    default: return "?";
  }
}

std::vector<std::string> key_frames_for(const std::vector<SDL_Event>& events, bool toolkit_keyboard) {
  KeyEvents k;
  std::vector<std::string> frames(1);
  for (const SDL_Event& e : events) {
    if (k.must_wait(e, toolkit_keyboard)) {
      k.frame_drawn();
      frames.emplace_back();
    }
    k.take(e);
    frames.back() += (frames.back().empty() ? "" : " ") + describe(e);
  }
  return frames;
}

}  // namespace

TEST(KeyEvents, ATextFieldSeesEveryEditingKeyAndTheTextInOrder) {
  const SDL_Scancode BS = SDL_SCANCODE_BACKSPACE, A = SDL_SCANCODE_A, B = SDL_SCANCODE_B;
  struct Case {
    const char* what;
    bool editing;  // a text field has the keyboard
    std::vector<SDL_Event> events;
    std::vector<std::string> frames;
  } cases[] = {
      {"three BackSpaces in one batch: each press and release in a frame of its own",
       true,
       {key(true, BS), key(false, BS), key(true, BS), key(false, BS), key(true, BS), key(false, BS)},
       {"Backspace+", "Backspace-", "Backspace+", "Backspace-", "Backspace+", "Backspace-"}},
      {"text typed after an editing key waits for it, text before it does not",
       true,
       {typed("a"), key(true, BS), key(false, BS), typed("b")},
       {"'a' Backspace+", "Backspace- 'b'"}},
      {"letters come in one frame",
       true,
       {key(true, A), typed("a"), key(true, B), key(false, A), typed("b"), key(false, B)},
       {"A+ 'a' B+ A- 'b' B-"}},
      {"Ctrl+A, then BackSpace: one editing key per frame",
       true,
       {key(true, SDL_SCANCODE_LCTRL, KMOD_LCTRL), key(true, A, KMOD_LCTRL), key(false, A, KMOD_LCTRL),
        key(false, SDL_SCANCODE_LCTRL), key(true, BS), key(false, BS)},
       {"Left Ctrl+ A+", "A- Left Ctrl- Backspace+", "Backspace-"}},
      {"a held key's repeats come along",
       true,
       {key(true, BS), key(true, BS, KMOD_NONE, true), key(true, BS, KMOD_NONE, true), key(false, BS)},
       {"Backspace+ Backspace+r Backspace+r", "Backspace-"}},
      {"a click after an editing key waits for it",
       true,
       {key(true, BS), button(true, 10, 5), button(false, 10, 5)},
       {"Backspace+", "press release"}},
      {"without a text field, every key comes at once",
       false,
       {key(true, SDL_SCANCODE_DOWN), key(false, SDL_SCANCODE_DOWN), key(true, SDL_SCANCODE_DOWN),
        key(false, SDL_SCANCODE_DOWN), key(true, BS), key(false, BS)},
       {"Down+ Down- Down+ Down- Backspace+ Backspace-"}},
      {"keys and text after a click wait: the click may give a text field the keyboard",
       false,
       {button(true, 10, 5), key(true, SDL_SCANCODE_M), typed("m"), key(false, SDL_SCANCODE_M)},
       {"press", "M+ 'm' M-"}},
  };
  for (const Case& c : cases) EXPECT_EQ(key_frames_for(c.events, c.editing), c.frames) << c.what;
}

// A window of the least size.
Result<std::unique_ptr<Window>> small_window() {
  WindowOptions options;
  options.width = 1100;
  options.height = 650;
  return Window::create(options);
}

TEST(Window, RepaintRequestFromAnotherThreadWakesTheIdleLoop) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Result<std::unique_ptr<Window>> w = small_window();
  ASSERT_TRUE(w.ok()) << w.error();
  WindowWaker handle = (*w)->repaint_handle();
  std::atomic<int> frames{0};
  std::atomic<bool> requested{false}, closed_by_wake{false}, exited{false};
  std::thread worker([&] {
    while (frames.load() < 2) std::this_thread::yield();
    requested = true;
    for (int i = 0; i < 3; ++i) handle.request();  // coalesced
    // Watchdog: a lost wake-up would leave the loop asleep for ever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exited && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!exited) raise(SIGTERM);
  });
  AppCallbacks cb;
  cb.update = [&](FrameIo& io) {
    ++frames;
    if (requested) {
      closed_by_wake = true;
      io.close = true;
    }
  };
  cb.on_exit = [&] { exited = true; };
  (*w)->run(cb);
  worker.join();
  EXPECT_TRUE(closed_by_wake);
  w->reset();
  handle.request();  // the window is gone: nothing happens
}

// A worker's news that makes a window fitted to its content grow (a dialog
// whose result line and Close button appear): the toolkit gives the window
// its new size only a frame later, so the loop draws on by itself, without
// any input, until the button lies inside the window.
TEST(Window, AWindowFittedToItsContentSettlesAfterAWakeUp) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Result<std::unique_ptr<Window>> w = small_window();
  ASSERT_TRUE(w.ok()) << w.error();
  WindowWaker handle = (*w)->repaint_handle();
  std::atomic<int> frames{0};
  std::atomic<bool> grown{false}, fitted{false}, closing{false}, exited{false};
  std::thread worker([&] {
    // Once the loop has gone idle (no frame for half a second) ...
    int seen = -1;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = quiet_since + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      const int now = frames.load();
      if (now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (now >= 2 && std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(500)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ... the news arrives, with one wake-up.
    grown = true;
    handle.request();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fitted && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    closing = true;
    handle.request();
    const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exited && std::chrono::steady_clock::now() < last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!exited) raise(SIGTERM);
  });
  AppCallbacks cb;
  cb.update = [&](FrameIo& io) {
    ++frames;
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("Converting 1 file");
    if (grown) {
      ImGui::TextUnformatted("Done: 1 ok, 0 errors, and a result line a good deal wider than the window was");
      ImGui::Button("Close");
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
      if (!closing && lo.x >= pos.x && lo.y >= pos.y && hi.x <= pos.x + size.x && hi.y <= pos.y + size.y) {
        fitted = true;
      }
    }
    ImGui::End();
    io.close = closing;
  };
  cb.on_exit = [&] { exited = true; };
  (*w)->run(cb);
  worker.join();
  EXPECT_TRUE(fitted) << "the Close button stayed outside the window after " << frames << " frames";
}

TEST(Window, FramesThatFollowAtOnceComeNoFasterThanTheDisplay) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Result<std::unique_ptr<Window>> w = small_window();
  ASSERT_TRUE(w.ok()) << w.error();
  // A virtual display reports no rate: 60 frames per second then.
  const double period = frame_seconds((*w)->refresh_rate());
  // Per frame: when the test's callback ran, the time since the previous
  // frame as the frame's own clock reading has it (taken as the frame
  // begins, before anything waits on the display), and how often the
  // thread had been taken off the processor against its will so far.
  struct Frame {
    double start;
    double delta;
    long preempted;
  };
  std::vector<Frame> frames;
  AppCallbacks cb;
  cb.update = [&](FrameIo& io) {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    frames.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                      static_cast<double>(ImGui::GetIO().DeltaTime), ru.ru_nivcsw});
    io.repaint_now = true;  // as while playing
    io.close = frames.size() > 1 && frames.back().start - frames[1].start >= 1.0;
  };
  (*w)->run(cb);
  // From the second frame on (the first ones follow the window's mapping).
  ASSERT_GE(frames.size() - 2, 10u);  // they do follow at once
  // The frames' own clock readings add up to the time they took, whatever
  // happened between them.
  double sum = 0.0;
  for (std::size_t i = 3; i < frames.size(); ++i) sum += frames[i].delta;
  const auto count = static_cast<double>(frames.size() - 3);
  EXPECT_LE(count / sum, 1.05 / period) << count << " frames in " << sum << " s";
  // A single frame's time can only look short when the frame before it read
  // its clock late, which takes the thread being preempted there on a busy
  // machine; such times say nothing about the pacing and are left out.
  double closest = 1.0;
  int judged = 0;
  for (std::size_t i = 3; i < frames.size(); ++i) {
    if (frames[i - 1].preempted != frames[i - 2].preempted) continue;
    closest = std::min(closest, frames[i].delta);
    ++judged;
  }
  EXPECT_GE(closest, period * 0.75) << "closest of " << judged << " frames";
}

// ---- The program as a process ----

std::string read_file(const fs::path& p) { return testing::read_bytes(p.string()); }

// Waits until a window of the program's class is mapped.
// Only this process's window counts: other tests may have theirs open on the
// same display.
bool wait_for_window(pid_t pid, const fs::path& log, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (run_to_end({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--class", "quillendrift"}, {},
                   log) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct Sandbox {
  TempDir dir;
  fs::path config_home = dir.path() / "config";
  fs::path config_file = config_home / "quillendrift" / "config.json";
  fs::path log = dir.path() / "log.txt";
  std::vector<std::string> env() const {
    return {"APPDATA", "XDG_CONFIG_HOME=" + config_home.string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
            "HOME=" + dir.path().string(), "SDL_AUDIODRIVER=dummy"};
  }
};

// A short mono 16-bit WAV of silence.
void write_wav(const fs::path& p) {
  const std::uint32_t frames = 4800, rate = 48000, data = frames * 2;
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(data);
  out << std::string(data, '\0');
}

// No display at all, as in a login over the network or a service: nothing
// forces a video driver, so SDL is free to fall back to its invisible ones.
// A login session's runtime folder is there, without any display's socket.
std::vector<std::string> without_display(const Sandbox& box) {
  const fs::path runtime = box.dir.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::vector<std::string> env = box.env();
  env.insert(env.end(), {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "XDG_RUNTIME_DIR=" + runtime.string()});
  return env;
}

TEST(Program, UnregisterNeedsNoDisplay) {
  Sandbox box;
  EXPECT_EQ(run_to_end({kProgram.string(), "--unregister"}, without_display(box), box.log), 0) << read_file(box.log);
  EXPECT_EQ(read_file(box.log), "");  // nothing printed
}

TEST(Program, NoDisplayIsAnErrorWhateverTheArgument) {
  Sandbox box;
  const fs::path wav = box.dir.path() / "tone.wav";
  write_wav(wav);
  // A mistyped option is a path that names nothing: the window would open.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {wav.string()}, {"--Register"}}) {
    std::vector<std::string> argv = {kProgram.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::remove(box.log);
    EXPECT_EQ(run_to_end(argv, without_display(box), box.log), 1) << argv.back();
    const std::string out = read_file(box.log);
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The application object never came to be: no settings were written.
    EXPECT_FALSE(fs::exists(box.config_file)) << argv.back();
  }
}

TEST(VideoDriver, InvisibleDriversOnlyWhenAskedFor) {
  struct Case {
    const char* driver;
    const char* requested;
    bool shows;
  } cases[] = {
      {"x11", nullptr, true},
      {"wayland", "x11", true},  // SDL went its own way: still a display
      {"KMSDRM", nullptr, true},
      {"offscreen", nullptr, false},
      {"dummy", nullptr, false},
      {"offscreen", "x11", false},
      {"offscreen", "offscreen", true},
      {"offscreen", "x11,OFFSCREEN", true},
      {"dummy", "dummyx", false},
      {"dummy", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video_driver_shows_window(c.driver, c.requested), c.shows)
        << c.driver << " / " << (c.requested ? c.requested : "(unset)");
  }
  EXPECT_EQ(no_display_error(nullptr, ""),
            "no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set");
  EXPECT_EQ(no_display_error(":7", nullptr), "no display to show the window on: cannot connect to DISPLAY=:7");
  EXPECT_EQ(no_display_error(":7", "wayland-0"),
            "no display to show the window on: cannot connect to DISPLAY=:7, WAYLAND_DISPLAY=wayland-0");
}

TEST(Program, OpensItsWindowAndEndsOnSigterm) {
  if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool")) {
    GTEST_SKIP() << "needs an X display (run under xvfb-run) and xdotool";
  }
  Sandbox box;
  const fs::path wav = box.dir.path() / "tone.wav";
  write_wav(wav);

  auto start_and_close = [&](const char* screenshot) {
    Process p({kProgram.string(), wav.string()}, box.env(), box.log);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_for_window(p.pid(), box.log)) << read_file(box.log);
    if (screenshot != nullptr && have_program("import")) {
      // Mapped is not yet drawn: take shots until one shows more than the
      // black root (an all-black PNG of the screen is a few hundred bytes).
      const fs::path shot = fs::path(QD_BINARY_DIR) / screenshot;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      do {
        run_to_end({"import", "-window", "root", shot.string()}, {}, box.log);
      } while (fs::exists(shot) && fs::file_size(shot) < 1000 && std::chrono::steady_clock::now() < end);
    }
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait(), std::optional<int>(0)) << read_file(box.log);
  };

  start_and_close("startup_screenshot.png");
  ASSERT_TRUE(fs::exists(box.config_file));
  const std::string text = read_file(box.config_file);
  EXPECT_NE(text.find("\"layout_version\": 3"), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_seen_version\": \"0.9.7\""), std::string::npos) << text;
  const auto written = fs::last_write_time(box.config_file);
  // A second start with nothing changed leaves the file alone.
  start_and_close(nullptr);
  EXPECT_EQ(read_file(box.config_file), text);
  EXPECT_EQ(fs::last_write_time(box.config_file), written);
}

TEST(Program, FifosInPlaceOfTheSettingsDoNotHoldTheStart) {
  if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool")) {
    GTEST_SKIP() << "needs an X display (run under xvfb-run) and xdotool";
  }
  Sandbox box;
  fs::create_directories(box.config_file.parent_path());
  const fs::path cache = box.config_file.parent_path() / "analysis_cache.json";
  ASSERT_EQ(mkfifo(box.config_file.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0);

  Process p({kProgram.string()}, box.env(), box.log);
  ASSERT_TRUE(p.started());
  const bool mapped = wait_for_window(p.pid(), box.log);
  if (!mapped) {
    // Release a start stuck in open(), so the test ends with a failure.
    for (const fs::path& f : {box.config_file, cache}) close(open(f.c_str(), O_RDWR | O_NONBLOCK));
  }
  ASSERT_TRUE(mapped) << read_file(box.log);
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait(), std::optional<int>(0)) << read_file(box.log);
  // The settings were saved in the FIFO's place; the FIFO was kept aside.
  EXPECT_TRUE(fs::is_regular_file(box.config_file));
  EXPECT_NE(read_file(box.config_file).find("\"layout_version\": 3"), std::string::npos);
  fs::path bad = box.config_file;
  bad += ".bad";
  EXPECT_TRUE(fs::is_fifo(bad));
}

}  // namespace
}  // namespace qd
