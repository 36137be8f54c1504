// Fuzz target for decode_file and read_track_meta over whole files. The
// first byte of an input picks the file's extension (one of the fourteen
// supported ones, which names the container tried first) and, above that,
// the size of the ranges of the second decode; the rest is the file itself.
// Every file is decoded on one thread, and cut into small ranges on several
// threads (which the fuzzer's small files never reach by themselves), with
// memory to spare and with little room beside the track. They must give the
// same outcome and the same samples, bit for bit (with little room, the
// ranges may find the track too large); where they differ, the target
// aborts.
//
// Built for libFuzzer (QD_FUZZ_MUTATOR), a mutation step of its own edits
// the pages of Ogg inputs and makes their checksums right again, so that
// readers take them: it rewrites granule positions (all offset, one or a
// few wrong, none), drops a run of pages (a stream recorded from the
// middle, a hole), or only mends the checksums after a byte mutation, so
// that damaged packets reach the decoders instead of whole pages being
// passed over.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "decode/decode_paths.h"
#include "decode/decoder.h"
#include "decode/memory_budget.h"
#include "decode/metadata.h"
#include "../tests/support/ogg_edit.h"

namespace {

constexpr std::array<const char*, 14> kExtensions = {"wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
                                                     "ogg", "oga",  "m4a", "mp4",  "caf",  "mka",  "webm"};

// What a small file may decode to is kept well below the fuzzer's memory
// limit: a small file may state hours of audio.
constexpr std::uint64_t kFuzzMemoryCap = std::uint64_t{256} << 20;

// A private folder for the input file, removed at exit.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "qd-decode-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    qd::set_sample_memory_cap(kFuzzMemoryCap);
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
  // Again with little room beside the track for the ranges' buffers: where
  // the claim cannot grow the rest comes from one thread, to the same
  // samples (or the track does not fit, which one thread may find too).
  const std::uint64_t track = one->samples.size() * sizeof(float);
  qd::set_sample_memory_cap(track + track / 4 + 65536);
  const auto tight = qd::detail::decode_file_planned(path, {}, {}, plan);
  qd::set_sample_memory_cap(kFuzzMemoryCap);
  if (tight && !same_track(*one, *tight)) differ("other samples where the ranges had little room");
}

}  // namespace

#ifdef QD_FUZZ_MUTATOR

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

// Edits the Ogg pages of `bytes` (the file, without the first byte).
// False when it holds no page to edit.
bool mutate_ogg(std::string& bytes, std::minstd_rand& rng) {
  namespace t = qd::testing;
  auto pages = t::ogg_pages(bytes);
  const std::size_t headers = std::min(t::ogg_header_pages(bytes, pages), pages.size());
  if (pages.size() <= headers) return false;
  const std::size_t audio = pages.size() - headers;
  const auto any = [&] { return headers + rng() % audio; };
  // Wraps around as the 64-bit field does.
  const auto moved = [&](std::size_t i, std::int64_t by) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t::ogg_granule(bytes, pages[i])) +
                                     static_cast<std::uint64_t>(by));
  };
  switch (rng() % 6) {
    case 0: {  // every audio page offset alike, up or down
      const std::int64_t by = static_cast<std::int64_t>(rng() % 200000) - 100000;
      for (std::size_t i = headers; i < pages.size(); ++i)
        t::set_ogg_granule(bytes, pages[i], moved(i, by));
      break;
    }
    case 1: {  // a few pages wrong
      for (unsigned n = 1 + rng() % 3; n > 0; --n) {
        const std::size_t i = any();
        const std::int64_t by = static_cast<std::int64_t>(rng() % 600000) - 300000;
        t::set_ogg_granule(bytes, pages[i], moved(i, by));
      }
      break;
    }
    case 2: {  // one page states no position, or an odd one
      static constexpr std::int64_t kOdd[] = {-1, 0, 1, -2, INT64_MAX, INT64_MIN};
      t::set_ogg_granule(bytes, pages[any()], kOdd[rng() % std::size(kOdd)]);
      break;
    }
    case 3: {  // the first audio page states less than its blocks (a cut)
      t::set_ogg_granule(bytes, pages[headers], static_cast<std::int64_t>(rng() % 4096));
      break;
    }
    case 4: {  // a run of pages left out
      const std::size_t from = any();
      const std::size_t to = std::min(pages.size(), from + 1 + rng() % 4);
      const std::size_t begin = pages[from].offset;
      const std::size_t end = pages[to - 1].offset + pages[to - 1].size;
      bytes.erase(begin, end - begin);
      break;
    }
    default:  // checksums only
      break;
  }
  for (const auto& page : t::ogg_pages(bytes)) t::ogg_fix_crc(bytes, page);
  return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  std::minstd_rand rng(seed);
  if (size > 1 && rng() % 3 == 0) {
    // A byte mutation first, half the time; then the pages are edited and
    // their checksums mended.
    if (rng() % 2 == 0) size = LLVMFuzzerMutate(data, size, max_size);
    if (size > 1) {
      std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
      if (mutate_ogg(bytes, rng) && bytes.size() + 1 <= max_size) {
        std::memcpy(data + 1, bytes.data(), bytes.size());
        return bytes.size() + 1;
      }
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

#endif  // QD_FUZZ_MUTATOR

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
