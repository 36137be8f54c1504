// Fuzz target for decode_file and read_track_meta over whole files. The
// first byte of an input picks the file's extension (one of the fourteen
// supported ones, which names the container tried first); the rest is the
// file itself.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string path = (scratch().dir / (std::string("in.") + kExtensions[data[0] % kExtensions.size()])).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  if (auto track = qd::decode_file(path)) (void)qd::compute_wave_peaks(*track);
  (void)qd::read_track_meta(path);
  return 0;
}
