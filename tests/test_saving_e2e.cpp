// The real program under X while its saves meet another instance's lock or
// a slow disk: the window keeps answering (the longest stall of its UI
// thread is measured from outside, see support/stall_probe.h), what changed
// is saved once the lock is free, closing never hangs, and exporting 64
// slices onto a disk with slow flushes keeps the window's stall short. Slow
// flushes come from an LD_PRELOAD shim (support/fs_shim.c). Needs an X
// display (xvfb-run), xdotool and ffmpeg; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/theme.h"
#include "config/config.h"
#include "config/paths.h"
#include "fakes/test_support.h"
#include "platform/file_lock.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"
#include "support/program.h"
#include "support/run_program.h"
#include "support/saved_config.h"
#include "support/stall_probe.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::have_program;
using qd::testing::kProgram;
using qd::testing::output_of;
using qd::testing::saved_config;
using qd::testing::StallProbe;
using qd::testing::TempDir;
using qd::testing::wait_until;

namespace {

const ImVec2 kSize(1366, 768);
constexpr auto kLimit = std::chrono::seconds(120);
// What a window that keeps working may take to answer, with room for a
// loaded machine and a software renderer: far below the seconds that a
// lock held for 4 s or a flush delayed by 5 s would cost.
constexpr double kResponsiveMs = 1000.0;

std::string config_text(const std::string& extra = "") {
  return fmt::format(
      R"({{"autoplay": false, "check_updates": false, "analyze_folder": false, "last_seen_version": "0.9.7",
          "layout_version": 3, "window_size": [{}, {}]{}}})",
      kSize.x, kSize.y, extra);
}

// Another instance in the middle of its save, holding the lock beside
// config.json the way this program takes it (an open-file-description lock)
// and, on a second descriptor, the way it used to (flock), so that the test
// stands for either.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    ofd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    flock_ = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    locked_ = ofd_ >= 0 && flock_ >= 0 && try_lock_whole_file(ofd_) == LockResult::Locked &&
              ::flock(flock_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { release(); }
  bool locked() const { return locked_; }
  void release() {
    for (int* fd : {&ofd_, &flock_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int ofd_ = -1, flock_ = -1;
  bool locked_ = false;
};

class Saving : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg")) {
      GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool and ffmpeg";
    }
    fs::create_directories(config_file_.parent_path());
  }

  void make_audio(const fs::path& file, const std::string& expr, double seconds) {
    fs::create_directories(file.parent_path());
    ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", fmt::format("aevalsrc={}:s=44100:d={}", expr, seconds), "-ac",
                                   "2", file.string()}),
              0);
  }

  std::unique_ptr<qd::testing::Process> start(const std::vector<std::string>& args, const char* name,
                                              const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{kProgram.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"APPDATA",
                                 "HOME=" + (dir_.path() / "home").string(),
                                 "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                 "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                 "SDL_AUDIODRIVER=dummy",
                                 "SDL_VIDEODRIVER=x11"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    fs::create_directories(dir_.path() / "home");
    return std::make_unique<qd::testing::Process>(argv, env, dir_.path() / fmt::format("log_{}.txt", name));
  }
  std::string log(const char* name) const {
    return qd::testing::read_bytes((dir_.path() / fmt::format("log_{}.txt", name)).string());
  }

  // Waits until the program's first saves are done: the file reads back and
  // has not changed for a second.
  void settle() {
    std::string last;
    auto stable_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string now = qd::testing::read_bytes(config_file_.string());
          if (now != last) {
            last = now;
            stable_since = std::chrono::steady_clock::now();
            return false;
          }
          return saved_config(config_file_) && std::chrono::steady_clock::now() - stable_since > std::chrono::seconds(1);
        },
        kLimit));
  }

  template <typename Pred>
  bool saved(Pred pred, std::chrono::seconds limit = kLimit) {
    return wait_until(
        [&] {
          const auto c = saved_config(config_file_);
          return c && pred(*c);
        },
        limit);
  }

  void key(const std::string& window, const char* name) {
    output_of({"xdotool", "windowfocus", "--sync", window}, dir_.path());
    ASSERT_TRUE(output_of({"xdotool", "key", "--window", window, name}, dir_.path()));
  }

  void click(const std::string& window, ImVec2 p) {
    const std::string x = std::to_string(static_cast<int>(std::lround(p.x)));
    const std::string y = std::to_string(static_cast<int>(std::lround(p.y)));
    ASSERT_TRUE(output_of({"xdotool", "mousemove", "--window", window, x, y}, dir_.path()));
    // A small move of its own makes SDL see the pointer before the press.
    ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "1", "0"}, dir_.path()));
    ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "--", "-1", "0"}, dir_.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(output_of({"xdotool", "click", "1"}, dir_.path()));
  }

  // Lets the probe see the window for `span` and gives the longest stall.
  static double longest_stall(StallProbe& probe, std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);
    return probe.longest_ms();
  }

  TempDir dir_;
  const fs::path config_file_ = dir_.path() / "config" / "quillendrift" / "config.json";
};

}  // namespace

