// Loads one file the way the file loader does for the UI (decode, overview,
// loudness, tags) and prints the seconds until the track could play (the
// loader's first message), the peak resident memory in bytes and the size
// of the decoded samples in bytes, then ends at once: the whole process,
// from start to exit, is the time until playable as a command-line decoder
// is timed. Used by bench/decode_vs_ffmpeg.sh and bench/load_cost.sh.
//
// The main thread sleeps until the loader's wake-up after its message (the
// call that wakes the window's frame loop), so it takes no CPU time from
// the load and adds no switches of its own, even on one CPU.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <variant>

#include "workers/workers.h"

namespace {

// The loader's repaint requests, as a flag the main thread sleeps on.
class Wake final : public qd::RepaintHandle {
 public:
  void request_repaint() noexcept override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Sleeps until a request or until `limit` has passed; clears the request.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: load_one FILE\n");
    return 2;
  }
  auto [tx, rx] = qd::make_ui_channel();
  auto wake = std::make_shared<Wake>();
  const auto t0 = std::chrono::steady_clock::now();
  // The loader's second step (key and tempo) is not waited for: the track
  // plays from the first message on. The loader holds the only sending end,
  // so a loader that ends without a message shows as a closed channel.
  if (!qd::start_load_worker(qd::LoadJob{argv[1], 1, std::move(tx), wake, nullptr})) return 1;
  std::optional<qd::UiMsg> m;
  while (!(m = rx.try_recv())) {
    if (rx.disconnected()) {
      // bench/load_cost.sh and bench/builds_paired.sh look for this text in
      // both builds' load_one to tell one that waits so from one that polls.
      std::fprintf(stderr, "the loader ended without a result\n");
      return 1;
    }
    // The time limit only serves the check above; the message wakes it.
    wake->wait(std::chrono::milliseconds(250));
  }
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
