// The background analysis of a folder: 50 generated 30-second 44.1 kHz
// stereo WAV files, decoded and analysed one after another by the folder
// analysis worker. Reports files per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "workers/workers.h"
#include "../tests/support/run_program.h"
#include "../tests/support/wav_fixture.h"

namespace {

constexpr int kFiles = 50;
constexpr std::uint32_t kRate = 44100;
constexpr int kSeconds = 30;

// A chord on a different root per file, a click track at a different tempo
// per file, and a little noise.
const std::vector<std::string>& folder() {
  static qd::testing::TempDir dir;
  static std::vector<std::string> files = [] {
    std::vector<std::string> out;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (int f = 0; f < kFiles; ++f) {
      const double root = 110.0 * std::pow(2.0, (f % 12) / 12.0);
      auto s = qd::testing::chord_with_beat(kRate, 2, kSeconds, root, 80.0 + f * 2.0);
      for (float& x : s) x += noise(rng);
      out.push_back(dir.file("file" + std::to_string(f) + ".wav"));
      qd::testing::write_wav16(out.back(), s, 2, kRate);
    }
    return out;
  }();
  return files;
}

struct NoRepaint : qd::RepaintHandle {
  void request_repaint() noexcept override {}
};

void folder_analysis(benchmark::State& state) {
  std::vector<std::filesystem::path> paths(folder().begin(), folder().end());
  auto repaint = std::make_shared<NoRepaint>();
  auto gen = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::size_t results = 0;
  for (auto _ : state) {
    auto [tx, rx] = qd::make_ui_channel();
    qd::analysis_worker(qd::AnalysisJob{paths, gen, 1, tx, repaint, nullptr});
    while (auto m = rx.try_recv()) {
      const auto& a = std::get<qd::msg::FolderAnalysis>(*m).analysis;
      results += a.key.has_value() + a.tempo.has_value();
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["results_per_file"] =
      static_cast<double>(results) / (static_cast<double>(kFiles) * static_cast<double>(state.iterations()));
}

// The parts of one file's work, for orientation.
void decode_one(benchmark::State& state) {
  const std::string path = folder().front();
  for (auto _ : state) benchmark::DoNotOptimize(qd::decode_file(path));
}

void analyze_one(benchmark::State& state) {
  auto track = qd::decode_file(folder().front());
  for (auto _ : state)
    benchmark::DoNotOptimize(qd::analyze_file({track->samples.data(), track->samples.size()}, track->channels,
                                              track->sample_rate));
}

}  // namespace

BENCHMARK(folder_analysis)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(decode_one)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(analyze_one)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
