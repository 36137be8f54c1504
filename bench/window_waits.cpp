// What a user waits for in the real window of one build (run under an X
// display with a window manager; bench/window_waits.sh sets one up and
// pairs two builds):
//   window_waits close PROGRAM
//     Another process holds the settings lock (a record lock, python3's
//     fcntl.lockf); looping is turned on with the key L, and once the window
//     shows it, the window is closed as its frame's close button does it.
//     Prints: the milliseconds from the close to the window leaving the
//     screen (unmapped), the seconds until the process ended, and its CPU
//     seconds (all threads).
//   window_waits slices PROGRAM SHIM
//     A 32 s take with a hit every half second; "Auto markers", then
//     "Export slices (64)" with every flush in the export folder taking 2 s
//     (the LD_PRELOAD shim SHIM). Prints: the window's longest stall from
//     the click until all 64 files are complete (the longest wait for an
//     answer to the window manager's ping) and its part on the UI thread's
//     own account (less the time the thread stood ready while the
//     processors ran other work, see tests/support/stall_probe.h), both
//     measured the same way over as long a stretch of the idle window just
//     before, then the CPU seconds of the UI thread itself over the export
//     and of the whole process over its life.
// One line of numbers, separated by spaces; exit status 1 on failure.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/export_spots.h"
#include "../tests/support/foreign_lock.h"
#include "../tests/support/program.h"
#include "../tests/support/run_program.h"
#include "../tests/support/saved_config.h"
#include "../tests/support/stall_probe.h"
#include "../tests/support/window_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace qd::testing;
using Clock = std::chrono::steady_clock;

const ImVec2 kSize(1366, 768);
constexpr auto kLimit = std::chrono::seconds(120);

std::string config_text(const std::string& extra = "") {
  return fmt::format(
      R"({{"autoplay": false, "check_updates": false, "analyze_folder": false, "last_seen_version": "0.9.7",
          "layout_version": 3, "window_size": [{}, {}]{}}})",
      kSize.x, kSize.y, extra);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "window_waits: %s\n", why.c_str());
  std::exit(1);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// CPU seconds of one thread so far (clock ticks of /proc).
double thread_cpu(pid_t pid, pid_t tid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  if (f.size() < 13) return 0.0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Run {
 public:
  Run() {
    fs::create_directories(config_file_.parent_path());
    fs::create_directories(dir_.path() / "home");
  }

  std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"APPDATA",
                                 "HOME=" + (dir_.path() / "home").string(),
                                 "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                 "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                 "SDL_AUDIODRIVER=dummy",
                                 "SDL_VIDEODRIVER=x11"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = std::make_unique<Process>(argv, env, dir_.path() / "log.txt");
    if (!p->started()) fail("the program did not start");
    return p;
  }

  std::string window_of(const Process& p) {
    const auto w = wait_for_window(p, dir_.path());
    if (!w) fail("no window");
    return *w;
  }

  // The first saves are done: the file reads back and stays as it is for a
  // second.
  void settle() {
    std::string last;
    auto since = Clock::now();
    const bool ok = wait_until(
        [&] {
          const std::string now = read_bytes(config_file_.string());
          if (now != last) {
            last = now;
            since = Clock::now();
            return false;
          }
          return saved_config(config_file_) && Clock::now() - since > std::chrono::seconds(1);
        },
        kLimit);
    if (!ok) fail("the settings never settled");
  }

  void activate(const std::string& window) {
    if (!output_of({"xdotool", "windowactivate", "--sync", window}, dir_.path())) {
      output_of({"xdotool", "windowfocus", "--sync", window}, dir_.path());
    }
  }

  // The window shows the input before this returns.
  void key(const std::string& window, const char* name) {
    WindowWatch watch(window);
    activate(window);
    const auto before = watch.image();
    if (!before || !output_of({"xdotool", "key", "--window", window, name}, dir_.path()) ||
        !watch.wait_changed(*before, Clock::now() + kLimit)) {
      fail(std::string("the key ") + name + " was not taken");
    }
  }

  void click(const std::string& window, ImVec2 p) {
    const std::string x = std::to_string(static_cast<int>(std::lround(p.x)));
    const std::string y = std::to_string(static_cast<int>(std::lround(p.y)));
    activate(window);
    output_of({"xdotool", "mousemove", "--window", window, x, y}, dir_.path());
    output_of({"xdotool", "mousemove_relative", "1", "0"}, dir_.path());
    output_of({"xdotool", "mousemove_relative", "--", "-1", "0"}, dir_.path());
    WindowWatch watch(window);
    std::optional<std::uint64_t> before;
    wait_until(
        [&] {
          const auto a = watch.image();
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          before = watch.image();
          return a && before && *a == *before;
        },
        kLimit);
    if (!before || !output_of({"xdotool", "click", "1"}, dir_.path()) ||
        !watch.wait_changed(*before, Clock::now() + kLimit)) {
      fail("a click was not taken");
    }
  }

  const fs::path& dir() const { return dir_.path(); }
  const fs::path& config_file() const { return config_file_; }

 private:
  TempDir dir_;
  fs::path config_file_ = dir_.path() / "config" / "quillendrift" / "config.json";
};

