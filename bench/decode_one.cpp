// Decodes one file and computes its overview, then prints the wall time in
// seconds, the peak resident memory in bytes and the decoded size in bytes.
// Used by bench/decode_vs_ffmpeg.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "decode/decoder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_one FILE\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto track = qd::decode_file(argv[1]);
  if (!track) {
    std::fprintf(stderr, "%s\n", track.error().c_str());
    return 1;
  }
  auto peaks = qd::compute_wave_peaks(*track);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %lld %zu\n", secs, static_cast<long long>(ru.ru_maxrss) * 1024,
              track->samples.size() * sizeof(float) + peaks.channels.size() * 0);
  return 0;
}
