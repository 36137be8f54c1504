// The "Export slices" button on a loaded 32 s track with 63 markers: 64
// half-second slices written as the tab writes them (the default export
// settings, 24-bit WAV), through the application object without a window.
//   slice_export [RUNS]
// Exports RUNS times (default 5) after one unmeasured run, and prints the median wall and CPU seconds of one export:
//   WALL CPU
// Written against the application object's long-standing fields only, so
// that it builds in older trees too (bench/slices_paired.sh); where the
// export runs on a thread of its own, the time is until its files are
// complete.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/export_tab.h"

namespace {

using namespace qd;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Where exports run on a thread of their own, waits until they are done;
// in older trees export_slices returned with its files written.
template <typename A>
void wait_for_exports(A& app) {
  if constexpr (requires { app.exports.busy(); }) {
    while (app.exports.busy()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      app.poll_exports();
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/qd_slice_export_XXXXXX";
  const char* base = mkdtemp(tmpl);
  if (base == nullptr) return 1;
  const std::filesystem::path root = base;
  // A settings folder of its own: the export folder is saved there.
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("HOME", base, 1);
  unsetenv("APPDATA");

  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kSlices = 64;
  constexpr std::size_t kSliceFrames = kRate / 2;
  auto track = std::make_shared<DecodedTrack>();
  track->channels = 2;
  track->sample_rate = kRate;
  track->samples.resize(kSlices * kSliceFrames * 2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (float& s : track->samples) s = noise(rng);

  auto [tx, rx] = make_ui_channel();
  App app(std::move(tx), std::move(rx));
  app.loaded = LoadedFile{};
  app.loaded->path = root / "take.wav";
  app.loaded->track = track;
  for (std::size_t i = 1; i < kSlices; ++i) app.markers.push_back(i * kSliceFrames);

  // One export folder, emptied before each run: after the unmeasured first
  // run nothing in the settings changes any more.
  const std::filesystem::path out = root / "out";
  std::filesystem::create_directories(out);
  app.config.export_dir = out;
  std::vector<double> wall, cpu;
  for (int r = 0; r <= runs; ++r) {
    for (const auto& e : std::filesystem::directory_iterator(out)) std::filesystem::remove(e.path());
    ::sync();  // the files just removed do not weigh on the next run's flushes
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    export_slices(app);
    wait_for_exports(app);
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double c = cpu_seconds() - c0;
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) files += e.path().extension() == ".wav";
    if (files != kSlices) {
      std::fprintf(stderr, "%zu slices written, not %zu: %s\n", files, kSlices, app.status.c_str());
      return 1;
    }
    if (r > 0) {
      wall.push_back(w);
      cpu.push_back(c);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::printf("%.6f %.6f\n", median(wall), median(cpu));
  std::fflush(stdout);
  // A settings save may still run on its own thread.
  std::_Exit(0);
}
