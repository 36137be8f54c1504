// Key and tempo detection on a ten-minute 44.1 kHz stereo track, and the same
// file through the `aubio tempo` command (when installed) for comparison.
//
// Besides the Google Benchmark cases, main() times detection against
// `aubio tempo` in alternating pairs and prints the median per-pair ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "fft/fft.h"
#include "key/key.h"
#include "tempo/tempo.h"

// POSIX leaves this declaration to the program; run_aubio passes it on so that the child inherits
// the environment.
extern char** environ;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kFrames = std::size_t{kRate} * 600;

// Chords (a C major I–IV–V–I cadence, two bars each)
// over a 124 BPM kick and hi-hat pattern; deterministic.
const std::vector<float>& track() {
  // Built once, on the first call, then shared by reference. main calls track() before the
  // benchmarks run, so synthesis does not fall into a timed section.
  static const std::vector<float> samples = [] {
    std::vector<float> s(kFrames * kChannels);
    const int chords[4][3] = {{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}};
    // Samples per beat, about 21338.7. It stays fractional so that rounding does not make the
    // tempo drift over ten minutes.
    const double beat = 60.0 / 124.0 * kRate;
    std::uint32_t seed = 1;
    double phase[3] = {0, 0, 0};
    for (std::size_t f = 0; f < kFrames; ++f) {
      // Each chord lasts 8 beats, about 3.87 s, and the four repeat every 32 beats. For example,
      // frame 200000 / 170710 truncates to 1, the second chord.
      const auto chord = static_cast<std::size_t>(static_cast<double>(f) / (8 * beat)) % 4;
      float v = 0.0f;
      for (int n = 0; n < 3; ++n) {
        // MIDI note number to frequency, with 69 as 440 Hz: note 60 gives about 261.6 Hz.
        const double freq = 440.0 * std::pow(2.0, (chords[chord][n] - 69) / 12.0);
        // Each voice accumulates its phase, so a chord change alters only the step and the wave
        // continues without a jump. The step is far below a full turn, so one subtraction is
        // enough to wrap it.
        phase[n] += 2.0 * std::numbers::pi * freq / kRate;
        if (phase[n] > 2.0 * std::numbers::pi) phase[n] -= 2.0 * std::numbers::pi;
        v += 0.12f * static_cast<float>(std::sin(phase[n]) + 0.3 * std::sin(2.0 * phase[n]));
      }
      // Samples since the last beat. The kick sounds for the first 80 ms, by when its envelope has
      // decayed to exp(-3.2), about 4 %.
      const double pos = std::fmod(static_cast<double>(f), beat);
      if (pos < 0.08 * kRate) {
        const double t = pos / kRate;
        v += 0.5f * static_cast<float>(std::exp(-t * 40.0) * std::sin(2.0 * std::numbers::pi * (55.0 + 60.0 * std::exp(-t * 30.0)) * t));
      }
      // Adding half a beat before the fmod makes this zero midway between kicks, which puts the 20
      // ms hi-hat on the off-beat.
      const double half = std::fmod(static_cast<double>(f) + beat / 2, beat);
      if (half < 0.02 * kRate) {
        // Unsigned arithmetic wraps modulo 2^32, so the noise is the same in every run. The upper
        // 24 bits fit a float exactly and are mapped to -1 up to just below 1.
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
        v += 0.2f * noise * static_cast<float>(std::exp(-half / kRate * 200.0));
      }
      s[f * 2] = v;
      s[f * 2 + 1] = 0.9f * v;
    }
    return s;
  }();
  return samples;
}

void run_detection() {
  const auto& s = track();
  auto k = qd::detect_key(s, kChannels, kRate);
  auto t = qd::detect_tempo(s, kChannels, kRate);
  benchmark::DoNotOptimize(k);
  benchmark::DoNotOptimize(t);
}

void BM_Fft(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<float> src(n), re(n), im(n);
  for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<float>(i % 17) - 8.0f;
  for (auto _ : state) {
    // Fresh input each time: repeated transforms would overflow to inf/NaN.
    std::copy(src.begin(), src.end(), re.begin());
    std::fill(im.begin(), im.end(), 0.0f);
    qd::fft_in_place(re, im);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_Fft)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);

// Same input and copying as BM_Fft, but the plan is built before the loop, so its construction is
// not timed.
void BM_FftPlan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const qd::FftPlan plan(n);
  std::vector<float> src(n), re(n), im(n);
  for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<float>(i % 17) - 8.0f;
  for (auto _ : state) {
    std::copy(src.begin(), src.end(), re.begin());
    std::fill(im.begin(), im.end(), 0.0f);
    plan.transform(re, im);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_FftPlan)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);

