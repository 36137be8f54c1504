// One track's share of the memory budget, in samples, with the text a
// decode fails with when its samples do not fit. It counts every buffer of
// samples the decode holds: the track's own and, beside it, the buffers a
// decode in ranges keeps the samples of its ranges in until they are placed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "decode/memory_budget.h"

namespace qd::detail {

class SampleClaim {
 public:
  // Takes room for the track's buffer to hold `samples` in all; false (and
  // the error text set) when they do not fit beside the other buffers.
  // `stated` when that is the whole track, as its header says, not what
  // decoding has reached so far.
  bool fits(std::uint64_t samples, bool stated = true);
  // The same without failing: false when they do not fit (nothing taken,
  // no error set). What the track's buffer took is kept until the end.
  bool take(std::uint64_t samples);
  // The most samples the track's buffer may take in all beside the other
  // buffers now; none when nothing is known.
  std::optional<std::uint64_t> limit() const;
  // Samples written so far, for the decodes that run beside this one.
  void filled(std::uint64_t samples) { claim_.filled(bytes(samples)); }

  // A buffer beside the track's of `samples` more; false (nothing taken)
  // when it does not fit. Any thread.
  bool take_extra(std::uint64_t samples);
  // Such a buffer freed.
  void give_extra(std::uint64_t samples);
  // Samples held beside the track's buffer now.
  std::uint64_t extra() const;

  const std::string& error() const { return error_; }

 private:
  static std::uint64_t bytes(std::uint64_t samples) {
    return samples > UINT64_MAX / sizeof(float) ? UINT64_MAX : samples * sizeof(float);
  }
  static std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

  mutable std::mutex mutex_;
  std::uint64_t track_ = 0;  // the track's buffer, at the most it took
  std::uint64_t extra_ = 0;  // the other buffers now
  MemoryClaim claim_;
  std::string error_;
};

}  // namespace qd::detail
