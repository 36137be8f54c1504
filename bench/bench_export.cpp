// Export speed against the reference command-line encoders on the same
// 5-minute 44.1 kHz stereo input, timed in alternating pairs (median of the
// per-pair ratios), and the resampler's speed as a multiple of real time.
// Run: bench_export [pairs]   (needs flac, lame and oggenc on PATH)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "export/export.h"
#include "../tests/support/run_program.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool run(const std::vector<std::string>& args) { return qd::testing::run_program(args) == 0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

qd::DecodedTrack music(std::uint32_t rate, std::size_t seconds) {
  qd::DecodedTrack t;
  t.channels = 2;
  t.sample_rate = rate;
  const std::size_t frames = rate * seconds;
  t.samples.resize(frames * 2);
  std::uint32_t noise = 1;
  for (std::size_t f = 0; f < frames; ++f) {
    const double s = static_cast<double>(f) / rate;
    noise = noise * 1664525u + 1013904223u;
    const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
    const double a = 0.3 * std::sin(2 * M_PI * 220 * s) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * s)) +
                     0.2 * std::sin(2 * M_PI * 330.5 * s + std::sin(2 * M_PI * 3 * s)) + n;
    t.samples[2 * f] = static_cast<float>(a);
    t.samples[2 * f + 1] = static_cast<float>(0.9 * a + 0.1 * std::sin(2 * M_PI * 1000 * s));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  char tmpl[] = "/tmp/qd_bench_export_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const auto track = music(44100, 300);
  qd::Settings s;
  s.fade_ms = 0.0f;
  s.depth = qd::SampleDepth::Pcm16;
  const std::string wav = dir + "/in.wav";
  if (!qd::export_region(track, 0, track.frames(), s, wav).ok()) return 1;

  struct Job {
    const char* name;
    qd::ExportFormat format;
    std::vector<std::string> reference;
    int pairs;
  };
  const Job jobs[] = {
      {"FLAC (16 bit)", qd::ExportFormat::Flac, {"flac", "-5", "-f", "-s", "-o", dir + "/ref.flac", wav}, pairs},
      {"WAV (16 bit)", qd::ExportFormat::Wav, {}, 3},
      {"AIFF (16 bit)", qd::ExportFormat::Aiff, {}, 3},
      {"MP3 256 kbit/s", qd::ExportFormat::Mp3, {"lame", "--quiet", "-b", "256", wav, dir + "/ref.mp3"}, 3},
      {"Ogg q 0.6", qd::ExportFormat::Ogg, {"oggenc", "-Q", "-q", "6", "-o", dir + "/ref.ogg", wav}, 3},
  };
  std::printf("input: 300 s, 44100 Hz, stereo\n");
  for (const auto& j : jobs) {
    s.format = j.format;
    s.mp3_kbps = 256;
    s.ogg_quality = 0.6f;
    std::vector<double> ours, ratios;
    for (int p = 0; p < j.pairs; ++p) {
      double t0 = now();
      auto r = qd::export_region(track, 0, track.frames(), s, dir + "/out");
      const double a = now() - t0;
      if (!r.ok()) {
        std::printf("%s: %s\n", j.name, r.error().c_str());
        break;
      }
      ours.push_back(a);
      if (!j.reference.empty()) {
        t0 = now();
        if (!run(j.reference)) {
          std::printf("%s: reference %s not available\n", j.name, j.reference[0].c_str());
          continue;
        }
        ratios.push_back(a / (now() - t0));
      }
    }
    if (ours.empty()) continue;
    std::printf("%-16s ours %.3f s", j.name, median(ours));
    if (!ratios.empty()) std::printf(", ours / %s = %.2f (median of %zu pairs)", j.reference[0].c_str(), median(ratios),
                                     ratios.size());
    std::printf("\n");
  }

  const auto hi = music(48000, 60);
  std::vector<double> rt;
  for (int p = 0; p < 3; ++p) {
    const double t0 = now();
    auto r = qd::resample(std::span<const float>(hi.samples.data(), hi.samples.size()), 2, 48000, 44100);
    rt.push_back(60.0 / (now() - t0));
  }
  std::printf("resample 48000 -> 44100 Hz stereo: %.1fx real time (median of 3)\n", median(rt));
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
