// The real program under X (with a window manager where openbox is
// installed) while its saves meet another process's lock or a slow disk:
// the window keeps answering (the longest stall of its UI thread is
// measured from outside, see support/stall_probe.h), what changed is saved
// once the lock is free, closing takes the window off the screen at once
// and keeps every change, and exporting 64 slices onto a disk with slow
// flushes keeps the window's stall short. Slow flushes come from an
// LD_PRELOAD shim (support/fs_shim.c). Every input is waited for until the
// window shows it (support/window_watch.h). Needs an X display (xvfb-run),
// xdotool, python3 and ffmpeg; skipped otherwise.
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
#include "support/export_spots.h"
#include "support/foreign_lock.h"
#include "support/stall_probe.h"
#include "support/window_watch.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::have_program;
using qd::testing::kProgram;
using qd::testing::output_of;
using qd::testing::saved_config;
using qd::testing::ForeignLock;
using qd::testing::StallProbe;
using qd::testing::TempDir;
using qd::testing::wait_until;
using qd::testing::WindowWatch;

namespace {

const ImVec2 kSize(1366, 768);
constexpr auto kLimit = std::chrono::seconds(120);
// What a window that keeps working may take to answer on its UI thread's
// own account (support/stall_probe.h: the time the thread stood ready
// while a busy machine ran other work left out), with room for a software
// renderer: far below the seconds that a lock held for 4 s or a flush
// delayed by 2 s or 5 s would cost. A closed window leaves the screen
// within it too.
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
    if (ofd_ < 0 || flock_ < 0) return;
    // Its turn comes once a save of the program still at work is done (on
    // a busy machine one may just be under way).
    bool ofd = false, whole = false;
    locked_ = wait_until(
        [&] {
          ofd = ofd || try_lock_whole_file(ofd_) == LockResult::Locked;
          whole = whole || ::flock(flock_, LOCK_EX | LOCK_NB) == 0;
          return ofd && whole;
        },
        kLimit);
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
    if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg") ||
        !have_program("python3")) {
      GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool, python3 and ffmpeg";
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

  // Presses a key in the window and waits until the window shows that the
  // program took it.
  // Raises the window and gives it the keyboard, as a click on it would:
  // another window may cover it.
  void activate(const std::string& window) {
    if (!output_of({"xdotool", "windowactivate", "--sync", window}, dir_.path())) {
      output_of({"xdotool", "windowfocus", "--sync", window}, dir_.path());  // no window manager
    }
  }

  void key(const std::string& window, const char* name) {
    WindowWatch watch(window);
    ASSERT_TRUE(watch.ok());
    activate(window);
    const auto before = watch.image();
    ASSERT_TRUE(before);
    ASSERT_TRUE(output_of({"xdotool", "key", "--window", window, name}, dir_.path()));
    ASSERT_TRUE(watch.wait_changed(*before, std::chrono::steady_clock::now() + kLimit))
        << "the window never showed the key " << name;
  }

  // Clicks the window at `p` and waits until the window shows that the
  // program took the click.
  void click(const std::string& window, ImVec2 p) {
    const std::string x = std::to_string(static_cast<int>(std::lround(p.x)));
    const std::string y = std::to_string(static_cast<int>(std::lround(p.y)));
    activate(window);
    ASSERT_TRUE(output_of({"xdotool", "mousemove", "--window", window, x, y}, dir_.path()));
    // A small move of its own makes SDL see the pointer before the press.
    ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "1", "0"}, dir_.path()));
    ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "--", "-1", "0"}, dir_.path()));
    WindowWatch watch(window);
    ASSERT_TRUE(watch.ok());
    // The pointer's hover shows first; the click's effect is what changes
    // after it.
    std::optional<std::uint64_t> before;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto a = watch.image();
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          const auto b = watch.image();
          before = b;
          return a && b && *a == *b;
        },
        kLimit));
    ASSERT_TRUE(output_of({"xdotool", "click", "1"}, dir_.path()));
    ASSERT_TRUE(watch.wait_changed(*before, std::chrono::steady_clock::now() + kLimit))
        << "the window never showed the click at " << x << ", " << y;
  }

  // The files beside config.json that a save or a close left: temporary
  // files (".config.json.XXXXXX") and changes kept for later
  // ("config.json.pending.XXXXXX").
  std::vector<std::string> leftovers(std::string_view kind) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config_file_.parent_path(), ec)) {
      const std::string n = e.path().filename();
      const bool temp = n.rfind(".config.json.", 0) == 0 || n.rfind(".analysis_cache.json.", 0) == 0;
      const bool pending = n.find(".pending.") != std::string::npos;
      if ((kind == "temporary" && temp) || (kind == "pending" && pending)) names.push_back(n);
    }
    return names;
  }

  // Lets the probe see the window for `span`; the longest stall, as a
  // whole and on the UI thread's own account (the probe knows the thread).
  struct Stall {
    double wall = 0.0, own = 0.0;
  };
  static Stall longest_stall(StallProbe& probe, std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);
    return Stall{probe.longest_ms(), probe.longest_own_ms()};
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

  StallProbe probe(*window, std::chrono::milliseconds(10), p->pid());
  ASSERT_TRUE(probe.ok());
  const Stall idle = longest_stall(probe, std::chrono::milliseconds(500));
  HeldLock other(config_file_);
  ASSERT_TRUE(other.locked());
  key(*window, "l");  // looping on: a change to save
  probe.reset();
  // The lock stays taken for 4 s: the window goes on answering meanwhile
  // (its save tries for the lock from half a second after the change on),
  // and nothing gets into the file past the lock.
  const Stall held = longest_stall(probe, std::chrono::seconds(4));
  const long answers = probe.answers();
  EXPECT_FALSE(saved_config(config_file_)->looping);
  other.release();
  EXPECT_TRUE(saved([](const Config& c) { return c.looping; })) << "saved once the lock is free";
  std::printf("longest stall of the window: %.1f ms idle (%.1f ms its own), %.1f ms while another instance held "
              "the lock (%.1f ms its own; %ld answers in 4 s)\n",
              idle.wall, idle.own, held.wall, held.own, answers);
  EXPECT_LT(held.own, kResponsiveMs) << "the window stood still while the lock was held";
  ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait(kLimit), 0);
}

