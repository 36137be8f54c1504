// Reading the metadata of a 5-minute 44.1 kHz stereo file against decoding
// it. `meta_vs_decode` times the two in alternating pairs and reports the
// median of the per-pair ratios (decode time / metadata time).
// `scan_vs_soxi` is the metadata scan of a folder of 10,000 small real WAV
// files against `soxi -D` over the same files, both on one thread, in
// alternating pairs: the median and range of the per-pair ratios
// (ours / soxi) and the load average of the machine.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "decode/decoder.h"
#include "decode/metadata.h"
#include "../tests/support/run_program.h"
#include "../tests/support/wav_fixture.h"

namespace {

// The function-local static creates one temporary folder on the first call, and every fixture
// below goes into it. That shared folder is what lets a file made for one benchmark be found and
// used again by a later one.
const qd::testing::TempDir& dir() {
  static qd::testing::TempDir d;
  return d;
}

// Generates the file once per extension and afterwards returns the existing path, so read_meta and
// meta_vs_decode work on the same bytes. An extension other than wav or flac leaves the codec to
// ffmpeg.
std::string fixture(const std::string& ext) {
  const std::string path = dir().file("tagged." + ext);
  if (!std::filesystem::exists(path)) {
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "anoisesrc=color=pink:sample_rate=44100:duration=300:amplitude=0.3",
                                     "-ac", "2", "-metadata", "title=Bench", "-metadata", "artist=Someone",
                                     "-metadata", "comment=A comment", "-metadata", "date=2024-01-01"};
    if (ext == "wav") args.insert(args.end(), {"-c:a", "pcm_s16le", "-metadata", "description=bext", "-write_bext", "1"});
    if (ext == "flac") args.insert(args.end(), {"-c:a", "flac", "-sample_fmt", "s16"});
    // ffmpeg applies output options to the file named after them, so the path has to come last,
    // after the codec options.
    args.push_back(path);
    qd::testing::ffmpeg(args);
  }
  return path;
}

void read_meta(benchmark::State& state, const std::string& ext) {
  // Made before the loop, so running ffmpeg is not part of the measured time.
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
    // Decoding and reading alternate within each pair, so a slow drift in machine load touches
    // both sides of a ratio about equally.
    for (int pair = 0; pair < 9; ++pair) {
      const auto t0 = clock::now();
      auto decoded = qd::decode_file(path);
      const auto t1 = clock::now();
      auto meta = qd::read_track_meta(path);
      const auto t2 = clock::now();
      // Checked after t2, outside both timed spans; a failed read would otherwise give a
      // meaningless ratio.
      if (!decoded || !meta) {
        state.SkipWithError("cannot read the fixture");
        return;
      }
      benchmark::DoNotOptimize(decoded);
      benchmark::DoNotOptimize(meta);
      // Above 1 means the metadata is faster to read: 0.5 s of decoding over 0.001 s of reading
      // gives 500.
      ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                       std::chrono::duration<double>(t2 - t1).count());
    }
    std::sort(ratios.begin(), ratios.end());
    // Nine ratios have a true middle at index 4, so no averaging is needed.
    median = ratios[ratios.size() / 2];
  }
  state.counters["decode_over_meta"] = median;
}

const std::vector<std::string>& scan_folder() {
  static std::vector<std::string> files = [] {
    const std::filesystem::path folder = dir().path() / "scan";
    std::filesystem::create_directory(folder);
    // The index keeps names unique although the first number repeats: 3 and 100 give "Kick 3
    // Take_3.wav" and "Kick 3 Take_100.wav".
    qd::testing::write_small_wavs(folder, 10000, [](std::size_t i) { return fmt::format("Kick {} Take_{}.wav", i % 97, i); });
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().string());
    // Directory iteration has no specified order; sorting gives both readers the same fixed
    // sequence.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return files;
}

