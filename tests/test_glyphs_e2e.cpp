// The whole program under X on a folder of names in many scripts, started on
// a file whose tags are a megabyte long: it shows them (a screenshot is left
// in the build folder), keeps running, and ends in order on SIGTERM; also
// where no font but the embedded ones is installed. Needs an X display
// (xvfb-run), xdotool, ImageMagick's import and ffmpeg; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/run_program.h"
#include "support/wav_fixture.h"

namespace fs = std::filesystem;
using qd::testing::have_program;
using qd::testing::kProgram;
using qd::testing::TempDir;
using qd::testing::wait_until;

namespace {

const char* const kNames[] = {
    "Bucure\u0219ti \u0219i \u021Aar\u0103",
    "Ti\u1EBFng Vi\u1EC7t \u2013 Ng\u01B0\u1EDDi \u0111\u1EB9p",
    "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u1F00\u03C1\u03C7\u03AE",
    "\u041C\u043E\u0441\u043A\u0432\u0430 \u0451\u0401 \u0524\u0525",
    "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD",
    "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
    "\u266A \u2605 \u2713 \u2211 symbols",
    "bad \xFF\xFE name",
    "\u4F60\u597D\u4E16\u754C \u9F13 \u8D1D\u65AF",
    "\u3053\u3093\u306B\u3061\u306F \u30AB\u30BF\u30AB\u30CA \u65E5\u672C\u8A9E",
    "\uC548\uB155\uD558\uC138\uC694 \uB4DC\uB7FC",
};

bool run_quiet(const std::vector<std::string>& argv) { return qd::testing::run_program(argv) == 0; }

// Starts the program on `file` with `env`, waits until its window shows
// rows, takes a screenshot to `shot`, checks that it keeps running and ends
// it with SIGTERM; its exit code.
int show_and_end(const fs::path& file, std::vector<std::string> env, const fs::path& home, const fs::path& shot) {
  env.insert(env.end(), {"APPDATA", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_DATA_HOME=" + (home / "data").string(), "SDL_AUDIODRIVER=dummy",
                         "SDL_VIDEODRIVER=x11"});
  fs::create_directories(home);
  const fs::path log = home / "log.txt";
  qd::testing::Process program({kProgram.string(), file.string()}, env, log);
  if (!program.started()) {
    ADD_FAILURE() << "could not start " << kProgram;
    return -1;
  }
  const bool mapped = wait_until(
      [&] {
        return run_quiet({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program.pid()), "--class",
                          "quillendrift"});
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(mapped) << qd::testing::read_bytes(log.string());
  // The rows and the loaded file's Info tab are drawn once the screenshot is
  // more than the empty background; a moment later the added glyphs show.
  const bool drawn = wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return run_quiet({"import", "-window", "root", shot.string()}) && fs::exists(shot) &&
               fs::file_size(shot) > 20000;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(drawn);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  run_quiet({"import", "-window", "root", shot.string()});
  EXPECT_FALSE(program.wait(std::chrono::seconds(2))) << "ended by itself: " << qd::testing::read_bytes(log.string());
  kill(program.pid(), SIGTERM);
  return program.wait().value_or(-1);
}

}  // namespace

TEST(Program, NamesInEveryScriptAndMegabyteTagsShowAndTheProgramKeepsRunning) {
  if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("import") ||
      !have_program("ffmpeg")) {
    GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool, ImageMagick and ffmpeg";
  }
  TempDir dir;
  const fs::path music = dir.path() / "music";
  fs::create_directories(music);
  const std::vector<float> beep(2 * 44100 * 3, 0.1f);  // three seconds: autoplay stays on a file for the screenshot
  for (const char* name : kNames) {
    qd::testing::write_wav16((music / (std::string(name) + ".wav")).string(), beep, 2, 44100);
  }
  std::string words;
  while (words.size() < (1u << 20)) words += "long comment words ";
  const fs::path meta = dir.path() / "meta.txt";
  qd::testing::write_bytes(meta.string(), ";FFMETADATA1\ntitle=" + std::string(1 << 20, 'T') + "\nartist=" + words +
                                              "\nalbum=" + words + "\ncomment=" + words + "\n");
  const fs::path long_tags = music / "Long tags.wav";
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-i", meta.string(),
                                 "-map_metadata", "1", "-ac", "2", long_tags.string()}),
            0);

  EXPECT_EQ(show_and_end(long_tags, {}, dir.path() / "home",
                         fs::path(QD_BINARY_DIR) / "glyphs_screenshot.png"),
            0);

  // Without any installed font: the embedded ones still show every script
  // they cover, the rest is "�".
  const fs::path conf = dir.path() / "fonts.conf";
  qd::testing::write_bytes(conf.string(), "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  EXPECT_EQ(show_and_end(long_tags, {"FONTCONFIG_FILE=" + conf.string()}, dir.path() / "home2",
                         fs::path(QD_BINARY_DIR) / "glyphs_no_fallback_screenshot.png"),
            0);
}
