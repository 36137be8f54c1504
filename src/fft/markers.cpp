/*
 * Turns decoded samples into marker positions in two passes. onset_envelope reduces the track to
 * one mean level per bucket, then detect_auto_markers looks for buckets that stand out from the
 * few before them and steps back to where each rise began.
 */
#include "fft/markers.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace qd {

namespace {

// About 5 ms per bucket.
std::size_t bucket_length(std::uint32_t sample_rate) {
  // At 44100 Hz this is 220 frames; a rate below 400 gives 1, so the divisions by h never meet
  // zero.
  const std::size_t h = sample_rate / 200;
  return h < 2 ? 1 : h;
}

}  // namespace

std::vector<float> onset_envelope(const DecodedTrack& track, std::size_t h, std::size_t first,
                                  std::size_t last) {
  const std::size_t ch = track.channels;
  if (h == 0 || ch == 0) return {};
  const std::size_t n = track.frames() / h;
  last = std::min(last, n);
  if (first >= last) return {};
  const float chf = static_cast<float>(ch);
  const float hf = static_cast<float>(h);
  const float* const s = track.samples.data();
  std::vector<float> env;
  env.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    float total = 0.0f;
    for (std::size_t f = i * h; f < (i + 1) * h; ++f) {
      const float* const frame = s + f * ch;
      float sum = 0.0f;
      for (std::size_t c = 0; c < ch; ++c) sum += std::fabs(frame[c]);
      total += sum / chf;
    }
    env.push_back(total / hf);
  }
  return env;
}

std::vector<std::uint64_t> detect_auto_markers(const DecodedTrack& track, float sensitivity) {
  std::vector<std::uint64_t> markers;
  try {
    if (track.channels == 0) return markers;
    const std::size_t h = bucket_length(track.sample_rate);
    const std::size_t n = track.frames() / h;
    if (n < 4) return markers;
    const std::vector<float> env = onset_envelope(track, h, 0, n);

    float top = 0.0f;
    for (const float v : env) {
      if (!std::isnan(v) && v > top) top = v;
    }
    const float floor_level = 0.02f * top;
    const float s = std::isnan(sensitivity) ? 0.0f : std::clamp(sensitivity, 0.0f, 1.0f);
    // Sensitivity 0 demands 7.5 times the preceding mean, 1 demands 1.5 times.
    const float factor = ((1.0f - s) * 6.0f + 1.0f) + 0.5f;

    std::size_t last = 0;
    for (std::size_t i = 4; i < n; ++i) {
      const float v = env[i];
      // Written as negated comparisons so that a NaN level is rejected too.
      if (!(v > floor_level) || !(v > env[i - 1])) continue;
      if (!markers.empty() && i - last <= 19) continue;
      const std::size_t k = std::min<std::size_t>(i, 12);
      float sum = 0.0f;
      for (std::size_t b = i - k; b < i; ++b) sum += env[b];
      const float mean = sum / static_cast<float>(k);
      if (!(v > mean * factor)) continue;

      // Walk back to the bottom of the rise, never onto the previous onset.
      float m = v;
      // p stays above `last`, which keeps the markers strictly ascending. With levels 0.1, 0.1,
      // 0.2, 0.9 in buckets 7 to 10, the walk from 10 stops at 8.
      std::size_t p = i;
      while (p - 1 >= last + 1 && env[p - 1] < m) {
        m = env[p - 1];
        --p;
      }
      markers.push_back(static_cast<std::uint64_t>(p) * h);
      last = i;
    }
  } catch (...) {
    markers.clear();
  }
  return markers;
}

}  // namespace qd
