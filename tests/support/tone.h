// Test support: what the program played, from SDL's disk audio output
// (interleaved stereo 32-bit float).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace qd::testing {

// The frequency of the longest audible stretch of the left channel of
// interleaved stereo 32-bit float output, by its zero crossings; and the
// stretch's length in frames.
inline std::pair<double, std::size_t> tone_of(const std::string& raw, double rate) {
  const std::size_t frames = raw.size() / 8;
  std::size_t best_start = 0, best_len = 0, start = 0, len = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    float l = 0;
    std::memcpy(&l, raw.data() + i * 8, 4);
    if (std::fabs(l) > 0.01f || (len > 0 && i - start - len < 64)) {
      if (len == 0) start = i;
      len = i - start + 1;
      if (len > best_len) best_start = start, best_len = len;
    } else if (len > 0 && i - start - len >= 64) {
      len = 0;
    }
  }
  std::size_t crossings = 0;
  float prev = 0;
  for (std::size_t i = best_start; i < best_start + best_len; ++i) {
    float l = 0;
    std::memcpy(&l, raw.data() + i * 8, 4);
    if (i > best_start && ((prev < 0) != (l < 0))) ++crossings;
    prev = l;
  }
  if (best_len == 0) return {0.0, 0};
  return {crossings / 2.0 / (static_cast<double>(best_len) / rate), best_len};
}

}  // namespace qd::testing
