// Loads one file the way the file loader does for the UI (decode, overview,
// loudness, tags) and prints the seconds until the track could play (the
// loader's first message), the peak resident memory in bytes and the size
// of the decoded samples in bytes, then ends at once: the whole process,
// from start to exit, is the time until playable as a command-line decoder
// is timed. Used by bench/decode_vs_ffmpeg.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <variant>

#include "workers/workers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: load_one FILE\n");
    return 2;
  }
  auto [tx, rx] = qd::make_ui_channel();
  const auto t0 = std::chrono::steady_clock::now();
  // The loader's second step (key and tempo) is not waited for: the track
  // plays from the first message on.
  if (!qd::start_load_worker(qd::LoadJob{argv[1], 1, tx, nullptr, nullptr})) return 1;
  std::optional<qd::UiMsg> m;
  while (!(m = rx.try_recv())) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto& loaded = std::get<qd::msg::Loaded>(*m);
  if (!loaded.result) {
    std::fprintf(stderr, "%s\n", loaded.result.error().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.6f %lld %zu\n", secs, static_cast<long long>(ru.ru_maxrss) * 1024,
              loaded.result->track->samples.size() * sizeof(float));
  std::fflush(stdout);
  std::_Exit(0);  // the loader goes on with key and tempo
}
