// The real program under X while the desktop's folder dialog is open: a fake
// zenity on PATH stands for the dialog and answers only when the test tells
// it to (it reads the folder from a FIFO). Meanwhile the window keeps
// answering the window manager's pings (support/stall_probe.h) and shows its
// notice (a screenshot is left in the build folder); the export waits for
// the answer and happens once it comes. With a window manager and the real
// zenity, its dialog comes up in front of the window. Needs an X display
// (xvfb-run), xdotool and ffmpeg; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "support/app_fixture.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/headless_layout.h"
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
// What a window that keeps working may take to answer a ping, with room for
// a loaded machine and a software renderer; a window that waited for the
// dialog would not answer for as long as the dialog is open.
constexpr double kResponsiveMs = 1000.0;
// How long the test keeps the dialog open.
constexpr auto kDialogOpen = std::chrono::seconds(3);

std::string config_text() {
  return fmt::format(
      R"({{"autoplay": false, "check_updates": false, "analyze_folder": false, "last_seen_version": "0.9.7",
          "layout_version": 3, "language": "en", "window_size": [{}, {}]}})",
      kSize.x, kSize.y);
}

struct Spots {
  ImVec2 tab{-1, -1}, slices{-1, -1};  // window coordinates
};

// Where the tab "Export / Slicing" and "Export slices" are: the same layout
// drawn headless, with the one marker the test sets.
Spots export_spots(const fs::path& file, const std::string& config) {
  qd::testing::HeadlessLayout layout(kSize, config, file, 2.0);
  qd::testing::HeadlessImGui& gui = layout.gui();
  App* const app = &layout.app();
  Spots spots;
  const auto frame = [&] { layout.frame(); };
  for (int i = 0; i < 5; ++i) frame();
  qd::testing::ItemFinder items(frame);
  if (auto r = items.rect("##central", {"tab", "Export / Slicing"})) spots.tab = r->GetCenter();
  app->central_tab = CentralTab::ExportSlicing;
  app->markers = {0};
  for (int i = 0; i < 3; ++i) frame();
  for (ImGuiWindow* w : gui.context()->Windows) {
    if (std::string_view(w->Name).find("export_frame") == std::string_view::npos || !w->WasActive) continue;
    if (auto r = items.rect(w->Name, {"export_buttons", "###slices"})) spots.slices = r->GetCenter();
  }
  app->finish_saves(Clock::now() + std::chrono::seconds(10), true);
  return spots;
}