// Another process holds the settings lock (a record lock, as any program
// takes one); the user turns looping on and closes the window with its
// frame's close button, or the session ends it with SIGTERM. The window
// leaves the screen at once. When the lock is freed half a second later,
// the closing program writes the change itself; when it stays held until
// the program has ended, the change is kept beside the settings file, and
// the next start shows it and writes it.
TEST_F(Saving, ClosingWithTheLockHeldTakesTheWindowAwayAtOnceAndKeepsTheChange) {
  qd::testing::write_bytes(config_file_.string(), config_text());
  for (const bool freed : {true, false}) {
    for (const bool button : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (freed ? "freed 0.5 s after the close" : "held until the program has ended")
                                        << (button ? ", the close button" : ", SIGTERM"));
      auto p = start({}, "p");
      ASSERT_TRUE(p->started());
      const auto window = qd::testing::wait_for_window(*p, dir_.path());
      ASSERT_TRUE(window) << log("p");
      settle();
      const std::string before = qd::testing::read_bytes(config_file_.string());
      const bool looping = saved_config(config_file_)->looping;
      ForeignLock other(config_file_, dir_.path());
      ASSERT_TRUE(other.locked());
      key(*window, "l");
      WindowWatch watch(*window);
      ASSERT_TRUE(watch.ok());
      const auto closed_at = std::chrono::steady_clock::now();
      if (button) {
        watch.close();
      } else {
        ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
      }
      const auto gone = watch.wait_gone(closed_at + kLimit);
      ASSERT_TRUE(gone) << "the window stayed on the screen";
      const double gone_ms = std::chrono::duration<double, std::milli>(*gone - closed_at).count();
      if (freed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        other.release();
      }
      EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0) << "the closed program hangs on the lock";
      const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
      std::printf("%s: the window left the screen %.1f ms after the close, the program ended after %.2f s\n",
                  freed ? "lock freed" : "lock held", gone_ms, ended);
      EXPECT_LT(gone_ms, kResponsiveMs) << "the window stood on the screen after the close";
      EXPECT_TRUE(leftovers("temporary").empty()) << leftovers("temporary").front();
      if (freed) {
        const auto c = saved_config(config_file_);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->looping, !looping) << "written once the lock was free";
        EXPECT_TRUE(leftovers("pending").empty());
        continue;
      }
      // Held throughout: the file is as it was, the change beside it.
      EXPECT_EQ(qd::testing::read_bytes(config_file_.string()), before);
      EXPECT_EQ(leftovers("pending").size(), 1u);
      other.release();
      auto next = start({}, "next");
      ASSERT_TRUE(next->started());
      ASSERT_TRUE(qd::testing::wait_for_window(*next, dir_.path())) << log("next");
      EXPECT_TRUE(saved([&](const Config& c) { return c.looping == !looping && leftovers("pending").empty(); }))
          << "the next start wrote the change kept for it";
      ASSERT_EQ(kill(next->pid(), SIGTERM), 0);
      EXPECT_EQ(next->wait(kLimit), 0);
    }
  }
}

