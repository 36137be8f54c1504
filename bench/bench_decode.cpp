// Decoding and overview of a generated 5-minute 44.1 kHz stereo file in WAV,
// FLAC and MP3. The comparison with the ffmpeg command line is made by
// bench/decode_vs_ffmpeg.sh.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "decode/decoder.h"
#include "../tests/support/run_program.h"

namespace {

// The function-local static gives the three formats one folder that lasts for the whole run.
const qd::testing::TempDir& dir() {
  static qd::testing::TempDir d;
  return d;
}

// Generates the file with ffmpeg on first request and reuses it afterwards. Google Benchmark may
// call a benchmark function several times while it settles the iteration count, so the exists
// check saves repeated encoding.
std::string fixture(const std::string& ext) {
  const std::string path = dir().file("five_minutes." + ext);
  if (!std::filesystem::exists(path)) {
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "anoisesrc=color=pink:sample_rate=44100:duration=300:amplitude=0.3",
                                     "-ac", "2"};
    if (ext == "mp3") args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "256k"});
    // Fixes the sample format at 16 bits, the same depth as the WAV case.
    if (ext == "flac") args.insert(args.end(), {"-c:a", "flac", "-sample_fmt", "s16"});
    if (ext == "wav") args.insert(args.end(), {"-c:a", "pcm_s16le"});
    args.push_back(path);
    qd::testing::ffmpeg(args);
  }
  return path;
}

void decode_and_overview(benchmark::State& state, const std::string& ext) {
  // Outside the loop, so generating the file is not timed.
  const std::string path = fixture(ext);
  for (auto _ : state) {
    auto t = qd::decode_file(path);
    if (!t) {
      // The return matters: after SkipWithError the loop must be left, and the error value must
      // not reach compute_wave_peaks.
      state.SkipWithError(t.error().c_str());
      return;
    }
    auto p = qd::compute_wave_peaks(*t);
    benchmark::DoNotOptimize(p);
  }
}

}  // namespace

BENCHMARK_CAPTURE(decode_and_overview, wav, std::string("wav"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_and_overview, flac, std::string("flac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_and_overview, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
