// How a decode is spread over threads, and what a decode reports of the
// path it took.
#pragma once

#include <algorithm>
#include <cstddef>

#include "system/cpus.h"

namespace qd::detail {

// Samples a range aims at: 1 MB of floats, about three seconds of stereo.
// Longer ranges would keep more in memory until their turn; shorter ones
// would spend more on their prerolls and overlaps.
inline constexpr std::size_t kRangeSamples = std::size_t{1} << 18;
// Threads of one decode in ranges, at most.
inline constexpr unsigned kMaxRangeThreads = 8;

// The defaults suit the machine; the decoder's tests and its fuzzer force
// other plans (tiny ranges, few threads) to compare them with the decode on
// one thread.
struct RangePlan {
  bool sequential = false;        // the one-thread paths alone
  unsigned threads = 0;           // 0: the usable CPUs, at most kMaxRangeThreads
  std::size_t range_samples = 0;  // samples a range aims at; 0: kRangeSamples
  // Packets a range's fresh decoder decodes first and drops, so that it
  // starts the range in the state of one decoder running from the start;
  // below 0: as the codec needs.
  int preroll = -1;
  // Packets of the next range that the decoder of a range decodes on past
  // its end, to prove that the next range's decoder starts as it goes on;
  // below 0: as the codec needs. 0 proves nothing.
  int overlap = -1;
  // Shorter tracks decode on one thread; below 0: the default.
  double min_seconds = -1.0;
};

inline unsigned range_threads(const RangePlan& plan) {
  return plan.threads > 0 ? plan.threads : std::min(usable_cpus(), kMaxRangeThreads);
}

inline std::size_t range_samples(const RangePlan& plan) {
  return plan.range_samples > 0 ? plan.range_samples : kRangeSamples;
}

}  // namespace qd::detail