// Settings flushes take 6 s (a slow network home): the change made just
// before the close is waited for, unseen, and nothing is left beside it.
TEST_F(Saving, ASlowFlushAtTheCloseIsWaitedForWithTheWindowGone) {
  qd::testing::write_bytes(config_file_.string(), config_text());
  const fs::path slow = dir_.path() / "slow_now";
  auto p = start({}, "p",
                 {std::string("LD_PRELOAD=") + QD_FS_SHIM, "QD_SHIM_SLOW_FSYNC_MS=6000",
                  "QD_SHIM_SLOW_FSYNC_MATCH=/.config.json.", "QD_SHIM_SLOW_FSYNC_WHEN=" + slow.string()});
  ASSERT_TRUE(p->started());
  const auto window = qd::testing::wait_for_window(*p, dir_.path());
  ASSERT_TRUE(window) << log("p");
  settle();
  const bool looping = saved_config(config_file_)->looping;
  qd::testing::write_bytes(slow.string(), "");
  key(*window, "l");
  WindowWatch watch(*window);
  ASSERT_TRUE(watch.ok());
  const auto closed_at = std::chrono::steady_clock::now();
  watch.close();
  const auto gone = watch.wait_gone(closed_at + kLimit);
  ASSERT_TRUE(gone) << "the window stayed on the screen";
  const double gone_ms = std::chrono::duration<double, std::milli>(*gone - closed_at).count();
  EXPECT_EQ(p->wait(kLimit), 0);
  const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
  std::printf("6 s flushes: the window left the screen %.1f ms after the close, the program ended after %.2f s\n",
              gone_ms, ended);
  EXPECT_LT(gone_ms, kResponsiveMs) << "the window stood on the screen during the flush";
  const auto c = saved_config(config_file_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->looping, !looping) << "the change was lost";
  EXPECT_TRUE(leftovers("temporary").empty()) << leftovers("temporary").front();
  EXPECT_TRUE(leftovers("pending").empty());
}

