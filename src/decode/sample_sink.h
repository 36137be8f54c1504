// The buffer a decode writes its samples into, with the memory budget that
// bounds it and the threads that fault its pages in ahead of the decoder.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decode/big_buffer.h"
#include "decode/memory_budget.h"
#include "system/cpus.h"

namespace qd::detail {

// Faults in the pages of a fresh large buffer on threads of their own, in
// order and ahead of the decoder that fills it. The kernel zeroes every new
// page before it is mapped, and a virtual machine's host may first have to
// back it; for a long track that costs more than decoding it, and here it
// runs beside the decoding instead of inside it. One thread alone falls
// behind the decoder, so a few share the buffer, each taking the next step
// not yet taken. They keep at most kAhead in front of the samples written so
// far: a header that claims far more than the file holds must not make the
// program take gigabytes it never fills. Populating maps pages without
// changing what they hold. Every buffer of more than a few pages gets them:
// when the decode runs on all cores, the one thread that appends the ranges
// in order would otherwise wait for the kernel at every fresh page.
class Prefault {
 public:
  static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  static constexpr std::size_t kStep = std::size_t{4} << 20;
  static constexpr std::size_t kAhead = std::size_t{128} << 20;

  Prefault() = default;
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() { stop(); }

  void start(void* p, std::size_t bytes) {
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

  // The bytes written so far, from the start of the buffer.
  void reached(std::size_t bytes) { filled_.store(bytes, std::memory_order_relaxed); }

  // Before the buffer moves or goes away.
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void populate(char* base, std::size_t bytes) noexcept {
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

  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> filled_{0};
  std::atomic<bool> stop_{false};
};

// The sample buffer with the memory budget of one decode, shared with the
// decodes that run at the same time. Whoever reads the samples in place
// (DecodeWatch) lets go of them before the buffer moves and before the
// decode ends, however it ends.
class SampleSink {
 public:
  SampleSink(SampleVector& v, const std::function<void()>& release) : v_(v), release_(release) {}
  SampleSink(const SampleSink&) = delete;
  SampleSink& operator=(const SampleSink&) = delete;
  ~SampleSink() { let_go(); }

  // False (with the error text set) when `samples` would not fit; `stated`
  // when that is the whole track, not what decoding has reached so far.
  bool fits(std::uint64_t samples, bool stated = true) {
    const std::uint64_t bytes = samples > UINT64_MAX / sizeof(float) ? UINT64_MAX : samples * sizeof(float);
    if (claim_.take(bytes)) return true;
    const std::uint64_t limit = claim_.limit().value_or(0);
    error_ = too_large_for_memory(stated ? std::optional(bytes) : std::nullopt, limit);
    return false;
  }

  // Allocates about the expected size once, within the budget.
  void reserve(double expected) {
    // A header may claim anything: never more than 4 GB up front.
    double n = std::min(expected, static_cast<double>(std::size_t{1} << 30));
    if (const auto limit = claim_.limit()) n = std::min(n, static_cast<double>(*limit / sizeof(float)));
    if (n >= 1.0 && claim_.take(static_cast<std::uint64_t>(n) * sizeof(float))) {
      move_to(static_cast<std::size_t>(n));
      prefault_.start(v_.data(), v_.capacity() * sizeof(float));
    }
  }

  // Makes room for `extra` more samples. When the expected size was short
  // the buffer grows by a quarter, never doubling: a doubled buffer of a
  // long track costs hundreds of megabytes. A large buffer's pages move to
  // the larger one; a small buffer is copied, and then both count while the
  // copy is made. False when it would outgrow the budget (the error text is
  // set).
  bool room(std::size_t extra) {
    const std::size_t filled = v_.size() * sizeof(float);
    prefault_.reached(filled);
    claim_.filled(filled);
    const std::size_t need = v_.size() + extra;
    if (need <= v_.capacity()) return true;
    const std::size_t copied = big_buffer::is_mapping(v_.capacity() * sizeof(float)) ? 0 : v_.capacity();
    if (!fits(need + copied, false)) return false;
    std::size_t grown = std::max(need, v_.capacity() + v_.capacity() / 4);
    if (const auto limit = claim_.limit()) grown = std::min<std::uint64_t>(grown, *limit / sizeof(float) - copied);
    grown = std::max(grown, need);
    (void)claim_.take((grown + copied) * sizeof(float));
    move_to(grown);
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  void let_go() noexcept {
    if (release_) release_();
  }

  // Every reallocation of the buffer goes through here.
  void move_to(std::size_t capacity) {
    let_go();
    prefault_.stop();
    if (!big_buffer::grow(v_, capacity)) v_.reserve(capacity);
  }

  SampleVector& v_;
  const std::function<void()>& release_;
  MemoryClaim claim_;
  std::string error_;
  Prefault prefault_;  // last: stopped before anything else goes
};

}  // namespace qd::detail
