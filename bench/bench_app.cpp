// One whole frame of the main window's update and layout, headless: the
// empty layout (no file, empty folder) and a layout with a loaded track of
// one minute (argument 1) or two hours (argument 2).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>

#include "app/app.h"
#include "app/fonts.h"
#include "app/theme.h"
#include "app/window.h"
#include "../tests/support/fake_audio.h"
#include "../tests/support/run_program.h"

namespace {

using namespace qd;

// Setup, from the context to the app and its optional track, happens once before the timed loop,
// so each iteration measures only NewFrame, update and Render.
void BM_AppFrame(benchmark::State& state) {
  qd::testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("USERPROFILE", dir.path().c_str(), 1);
  unsetenv("APPDATA");
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(2000, 990);
  io.DeltaTime = 1.0f / 60.0f;
  install_fonts(io.Fonts);
  apply_theme(true);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  // No renderer backend is attached to build the font atlas, so it is built here; NewFrame needs a
  // built atlas.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  // Declared outside the block below so that it outlives the app that uses it.
  qd::testing::FakeAudioOutput audio;
  {
    auto app = App::create_with(audio, nullptr, nullptr, std::nullopt);
    app->config.check_updates = false;
    if (state.range(0) >= 1) {
      auto t = std::make_shared<DecodedTrack>();
      t->channels = 2;
      t->sample_rate = 48000;
      // Two channels of constant level: 48000 * 60 * 2 is 5.76 million floats for argument 1, and
      // 48000 * 7200 * 2 is 691.2 million, about 2.8 GB, for argument 2.
      t->samples.assign(std::size_t{48000} * (state.range(0) == 1 ? 60 : 7200) * 2, 0.25f);
      msg::Loaded m;
      msg::LoadedTrack r;
      r.track = t;
      r.peaks = std::make_shared<WavePeaks>(compute_wave_peaks(*t));
      r.loudness = std::make_shared<LoudnessResult>(analyze_loudness(t->samples, 2, 48000));
      m.result = Result<msg::LoadedTrack>(std::move(r));
      m.path = dir.file("a.wav");
      (void)app->tx.send(std::move(m));
    }
    for (auto _ : state) {
      FrameIo fio;
      ImGui::NewFrame();
      app->update(fio);
      ImGui::Render();
    }
  }
  // The app went out of scope with the block above, so its destructor has run while the context
  // still existed.
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_AppFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