// "config.json.lock" is a folder (or another user's file, or a link): two
// windows on one folder of files, each pressing Down one file after the
// other, with settings flushes of 100 ms (a network home) that give their
// saves time to meet. Every file either window played is in the history at
// the end: the saves found another lock file beside the spoiled one.
TEST_F(Saving, TwoWindowsKeepEveryFilePlayedWhereTheLockFileCannotBeOpened) {
  constexpr int kPresses = 15;
  const fs::path music = dir_.path() / "music";
  make_audio(music / "f00.wav", "0.2*sin(2*PI*440*t)", 0.3);
  for (int i = 1; i < 2 * (kPresses + 1); ++i) fs::copy_file(music / "f00.wav", music / fmt::format("f{:02}.wav", i));
  qd::testing::write_bytes(config_file_.string(), config_text());
  fs::path lock = config_file_;
  lock += ".lock";
  fs::create_directory(lock);
  const std::vector<std::string> slow{std::string("LD_PRELOAD=") + QD_FS_SHIM, "QD_SHIM_SLOW_FSYNC_MS=100",
                                      "QD_SHIM_SLOW_FSYNC_MATCH=/.config.json."};
  auto a = start({(music / "f00.wav").string()}, "a", slow);
  auto b = start({(music / fmt::format("f{:02}.wav", kPresses + 1)).string()}, "b", slow);
  ASSERT_TRUE(a->started() && b->started());
  const auto window_a = qd::testing::wait_for_window(*a, dir_.path());
  const auto window_b = qd::testing::wait_for_window(*b, dir_.path());
  ASSERT_TRUE(window_a && window_b) << log("a") << log("b");
  const auto played = [&](const Config& c, int i) {
    const fs::path f = music / fmt::format("f{:02}.wav", i);
    return std::any_of(c.history.begin(), c.history.end(), [&](const fs::path& h) { return paths_equal(h, f); });
  };
  ASSERT_TRUE(saved([&](const Config& c) { return played(c, 0) && played(c, kPresses + 1); }))
      << "the file one window opened with was lost: " << qd::testing::read_bytes(config_file_.string());
  for (int i = 0; i < kPresses; ++i) {
    key(*window_a, "Down");
    key(*window_b, "Down");
  }
  const auto all_played = [&](const Config& c) {
    for (int i = 0; i < 2 * (kPresses + 1); ++i) {
      if (!played(c, i)) return false;
    }
    return true;
  };
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->wait(kLimit), 0);
  }
  const auto end = saved_config(config_file_);
  ASSERT_TRUE(end);
  int kept = 0;
  for (int i = 0; i < 2 * (kPresses + 1); ++i) kept += played(*end, i);
  std::printf("%d of %d files played are in the history\n", kept, 2 * (kPresses + 1));
  EXPECT_TRUE(all_played(*end)) << qd::testing::read_bytes(config_file_.string());
  EXPECT_TRUE(fs::is_directory(lock));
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
  StallProbe probe_a(*window_a, std::chrono::milliseconds(10), a->pid());
  StallProbe probe_b(*window_b, std::chrono::milliseconds(10), b->pid());
  ASSERT_TRUE(probe_a.ok() && probe_b.ok());
  key(*window_b, "Down");  // B loads b2.wav: its history changes
  const Stall stall_b = longest_stall(probe_b, std::chrono::seconds(3));
  const Stall stall_a{probe_a.longest_ms(), probe_a.longest_own_ms()};
  fs::remove(slow);
  EXPECT_TRUE(saved([&](const Config& c) {
    return c.looping && !c.history.empty() && paths_equal(c.history.front(), b2);
  })) << "both windows' changes are saved: " << qd::testing::read_bytes(config_file_.string());
  std::printf("longest stall during A's 5 s flush: %.1f ms in A (%.1f ms its own), %.1f ms in B (%.1f ms its own)\n",
              stall_a.wall, stall_a.own, stall_b.wall, stall_b.own);
  EXPECT_LT(stall_a.own, kResponsiveMs) << "A stood still in its own flush";
  EXPECT_LT(stall_b.own, kResponsiveMs) << "B stood still waiting for A";
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    EXPECT_EQ(p->wait(kLimit), 0);
  }
  const auto end = saved_config(config_file_);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->looping);
  EXPECT_TRUE(std::any_of(end->history.begin(), end->history.end(), [&](const fs::path& h) { return paths_equal(h, a_file); }));
}

