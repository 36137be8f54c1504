// The whole program under X: start it on a folder of two generated tones,
// click the second row, and find that file's tone in the disk audio output.
// Needs an X display (xvfb-run), xdotool and ffmpeg; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "support/program.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using qd::testing::have_program;
using qd::testing::kProgram;
using qd::testing::output_of;
using qd::testing::TempDir;
using qd::testing::wait_until;

namespace {

// The frequency of the longest audible stretch of the left channel of
// interleaved stereo 32-bit float output, by its zero crossings; and the
// stretch's length in frames.
std::pair<double, std::size_t> tone_of(const std::string& raw, double rate) {
  const std::size_t frames = raw.size() / 8;
  std::size_t best_start = 0, best_len = 0, start = 0, len = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    float l = 0;
    std::memcpy(&l, raw.data() + i * 8, 4);
    if (std::fabs(l) > 0.01f || (len > 0 && i - start - len < 64)) {
      if (len == 0) start = i;
      len = i - start + 1;
      if (len > best_len) best_start = start, best_len = len;
    } else if (len > 0 && i - start - len >= 64) {
      len = 0;
    }
  }
  std::size_t crossings = 0;
  float prev = 0;
  for (std::size_t i = best_start; i < best_start + best_len; ++i) {
    float l = 0;
    std::memcpy(&l, raw.data() + i * 8, 4);
    if (i > best_start && ((prev < 0) != (l < 0))) ++crossings;
    prev = l;
  }
  if (best_len == 0) return {0.0, 0};
  return {crossings / 2.0 / (static_cast<double>(best_len) / rate), best_len};
}

}  // namespace

TEST(Program, ClickOnTheSecondRowPlaysThatFile) {
  if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg")) {
    GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool and ffmpeg";
  }
  TempDir dir;
  const fs::path music = dir.path() / "music";
  fs::create_directories(music);
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=4", "-ac", "2", "-ar", "44100",
                                 (music / "a_first.wav").string()}), 0);
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1320:duration=4", "-ac", "2", "-ar", "44100",
                                 (music / "b_second.wav").string()}), 0);
  const fs::path raw = dir.path() / "out.raw";
  const fs::path log = dir.path() / "log.txt";
  qd::testing::Process program({kProgram.string(), music.string()},
                  {"APPDATA", "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                   "XDG_DATA_HOME=" + (dir.path() / "data").string(), "SDL_AUDIODRIVER=disk",
                   "SDL_DISKAUDIOFILE=" + raw.string(), "SDL_VIDEODRIVER=x11"},
                  log);
  ASSERT_TRUE(program.started());

  const std::optional<std::string> found = qd::testing::wait_for_window(program, dir.path());
  ASSERT_TRUE(found) << qd::testing::read_bytes(log.string());
  const std::string window = *found;

  // The table of the default layout: the central panel starts right of the
  // 280-point browser, below header, waveform and transport; its second row
  // lies 450 points below the window's top (its centre; rows are 22 high). Wait until the rows are drawn
  // (the screenshot of the window is more than its empty background).
  const fs::path shot = fs::path(QD_BINARY_DIR) / "file_list_screenshot.png";
  const bool shot_ok = wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return output_of({"import", "-window", "root", shot.string()}, dir.path()).has_value() &&
               fs::exists(shot) && fs::file_size(shot) > 20000;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(shot_ok);

  ASSERT_TRUE(output_of({"xdotool", "mousemove", "--window", window, "340", "450"}, dir.path()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a hover frame before the press
  ASSERT_TRUE(output_of({"xdotool", "click", "1"}, dir.path()));

  // At least one second of the tone in the output.
  std::pair<double, std::size_t> tone{0.0, 0};
  const bool heard = wait_until(
      [&] {
        tone = tone_of(qd::testing::read_bytes(raw.string()), 48000.0);
        return tone.second >= 48000;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(heard) << qd::testing::read_bytes(log.string());
  EXPECT_NEAR(tone.first, 1320.0, 1320.0 * 0.03) << "the second file's tone";
  output_of({"import", "-window", "root", shot.string()}, dir.path());
}
