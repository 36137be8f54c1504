// Spectral toolkit: an in-place radix-2 FFT, the periodic Hann window and the
// logarithmic band spectrum shown by the Spectrum tab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qd {

// 2π as a 32-bit float; every 32-bit angle computation uses this value.
inline constexpr float kTwoPiF = 6.2831855f;

// Forward complex FFT without normalisation, X[k] = Σ x[t]·e^(−2πi·k·t/n), in
// 32-bit floats, in place on separate real and imaginary arrays. n is
// re.size(); `im` must hold at least n values and n must be a power of two
// (n < 2 leaves the data unchanged). Other lengths are a programming error and
// throw std::invalid_argument before anything is touched. Allocates nothing.
void fft_in_place(std::span<float> re, std::span<float> im);

// fft_in_place for many transforms of one length: the bit-reversal swaps and
// the twiddles of every stage (from the same recurrence) are computed once.
// transform() gives exactly the results of fft_in_place and allocates nothing.
// The length must be a power of two below 2^32 (std::invalid_argument).
class FftPlan {
 public:
  explicit FftPlan(std::size_t n);
  std::size_t size() const { return n_; }
  // `re` must hold exactly size() values and `im` at least as many.
  void transform(std::span<float> re, std::span<float> im) const;

 private:
  std::size_t n_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps_;
  std::vector<float> tw_r_;
  std::vector<float> tw_i_;
};

// Prepares one analysis frame of interleaved samples for the FFT: for
// i < re.size(), re[i] = (sum of the channels of frame first_frame + i, in
// channel order) / channels × window[i]; im is filled with zeros. The caller
// guarantees that the frames and the window reach far enough.
void windowed_mono_frame(std::span<const float> samples, std::size_t channels, std::size_t first_frame,
                         std::span<const float> window, std::span<float> re, std::span<float> im);

// The periodic Hann window: w[i] = 0.5 − 0.5·cos(2π·i / n), i = 0 … n−1.
std::vector<float> hann_window(std::size_t n);

// Level in dB of each of `bands` logarithmically spaced bands between 20 Hz
// and min(0.49·rate, 20000) Hz for one frame of mono samples, lowest band
// first. The window length N (a power of two) is the FFT length; the frame is
// cut or zero-padded to N. `re` and `im` are the caller's scratch buffers,
// cleared and refilled on each call so their storage is reused. A full-scale
// sine on a bin centre reads about 0 dB; silence reads −180 dB.
std::vector<float> band_spectrum(std::span<const float> frame, std::uint32_t rate, std::size_t bands,
                                 std::span<const float> window, std::vector<float>& re,
                                 std::vector<float>& im);

}  // namespace qd
