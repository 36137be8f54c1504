// Where a decode puts its samples: the track's buffer, within the memory
// budget, shown to the caller's watcher as they are appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "decode/decoder.h"
#include "decode/sample_claim.h"

namespace qd::detail {

// The track's sample buffer with the budget it may grow to. Whoever reads
// the samples in place (DecodeWatch) lets go of them before the buffer
// moves and before the decode ends, however it ends. One thread at a time
// appends. The buffer's pages are faulted in as the samples arrive: a large
// buffer is advised for huge pages, which come 2 MiB at a time, and
// populating them ahead on other threads saved nothing measurable while it
// held the memory-map lock that starting threads and mapping memory wait
// for, and took pages ahead that a stale load then held for nothing.
class SampleSink {
 public:
  enum class Appended { yes, too_large, refused };

  SampleSink(SampleBuffer& samples, const DecodeWatch& watch) : v_(samples), watch_(watch) {}
  SampleSink(const SampleSink&) = delete;
  SampleSink& operator=(const SampleSink&) = delete;
  ~SampleSink() { let_go(); }

  // False (with the error text set) when `samples` would not fit; `stated`
  // when that is the whole track, not what decoding has reached so far.
  bool fits(std::uint64_t samples, bool stated = true) { return claim_.fits(samples, stated); }

  // Allocates about the expected size once, within the budget.
  void reserve(double expected);

  // Appends `n` samples (whole frames of `channels`) that `fill` writes at
  // the pointer it is given, and shows them to the watcher. too_large (the
  // error text set) when they do not fit the budget; refused when `fill`
  // returns false: then nothing is appended.
  template <typename Fill>
  Appended append(std::size_t n, std::size_t channels, std::uint32_t rate, Fill&& fill) {
    if (!room(n)) return Appended::too_large;
    const std::size_t at = v_.size();
    v_.resize(at + n);
    if (!fill(v_.data() + at)) {
      v_.resize(at);
      return Appended::refused;
    }
    if (watch_.appended) watch_.appended({v_.data() + at, n}, channels, rate);
    return Appended::yes;
  }
  // The same for samples that lie elsewhere.
  bool append(const float* samples, std::size_t n, std::size_t channels, std::uint32_t rate) {
    return append(n, channels, rate, [&](float* to) {
             if (n > 0) std::memcpy(to, samples, n * sizeof(float));
             return true;
           }) == Appended::yes;
  }

  // Appends the `n` samples that lie in the buffer from sample `from` on,
  // at or past the end of the track (written there by the caller, who
  // writes there no more), moving them down to the end where they lie
  // further on.
  bool append_within(std::size_t from, std::size_t n, std::size_t channels, std::uint32_t rate) {
    return append(n, channels, rate, [&](float* to) {
             const float* at = v_.data() + from;
             if (n > 0 && at != to) std::memmove(to, at, n * sizeof(float));
             return true;
           }) == Appended::yes;
  }

  std::size_t size() const { return v_.size(); }
  // The buffer as it is now: where regions past the end may be written
  // until it grows (which appending past its capacity does).
  float* buffer() { return v_.data(); }
  std::size_t capacity() const { return v_.capacity(); }
  const std::string& error() const { return claim_.error(); }
  // The decode's claim on memory, which every buffer of its samples counts
  // against.
  SampleClaim& claim() { return claim_; }

 private:
  // Makes room for `extra` more samples. When the expected size was short
  // the buffer grows by a quarter, never doubling: a doubled buffer of a
  // long track costs hundreds of megabytes. A large buffer's pages move to
  // the larger one; a small buffer is copied, and then both count while the
  // copy is made. False when it would outgrow the budget (the error text is
  // set).
  bool room(std::size_t extra);
  void let_go() noexcept {
    if (watch_.release) watch_.release();
  }
  // Every reallocation of the buffer goes through here.
  void move_to(std::size_t capacity);

  SampleBuffer& v_;
  const DecodeWatch& watch_;
  SampleClaim claim_;
};

}  // namespace qd::detail
