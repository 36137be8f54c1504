// Two windows of the real program under X on one settings folder, as when a
// file is opened from the file manager while a window is open: what either
// window changes (favourites, history, settings, analyses) is in the files
// at the end, whatever order the windows save and close in. The controls
// are found in the same layout drawn headless; the program is only clicked
// and sent keys. A screenshot of the second window with its file starred
// is left in the build folder. Needs an X display (xvfb-run), xdotool and ffmpeg; skipped
// otherwise.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "analysis/analysis.h"
#include "app/app.h"
#include "app/theme.h"
#include "config/config.h"
#include "config/paths.h"
#include "fakes/test_support.h"
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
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

const ImVec2 kSize(1366, 768);
constexpr auto kLimit = std::chrono::seconds(120);

// No autoplay (nothing loads on its own), no update check, no what's-new
// window, and the window at a known size.
const std::string kConfigText = fmt::format(
    R"({{"autoplay": false, "check_updates": false, "last_seen_version": "0.9.7", "layout_version": 3,
        "window_size": [{}, {}]}})",
    kSize.x, kSize.y);

struct Spots {
  ImVec2 star, volume;  // window coordinates
};

// Where the loaded file's star and the volume slider are: the same layout
// drawn headless.
Spots layout_spots(const fs::path& file) {
  TempDir settings;
  fs::create_directories(settings.path() / "quillendrift");
  qd::testing::write_bytes((settings.path() / "quillendrift" / "config.json").string(), kConfigText);
  qd::testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", settings.path().string()), appdata("APPDATA", nullptr);
  qd::testing::FakeWorkers workers;
  qd::testing::FakeAudioOutput audio;
  qd::testing::HeadlessImGui gui(kSize, true);
  Spots spots{{-1, -1}, {-1, -1}};
  auto app = App::create_with(audio, nullptr, nullptr, file);
  apply_theme(app->config.dark);
  (void)app->tx.send(qd::testing::loaded_message(app->load_gen, file, 2.0, 44100, 0.0f));
  const auto frame = [&] { gui.app_frame(*app); };
  for (int i = 0; i < 5; ++i) frame();
  qd::testing::ItemFinder items(frame);
  if (auto r = items.rect("##header", {"##favorite"})) spots.star = r->GetCenter();
  if (auto r = items.rect("##transport", {"##volume"})) spots.volume = r->GetCenter();
  return spots;
}

bool holds(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& e) { return paths_equal(e, p); });
}

// One settings folder, two music folders with a file each, and the program
// started on either file.
class TwoWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg")) {
      GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool and ffmpeg";
    }
    // Chords with a beat, so that both key and tempo are found and cached.
    const std::pair<fs::path, std::vector<int>> files[] = {{a_, {220, 277, 330}}, {b_, {196, 247, 294}}};
    for (const auto& [file, freqs] : files) {
      fs::create_directories(file.parent_path());
      std::string expr;
      for (int f : freqs) expr += fmt::format("{}0.2*sin(2*PI*{}*t)", expr.empty() ? "" : "+", f);
      expr = fmt::format("({})*(0.3+0.7*lt(mod(t\\,0.5)\\,0.1))", expr);
      ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=44100:d=8", "-ac", "2",
                                     file.string()}),
                0);
    }
    fs::create_directories(config_file_.parent_path());
    qd::testing::write_bytes(config_file_.string(), kConfigText);
  }

  std::unique_ptr<qd::testing::Process> start(const fs::path& file, const char* name) {
    return std::make_unique<qd::testing::Process>(
        std::vector<std::string>{kProgram.string(), file.string()},
        std::vector<std::string>{"APPDATA", "HOME=" + dir_.path().string(),
                                 "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                 "XDG_DATA_HOME=" + (dir_.path() / "data").string(), "SDL_AUDIODRIVER=dummy",
                                 "SDL_VIDEODRIVER=x11"},
        dir_.path() / fmt::format("log_{}.txt", name));
  }
  std::string log(const char* name) const {
    return qd::testing::read_bytes((dir_.path() / fmt::format("log_{}.txt", name)).string());
  }

  // Waits until the file holds what `pred` asks for.
  template <typename Pred>
  bool saved(Pred pred) {
    return wait_until(
        [&] {
          const auto c = saved_config(config_file_);
          return c && pred(*c);
        },
        kLimit);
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

  // Closes the window as its close button does and waits for the end.
  static void close(qd::testing::Process& p) {
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    ASSERT_EQ(p.wait(kLimit), 0);
  }

  // The analyses of both files are in the cache file.
  void expect_both_analyses() {
    const AnalysisCache cache = AnalysisCache::load_from(config_file_.parent_path() / "analysis_cache.json");
    for (const fs::path& f : {a_, b_}) {
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      EXPECT_EQ(cache.entries.count(f.string()), 1u) << f << " among " << cache.entries.size() << " analyses";
      if (const auto it = cache.entries.find(f.string()); it != cache.entries.end()) {
        EXPECT_EQ(it->second.size, size);
      }
    }
  }

  TempDir dir_;
  const fs::path a_ = dir_.path() / "one" / "a.wav";
  const fs::path b_ = dir_.path() / "two" / "b.wav";
  const fs::path config_file_ = dir_.path() / "config" / "quillendrift" / "config.json";
};

}  // namespace

