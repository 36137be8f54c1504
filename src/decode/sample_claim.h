// One track's share of the memory budget, in samples, with the text a
// decode fails with when its samples do not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/memory_budget.h"

namespace qd::detail {

class SampleClaim {
 public:
  // Takes room for `samples` in all; false (and the error text set) when
  // they do not fit. `stated` when that is the whole track, as its header
  // says, not what decoding has reached so far.
  bool fits(std::uint64_t samples, bool stated = true);
  // Takes room for `samples` in all without failing: false when they do
  // not fit (nothing taken, no error set).
  bool take(std::uint64_t samples) { return claim_.take(bytes(samples)); }
  // The most samples the track may take in all; none when nothing is known.
  std::optional<std::uint64_t> limit() const;
  // Samples written so far, for the decodes that run beside this one.
  void filled(std::uint64_t samples) { claim_.filled(bytes(samples)); }

  const std::string& error() const { return error_; }

 private:
  static std::uint64_t bytes(std::uint64_t samples) {
    return samples > UINT64_MAX / sizeof(float) ? UINT64_MAX : samples * sizeof(float);
  }

  MemoryClaim claim_;
  std::string error_;
};

}  // namespace qd::detail
