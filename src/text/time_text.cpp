/*
 * Turns seconds into clock texts by rounding once to whole units of the last shown digit and doing
 * the rest in integers, so a carry reaches the minutes.
 */
#include "text/time_text.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "text/numeric.h"

namespace qd {

namespace {

// secs x scale rounded half away from zero; 0 for negative and NaN values.
std::uint64_t scaled_units(double secs, double scale) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(secs > 0.0)) return 0;
  return round_to<std::uint64_t>(secs * scale);
}

}  // namespace

std::string time_text(double secs, int decimals) {
  decimals = std::clamp(decimals, 0, 9);
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const std::uint64_t units = scaled_units(secs, static_cast<double>(scale));
  const std::uint64_t minutes = units / (60 * scale);
  // 125.25 s with three decimals is 125250 units: 2 minutes, rest 5250, shown as "2:05.250".
  const std::uint64_t rest = units % (60 * scale);
  if (decimals == 0) return fmt::format("{}:{:02}", minutes, rest);
  return fmt::format("{}:{:02}.{:0{}}", minutes, rest / scale, rest % scale, decimals);
}

std::string position_text(double secs) { return time_text(secs, 1); }

std::string length_text(double secs) { return time_text(secs, 3); }

std::string hms_text(double secs) {
  const std::uint64_t s = scaled_units(secs, 1.0);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace qd