// 64 slices exported onto a disk whose every flush takes 2 s (a USB stick, a
// network share): the window keeps answering while the slices are written
// and flushed. Exported once more and the window closed at once: it leaves
// the screen, and the program ends only once those slices are complete.
TEST_F(Saving, SixtyFourSlicesOntoADiskWithSlowFlushesKeepTheWindowAnsweringAndAreFinishedAfterAClose) {
  // 64 hits, one every half second: the automatic markers cut 64 slices.
  const fs::path take = dir_.path() / "music" / "take.wav";
  make_audio(take, "0.5*sin(2*PI*440*t)*lt(mod(t\\,0.5)\\,0.25)", 32);
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  const std::string config = config_text(fmt::format(R"(, "export_dir": "{}")", out.string()));
  const qd::testing::ExportSpots spots = qd::testing::export_spots(kSize, take, config);
  ASSERT_GT(spots.tab.x, 0.0f);
  ASSERT_GT(spots.auto_markers.x, 0.0f);
  ASSERT_GT(spots.slices.x, 0.0f);
  qd::testing::write_bytes(config_file_.string(), config);

  auto p = start({take.string()}, "p",
                 {std::string("LD_PRELOAD=") + QD_FS_SHIM, "QD_SHIM_SLOW_FSYNC_MS=2000",
                  "QD_SHIM_SLOW_FSYNC_MATCH=" + out.string()});
  ASSERT_TRUE(p->started());
  const auto window = qd::testing::wait_for_window(*p, dir_.path());
  ASSERT_TRUE(window) << log("p");
  ASSERT_TRUE(saved([&](const Config& c) { return c.last_file && paths_equal(*c.last_file, take); })) << log("p");
  click(*window, spots.tab);
  click(*window, spots.auto_markers);
  StallProbe probe(*window, std::chrono::milliseconds(10), p->pid());
  ASSERT_TRUE(probe.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.reset();
  click(*window, spots.slices);
  const auto names = [&] {
    std::vector<std::string> n;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) n.push_back(e.path().filename());
    std::sort(n.begin(), n.end());
    return n;
  };
  const auto complete = [&](std::size_t count) {
    const auto n = names();
    return n.size() == count && std::all_of(n.begin(), n.end(), [&](const std::string& f) {
             return f[0] != '.' && fs::file_size(out / f) > 44;
           });
  };
  ASSERT_TRUE(wait_until([&] { return complete(64); }, kLimit)) << names().size() << " files";
  const Stall stall = longest_stall(probe, std::chrono::milliseconds(300));
  std::printf("longest stall while 64 slices were exported with 2 s flushes: %.1f ms (%.1f ms its own)\n", stall.wall,
              stall.own);
  EXPECT_LT(stall.own, kResponsiveMs) << "the window waited for the disk";
  for (int i = 1; i <= 64; ++i) EXPECT_TRUE(fs::exists(out / fmt::format("take_{:03}.wav", i))) << i;

  // Once more, closed at once.
  click(*window, spots.slices);
  WindowWatch watch(*window);
  ASSERT_TRUE(watch.ok());
  const auto closed_at = std::chrono::steady_clock::now();
  watch.close();
  const auto gone = watch.wait_gone(closed_at + kLimit);
  ASSERT_TRUE(gone);
  const double gone_ms = std::chrono::duration<double, std::milli>(*gone - closed_at).count();
  EXPECT_EQ(p->wait(kLimit), 0);
  std::printf("closed during the export: the window left the screen after %.1f ms, the program ended after %.2f s\n",
              gone_ms, std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count());
  EXPECT_LT(gone_ms, kResponsiveMs) << "the window waited for the export";
  EXPECT_TRUE(complete(128)) << names().size() << " files";
  for (int i = 1; i <= 64; ++i) {
    EXPECT_EQ(qd::testing::read_bytes((out / fmt::format("take_{:03}_2.wav", i)).string()),
              qd::testing::read_bytes((out / fmt::format("take_{:03}.wav", i)).string()))
        << i;
  }
}
