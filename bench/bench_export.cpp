// Export speed against the reference command-line tools, in alternating
// pairs (median and range of the per-pair ratios):
// - the encoders against flac, lame (at our quality level, -q 2) and oggenc
//   on the same 5-minute 44.1 kHz stereo input;
// - the resampler on one thread against `sox rate` (one thread) on the same
//   5 minutes of 48 kHz stereo to 44.1 kHz, in CPU time, with its speed per
//   core;
// - a whole export with resampling against the same export without it, in
//   wall time.
// Run: bench_export [pairs] [resample]   (needs flac, lame, oggenc and sox on
// PATH; "resample" runs the resampler parts only)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "export/export.h"
#include "../tests/support/run_program.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// User plus system CPU seconds of this process, all its threads.
double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system CPU seconds of a child process, or -1 when it failed.
double child_cpu(const std::vector<std::string>& args) {
  double cpu = 0.0;
  return qd::testing::run_program(args, &cpu) == 0 ? cpu : -1.0;
}

void print_ratio(const char* what, std::vector<double> r) {
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  std::printf("%s: median %.3f, range %.3f .. %.3f (%zu pairs)\n", what, median(r), r.front(), r.back(), r.size());
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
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

void encoders(const std::string& dir, int pairs) {
  const auto track = music(44100, 300);
  qd::Settings s;
  s.fade_ms = 0.0f;
  s.depth = qd::SampleDepth::Pcm16;
  const std::string wav = dir + "/in.wav";
  if (!qd::export_region(track, 0, track.frames(), s, wav).ok()) return;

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
      // The same LAME quality level as ours (2), and joint stereo like ours.
      {"MP3 256 kbit/s", qd::ExportFormat::Mp3,
       {"lame", "--quiet", "-q", "2", "-m", "j", "-b", "256", wav, dir + "/ref.mp3"}, pairs},
      {"Ogg q 0.6", qd::ExportFormat::Ogg, {"oggenc", "-Q", "-q", "6", "-o", dir + "/ref.ogg", wav}, pairs},
  };
  std::printf("input: 300 s, 44100 Hz, stereo (load average %s)\n", load_average().c_str());
  for (const auto& j : jobs) {
    s.format = j.format;
    s.mp3_kbps = 256;
    s.ogg_quality = 0.6f;
    std::vector<double> ours, ours_cpu, ref, ref_cpu, ratios, cpu_ratios;
    for (int p = 0; p < j.pairs; ++p) {
      double t0 = now();
      const double c0 = process_cpu();
      auto r = qd::export_region(track, 0, track.frames(), s, dir + "/out");
      const double a = now() - t0;
      const double ac = process_cpu() - c0;
      if (!r.ok()) {
        std::printf("%s: %s\n", j.name, r.error().c_str());
        break;
      }
      ours.push_back(a);
      ours_cpu.push_back(ac);
      if (!j.reference.empty()) {
        t0 = now();
        double bc = 0.0;
        if (qd::testing::run_program(j.reference, &bc) != 0) {
          std::printf("%s: reference %s not available\n", j.name, j.reference[0].c_str());
          continue;
        }
        const double b = now() - t0;
        ref.push_back(b);
        ref_cpu.push_back(bc);
        ratios.push_back(a / b);
        if (bc > 0.0) cpu_ratios.push_back(ac / bc);
      }
    }
    if (ours.empty()) continue;
    std::printf("%-16s ours %.3f s, CPU %.3f s", j.name, median(ours), median(ours_cpu));
    if (!ratios.empty()) {
      std::printf("; %s %.3f s, CPU %.3f s; ours / %s: wall %.2f, CPU %.2f (medians of %zu pairs)", j.reference[0].c_str(),
                  median(ref), median(ref_cpu), j.reference[0].c_str(), median(ratios),
                  cpu_ratios.empty() ? 0.0 : median(cpu_ratios), ratios.size());
    }
    std::printf("\n");
  }
  std::printf("load average after: %s\n", load_average().c_str());
}

// The resampler on one thread against sox on one thread, in CPU time; then a
// whole export with resampling against the same export without it.
void resampler_parts(const std::string& dir, int pairs) {
  const auto hi = music(48000, 300);
  qd::Settings f32;
  f32.fade_ms = 0.0f;
  f32.depth = qd::SampleDepth::Float32;
  const std::string in = dir + "/in48.wav";
  if (!qd::export_region(hi, 0, hi.frames(), f32, in).ok()) return;
  const std::span<const float> samples(hi.samples.data(), hi.samples.size());
  std::printf("\nresampling 300 s of 48000 Hz stereo to 44100 Hz (load average %s)\n", load_average().c_str());
  std::vector<double> ours, vs_sox, vs_rate_only;
  for (int p = 0; p < pairs; ++p) {
    const double t0 = thread_cpu();
    auto r = qd::resample(samples, 2, 48000, 44100, 1);
    const double a = thread_cpu() - t0;
    if (!r.ok()) return;
    const double sox = child_cpu({"sox", "--single-threaded", in, "-n", "rate", "44100"});
    const double read = child_cpu({"sox", "--single-threaded", in, "-n"});
    if (sox <= 0.0 || read < 0.0) {
      std::printf("sox not available\n");
      return;
    }
    ours.push_back(a);
    vs_sox.push_back(a / sox);
    if (sox > read) vs_rate_only.push_back(a / (sox - read));
  }
  std::printf("ours, one thread: %.3f s CPU (median), %.0f times real time per core, %.1f million output "
              "frames per CPU second\n",
              median(ours), 300.0 / median(ours), 300.0 * 44100.0 / median(ours) / 1e6);
  print_ratio("CPU time ours / `sox --single-threaded in.wav -n rate 44100`", vs_sox);
  print_ratio("CPU time ours / (that sox run minus `sox in.wav -n`, its reading alone)", vs_rate_only);

  qd::Settings s;  // the default export: WAV, 24 bit, 2 ms fades
  std::vector<double> ratios, with, without;
  for (int p = 0; p < pairs; ++p) {
    s.rate = 44100;
    double t0 = now();
    const bool ok1 = qd::export_region(hi, 0, hi.frames(), s, dir + "/rs.wav").ok();
    const double a = now() - t0;
    s.rate = 0;
    t0 = now();
    const bool ok2 = qd::export_region(hi, 0, hi.frames(), s, dir + "/plain.wav").ok();
    const double b = now() - t0;
    if (!ok1 || !ok2) return;
    with.push_back(a);
    without.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("WAV 24-bit export of the 300 s: %.3f s with resampling to 44100 Hz, %.3f s without (medians, wall)\n",
              median(with), median(without));
  print_ratio("wall time with / without resampling", ratios);
  std::printf("load average after: %s\n", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const bool resample_only = argc > 2 && std::strcmp(argv[2], "resample") == 0;
  char tmpl[] = "/tmp/qd_bench_export_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  if (!resample_only) encoders(dir, pairs);
  resampler_parts(dir, pairs);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
