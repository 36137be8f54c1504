// Reading the metadata of a 5-minute 44.1 kHz stereo file against decoding
// it. `meta_vs_decode` times the two in alternating pairs and reports the
// median of the per-pair ratios (decode time / metadata time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "decode/decoder.h"
#include "decode/metadata.h"
#include "../tests/support/run_program.h"

namespace {

const qd::testing::TempDir& dir() {
  static qd::testing::TempDir d;
  return d;
}

std::string fixture(const std::string& ext) {
  const std::string path = dir().file("tagged." + ext);
  if (!std::filesystem::exists(path)) {
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "anoisesrc=color=pink:sample_rate=44100:duration=300:amplitude=0.3",
                                     "-ac", "2", "-metadata", "title=Bench", "-metadata", "artist=Someone",
                                     "-metadata", "comment=A comment", "-metadata", "date=2024-01-01"};
    if (ext == "wav") args.insert(args.end(), {"-c:a", "pcm_s16le", "-metadata", "description=bext", "-write_bext", "1"});
    if (ext == "flac") args.insert(args.end(), {"-c:a", "flac", "-sample_fmt", "s16"});
    args.push_back(path);
    qd::testing::ffmpeg(args);
  }
  return path;
}

void read_meta(benchmark::State& state, const std::string& ext) {
  const std::string path = fixture(ext);
  for (auto _ : state) {
    auto m = qd::read_track_meta(path);
    if (!m) {
      state.SkipWithError(m.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(m);
  }
}

void meta_vs_decode(benchmark::State& state, const std::string& ext) {
  using clock = std::chrono::steady_clock;
  const std::string path = fixture(ext);
  double median = 0;
  for (auto _ : state) {
    std::vector<double> ratios;
    for (int pair = 0; pair < 9; ++pair) {
      const auto t0 = clock::now();
      auto decoded = qd::decode_file(path);
      const auto t1 = clock::now();
      auto meta = qd::read_track_meta(path);
      const auto t2 = clock::now();
      if (!decoded || !meta) {
        state.SkipWithError("cannot read the fixture");
        return;
      }
      benchmark::DoNotOptimize(decoded);
      benchmark::DoNotOptimize(meta);
      ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                       std::chrono::duration<double>(t2 - t1).count());
    }
    std::sort(ratios.begin(), ratios.end());
    median = ratios[ratios.size() / 2];
  }
  state.counters["decode_over_meta"] = median;
}

}  // namespace

BENCHMARK_CAPTURE(read_meta, wav, std::string("wav"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_meta, flac, std::string("flac"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(meta_vs_decode, wav, std::string("wav"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(meta_vs_decode, flac, std::string("flac"))->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
