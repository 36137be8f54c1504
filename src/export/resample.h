// The export's resampling filter: 48 taps of a windowed sinc (Blackman
// window, half-width 24 input frames), cut off at the lower of the two
// Nyquist frequencies.
//
// Output frame j sits at pos = j * (src / dst) input frames (a double), and
// each of its samples is the sum over the input frames k = floor(pos) - 23 ..
// floor(pos) + 24 of x[k] * h(pos - k), with
//   h(t) = cutoff * sinc(cutoff * t) * (0.42 + 0.5 cos(pi t / 24)
//                                        + 0.08 cos(2 pi t / 24)),
// taps outside the track left out. The weights are not evaluated tap by tap:
// when the two rates have a small common period, the fractional positions
// repeat every dst / gcd output frames, so one row of weights per position
// (with the weights' slope, which follows pos's own rounding) serves the
// whole track; otherwise each frame's 48 weights follow from three sin/cos
// pairs by the addition formulas. Each output sample equals the plain
// evaluation of the formula within one unit in the last place of the stored
// float (below 2^-24, where the formula's own rounding moves a sample by
// more than that, within the last place of 2^-24); the sum runs in double over the taps in eight interleaved partial
// sums (taps 0, 8, 16, ...; 1, 9, 17, ...; ...), added pairwise, on every
// machine the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qd {

class Resampler {
 public:
  static constexpr int kTaps = 48;

  // For `out_frames` output frames from frame 0 on; src and dst above 0.
  Resampler(std::size_t channels, std::uint32_t src, std::uint32_t dst, std::uint64_t out_frames);

  // Output frames [j0, j1) into `out` ((j1 - j0) * channels floats). `in`
  // holds `in_count` interleaved input frames starting at frame `in_first` of
  // a track of `in_total` frames; every tap of those output frames that lies
  // within the track must lie within `in`. Safe to call from several threads
  // at once. The samples are the same with or without the wide vectors of
  // AVX2 (`wide` false keeps to two doubles at a time).
  void render(const float* in, std::int64_t in_first, std::int64_t in_count, std::int64_t in_total, float* out,
              std::uint64_t j0, std::uint64_t j1, bool wide = true) const noexcept;

  // Whether the weights come from per-position rows (else frame by frame).
  bool uses_rows() const { return !rows_.empty(); }

 private:
  struct Frames;
  void frame_weights(double t0, double* h, double* dh) const noexcept;

  std::size_t ch_;
  double ratio_;
  double cutoff_;
  // The common period: output frame j's exact position is (j * step_) / phases_.
  std::uint64_t step_ = 0;
  std::uint64_t phases_ = 0;
  // Row p (0 .. phases_) holds the weights and their slopes for the exact
  // fractional position p / phases_ (row phases_ stands for 1.0, the position
  // just below a whole frame).
  std::vector<double> rows_;
  std::vector<double> row_pos_;
  // sin and cos of i * pi * cutoff, i * pi / 24 and i * 2 pi / 24.
  std::vector<double> rot_;
};

}  // namespace qd