void scan_vs_soxi(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto& files = scan_folder();
  std::vector<std::string> soxi = {"soxi", "-D"};
  // All paths go into a single command, so each timed run pays for starting soxi once, not once
  // per file.
  soxi.insert(soxi.end(), files.begin(), files.end());
  std::vector<double> ratios;
  double ours_s = 0, theirs_s = 0;
  for (auto _ : state) {
    // Cleared per iteration, so the figures after the loop describe the last iteration only.
    ratios.clear();
    std::vector<double> ours_all, theirs_all;
    for (int pair = 0; pair < 11; ++pair) {
      const auto t0 = clock::now();
      std::size_t read = 0;
      // Each success adds 1, so the total equals files.size() only if every file was read.
      for (const auto& f : files) read += qd::read_track_meta(f).ok();
      const auto t1 = clock::now();
      const int rc = qd::testing::run_program(soxi);
      const auto t2 = clock::now();
      if (read != files.size() || rc != 0) {
        state.SkipWithError("cannot read the files");
        return;
      }
      ours_all.push_back(std::chrono::duration<double>(t1 - t0).count());
      theirs_all.push_back(std::chrono::duration<double>(t2 - t1).count());
      ratios.push_back(ours_all.back() / theirs_all.back());
    }
    std::sort(ours_all.begin(), ours_all.end());
    std::sort(theirs_all.begin(), theirs_all.end());
    ours_s = ours_all[ours_all.size() / 2];
    theirs_s = theirs_all[theirs_all.size() / 2];
  }
  std::sort(ratios.begin(), ratios.end());
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  // Seconds per scan become microseconds per file: 0.2 s over 10,000 files is 20.
  state.counters["us_per_file"] = ours_s / static_cast<double>(files.size()) * 1e6;
  state.counters["soxi_us_per_file"] = theirs_s / static_cast<double>(files.size()) * 1e6;
  state.counters["load1"] = load[0];
}

// A 30-s stereo FLAC file with 20,000 comment fields (1.5 MB of tags).
std::string many_tags_flac() {
  const std::string path = dir().file("many_tags.flac");
  if (!std::filesystem::exists(path)) {
    qd::testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=44100:duration=30:amplitude=0.3",
                         "-ac", "2", "-c:a", "flac", "-sample_fmt", "s16", path});
    // many_tags compares this title to confirm that the imported tags were really read.
    std::string fields = "TITLE=Many\n";
    for (int i = 0; i < 20000; ++i)
      fields += fmt::format("FIELD{:05}=a value of some length, number {}, as taggers write them\n", i, i);
    const std::string list = dir().file("many_tags.txt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // list before metaflac opens it.
    std::ofstream(list, std::ios::binary) << fields;
    qd::testing::run_program({"metaflac", "--remove-all-tags", "--import-tags-from=" + list, path});
  }
  return path;
}

// Opening (the container only), listing (the tags and format facts) and
// loading (decoding, the overview and the tags) that file, in seconds:
// each must stay under half a second.
void many_tags(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::string path = many_tags_flac();
  auto secs = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  std::vector<double> open_s, list_s, load_s;
  for (auto _ : state) {
    const auto t0 = clock::now();
    // The result lives until the end of the iteration, so releasing it falls outside all three
    // spans.
    auto probed = qd::open_and_probe(path);
    const auto t1 = clock::now();
    auto meta = qd::read_track_meta(path);
    const auto t2 = clock::now();
    auto track = qd::decode_file(path);
    // Must come before compute_wave_peaks, which dereferences the track. It lies inside the load
    // span, but costs next to nothing beside decoding.
    if (!probed || !meta || !track || meta->title != "Many") {
      state.SkipWithError("cannot read the file");
      return;
    }
    auto peaks = qd::compute_wave_peaks(*track);
    // Read a second time on purpose: loading includes the tags, and the first read was counted as
    // listing.
    auto meta2 = qd::read_track_meta(path);
    const auto t3 = clock::now();
    benchmark::DoNotOptimize(peaks);
    benchmark::DoNotOptimize(meta2);
    open_s.push_back(secs(t0, t1));
    list_s.push_back(secs(t1, t2));
    load_s.push_back(secs(t2, t3));
  }
  // Takes a copy, so sorting leaves the caller's samples in order. It needs at least one sample;
  // an even count gives the upper of the two middle values.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  state.counters["open_s"] = median(open_s);
  state.counters["list_s"] = median(list_s);
  state.counters["load_s"] = median(load_s);
  state.counters["load1"] = load[0];
}

}  // namespace

// Each iteration adds one sample per figure, so nine iterations give the medians nine values.
BENCHMARK(many_tags)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(read_meta, wav, std::string("wav"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_meta, flac, std::string("flac"))->Unit(benchmark::kMicrosecond);
// One iteration is enough here, because the body itself runs nine pairs.
BENCHMARK_CAPTURE(meta_vs_decode, wav, std::string("wav"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(meta_vs_decode, flac, std::string("flac"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(scan_vs_soxi)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
