// analyze_loudness against libebur128 (integrated loudness, loudness range,
// sample peak and true peak) on the same 10-minute 48 kHz stereo signal, in
// alternating pairs (ours, libebur128, ...) reported as the medians of the
// per-pair ratios, like with like: ours on one thread against libebur128
// (which uses one), and separately ours on all the machine's threads, with
// the CPU seconds of all its threads beside its wall seconds.
#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "decode/big_buffer.h"
#include "loudness/loudness.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kFrames = std::size_t{kRate} * 600;

struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  double uniform() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  }
};

// Music-like material: roughly Gaussian noise and a few tones under an
// envelope that changes every half second, with occasional loud hits.
const qd::SampleVector& music_like() {
  static const qd::SampleVector signal = [] {
    qd::SampleVector x(kFrames * kChannels);
    Rng rng;
    double level = 0.1;
    for (std::size_t f = 0; f < kFrames; ++f) {
      if (f % (kRate / 2) == 0) level = std::pow(10.0, (-30.0 + 22.0 * rng.uniform()) / 20.0);
      const double t = static_cast<double>(f) / kRate;
      const double tones = 0.3 * std::sin(2 * std::numbers::pi * 110.0 * t) +
                           0.2 * std::sin(2 * std::numbers::pi * 440.0 * t);
      const bool hit = f % 24000 < 200;
      for (std::size_t c = 0; c < kChannels; ++c) {
        const double noise =
            (rng.uniform() + rng.uniform() + rng.uniform() + rng.uniform() - 2.0) * 0.6;
        const double v = level * (noise + tones) * (hit ? 3.0 : 1.0);
        x[f * kChannels + c] = static_cast<float>(std::clamp(v, -1.0, 1.0));
      }
    }
    return x;
  }();
  return signal;
}

// A full-scale sine: nearly every frame pair lies near the peak, the worst
// case for the true-peak interpolation.
const qd::SampleVector& sine() {
  static const qd::SampleVector signal = [] {
    qd::SampleVector x(kFrames * kChannels);
    for (std::size_t f = 0; f < kFrames; ++f) {
      const auto v = static_cast<float>(std::sin(2 * std::numbers::pi * 997.0 * f / kRate));
      for (std::size_t c = 0; c < kChannels; ++c) x[f * kChannels + c] = v;
    }
    return x;
  }();
  return signal;
}

void run_ours(const qd::SampleVector& x) {
  qd::LoudnessResult r = qd::analyze_loudness(x, kChannels, kRate);
  benchmark::DoNotOptimize(r);
}

void run_ours_one_thread(const qd::SampleVector& x) {
  qd::LoudnessResult r = qd::analyze_loudness(x, kChannels, kRate, 1);
  benchmark::DoNotOptimize(r);
}

void run_libebur128(const qd::SampleVector& x) {
  ebur128_state* st = ebur128_init(kChannels, kRate,
                                   EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                                       EBUR128_MODE_TRUE_PEAK);
  for (unsigned c = 0; c < kChannels; ++c) ebur128_set_channel(st, c, EBUR128_LEFT);
  ebur128_add_frames_float(st, x.data(), kFrames);
  double integrated = 0, range = 0, peak = 0, true_peak = 0;
  ebur128_loudness_global(st, &integrated);
  ebur128_loudness_range(st, &range);
  for (unsigned c = 0; c < kChannels; ++c) {
    double p = 0;
    ebur128_sample_peak(st, c, &p);
    peak = std::max(peak, p);
    ebur128_true_peak(st, c, &p);
    true_peak = std::max(true_peak, p);
  }
  benchmark::DoNotOptimize(integrated + range + peak + true_peak);
  ebur128_destroy(&st);
}

// Wall and CPU seconds (user + system, all the process's threads) of one run.
struct Took {
  double wall;
  double cpu;
};

double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Took time_of(void (*fn)(const qd::SampleVector&), const qd::SampleVector& x) {
  const double c0 = process_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  fn(x);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), process_cpu() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

// Counters, medians over the pairs (wall and CPU seconds, all threads):
// - one_thread: ours on one thread, libebur128, and speedup = libebur128
//   time / our time per pair (target: at least 2);
// - all_threads: ours on loudness_threads() threads against libebur128,
//   speedup in wall time, and our CPU seconds / libebur128's;
// - the load average at the start.
void pairs(benchmark::State& state, const qd::SampleVector& x, bool all_threads) {
  constexpr int kPairs = 9;
  std::vector<double> ours_wall, ours_cpu, ref_wall, ref_cpu, speedup, cpu_ratio;
  const double load = load_average();
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      const Took a = time_of(all_threads ? run_ours : run_ours_one_thread, x);
      const Took b = time_of(run_libebur128, x);
      ours_wall.push_back(a.wall);
      ours_cpu.push_back(a.cpu);
      ref_wall.push_back(b.wall);
      ref_cpu.push_back(b.cpu);
      speedup.push_back(b.wall / a.wall);
      cpu_ratio.push_back(a.cpu / b.cpu);
    }
  }
  state.counters["threads"] = all_threads ? qd::loudness_threads() : 1;
  state.counters["ours_s"] = median(ours_wall);
  state.counters["ours_cpu_s"] = median(ours_cpu);
  state.counters["libebur128_s"] = median(ref_wall);
  state.counters["libebur128_cpu_s"] = median(ref_cpu);
  state.counters["speedup"] = median(speedup);
  state.counters["cpu_ours_per_ref"] = median(cpu_ratio);
  state.counters["load_avg"] = load;
}

void BM_PairsMusicLike(benchmark::State& state) { pairs(state, music_like(), false); }
void BM_PairsFullScaleSine(benchmark::State& state) { pairs(state, sine(), false); }
void BM_PairsMusicLikeAllThreads(benchmark::State& state) { pairs(state, music_like(), true); }
void BM_PairsFullScaleSineAllThreads(benchmark::State& state) { pairs(state, sine(), true); }

void BM_AnalyzeLoudness(benchmark::State& state) {
  const qd::SampleVector& x = music_like();
  for (auto _ : state) run_ours(x);
}

// One minute of sound, then nine of digital silence: the filter states decay
// toward zero there and must not slow the pass down.
void BM_AnalyzeLoudnessSilentTail(benchmark::State& state) {
  static const qd::SampleVector x = [] {
    qd::SampleVector v(kFrames * kChannels, 0.0f);
    const qd::SampleVector& m = music_like();
    std::copy(m.begin(), m.begin() + kRate * 60 * kChannels, v.begin());
    return v;
  }();
  for (auto _ : state) run_ours(x);
}

BENCHMARK(BM_PairsMusicLike)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PairsFullScaleSine)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PairsMusicLikeAllThreads)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PairsFullScaleSineAllThreads)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AnalyzeLoudness)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeLoudnessSilentTail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
