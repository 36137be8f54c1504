// Fuzz target for decode_file and read_track_meta over whole files. The
// first byte of an input picks the file's extension (one of the fourteen
// supported ones, which names the container tried first) and, above that,
// the size of the ranges of the second decode; the rest is the file itself.
// Every file is decoded twice: on one thread, and cut into small ranges on
// several threads (which the fuzzer's small files never reach by
// themselves). Both must give the same outcome and the same samples, bit for
// bit; where they differ, the target aborts.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "decode/decode_paths.h"
#include "decode/decoder.h"
#include "decode/memory_budget.h"
#include "decode/metadata.h"

namespace {

constexpr std::array<const char*, 14> kExtensions = {"wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
                                                     "ogg", "oga",  "m4a", "mp4",  "caf",  "mka",  "webm"};

// A private folder for the input file, removed at exit.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "qd-decode-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    // A small file may state hours of audio: what it may decode to is kept
    // well below the fuzzer's memory limit.
    qd::set_sample_memory_cap(std::uint64_t{256} << 20);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Range sizes in samples, from a few frames to the default's order.
constexpr std::array<std::size_t, 5> kRangeSamples = {1, 16, 256, 2048, 16384};

bool same_track(const qd::DecodedTrack& a, const qd::DecodedTrack& b) {
  return a.channels == b.channels && a.sample_rate == b.sample_rate && a.bits_per_sample == b.bits_per_sample &&
         a.samples.size() == b.samples.size() &&
         (a.samples.empty() || std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0);
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "decode on several threads differs from one thread: %s\n", what);
  std::abort();
}

void compare_with_ranges(const std::string& path, const qd::Result<qd::DecodedTrack>& one, std::uint8_t pick) {
  qd::detail::RangePlan plan;
  plan.threads = 3;
  plan.min_seconds = 0.0;
  plan.range_samples = kRangeSamples[(pick / kExtensions.size()) % kRangeSamples.size()];
  const auto ranged = qd::detail::decode_file_planned(path, {}, {}, plan);
  if (bool(one) != bool(ranged)) differ(one ? "only the ranges fail" : "only one thread fails");
  if (!one) {
    if (one.error() != ranged.error()) differ("other error");
    return;
  }
  if (!same_track(*one, *ranged)) differ("other samples");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string path = (scratch().dir / (std::string("in.") + kExtensions[data[0] % kExtensions.size()])).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  qd::detail::RangePlan one_thread;
  one_thread.sequential = true;
  const auto track = qd::detail::decode_file_planned(path, {}, {}, one_thread);
  if (track) (void)qd::compute_wave_peaks(*track);
  compare_with_ranges(path, track, data[0]);
  (void)qd::read_track_meta(path);
  return 0;
}
