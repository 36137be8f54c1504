// The real program under X (with a window manager) while some files never
// answer, as on a network share whose server went away: an LD_PRELOAD shim
// (support/fs_shim.c) makes opening, or else reading, those files block for
// good. The user steps onto them with the Down key and then onto a file on
// the local disk, which must load and play; on two usable CPUs past two such
// files, on one CPU past one. Needs an X display, xdotool, ffmpeg and
// taskset; skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/program.h"
#include "support/run_program.h"
#include "support/tone.h"

namespace fs = std::filesystem;
using qd::testing::have_program;
using qd::testing::kProgram;
using qd::testing::output_of;
using qd::testing::read_bytes;
using qd::testing::TempDir;
using qd::testing::wait_until;

namespace {

constexpr auto kLimit = std::chrono::seconds(120);
constexpr double kLocalTone = 880.0;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Case {
  const char* what;
  const char* cpus;      // for taskset
  unsigned cpus_needed;  // usable CPUs the case needs
  int stuck_files;       // stepped onto before the local file
  const char* hang;      // the shim's variable: opening or reading blocks
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class StuckFiles : public ::testing::TestWithParam<Case> {};

TEST_P(StuckFiles, OtherFilesLoadAndPlayWhileFilesThatNeverAnswerStillLoad) {
  const Case& c = GetParam();
  if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg") ||
      !have_program("taskset")) {
    GTEST_SKIP() << "needs an X display, xdotool, ffmpeg and taskset";
  }
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0 || !CPU_ISSET(0, &mask) ||
      (c.cpus_needed > 1 && !CPU_ISSET(1, &mask))) {
    GTEST_SKIP() << "needs CPUs " << c.cpus;
  }
  TempDir dir;
  const fs::path music = dir.path() / "music";
  fs::create_directories(music);
  // The stuck files hold another tone than the local one: had one of them
  // played after all, the output would show it.
  std::vector<std::string> stuck;
  for (int i = 0; i < c.stuck_files; ++i) {
    stuck.push_back(fmt::format("{}_stuck.wav", static_cast<char>('a' + i)));
    ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=4", "-ac", "2", "-ar", "44100",
                                   (music / stuck.back()).string()}),
              0);
  }
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration=30", kLocalTone), "-ac",
                                 "2", "-ar", "44100", (music / "z_local.wav").string()}),
            0);
  const fs::path config_dir = dir.path() / "config" / "quillendrift";
  fs::create_directories(config_dir);
  qd::testing::write_bytes((config_dir / "config.json").string(),
                           R"({"autoplay": true, "check_updates": false, "analyze_folder": false,
                               "last_seen_version": "0.9.7", "layout_version": 3, "window_size": [1366, 768]})");

  // The files answer until the hang begins: the program's first look at the
  // folder (its tags) goes through, so that what blocks later is a load.
  const fs::path hang_flag = dir.path() / "hang";
  const fs::path opens = dir.path() / "opens.txt";
  const fs::path raw = dir.path() / "out.raw";
  const fs::path log = dir.path() / "log.txt";
  qd::testing::Process program(
      {"taskset", "-c", c.cpus, kProgram.string(), music.string()},
      {"APPDATA", "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
       "XDG_DATA_HOME=" + (dir.path() / "data").string(), "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw.string(),
       "SDL_VIDEODRIVER=x11", std::string("LD_PRELOAD=") + QD_FS_SHIM, std::string(c.hang) + "=_stuck.wav",
       "QD_SHIM_HANG_WHEN=" + hang_flag.string(), "QD_SHIM_OPEN_LOG=" + opens.string(),
       "QD_SHIM_OPEN_LOG_MATCH=" + music.string()},
      log);
  ASSERT_TRUE(program.started());
  // Whatever happens, the stuck calls end with the test.
  struct Release {
    fs::path flag;
    ~Release() {
      std::error_code ec;
      fs::remove(flag, ec);
    }
  } release{hang_flag};

  const std::optional<std::string> window = qd::testing::wait_for_window(program, dir.path());
  ASSERT_TRUE(window) << read_bytes(log.string());
  const auto opened = [&](const std::string& name) { return count_of(read_bytes(opens.string()), "/" + name); };
  // The folder's tags are read in list order: the local file's open comes
  // after every stuck file's tags.
  ASSERT_TRUE(wait_until([&] { return opened("z_local.wav") >= 1; }, kLimit)) << read_bytes(log.string());
  qd::testing::write_bytes(hang_flag.string(), "");

  output_of({"xdotool", "windowactivate", "--sync", *window}, dir.path());
  output_of({"xdotool", "windowfocus", "--sync", *window}, dir.path());
  const auto press_down = [&] { return output_of({"xdotool", "key", "--window", *window, "Down"}, dir.path()); };
  // Onto each stuck file: its load has begun once the file is opened a
  // second time (the first was the tags); it blocks there, or in its first
  // read.
  for (const std::string& name : stuck) {
    ASSERT_TRUE(press_down());
    ASSERT_TRUE(wait_until([&] { return opened(name) >= 2; }, kLimit)) << name;
  }
  // The stuck load shows that it is still loading (a look at the window).
  output_of({"import", "-window", "root", (fs::path(QD_BINARY_DIR) / fmt::format("stuck_{}.png", c.what)).string()},
            dir.path());

  // Onto the local file: it loads and plays, at least a second of its tone.
  ASSERT_TRUE(press_down());
  std::pair<double, std::size_t> tone{0.0, 0};
  const bool heard = wait_until(
      [&] {
        tone = qd::testing::tone_of(read_bytes(raw.string()), 48000.0);
        return tone.second >= 48000;
      },
      kLimit);
  EXPECT_TRUE(heard) << "the local file never played; " << read_bytes(log.string());
  if (heard) {
    EXPECT_NEAR(tone.first, kLocalTone, kLocalTone * 0.03) << "the local file's tone";
  }
  output_of({"import", "-window", "root",
             (fs::path(QD_BINARY_DIR) / fmt::format("stuck_{}_then_local.png", c.what)).string()},
            dir.path());
}

INSTANTIATE_TEST_SUITE_P(
    TwoAndOneCpus, StuckFiles,
    ::testing::Values(Case{"open_two_cpus", "0,1", 2, 2, "QD_SHIM_HANG_OPEN_MATCH"},
                      Case{"read_two_cpus", "0,1", 2, 2, "QD_SHIM_HANG_READ_MATCH"},
                      Case{"open_one_cpu", "0", 1, 1, "QD_SHIM_HANG_OPEN_MATCH"},
                      Case{"read_one_cpu", "0", 1, 1, "QD_SHIM_HANG_READ_MATCH"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