class FolderDialogE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || !have_program("xdotool") || !have_program("ffmpeg")) {
      GTEST_SKIP() << "needs an X display (run under xvfb-run), xdotool and ffmpeg";
    }
    fs::create_directories(config_file_.parent_path());
    fs::create_directories(bin_);
    fs::create_directories(out_);
    ASSERT_EQ(::mkfifo(answer_.c_str(), 0600), 0);
    // The dialog: notes its arguments (complete once the file is there),
    // then gives what the test writes into the FIFO, exiting with 0. The
    // same stands for zenity and for kdialog; it finds its tools itself, as
    // the program may run with the fakes alone on PATH.
    for (const char* name : {"zenity", "kdialog"}) {
      qd::testing::write_bytes(
          (bin_ / name).string(),
          fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > '{0}.tmp' && mv '{0}.tmp' '{0}'\nexec cat '{1}'\n",
                      args_.string(), answer_.string()));
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
  }

  // Where the dialog programs come from: the fakes first, the fakes alone
  // (without the zenity fake, kdialog is asked), or the system's.
  enum class Dialogs { Fake, FakeOnly, System };

  std::unique_ptr<qd::testing::Process> start(const std::vector<std::string>& args, Dialogs dialogs) {
    std::vector<std::string> argv{kProgram.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    const std::string system_path = path ? path : "/usr/bin:/bin";
    const std::vector<std::string> env{"APPDATA",
                                       "HOME=" + (dir_.path() / "home").string(),
                                       "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                       "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                       "PATH=" + (dialogs == Dialogs::System     ? system_path
                                                  : dialogs == Dialogs::FakeOnly ? bin_.string()
                                                                                 : bin_.string() + ":" + system_path),
                                       "SDL_AUDIODRIVER=dummy",
                                       "SDL_VIDEODRIVER=x11"};
    fs::create_directories(dir_.path() / "home");
    return std::make_unique<qd::testing::Process>(argv, env, dir_.path() / "log.txt");
  }
  std::string log() const { return qd::testing::read_bytes((dir_.path() / "log.txt").string()); }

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

  // Tells the dialog its answer: a folder and a line break.
  bool answer(const std::string& text) {
    int fd = -1;
    // The dialog reads once it has noted its arguments; until then the FIFO
    // has no reader.
    if (!wait_until([&] { return (fd = ::open(answer_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, kLimit)) {
      return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }

  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The take, the settings and the spots to click, and the program started
  // on them with its window up and the take loaded.
  struct Started {
    std::unique_ptr<qd::testing::Process> program;
    std::string window;
    Spots spots;
  };
  Started start_with_take(Dialogs dialogs) {
    Started s;
    const fs::path take = dir_.path() / "music" / "take.wav";
    fs::create_directories(take.parent_path());
    EXPECT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2", take.string()}),
              0);
    const std::string config = config_text();
    s.spots = export_spots(take, config);
    EXPECT_GT(s.spots.tab.x, 0.0f);
    EXPECT_GT(s.spots.slices.x, 0.0f);
    qd::testing::write_bytes(config_file_.string(), config);
    s.program = start({take.string()}, dialogs);
    EXPECT_TRUE(s.program->started());
    const auto window = qd::testing::wait_for_window(*s.program, dir_.path());
    EXPECT_TRUE(window) << log();
    if (!window) return s;
    s.window = *window;
    EXPECT_TRUE(wait_until(
        [&] {
          const auto c = saved_config(config_file_);
          return c && c->last_file && paths_equal(*c->last_file, take);
        },
        kLimit))
        << log();
    return s;
  }

  TempDir dir_;
  const fs::path config_file_ = dir_.path() / "config" / "quillendrift" / "config.json";
  const fs::path bin_ = dir_.path() / "bin";
  const fs::path out_ = dir_.path() / "out";
  const fs::path args_ = dir_.path() / "zenity.args";
  const fs::path answer_ = dir_.path() / "answer.fifo";
};

}  // namespace

TEST_F(FolderDialogE2e, TheWindowAnswersWhileTheDialogIsOpenAndExportsOnItsAnswer) {
  Started started = start_with_take(Dialogs::Fake);
  ASSERT_FALSE(HasFailure());
  auto& p = started.program;
  const std::string& window = started.window;
  const Spots& spots = started.spots;
  click(window, spots.tab);
  key(window, "m");  // a marker at the start: one slice, the whole take
  StallProbe probe(window);
  ASSERT_TRUE(probe.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.reset();

  // No target folder yet: the click opens the dialog.
  click(window, spots.slices);
  ASSERT_TRUE(wait_until([&] { return fs::exists(args_); }, kLimit)) << "the dialog did not open\n" << log();
  EXPECT_EQ(qd::testing::read_bytes(args_.string()), "--file-selection\n--directory\n--title=Choose target folder\n");
  std::this_thread::sleep_for(kDialogOpen);
  const double open_stall = probe.longest_ms();
  const long answers = probe.answers();
  EXPECT_TRUE(files_in(out_).empty()) << "nothing is written before the dialog answers";
  const fs::path shot = fs::path(QD_BINARY_DIR) / "folder_dialog_pending_screenshot.png";
  output_of({"import", "-window", "root", shot.string()}, dir_.path());

  ASSERT_TRUE(answer(out_.string() + "\n"));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto names = files_in(out_);
        std::error_code ec;
        return names == std::vector<std::string>{"take_001.wav"} && fs::file_size(out_ / names[0], ec) > 44;
      },
      kLimit))
      << files_in(out_).size() << " files\n"
      << log();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto c = saved_config(config_file_);
        return c && c->export_dir && paths_equal(*c->export_dir, out_);
      },
      kLimit))
      << "the chosen folder is kept";
  std::printf("longest stall of the window while the dialog was open for %lld s: %.1f ms (%ld answers)\n",
              static_cast<long long>(kDialogOpen.count()), open_stall, answers);
  EXPECT_LT(open_stall, kResponsiveMs) << "the window stood still while the dialog was open";
  EXPECT_GT(answers, 10) << "the window hardly answered while the dialog was open";
  ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait(kLimit), 0);
}

