// The whole program under X: start it on a folder of two generated tones,
// click the second row, and find that file's tone in the disk audio output;
// hold the Down key over a folder of hostile files and watch its memory.
// Needs an X display (xvfb-run), xdotool and ffmpeg; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/run_program.h"
#include "support/tone.h"

namespace fs = std::filesystem;
using qd::testing::have_program;
using qd::testing::kProgram;
using qd::testing::output_of;
using qd::testing::TempDir;
using qd::testing::tone_of;
using qd::testing::wait_until;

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

namespace {

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A 16-bit stereo 44.1 kHz WAV file with the given chunks before its data
// (`frames` frames of a quiet square wave; none when 0, and then no data
// chunk at all).
std::string wav_with(const std::string& chunks, std::uint32_t frames) {
  std::string fmt = "fmt " + le32(16) + le16(1) + le16(2) + le32(44100) + le32(44100 * 4) + le16(4) + le16(16);
  std::string data;
  if (frames > 0) {
    data = "data" + le32(frames * 4);
    for (std::uint32_t f = 0; f < frames; ++f) data += le16(f / 50 % 2 ? 3000 : static_cast<std::uint16_t>(-3000)) + le16(0);
  }
  const std::string body = "WAVE" + fmt + chunks + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// The peak resident memory of a process in bytes (VmHWM), 0 when unknown.
std::uint64_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Fields 3 (the state) to 15 of a process's /proc stat line; empty when
// there is no such process.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 2));
  for (std::string f; fields.size() < 13 && rest >> f;) fields.push_back(f);
  return fields;
}

// Whether the process still runs (it exists and is no zombie).
bool running(pid_t pid) {
  const std::vector<std::string> f = stat_fields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// The processor time a process has used so far, in clock ticks, without
// its audio output's thread: that one renders every period (silence, when
// nothing plays) for as long as the process lives, about a tick a second,
// so that with it a process at rest would seldom show two seconds without
// a tick.
std::uint64_t cpu_ticks(pid_t pid) {
  const std::vector<std::string> f = stat_fields(pid);
  if (f.size() != 13) return 0;
  std::uint64_t ticks = std::stoull(f[11]) + std::stoull(f[12]);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("SDLAudio", 0) != 0) continue;
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> t;
    for (std::string x; t.size() < 13 && rest >> x;) t.push_back(x);
    if (t.size() == 13) ticks -= std::min<std::uint64_t>(ticks, std::stoull(t[11]) + std::stoull(t[12]));
  }
  return ticks;
}

}  // namespace

