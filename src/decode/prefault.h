// Threads that fault in the pages of a fresh large buffer ahead of the
// decoder that fills it.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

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

  // Starts on the buffer at `p` of `bytes` (nothing below kMinBytes).
  void start(void* p, std::size_t bytes);
  // The bytes written so far, from the start of the buffer.
  void reached(std::size_t bytes) { filled_.store(bytes, std::memory_order_relaxed); }
  // Before the buffer moves or goes away.
  void stop();

 private:
  void populate(char* base, std::size_t bytes) noexcept;

  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> filled_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace qd::detail
