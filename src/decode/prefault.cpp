#include "decode/prefault.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "system/cpus.h"

namespace qd::detail {

void Prefault::start(void* p, std::size_t bytes) {
  stop();
  if (p == nullptr || bytes < kMinBytes) return;
  stop_.store(false, std::memory_order_relaxed);
  next_.store(0, std::memory_order_relaxed);
  filled_.store(0, std::memory_order_relaxed);
  // Half the machine at most: the decoder and the loudness filters run
  // at the same time.
  const unsigned count = std::clamp(usable_cpus() / 2, 1u, 4u);
  try {
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, base = static_cast<char*>(p), bytes] { populate(base, bytes); });
    }
  } catch (...) {
    // Fewer threads or none: the decoder faults the rest in itself.
  }
}

void Prefault::stop() {
  stop_.store(true, std::memory_order_relaxed);
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Prefault::populate(char* base, std::size_t bytes) noexcept {
  for (std::size_t at; !stop_.load(std::memory_order_relaxed) &&
                       (at = next_.fetch_add(kStep, std::memory_order_relaxed)) < bytes;) {
    while (at >= filled_.load(std::memory_order_relaxed) + kAhead) {
      if (stop_.load(std::memory_order_relaxed)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Older kernels do not know the advice: then the decoder faults the
    // pages in itself, as it always did.
    if (::madvise(base + at, std::min(kStep, bytes - at), MADV_POPULATE_WRITE) != 0 && errno == EINVAL) break;
  }
}

}  // namespace qd::detail