TEST_F(Saving, ALockHeldByAnotherInstanceNeitherStopsTheWindowNorLosesTheChange) {
  qd::testing::write_bytes(config_file_.string(), config_text());
  auto p = start({}, "p");
  ASSERT_TRUE(p->started());
  const auto window = qd::testing::wait_for_window(*p, dir_.path());
  ASSERT_TRUE(window) << log("p");
  settle();

  StallProbe probe(*window);
  ASSERT_TRUE(probe.ok());
  const double idle = longest_stall(probe, std::chrono::milliseconds(500));
  HeldLock other(config_file_);
  ASSERT_TRUE(other.locked());
  probe.reset();
  key(*window, "l");  // looping on: a change to save
  // The lock stays taken for 4 s: the window goes on answering meanwhile,
  // and nothing gets into the file past the lock.
  const double held = longest_stall(probe, std::chrono::seconds(4));
  const long answers = probe.answers();
  EXPECT_FALSE(saved_config(config_file_)->looping);
  other.release();
  EXPECT_TRUE(saved([](const Config& c) { return c.looping; })) << "saved once the lock is free";
  std::printf("longest stall of the window: %.1f ms idle, %.1f ms while another instance held the lock "
              "(%ld answers in 4 s)\n",
              idle, held, answers);
  EXPECT_LT(held, kResponsiveMs) << "the window stood still while the lock was held";
  ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait(kLimit), 0);
}

TEST_F(Saving, ClosingWhileTheLockIsHeldWaitsABoundedTimeAndSavesWhenItIsFreedMeanwhile) {
  qd::testing::write_bytes(config_file_.string(), config_text());
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "freed 0.5 s after the close" : "held until the program has ended");
    auto p = start({}, "p");
    ASSERT_TRUE(p->started());
    const auto window = qd::testing::wait_for_window(*p, dir_.path());
    ASSERT_TRUE(window) << log("p");
    settle();
    const bool looping = saved_config(config_file_)->looping;
    HeldLock other(config_file_);
    ASSERT_TRUE(other.locked());
    key(*window, "l");
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    if (freed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      other.release();
    }
    // The close waits 5 s at most for the lock; much more room here for a
    // loaded machine, far less than for ever.
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0) << "the closing window hangs on the lock";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
    std::printf("%s: the window closed in %.2f s\n", freed ? "lock freed" : "lock held", took);
    const auto c = saved_config(config_file_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->looping, freed ? !looping : looping);
  }
}

TEST_F(Saving, ASlowFlushInOneWindowStopsNeitherItNorTheOtherWindow) {
  // Window A flushes its settings slowly (5 s, as on a slow network home)
  // once the test says so; window B on the same settings folder does not.
  const fs::path a_file = dir_.path() / "one" / "a.wav";
  const fs::path b1 = dir_.path() / "two" / "b1.wav", b2 = dir_.path() / "two" / "b2.wav";
  make_audio(a_file, "0.2*sin(2*PI*440*t)", 2);
  make_audio(b1, "0.2*sin(2*PI*330*t)", 2);
  make_audio(b2, "0.2*sin(2*PI*220*t)", 2);
  qd::testing::write_bytes(config_file_.string(), config_text());
  const fs::path slow = dir_.path() / "slow_now";
  auto a = start({a_file.string()}, "a",
                 {std::string("LD_PRELOAD=") + QD_FS_SHIM, "QD_SHIM_SLOW_FSYNC_MS=5000",
                  "QD_SHIM_SLOW_FSYNC_MATCH=/.config.json.", "QD_SHIM_SLOW_FSYNC_WHEN=" + slow.string()});
  ASSERT_TRUE(a->started());
  const auto window_a = qd::testing::wait_for_window(*a, dir_.path());
  ASSERT_TRUE(window_a) << log("a");
  auto b = start({b1.string()}, "b");
  ASSERT_TRUE(b->started());
  const auto window_b = qd::testing::wait_for_window(*b, dir_.path());
  ASSERT_TRUE(window_b) << log("b");
  ASSERT_NE(*window_a, *window_b);
  ASSERT_TRUE(saved([&](const Config& c) { return c.last_file && paths_equal(*c.last_file, b1); })) << log("b");
  settle();

  qd::testing::write_bytes(slow.string(), "");
  key(*window_a, "l");
  // A is in its flush: its temporary file is there, complete.
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(config_file_.parent_path(), ec)) {
          if (e.path().filename().string().rfind(".config.json.", 0) == 0) return true;
        }
        return false;
      },
      kLimit));
  StallProbe probe_a(*window_a), probe_b(*window_b);
  ASSERT_TRUE(probe_a.ok() && probe_b.ok());
  key(*window_b, "Down");  // B loads b2.wav: its history changes
  const double stall_b = longest_stall(probe_b, std::chrono::seconds(3));
  const double stall_a = probe_a.longest_ms();
  fs::remove(slow);
  EXPECT_TRUE(saved([&](const Config& c) {
    return c.looping && !c.history.empty() && paths_equal(c.history.front(), b2);
  })) << "both windows' changes are saved: " << qd::testing::read_bytes(config_file_.string());
  std::printf("longest stall during A's 5 s flush: %.1f ms in A, %.1f ms in B\n", stall_a, stall_b);
  EXPECT_LT(stall_a, kResponsiveMs) << "A stood still in its own flush";
  EXPECT_LT(stall_b, kResponsiveMs) << "B stood still waiting for A";
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->wait(kLimit), 0);
  }
  const auto end = saved_config(config_file_);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->looping);
  EXPECT_TRUE(std::any_of(end->history.begin(), end->history.end(), [&](const fs::path& h) { return paths_equal(h, a_file); }));
}

