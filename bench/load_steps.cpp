// Peak memory of loading files through the application object, headless:
//   load_steps one DIR            loads the first file of DIR (no background
//                                 analysis) and waits for its key and tempo
//   load_steps steps DIR N MS     presses the Down key N times, MS apart, as
//                                 when the key is held over the folder's
//                                 list (background analysis on), and waits
//                                 until the last file is loaded and analysed
//                                 and the folder analysis is done
// Prints the peak resident memory in bytes (VmHWM) and the seconds taken.
// Used by bench/load_steps.sh.
#include <SDL.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/folder_model.h"
#include "app/window.h"
#include "../tests/support/fake_audio.h"
#include "../tests/support/headless_imgui.h"

namespace {

using namespace qd;
using Clock = std::chrono::steady_clock;

long long peak_rss_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

bool all_analysed(const App& app) {
  for (const FileEntry& e : app.entries) {
    if (!e.analysis) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: load_steps one DIR | load_steps steps DIR N MS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  const int steps = mode == "steps" && argc > 3 ? std::atoi(argv[3]) : 1;
  const int interval_ms = mode == "steps" && argc > 4 ? std::atoi(argv[4]) : 0;

  // A settings folder and home of its own: no cached analyses.
  char tmpl[] = "/tmp/qd_load_steps_XXXXXX";
  const char* home = mkdtemp(tmpl);
  if (home == nullptr) return 1;
  setenv("XDG_CONFIG_HOME", home, 1);
  setenv("HOME", home, 1);
  setenv("USERPROFILE", home, 1);
  unsetenv("APPDATA");

  qd::testing::HeadlessImGui imgui(ImVec2(2000, 990));
  qd::testing::FakeAudioOutput audio;
  auto app = App::create_with(audio, nullptr, nullptr, std::nullopt);
  app->config.check_updates = false;
  app->config.analyze_folder = mode == "steps";
  open_folder(*app, dir, nullptr);
  if (app->entries.size() < static_cast<std::size_t>(steps)) {
    std::fprintf(stderr, "%s holds fewer than %d audio files\n", dir.c_str(), steps);
    return 1;
  }

  const auto t0 = Clock::now();
  int pressed = 0;
  auto next_press = t0;
  for (;;) {
    FrameIo fio;
    if (pressed < steps && Clock::now() >= next_press) {
      fio.input.key_downs.push_back(SDLK_DOWN);
      ++pressed;
      next_press += std::chrono::milliseconds(interval_ms);
    }
    ImGui::NewFrame();
    app->update(fio);
    ImGui::Render();
    const bool done = pressed == steps && !app->loading_path && app->loaded_analysis &&
                      (mode != "steps" || all_analysed(*app));
    if (done) break;
    if (Clock::now() - t0 > std::chrono::minutes(5)) {
      std::fprintf(stderr, "not done after 5 minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%lld %.3f\n", peak_rss_bytes(), secs);
  std::fflush(stdout);
  // Workers may still be winding down: end without running destructors
  // under them.
  std::filesystem::remove_all(home);
  std::_Exit(0);
}
