// One frame of the waveform panel without a renderer, for a short and a long
// track, at the zoom levels that pick each drawing path: the cost of a frame
// must follow the panel's width, not the track's length.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "app/app.h"
#include "app/fonts.h"
#include "app/panels.h"
#include "app/theme.h"
#include "app/waveform_view.h"
#include "../tests/support/app_fixture.h"
#include "../tests/support/fake_audio.h"

namespace {

qd::DecodedTrackPtr sine_track(std::size_t frames) {
  auto t = std::make_shared<qd::DecodedTrack>();
  t->channels = 2;
  t->sample_rate = 48000;
  t->samples.resize(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = 0.8f * std::sin(static_cast<float>(f) * 0.05f);
    t->samples[2 * f] = v;
    t->samples[2 * f + 1] = -v;
  }
  return t;
}

// state.range(0): track length in seconds; state.range(1): frames per pixel
// (0 = the whole track).
void BM_WaveFrame(benchmark::State& state) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(2000, 250);
  io.DeltaTime = 1.0f / 60.0f;
  qd::install_fonts(io.Fonts);
  io.Fonts->Build();

  qd::testing::FakeAudioOutput audio;
  {
    auto app = qd::testing::make_test_app();
    app->engine = std::make_unique<qd::Engine>(audio);
    app->palette = qd::theme_palette(true);
    const auto track = sine_track(static_cast<std::size_t>(state.range(0)) * 48000);
    app->loaded = qd::LoadedFile{};
    app->loaded->track = track;
    app->loaded->peaks = std::make_shared<const qd::WavePeaks>(qd::compute_wave_peaks(*track));
    const double frames = static_cast<double>(track->frames());
    const double span = state.range(1) == 0 ? frames : static_cast<double>(state.range(1)) * 2000.0;
    app->view = qd::WaveView{frames / 2 - span / 2, span};
    qd::clamp_view(app->view, track->frames());
    app->selection = qd::Selection{true, track->frames() / 3, track->frames() / 2, false, 0};
    app->engine->seek(frames / 2);

    for (auto _ : state) {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("##wave", nullptr, ImGuiWindowFlags_NoDecoration);
      qd::draw_waveform_panel(*app);
      ImGui::End();
      ImGui::PopStyleVar();
      ImGui::Render();
      benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
  }
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_WaveFrame)
    ->ArgsProduct({{10, 600}, {0, 1, 64, 255, 256}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
