// Float to integer conversions that are defined for every input: NaN gives 0,
// values beyond the target's range give its limit (so negative values give 0
// for unsigned targets). Plain casts are undefined in those cases.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace qd {

// Truncates toward zero.
template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F v) {
  if (std::isnan(v)) return 0;
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  if (v <= static_cast<F>(lo)) return lo;
  // static_cast<F>(hi) rounds up to a power of two for 32/64-bit targets, so
  // every value below it converts exactly.
  if (v >= static_cast<F>(hi)) return hi;
  return static_cast<I>(v);
}

// Rounds half away from zero.
template <std::integral I, std::floating_point F>
I round_to(F v) {
  return saturate_cast<I>(std::round(v));
}

// A sample that an encoder can take: NaN becomes 0, infinities become -1 or
// 1; every finite value stays as it is.
inline float finite_sample(float x) {
  if (std::isnan(x)) return 0.0f;
  if (std::isinf(x)) return x > 0.0f ? 1.0f : -1.0f;
  return x;
}

}  // namespace qd
