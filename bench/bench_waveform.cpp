// One frame of the waveform panel without a renderer, for a 5-minute and a
// 2-hour track, at the zoom levels that pick each drawing path: the cost of a
// frame must follow the panel's width, not the track's length. Frames in a
// row with the same view (playing) and frames whose view changes every time
// (zooming) are timed apart.
//
// Run: bench_waveform [google benchmark options]
//      bench_waveform --pairs [pairs]   the 2-hour frame against the 5-minute
//        one in alternating pairs: UI (thread CPU) time per frame, median and
//        range of the per-pair ratios.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "app/app.h"
#include "app/fonts.h"
#include "app/panels.h"
#include "app/theme.h"
#include "app/waveform_view.h"
#include "../tests/support/app_fixture.h"
#include "../tests/support/fake_audio.h"

namespace {

constexpr float kWidth = 2000.0f;

struct Loaded {
  qd::DecodedTrackPtr track;
  qd::WavePeaksPtr peaks;
};

// Made once per length (2 hours of 48 kHz stereo are 2.8 GB): a tone whose
// loudness wanders, with a little noise.
const Loaded& music_track(std::size_t seconds) {
  static std::map<std::size_t, Loaded> made;
  auto it = made.find(seconds);
  if (it != made.end()) return it->second;
  const std::size_t frames = seconds * 48000;
  auto t = std::make_shared<qd::DecodedTrack>();
  t->channels = 2;
  t->sample_rate = 48000;
  t->samples.resize(frames * 2);
  std::uint32_t noise = 1;
  float phase = 0.0f, env = 0.5f;
  for (std::size_t f = 0; f < frames; ++f) {
    noise = noise * 1664525u + 1013904223u;
    const float n = static_cast<float>(noise >> 8) * (1.0f / 16777216.0f) - 0.5f;
    if (f % 4800 == 0) env = 0.3f + 0.6f * (static_cast<float>(noise >> 16) / 65536.0f);
    phase += 0.0577f;
    if (phase > 6.2831853f) phase -= 6.2831853f;
    const float v = env * (0.8f * (phase < 3.14159265f ? phase / 3.14159265f : 2.0f - phase / 3.14159265f) - 0.4f) +
                    0.1f * n;
    t->samples[2 * f] = v;
    t->samples[2 * f + 1] = 0.7f * v - 0.05f * n;
  }
  Loaded l{t, std::make_shared<const qd::WavePeaks>(qd::compute_wave_peaks(*t))};
  return made.emplace(seconds, std::move(l)).first->second;
}

// A headless ImGui context with the program's fonts and one loaded track,
// drawing the waveform panel 2000 points wide.
class WaveBench {
 public:
  // zoom: frames per pixel, 0 for the whole track; changing: the view
  // changes before every frame.
  WaveBench(std::size_t seconds, int zoom, bool changing) : changing_(changing) {
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);  // a second context does not become current by itself
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(kWidth, 250);
    io.DeltaTime = 1.0f / 60.0f;
    qd::install_fonts(io.Fonts);
    io.Fonts->Build();
    app_ = qd::testing::make_test_app();
    app_->engine = std::make_unique<qd::Engine>(audio_);
    app_->palette = qd::theme_palette(true);
    const Loaded& made = music_track(seconds);
    app_->loaded = qd::LoadedFile{};
    app_->loaded->track = made.track;
    app_->loaded->peaks = made.peaks;
    frames_ = made.track->frames();
    const double n = static_cast<double>(frames_);
    span_ = zoom == 0 ? n : static_cast<double>(zoom) * kWidth;
    app_->view = qd::WaveView{n / 2 - span_ / 2, span_};
    qd::clamp_view(app_->view, frames_);
    app_->selection = qd::Selection{true, frames_ / 3, frames_ / 2, false, 0};
    app_->engine->seek(n / 2);
  }
  ~WaveBench() {
    ImGui::SetCurrentContext(ctx_);
    app_.reset();
    ImGui::DestroyContext(ctx_);
  }

  int frame() {
    ImGui::SetCurrentContext(ctx_);
    if (changing_) {
      app_->view.view_span = (++count_ % 2 == 0) ? span_ : span_ - 1.0;
      qd::clamp_view(app_->view, frames_);
    }
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##wave", nullptr, ImGuiWindowFlags_NoDecoration);
    qd::draw_waveform_panel(*app_);
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
    return ImGui::GetDrawData()->TotalVtxCount;
  }

 private:
  ImGuiContext* ctx_ = nullptr;
  qd::testing::FakeAudioOutput audio_;
  std::unique_ptr<qd::App> app_;
  std::uint64_t frames_ = 0;
  double span_ = 1.0;
  bool changing_ = false;
  std::uint64_t count_ = 0;
};

// state.range(0): track length in seconds; state.range(1): frames per pixel
// (0 = the whole track); state.range(2): 1 when the view changes before
// every frame.
void BM_WaveFrame(benchmark::State& state) {
  WaveBench b(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(b.frame());
}
BENCHMARK(BM_WaveFrame)
    ->ArgsProduct({{300, 7200}, {0, 1, 64, 255, 256, 4096}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// UI time per frame, averaged over a batch of frames.
double per_frame(WaveBench& b, int frames) {
  const double t0 = thread_cpu();
  for (int i = 0; i < frames; ++i) benchmark::DoNotOptimize(b.frame());
  return (thread_cpu() - t0) / frames;
}

int paired(int pairs) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("UI time per frame of the waveform panel, 2000 points wide; load average %.2f %.2f %.2f\n", load[0],
              load[1], load[2]);
  std::printf("%-26s %12s %12s %28s\n", "view", "5 min (us)", "2 h (us)", "2 h / 5 min: median, range");
  struct View {
    const char* name;
    int zoom;
    bool changing;
  };
  const View views[] = {{"whole track, playing", 0, false}, {"whole track, zooming", 0, true},
                        {"256 frames/px, playing", 256, false}, {"255 frames/px, zooming", 255, true},
                        {"64 frames/px, playing", 64, false}, {"4096 frames/px, zooming", 4096, true}};
  for (const View& v : views) {
    WaveBench a(300, v.zoom, v.changing);
    WaveBench b(7200, v.zoom, v.changing);
    per_frame(a, 20);
    per_frame(b, 20);
    std::vector<double> ta, tb, r;
    for (int p = 0; p < pairs; ++p) {
      ta.push_back(per_frame(a, 100));
      tb.push_back(per_frame(b, 100));
      r.push_back(tb.back() / ta.back());
    }
    auto med = [](std::vector<double> x) {
      std::sort(x.begin(), x.end());
      return x[x.size() / 2];
    };
    std::sort(r.begin(), r.end());
    std::printf("%-26s %12.1f %12.1f %14.3f (%.3f .. %.3f)\n", v.name, med(ta) * 1e6, med(tb) * 1e6, med(r), r.front(),
                r.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--pairs") == 0) return paired(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