void BM_Key(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) {
    auto k = qd::detect_key(s, kChannels, kRate);
    benchmark::DoNotOptimize(k);
  }
}
// A fixed count keeps the run short, since every iteration analyses the full ten minutes.
BENCHMARK(BM_Key)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Tempo(benchmark::State& state) {
  const auto& s = track();
  for (auto _ : state) {
    auto t = qd::detect_tempo(s, kChannels, kRate);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Tempo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KeyAndTempo(benchmark::State& state) {
  for (auto _ : state) run_detection();
  // A rate counter is divided by the measured time, giving seconds of audio per second: 3
  // iterations in 1.5 s would show 1200.
  state.counters["x_realtime"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyAndTempo)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes the low `bytes` bytes of v, least significant first, whatever the host's byte order:
// 44100 (0xAC44) in 4 bytes becomes 44 AC 00 00.
void put_le(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// 16-bit PCM WAV of the track.
bool write_wav(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  // 26,460,000 frames * 2 channels * 2 bytes = 105,840,000, which fits the 32-bit size fields of a
  // WAV header.
  const auto data_bytes = static_cast<std::uint32_t>(kFrames * kChannels * 2);
  out.write("RIFF", 4);
  // The RIFF size excludes its own 8-byte header: 4 bytes for "WAVE", 24 for the fmt chunk and 8
  // for the data chunk header make 36.
  put_le(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  // The fmt chunk holds 16 bytes: format 1 (PCM), channels, sample rate, bytes per second
  // (176400), bytes per frame (4) and bits per sample.
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, kChannels, 2);
  put_le(out, kRate, 4);
  put_le(out, kRate * kChannels * 2, 4);
  put_le(out, kChannels * 2, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, data_bytes, 4);
  std::vector<char> buf;
  buf.reserve(track().size() * 2);
  for (const float v : track()) {
    // Clamping comes first so that a peak beyond full scale saturates instead of wrapping when
    // only the low 16 bits are kept.
    const long q = std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    buf.push_back(static_cast<char>(q & 0xff));
    buf.push_back(static_cast<char>((q >> 8) & 0xff));
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  return static_cast<bool>(out);
}

// Runs `aubio tempo <path>` with its output discarded; true on exit code 0.
bool run_aubio(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, so the arguments live in local strings that last past the
  // spawn call.
  std::string a0 = "aubio", a1 = "tempo", a2 = path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  // Searches PATH. A missing program shows up either as a non-zero return here or as exit status
  // 127 from the child; both make the function return false.
  const int rc = posix_spawnp(&pid, "aubio", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_of(auto&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void compare_with_aubio() {
  // A writable array, because mkdtemp replaces the X characters with the name it chose.
  char dir_template[] = "/tmp/qd_bench_detect_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return;
  const std::string wav = std::string(dir_template) + "/track.wav";
  // This first aubio run is untimed: it checks that the command works and also warms the file
  // cache before the pairs.
  if (!write_wav(wav) || !run_aubio(wav)) {
    std::printf("aubio comparison skipped (aubio tempo not available or failed)\n");
  } else {
    constexpr int kPairs = 9;
    std::vector<double> ratios, ours, theirs;
    for (int i = 0; i < kPairs; ++i) {
      // Our side works on samples already in memory, while the aubio time includes starting the
      // process and reading the WAV. Alternating the two spreads changes in machine load over
      // both.
      ours.push_back(seconds_of(run_detection));
      theirs.push_back(seconds_of([&] { run_aubio(wav); }));
      ratios.push_back(ours.back() / theirs.back());
      std::printf("pair %d: key+tempo %.3f s, aubio tempo %.3f s, ratio %.3f\n", i + 1, ours.back(),
                  theirs.back(), ratios.back());
    }
    // Takes a copy, so sorting leaves the caller's vector in run order. With nine pairs, element 4
    // is the exact middle.
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("median: key+tempo %.3f s (%.0fx real time), aubio tempo %.3f s, ratio key+tempo / aubio %.3f\n",
                median(ours), 600.0 / median(ours), median(theirs), median(ratios));
  }
  // The file goes first, because rmdir removes only an empty folder.
  std::remove(wav.c_str());
  rmdir(dir_template);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Detecting once up front prints what was found, and builds the shared track before any timing
  // starts.
  const auto k = qd::detect_key(track(), kChannels, kRate);
  const auto t = qd::detect_tempo(track(), kChannels, kRate);
  std::printf("detected: key %s, tempo %s\n", k ? k->label().c_str() : "none",
              t ? std::to_string(t->bpm).c_str() : "none");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Only the variable's presence counts; even an empty value skips the comparison.
  if (std::getenv("QD_BENCH_NO_AUBIO") == nullptr) compare_with_aubio();
  return 0;
}