namespace {

struct ExportSpots {
  ImVec2 tab, auto_markers, slices;  // window coordinates
};

// Where the tab "Export / Slicing", "Auto markers" and "Export slices" are:
// the same layout drawn headless.
ExportSpots export_spots(const fs::path& file, const std::string& config) {
  TempDir settings;
  fs::create_directories(settings.path() / "quillendrift");
  qd::testing::write_bytes((settings.path() / "quillendrift" / "config.json").string(), config);
  qd::testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", settings.path().string()), appdata("APPDATA", nullptr);
  qd::testing::FakeWorkers workers;
  qd::testing::FakeAudioOutput audio;
  qd::testing::HeadlessImGui gui(kSize, true);
  ExportSpots spots{{-1, -1}, {-1, -1}, {-1, -1}};
  auto app = App::create_with(audio, nullptr, nullptr, file);
  apply_theme(app->config.dark);
  (void)app->tx.send(qd::testing::loaded_message(app->load_gen, file, 32.0, 44100, 0.0f));
  const auto frame = [&] { gui.app_frame(*app); };
  for (int i = 0; i < 5; ++i) frame();
  qd::testing::ItemFinder items(frame);
  if (auto r = items.rect("##central", {"tab", "Export / Slicing"})) spots.tab = r->GetCenter();
  app->central_tab = CentralTab::ExportSlicing;
  app->markers = {44100};
  for (int i = 0; i < 3; ++i) frame();
  std::string frame_window;
  for (ImGuiWindow* w : gui.context()->Windows) {
    if (std::string_view(w->Name).find("export_frame") != std::string_view::npos && w->WasActive) frame_window = w->Name;
  }
  if (!frame_window.empty()) {
    if (auto r = items.rect(frame_window.c_str(), {"markers", "###auto"})) spots.auto_markers = r->GetCenter();
    if (auto r = items.rect(frame_window.c_str(), {"export_buttons", "###slices"})) spots.slices = r->GetCenter();
  }
  app->finish_saves(Clock::now() + std::chrono::seconds(10), true);
  return spots;
}

}  // namespace

TEST_F(Saving, SixtyFourSlicesOntoADiskWithSlowFlushesKeepTheWindowAnswering) {
  // 64 hits, one every half second: the automatic markers cut 64 slices.
  const fs::path take = dir_.path() / "music" / "take.wav";
  make_audio(take, "0.5*sin(2*PI*440*t)*lt(mod(t\\,0.5)\\,0.25)", 32);
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  const std::string config = config_text(fmt::format(R"(, "export_dir": "{}")", out.string()));
  const ExportSpots spots = export_spots(take, config);
  ASSERT_GT(spots.tab.x, 0.0f);
  ASSERT_GT(spots.auto_markers.x, 0.0f);
  ASSERT_GT(spots.slices.x, 0.0f);
  qd::testing::write_bytes(config_file_.string(), config);

  // Every flush in the export folder takes 100 ms, as on a USB stick.
  auto p = start({take.string()}, "p",
                 {std::string("LD_PRELOAD=") + QD_FS_SHIM, "QD_SHIM_SLOW_FSYNC_MS=100",
                  "QD_SHIM_SLOW_FSYNC_MATCH=" + out.string()});
  ASSERT_TRUE(p->started());
  const auto window = qd::testing::wait_for_window(*p, dir_.path());
  ASSERT_TRUE(window) << log("p");
  ASSERT_TRUE(saved([&](const Config& c) { return c.last_file && paths_equal(*c.last_file, take); })) << log("p");
  click(*window, spots.tab);
  click(*window, spots.auto_markers);
  StallProbe probe(*window);
  ASSERT_TRUE(probe.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.reset();
  click(*window, spots.slices);
  const auto slices = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) names.push_back(e.path().filename());
    return names;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        const auto names = slices();
        return names.size() == 64 && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
                 return n[0] != '.' && fs::file_size(out / n) > 44;
               });
      },
      kLimit))
      << slices().size() << " files";
  const double stall = longest_stall(probe, std::chrono::milliseconds(300));
  std::printf("longest stall while 64 slices were exported with 100 ms flushes: %.1f ms\n", stall);
  // One after the other, two flushes per slice would stand the window still
  // for 64 x 2 x 100 ms.
  EXPECT_LT(stall, 3000.0);
  for (int i = 1; i <= 64; ++i) EXPECT_TRUE(fs::exists(out / fmt::format("take_{:03}.wav", i))) << i;
  ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait(kLimit), 0);
}
