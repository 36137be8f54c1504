// A click while a load nobody wants any more still finishes: the UI's loads
// as load_file starts them (a LoadTracker, start_load_worker), without the
// window. For each delay D given, a long file is loaded; once its track has
// arrived (its key and tempo then still run) and D milliseconds more have
// passed, a load of a short file begins, as a click on another row. Printed
// per click: the delay, the seconds from the click until the short file's
// track arrived, the process's CPU seconds over that time, and the seconds
// the clicking thread spent handing the load over (start_load_worker). With
// `fresh`, the short file is loaded alone each time instead (the reference:
// a click with nothing else under way). Between clicks the process waits
// until nothing runs any more (no CPU time for 300 ms).
// Used by bench/stale_click.sh (under taskset -c 0 for one CPU).
// Usage: stale_click LONG_FILE SHORT_FILE [fresh] DELAY_MS...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "workers/workers.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Waits for the Loaded message of generation `gen`; other messages are
// dropped. False on a failed load.
bool wait_loaded(qd::UiReceiver& rx, std::uint64_t gen) {
  for (;;) {
    while (auto m = rx.try_recv()) {
      if (auto* l = std::get_if<qd::msg::Loaded>(&*m); l != nullptr && l->gen == gen) {
        if (!l->result) std::fprintf(stderr, "%s: %s\n", l->path.c_str(), l->result.error().c_str());
        return l->result.ok();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Until the process used no CPU time for 300 ms: every loader has ended.
void wait_quiet() {
  double before = cpu_seconds();
  for (int still = 0; still < 6;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = cpu_seconds();
    still = now - before < 0.001 ? still + 1 : 0;
    before = now;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stale_click LONG_FILE SHORT_FILE [fresh] DELAY_MS...\n");
    return 2;
  }
  const std::string long_file = argv[1];
  const std::string short_file = argv[2];
  int first = 3;
  const bool fresh = std::strcmp(argv[3], "fresh") == 0;
  if (fresh) ++first;
  auto [tx, rx] = qd::make_ui_channel();
  auto tracker = std::make_shared<qd::LoadTracker>();
  std::uint64_t gen = 0;
  // Seconds the calling thread spent in start_load_worker.
  auto load = [&, tx = tx](const std::string& path) {
    ++gen;
    tracker->begin(gen, path);
    const auto t0 = Clock::now();
    if (!qd::start_load_worker(qd::LoadJob{path, gen, tx, nullptr, tracker})) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (int i = first; i < argc; ++i) {
    const int delay_ms = std::atoi(argv[i]);
    if (!fresh) {
      load(long_file);
      if (!wait_loaded(rx, gen)) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    const double handed = load(short_file);
    if (!wait_loaded(rx, gen)) return 1;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::printf("%d %.6f %.6f %.6f\n", delay_ms, secs, cpu, handed);
    std::fflush(stdout);
    wait_quiet();
  }
  std::_Exit(0);
}
