// The whole program under X, used with the mouse alone: a click at the centre
// of a row's star, of the volume slider and of Play does what it shows, at
// the smallest and at the default window size, with a table wider than its
// panel. Where the controls are is taken from the same layout drawn
// headless; the program itself is only clicked. Screenshots of both sizes,
// after a sideways scroll of the table, are left in the build folder.
// Needs an X display (xvfb-run), xdotool and ffmpeg; skipped otherwise.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/fonts.h"
#include "app/theme.h"
#include "config/config.h"
#include "fakes/test_support.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/headless_layout.h"
#include "support/imgui_items.h"
#include "support/program.h"
#include "support/run_program.h"
#include "support/saved_config.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::have_program;
using qd::testing::kProgram;
using qd::testing::output_of;
using qd::testing::saved_config;
using qd::testing::TempDir;
using qd::testing::wait_until;

namespace {

struct Spots {
  ImVec2 play, volume, star;  // window coordinates
};

// Where Play, the volume slider and the second row's star are when the
// program shows `file` loaded in a window of `size`, with the settings of
// `config_text`: the same layout drawn headless.
Spots layout_spots(ImVec2 size, const std::string& config_text, const fs::path& file) {
  qd::testing::HeadlessLayout layout(size, config_text, file, 4.0);
  qd::testing::HeadlessImGui& gui = layout.gui();
  Spots spots;
  {
    const auto frame = [&] { layout.frame(); };
    for (int i = 0; i < 5; ++i) frame();
    qd::testing::ItemFinder items(frame);
    const auto centre = [&](const char* window, const char* id) {
      const std::optional<ImRect> r = items.rect(window, {id});
      return r ? r->GetCenter() : ImVec2(-1, -1);
    };
    spots.play = centre("##transport", "##play");
    spots.volume = centre("##transport", "##volume");
    for (ImGuiWindow* win : gui.context()->Windows) {
      if (std::string_view(win->Name).find("/rows_") != std::string_view::npos && win->WasActive) {
        spots.star = ImVec2(win->Pos.x + 14.0f, win->Pos.y + 22.0f * 1.5f);
      }
    }
  }
  return spots;
}

// Audible samples in interleaved 32-bit float output.
std::size_t loud_samples(const std::string& raw) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    float v = 0;
    std::memcpy(&v, raw.data() + i, 4);
    if (std::fabs(v) > 0.005f) ++n;
  }
  return n;
}

class Mouse : public ::testing::TestWithParam<ImVec2> {};

}  // namespace

TEST_P(Mouse, StarVolumeAndPlayTakeAClickAtTheirCentre) {
  if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg")) {
    GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool and ffmpeg";
  }
  const ImVec2 size = GetParam();
  TempDir dir;
  const fs::path music = dir.path() / "music";
  fs::create_directories(music);
  const fs::path first = music / "a_first.wav";
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-ac", "2", "-ar", "44100",
                                 first.string()}),
            0);
  // More rows than the panel shows, so that the table scrolls both ways.
  fs::copy_file(first, music / "b_second.wav");
  for (int i = 0; i < 40; ++i) fs::copy_file(first, music / fmt::format("c_{:02}.wav", i));
  // No autoplay, so that the loaded file waits for Play; a table wider than
  // the central panel.
  const std::string config_text = fmt::format(
      R"({{"autoplay": false, "check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3,
          "window_size": [{}, {}], "col_widths": {{"name": 600.0, "modified": 600.0}}}})",
      size.x, size.y);
  const Spots spots = layout_spots(size, config_text, first);
  ASSERT_GT(spots.play.x, 0.0f);
  ASSERT_GT(spots.volume.x, 0.0f);
  ASSERT_GT(spots.star.x, 0.0f);

  const fs::path config_dir = dir.path() / "config" / "quillendrift";
  fs::create_directories(config_dir);
  const fs::path config_file = config_dir / "config.json";
  qd::testing::write_bytes(config_file.string(), config_text);
  const fs::path raw = dir.path() / "out.raw";
  const fs::path log = dir.path() / "log.txt";
  qd::testing::Process program({kProgram.string(), first.string()},
                               {"APPDATA", "HOME=" + dir.path().string(),
                                "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                "XDG_DATA_HOME=" + (dir.path() / "data").string(), "SDL_AUDIODRIVER=disk",
                                "SDL_DISKAUDIOFILE=" + raw.string(), "SDL_VIDEODRIVER=x11"},
                               log);
  ASSERT_TRUE(program.started());
  const std::optional<std::string> window = qd::testing::wait_for_window(program, dir.path());
  ASSERT_TRUE(window) << qd::testing::read_bytes(log.string());

  // The file given is loaded (and saved as the last file) before the clicks.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto c = saved_config(config_file);
        return c && c->last_file && fs::path(*c->last_file) == first;
      },
      std::chrono::seconds(120)))
      << qd::testing::read_bytes(log.string());

  const auto click = [&](ImVec2 p) {
    const std::string x = std::to_string(static_cast<int>(std::lround(p.x)));
    const std::string y = std::to_string(static_cast<int>(std::lround(p.y)));
    ASSERT_TRUE(output_of({"xdotool", "mousemove", "--window", *window, x, y}, dir.path()));
    // A small move of its own makes SDL see the pointer before the press.
    ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "1", "0"}, dir.path()));
    ASSERT_TRUE(output_of({"xdotool", "mousemove_relative", "--", "-1", "0"}, dir.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(output_of({"xdotool", "click", "1"}, dir.path()));
  };

  click(spots.star);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto c = saved_config(config_file);
        return c && c->favorites.size() == 1 && c->favorites[0] == music / "b_second.wav";
      },
      std::chrono::seconds(60)))
      << "the second row's star";

  click(spots.volume);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto c = saved_config(config_file);
        return c && std::fabs(c->volume - 0.5f) < 0.05f;
      },
      std::chrono::seconds(60)))
      << "the volume slider's centre";

  const std::size_t before = loud_samples(qd::testing::read_bytes(raw.string()));
  EXPECT_EQ(before, 0u) << "nothing plays before Play";
  click(spots.play);
  EXPECT_TRUE(wait_until([&] { return loud_samples(qd::testing::read_bytes(raw.string())) > 4410; },
                         std::chrono::seconds(60)))
      << "Play";

  // For looking at: the table scrolled sideways by Shift+wheel over its
  // rows; both scroll bars inside the panel, header and cells aligned.
  const ImVec2 rows_point(spots.star.x + 120.0f, spots.star.y + 30.0f);
  output_of({"xdotool", "mousemove", "--window", *window, std::to_string(static_cast<int>(rows_point.x)),
             std::to_string(static_cast<int>(rows_point.y))},
            dir.path());
  output_of({"xdotool", "keydown", "shift", "click", "--repeat", "12", "5", "keyup", "shift"}, dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const fs::path shot =
      fs::path(QD_BINARY_DIR) / fmt::format("mouse_{}x{}.png", static_cast<int>(size.x), static_cast<int>(size.y));
  output_of({"import", "-window", *window, shot.string()}, dir.path());
}

INSTANTIATE_TEST_SUITE_P(Sizes, Mouse, ::testing::Values(ImVec2(1100, 650), ImVec2(2000, 990)),
                         [](const ::testing::TestParamInfo<ImVec2>& i) {
                           return fmt::format("{}x{}", static_cast<int>(i.param.x), static_cast<int>(i.param.y));
                         });