// kdialog (the dialog where zenity is missing) is attached to the window,
// which keeps it in front; cancelled, it changes nothing.
TEST_F(FolderDialogE2e, KdialogBelongsToTheWindow) {
  fs::remove(bin_ / "zenity");
  Started started = start_with_take(Dialogs::FakeOnly);
  ASSERT_FALSE(HasFailure());
  click(started.window, started.spots.tab);
  key(started.window, "m");
  click(started.window, started.spots.slices);
  ASSERT_TRUE(wait_until([&] { return fs::exists(args_); }, kLimit)) << "the dialog did not open\n" << log();
  EXPECT_EQ(qd::testing::read_bytes(args_.string()),
            "--attach\n" + started.window + "\n--getexistingdirectory\n--title\nChoose target folder\n");
  ASSERT_TRUE(answer(""));  // nothing chosen
  ASSERT_EQ(kill(started.program->pid(), SIGTERM), 0);
  EXPECT_EQ(started.program->wait(kLimit), 0);
  EXPECT_TRUE(files_in(out_).empty());
  const auto c = saved_config(config_file_);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->export_dir);
}

namespace {

// The client windows as the window manager stacks them, bottom first.
std::vector<unsigned long> stacking(const fs::path& scratch) {
  std::vector<unsigned long> ids;
  const auto out = output_of({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, scratch);
  if (!out) return ids;
  for (std::size_t at = out->find("0x"); at != std::string::npos; at = out->find("0x", at + 2)) {
    ids.push_back(std::stoul(out->substr(at), nullptr, 16));
  }
  return ids;
}

}  // namespace

// The desktop's own dialog (the real zenity) under a window manager: it
// comes up in front of the window, the window goes on answering behind it,
// and cancelling it changes nothing.
TEST_F(FolderDialogE2e, TheDesktopsDialogComesUpInFrontOfTheWindow) {
  if (!have_program("zenity") || !have_program("xprop") ||
      !output_of({"xdotool", "get_num_desktops"}, dir_.path())) {
    GTEST_SKIP() << "needs zenity, xprop and a window manager (openbox)";
  }
  Started started = start_with_take(Dialogs::System);
  ASSERT_FALSE(HasFailure());
  const std::string& window = started.window;
  click(window, started.spots.tab);
  key(window, "m");
  click(window, started.spots.slices);
  std::string dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto out = output_of({"xdotool", "search", "--onlyvisible", "--name", "Choose target folder"}, dir_.path());
        if (!out || out->empty()) return false;
        dialog = out->substr(0, out->find('\n'));
        return true;
      },
      kLimit))
      << "the dialog did not open\n"
      << log();
  StallProbe probe(window);
  ASSERT_TRUE(probe.ok());
  std::vector<unsigned long> order;
  ASSERT_TRUE(wait_until(
      [&] {
        order = stacking(dir_.path());
        return std::find(order.begin(), order.end(), std::stoul(dialog)) != order.end();
      },
      kLimit));
  const auto ours = std::find(order.begin(), order.end(), std::stoul(window));
  const auto theirs = std::find(order.begin(), order.end(), std::stoul(dialog));
  ASSERT_NE(ours, order.end());
  EXPECT_GT(theirs, ours) << "the dialog is behind the window";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double stall = probe.longest_ms();
  std::printf("longest stall of the window behind the desktop's dialog: %.1f ms\n", stall);
  EXPECT_LT(stall, kResponsiveMs);
  output_of({"import", "-window", "root", (fs::path(QD_BINARY_DIR) / "folder_dialog_desktop_screenshot.png").string()},
            dir_.path());

  // Cancelled: the dialog goes, nothing is written, no folder is kept.
  output_of({"xdotool", "windowactivate", "--sync", dialog}, dir_.path());
  ASSERT_TRUE(output_of({"xdotool", "key", "Escape"}, dir_.path()));
  EXPECT_TRUE(wait_until(
      [&] {
        const auto out = output_of({"xdotool", "search", "--onlyvisible", "--name", "Choose target folder"}, dir_.path());
        return !out || out->empty();
      },
      kLimit));
  ASSERT_EQ(kill(started.program->pid(), SIGTERM), 0);
  EXPECT_EQ(started.program->wait(kLimit), 0);
  EXPECT_TRUE(files_in(out_).empty());
  const auto c = saved_config(config_file_);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->export_dir);
}