TEST(Program, HoldingDownOverHostileFilesKeepsItUpAndItsMemoryBounded) {
  if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg")) {
    GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool and ffmpeg";
  }
  TempDir dir;
  const fs::path music = dir.path() / "music";
  fs::create_directories(music);
  const std::string mb(1 << 20, 'T');  // a 1 MB tag text without spaces
  auto file = [&](const std::string& name) { return (music / name).string(); };

  // Plain files between the hostile ones.
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "2",
                                 "-ar", "44100", file("a_tone.wav")}), 0);
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:duration=3", "-ac", "2",
                                 "-ar", "44100", file("h_tone.flac")}), 0);
  // 125 bytes whose LIST/INFO chunk and its one entry claim about 2 GB.
  qd::testing::write_bytes(file("b_bomb.wav"),
                           wav_with("LIST" + le32(0x7FFFFFF0) + "INFO" + "INAM" + le32(0x7FFFFF00) +
                                        std::string(41, 'x'),
                                    0));
  // One hour of 8 channels at 192 kHz as its header states it (22 GB of
  // samples), in a few hundred bytes of silence.
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=192000:cl=7.1", "-t", "1", "-c:a", "flac",
                                 file("c_huge.flac")}), 0);
  {
    std::string bytes = qd::testing::read_bytes(file("c_huge.flac"));
    ASSERT_GT(bytes.size(), 26u);
    const std::uint64_t total = std::uint64_t{3600} * 192000;  // 36 bits from byte 21, low nibble
    bytes[21] = static_cast<char>((static_cast<unsigned char>(bytes[21]) & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>(total >> (24 - 8 * i));
    qd::testing::write_bytes(file("c_huge.flac"), bytes);
  }
  // 1 MB title and comment tags: WAV INFO, FLAC Vorbis comments, MP3 ID3v2.
  qd::testing::write_bytes(
      file("d_long_tags.wav"),
      wav_with("LIST" + le32(4 + 2 * (8 + (1 << 20))) + "INFO" + "INAM" + le32(1 << 20) + mb + "ICMT" +
                   le32(1 << 20) + mb,
               44100));
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=550:duration=3", "-ac", "2", "-ar", "44100",
                                 file("e_long_tags.flac")}), 0);
  {
    // The Vorbis comment block replaced by one with the long fields.
    const std::string bytes = qd::testing::read_bytes(file("e_long_tags.flac"));
    std::string comments = le32(4) + "test" + le32(2);
    for (const char* field : {"TITLE=", "COMMENT="}) {
      const std::string entry = field + mb;
      comments += le32(static_cast<std::uint32_t>(entry.size())) + entry;
    }
    std::string out = bytes.substr(0, 4);
    std::size_t at = 4;
    for (bool last = false; !last && at + 4 <= bytes.size();) {
      const auto type = static_cast<unsigned char>(bytes[at]);
      last = (type & 0x80) != 0;
      const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
                              (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
                              static_cast<unsigned char>(bytes[at + 3]);
      if ((type & 0x7F) == 4) {
        const auto n = static_cast<std::uint32_t>(comments.size());
        out += std::string{static_cast<char>(type), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} +
               comments;
      } else {
        out += bytes.substr(at, 4 + len);
      }
      at += 4 + len;
    }
    ASSERT_GT(out.size(), std::size_t{2} << 20);
    qd::testing::write_bytes(file("e_long_tags.flac"), out + bytes.substr(at));
  }
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=770:duration=3", "-ac", "2", "-ar", "44100",
                                 "-c:a", "libmp3lame", "-id3v2_version", "0", file("f_plain.mp3")}), 0);
  {
    auto syncsafe = [](std::uint32_t v) {
      return std::string{static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
                         static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
    };
    auto be32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    const std::string frame = "TIT2" + be32((1 << 20) + 1) + std::string(2, '\0') + std::string(1, '\0') + mb;
    const std::string id3 = "ID3" + std::string{3, 0, 0} + syncsafe(static_cast<std::uint32_t>(frame.size())) + frame;
    qd::testing::write_bytes(file("g_long_tags.mp3"), id3 + qd::testing::read_bytes(file("f_plain.mp3")));
  }

  const fs::path log = dir.path() / "log.txt";
  qd::testing::Process program({kProgram.string(), music.string()},
                               {"APPDATA", "HOME=" + dir.path().string(),
                                "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                "XDG_DATA_HOME=" + (dir.path() / "data").string(), "SDL_AUDIODRIVER=dummy",
                                "SDL_VIDEODRIVER=x11"},
                               log);
  ASSERT_TRUE(program.started());
  const std::optional<std::string> window = qd::testing::wait_for_window(program, dir.path());
  ASSERT_TRUE(window) << qd::testing::read_bytes(log.string());
  output_of({"xdotool", "windowactivate", "--sync", *window}, dir.path());
  output_of({"xdotool", "windowfocus", "--sync", *window}, dir.path());

  // The key held down: key presses at the auto-repeat rate, down the whole
  // list, back up and down again.
  for (const char* key : {"Down", "Up", "Down"}) {
    ASSERT_TRUE(output_of({"xdotool", "key", "--window", *window, "--repeat", "10", "--delay", "40", key},
                          dir.path()));
  }
  // Until the loads and the folder's background work are over: no more
  // processor time used for two seconds. On a busy machine that work takes
  // minutes; the limit leaves the rest of the test's time to it.
  std::uint64_t last = cpu_ticks(program.pid());
  int still = 0;
  const bool settled = wait_until(
      [&] {
        const std::uint64_t now = cpu_ticks(program.pid());
        still = now == last ? still + 1 : 0;
        last = now;
        return still >= 20 || !running(program.pid());
      },
      std::chrono::seconds(420));
  EXPECT_TRUE(settled);
  output_of({"import", "-window", "root", (fs::path(QD_BINARY_DIR) / "hostile_files_screenshot.png").string()},
            dir.path());
  ASSERT_TRUE(running(program.pid())) << "the program ended: " << qd::testing::read_bytes(log.string());
  const std::uint64_t peak = peak_rss(program.pid());
  std::printf("peak resident memory after holding the key: %llu MiB\n",
              static_cast<unsigned long long>(peak >> 20));
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, std::uint64_t{1} << 30) << "peak resident memory " << (peak >> 20) << " MiB";
}
