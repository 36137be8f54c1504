// The waveform overview: min/max pairs per 256 frames and coarser levels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "decode/decoder.h"

namespace qd {

WavePeaksBuilder::WavePeaksBuilder(std::size_t channels, std::size_t expected_frames) : channels_(channels) {
  // One list for mono, two for anything wider; channels past the second get no peaks.
  peaks_.channels.resize(channels < 2 ? 1 : 2);
  if (expected_frames > 0) {
    // Rounded up so that a partial last bucket has room too: with buckets of 256, 1000 frames
    // reserve (1000 + 255) / 256 = 4 pairs.
    for (WavePairs& v : peaks_.channels) v.reserve((expected_frames + kWavePeakBucket - 1) / kWavePeakBucket);
  }
  for (std::size_t c = 0; c < 2; ++c) {
    lo_[c] = std::numeric_limits<float>::max();
    hi_[c] = -std::numeric_limits<float>::max();
  }
}

// Each bucket's pair starts at (largest float, its negative) and every
// frame's sample lowers the minimum and raises the maximum; a NaN changes
// nothing (a comparison with NaN is false, so the old value stays).
template <std::size_t Ch>
void WavePeaksBuilder::run(const float* s, std::size_t frames) {
  while (frames > 0) {
    // Never reads past the open bucket, which may have been begun by an earlier append(): with 200
    // of 256 frames in, 100 more are split into 56 that close it and 44 that open the next.
    const std::size_t n = std::min(frames, kWavePeakBucket - in_bucket_);
    float lo[Ch], hi[Ch];
    for (std::size_t c = 0; c < Ch; ++c) {
      lo[c] = lo_[c];
      hi[c] = hi_[c];
    }
    // Steps by the track's channel count, not by Ch, so a frame's further channels are skipped.
    for (std::size_t f = 0; f < n; ++f, s += channels_) {
      for (std::size_t c = 0; c < Ch; ++c) {
        const float v = s[c];
        lo[c] = v < lo[c] ? v : lo[c];
        hi[c] = v > hi[c] ? v : hi[c];
      }
    }
    for (std::size_t c = 0; c < Ch; ++c) {
      lo_[c] = lo[c];
      hi_[c] = hi[c];
    }
    frames -= n;
    frames_ += n;
    in_bucket_ += n;
    if (in_bucket_ == kWavePeakBucket) close_bucket();
  }
}

// A bucket that saw only NaN keeps its starting values, so its stored minimum lies above its
// maximum.
void WavePeaksBuilder::close_bucket() {
  for (std::size_t c = 0; c < peaks_.channels.size(); ++c) {
    peaks_.channels[c].emplace_back(lo_[c], hi_[c]);
    lo_[c] = std::numeric_limits<float>::max();
    hi_[c] = -std::numeric_limits<float>::max();
  }
  in_bucket_ = 0;
}

void WavePeaksBuilder::append(std::span<const float> samples) {
  // Also keeps the division below from dividing by zero.
  if (channels_ == 0) return;
  const std::size_t frames = samples.size() / channels_;
  if (channels_ < 2) {
    run<1>(samples.data(), frames);
  } else {
    run<2>(samples.data(), frames);
  }
}

WavePeaks WavePeaksBuilder::finish() {
  // The last bucket may hold fewer frames; its pair covers just those.
  if (in_bucket_ > 0) close_bucket();
  if (frames_ > 0) build_coarse_wave_peaks(peaks_);
  return std::move(peaks_);
}

WavePeaks compute_wave_peaks(const DecodedTrack& track) {
  const std::size_t n = track.frames();
  WavePeaksBuilder builder(track.channels, n);
  builder.append({track.samples.data(), n * track.channels});
  return builder.finish();
}

void build_coarse_wave_peaks(WavePeaks& peaks) {
  // Comparisons with NaN are false, so a NaN never replaces a number.
  auto lower = [](float a, float b) { return std::isnan(a) || b < a ? b : a; };
  // The isnan test lets a NaN in the starting pair give way to the next value, which the
  // comparison alone would never do.
  auto higher = [](float a, float b) { return std::isnan(a) || b > a ? b : a; };
  peaks.coarse.assign(kWaveCoarseLevels, {});
  for (std::size_t l = 0; l < kWaveCoarseLevels; ++l) {
    for (std::size_t c = 0; c < peaks.channels.size(); ++c) {
      // Each level is built from the one before; the reference stays valid because the push_back
      // below grows another level's list.
      const WavePairs& fine = l == 0 ? peaks.channels[c] : peaks.coarse[l - 1][c];
      WavePairs out((fine.size() + kWaveCoarseFactor - 1) / kWaveCoarseFactor);
      for (std::size_t b = 0; b < out.size(); ++b) {
        const std::size_t end = std::min(fine.size(), (b + 1) * kWaveCoarseFactor);
        // Rounding up the size guarantees that this first pair exists, even for a short last
        // group.
        std::pair<float, float> v = fine[b * kWaveCoarseFactor];
        for (std::size_t i = b * kWaveCoarseFactor + 1; i < end; ++i) {
          v.first = lower(v.first, fine[i].first);
          v.second = higher(v.second, fine[i].second);
        }
        out[b] = v;
      }
      peaks.coarse[l].push_back(std::move(out));
    }
  }
}

}  // namespace qd
