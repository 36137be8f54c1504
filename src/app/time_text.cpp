/*
 * Turns seconds into clock text by rounding to the smallest unit shown first and splitting that
 * whole number afterwards, so that a carry reaches the minutes: 59.96 becomes 600 tenths and reads
 * 1:00.0.
 */
#include "app/time_text.h"

#include <cmath>

#include <fmt/format.h>

#include "text/numeric.h"

namespace qd {

namespace {

// secs x scale rounded half away from zero; 0 for negative and NaN values.
std::uint64_t scaled_units(double secs, double scale) {
  // Written as a negation because a comparison with NaN is false.
  if (!(secs > 0.0)) return 0;
  return round_to<std::uint64_t>(secs * scale);
}

}  // namespace

std::string position_text(double secs) {
  const std::uint64_t tenths = scaled_units(secs, 10.0);
  const std::uint64_t rest = tenths % 600;
  return fmt::format("{}:{:02}.{}", tenths / 600, rest / 10, rest % 10);
}

std::string length_text(double secs) {
  const std::uint64_t ms = scaled_units(secs, 1000.0);
  const std::uint64_t rest = ms % 60000;
  return fmt::format("{}:{:02}.{:03}", ms / 60000, rest / 1000, rest % 1000);
}

std::string hms_text(double secs) {
  const std::uint64_t s = scaled_units(secs, 1.0);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace qd