TEST_F(TwoWindows, AFavouriteAndHistoryOfAWindowClosedEarlierSurviveTheOtherWindowsSave) {
  const Spots spots = layout_spots(a_);
  ASSERT_GT(spots.star.x, 0.0f);
  ASSERT_GT(spots.volume.x, 0.0f);

  // A opens a.wav and saves it as its last file.
  auto a = start(a_, "a");
  ASSERT_TRUE(a->started());
  ASSERT_TRUE(qd::testing::wait_for_window(*a, dir_.path())) << log("a");
  ASSERT_TRUE(saved([&](const Config& c) { return c.last_file && paths_equal(*c.last_file, a_); })) << log("a");

  // B opens b.wav; its star is clicked; B closes.
  auto b = start(b_, "b");
  ASSERT_TRUE(b->started());
  const auto window_b = qd::testing::wait_for_window(*b, dir_.path());
  ASSERT_TRUE(window_b) << log("b");
  ASSERT_TRUE(saved([&](const Config& c) { return c.last_file && paths_equal(*c.last_file, b_); })) << log("b");
  click(*window_b, spots.star);
  ASSERT_TRUE(saved([&](const Config& c) { return holds(c.favorites, b_); })) << "the star in B";
  // For looking at: B in front of A, its file starred.
  if (have_program("import")) {
    output_of({"import", "-window", "root", (fs::path(QD_BINARY_DIR) / "two_windows.png").string()}, dir_.path());
  }
  close(*b);

  // The volume changed in A, which then closes too.
  const auto window_a = qd::testing::wait_for_window(*a, dir_.path());
  ASSERT_TRUE(window_a);
  click(*window_a, spots.volume);
  ASSERT_TRUE(saved([&](const Config& c) { return std::fabs(c.volume - 0.5f) < 0.05f; })) << "the volume in A";
  close(*a);

  const auto end = saved_config(config_file_);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->favorites, std::vector<fs::path>{b_});
  EXPECT_TRUE(holds(end->history, a_));
  EXPECT_TRUE(holds(end->history, b_));
  ASSERT_TRUE(end->last_dir);
  EXPECT_TRUE(paths_equal(*end->last_dir, b_.parent_path())) << *end->last_dir << ": B opened its folder last";
  ASSERT_TRUE(end->last_file);
  EXPECT_TRUE(paths_equal(*end->last_file, b_));
  EXPECT_NEAR(end->volume, 0.5f, 0.05f);
  EXPECT_FALSE(end->autoplay);
  expect_both_analyses();
}

TEST_F(TwoWindows, TheHistoryOfAWindowThatQuitKeepsItsEntryWhenTheOtherSavesLater) {
  auto a = start(a_, "a");
  ASSERT_TRUE(a->started());
  const auto window_a = qd::testing::wait_for_window(*a, dir_.path());
  ASSERT_TRUE(window_a) << log("a");
  ASSERT_TRUE(saved([&](const Config& c) { return holds(c.history, a_); })) << log("a");

  auto b = start(b_, "b");
  ASSERT_TRUE(b->started());
  ASSERT_TRUE(qd::testing::wait_for_window(*b, dir_.path())) << log("b");
  ASSERT_TRUE(saved([&](const Config& c) { return holds(c.history, b_); })) << log("b");
  close(*b);

  // L in A: looping on.
  output_of({"xdotool", "windowactivate", "--sync", *window_a}, dir_.path());
  output_of({"xdotool", "windowfocus", "--sync", *window_a}, dir_.path());
  ASSERT_TRUE(output_of({"xdotool", "key", "--window", *window_a, "l"}, dir_.path()));
  ASSERT_TRUE(saved([&](const Config& c) { return c.looping; })) << "L in A";
  close(*a);

  const auto end = saved_config(config_file_);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->looping);
  EXPECT_TRUE(holds(end->history, a_));
  EXPECT_TRUE(holds(end->history, b_));
  EXPECT_EQ(end->history.size(), 2u);
  expect_both_analyses();
}