int close_with_the_lock_held(const std::string& program) {
  Run run;
  write_bytes(run.config_file().string(), config_text());
  auto p = run.start(program, {});
  const std::string window = run.window_of(*p);
  run.settle();
  ForeignLock other(run.config_file(), run.dir());
  if (!other.locked()) fail("no lock");
  run.key(window, "l");
  WindowWatch watch(window);
  const auto closed_at = Clock::now();
  watch.close();
  const auto gone = watch.wait_gone(closed_at + kLimit);
  if (!gone) fail("the window stayed on the screen");
  rusage ru{};
  if (p->wait(kLimit, &ru) != 0) fail("the program did not end well");
  const double ended = std::chrono::duration<double>(Clock::now() - closed_at).count();
  std::printf("%.2f %.3f %.3f\n", std::chrono::duration<double, std::milli>(*gone - closed_at).count(), ended,
              seconds(ru.ru_utime) + seconds(ru.ru_stime));
  return 0;
}

int slices_onto_slow_flushes(const std::string& program, const std::string& shim) {
  Run run;
  const fs::path take = run.dir() / "music" / "take.wav";
  fs::create_directories(take.parent_path());
  if (ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)*lt(mod(t\\,0.5)\\,0.25):s=44100:d=32", "-ac", "2",
              take.string()}) != 0) {
    fail("ffmpeg");
  }
  const fs::path out = run.dir() / "out";
  fs::create_directories(out);
  const std::string config = config_text(fmt::format(R"(, "export_dir": "{}")", out.string()));
  const ExportSpots spots = export_spots(kSize, take, config);
  if (spots.tab.x < 0 || spots.auto_markers.x < 0 || spots.slices.x < 0) fail("no layout");
  write_bytes(run.config_file().string(), config);
  auto p = run.start(program, {take.string()},
                     {"LD_PRELOAD=" + shim, "QD_SHIM_SLOW_FSYNC_MS=2000", "QD_SHIM_SLOW_FSYNC_MATCH=" + out.string()});
  const std::string window = run.window_of(*p);
  run.settle();
  run.click(window, spots.tab);
  run.click(window, spots.auto_markers);
  const auto complete = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      const std::string f = e.path().filename();
      if (f[0] == '.' || fs::file_size(e.path(), ec) <= 44) return false;
      ++n;
    }
    return n == 64;
  };
  StallProbe probe(window, std::chrono::milliseconds(10), p->pid());
  if (!probe.ok()) fail("no probe");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.reset();
  // The idle window over the stretch the export will take (about 4 s: the
  // flushes, then the folder's).
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double idle = probe.longest_ms();
  const double idle_own = probe.longest_own_ms();
  probe.reset();
  const double ui_before = thread_cpu(p->pid(), p->pid());
  run.click(window, spots.slices);
  if (!wait_until(complete, kLimit)) fail("the slices were not written");
  const double stall = probe.longest_ms();
  const double own = probe.longest_own_ms();
  const double ui = thread_cpu(p->pid(), p->pid()) - ui_before;
  ::kill(p->pid(), SIGTERM);
  rusage ru{};
  if (p->wait(kLimit, &ru) != 0) fail("the program did not end well");
  std::printf("%.2f %.2f %.2f %.2f %.3f %.3f\n", stall, own, idle, idle_own, ui,
              seconds(ru.ru_utime) + seconds(ru.ru_stime));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "close" && argc == 3) return close_with_the_lock_held(argv[2]);
  if (mode == "slices" && argc == 4) return slices_onto_slow_flushes(argv[2], argv[3]);
  std::fprintf(stderr, "usage: window_waits close PROGRAM | window_waits slices PROGRAM SHIM\n");
  return 2;
}
