// The background analysis of a folder: 50 generated 30-second 44.1 kHz
// stereo WAV files, decoded and analysed one after another by the folder
// analysis worker. Reports files per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "workers/workers.h"
#include "../tests/support/run_program.h"

namespace {

constexpr int kFiles = 50;
constexpr std::uint32_t kRate = 44100;
constexpr int kSeconds = 30;

void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string b = "RIFF";
  le(b, 36 + data_bytes, 4);
  b += "WAVEfmt ";
  le(b, 16, 4);
  le(b, 1, 2);
  le(b, 2, 2);
  le(b, kRate, 4);
  le(b, kRate * 4, 4);
  le(b, 4, 2);
  le(b, 16, 2);
  b += "data";
  le(b, data_bytes, 4);
  b.append(reinterpret_cast<const char*>(samples.data()), data_bytes);
  qd::testing::write_bytes(path, b);
}

// A chord on a different root per file, a click track at a different tempo
// per file, and a little noise.
const std::vector<std::string>& folder() {
  static qd::testing::TempDir dir;
  static std::vector<std::string> files = [] {
    std::vector<std::string> out;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const std::size_t frames = std::size_t{kRate} * kSeconds;
    std::vector<std::int16_t> s(frames * 2);
    for (int f = 0; f < kFiles; ++f) {
      const double root = 110.0 * std::pow(2.0, (f % 12) / 12.0);
      const double bpm = 80.0 + f * 2.0;
      const auto beat = static_cast<std::size_t>(kRate * 60.0 / bpm);
      for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0;
        for (double ratio : {1.0, 1.2599, 1.4983}) v += 0.15 * std::sin(2 * std::numbers::pi * root * ratio * t);
        const std::size_t in_beat = i % beat;
        if (in_beat < kRate / 50) v += 0.4 * std::exp(-static_cast<double>(in_beat) / (kRate / 300.0));
        const double l = v + noise(rng), r = 0.8 * v + noise(rng);
        s[2 * i] = static_cast<std::int16_t>(std::lround(std::clamp(l, -1.0, 1.0) * 32767));
        s[2 * i + 1] = static_cast<std::int16_t>(std::lround(std::clamp(r, -1.0, 1.0) * 32767));
      }
      out.push_back(dir.file("file" + std::to_string(f) + ".wav"));
      write_wav(out.back(), s);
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
    qd::analysis_worker(qd::AnalysisJob{paths, gen, 1, tx, repaint});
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
