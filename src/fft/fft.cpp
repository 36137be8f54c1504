#include "fft/fft.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "fft/convert.h"

namespace qd {

namespace {

// Twiddles are produced by the recurrence of each stage in chunks of this many
// values; each chunk is applied to every block of the stage before the next
// one is produced. The butterflies of a stage are independent of each other, so
// the order of the loops does not change any result, and the inner loop over
// contiguous indices vectorises.
constexpr std::size_t kTwiddleChunk = 512;

}  // namespace

void fft_in_place(std::span<float> re, std::span<float> im) {
  const std::size_t n = re.size();
  if (n < 2) return;
  if (!std::has_single_bit(n)) throw std::invalid_argument("fft_in_place: length is not a power of two");
  if (im.size() < n) throw std::invalid_argument("fft_in_place: imaginary part shorter than real part");
  float* const xr = re.data();
  float* const xi = im.data();

  // Bit-reversal permutation.
  std::size_t j = 0;
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t bit = n;
    do {
      bit >>= 1;
      j ^= bit;
    } while ((j & bit) == 0);
    if (i < j) {
      std::swap(xr[i], xr[j]);
      std::swap(xi[i], xi[j]);
    }
  }

  float tw_r[kTwiddleChunk];
  float tw_i[kTwiddleChunk];
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const float theta = -kTwoPiF / static_cast<float>(len);
    const float wr = std::cos(theta);
    const float wi = std::sin(theta);
    const std::size_t half = len / 2;
    float cr = 1.0f;
    float ci = 0.0f;
    for (std::size_t j0 = 0; j0 < half; j0 += kTwiddleChunk) {
      const std::size_t count = std::min(kTwiddleChunk, half - j0);
      for (std::size_t t = 0; t < count; ++t) {
        tw_r[t] = cr;
        tw_i[t] = ci;
        const float nr = wr * cr - wi * ci;
        const float ni = wr * ci + wi * cr;
        cr = nr;
        ci = ni;
      }
      for (std::size_t s = 0; s < n; s += len) {
        float* const ar = xr + s + j0;
        float* const ai = xi + s + j0;
        float* const br = ar + half;
        float* const bi = ai + half;
        for (std::size_t t = 0; t < count; ++t) {
          const float tr = tw_r[t] * br[t] - tw_i[t] * bi[t];
          const float ti = tw_r[t] * bi[t] + tw_i[t] * br[t];
          br[t] = ar[t] - tr;
          bi[t] = ai[t] - ti;
          ar[t] = ar[t] + tr;
          ai[t] = ai[t] + ti;
        }
      }
    }
  }
}

std::vector<float> hann_window(std::size_t n) {
  std::vector<float> w(n);
  const float nf = static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5f - 0.5f * std::cos(kTwoPiF * static_cast<float>(i) / nf);
  }
  return w;
}

std::vector<float> band_spectrum(std::span<const float> frame, std::uint32_t rate, std::size_t bands,
                                 std::span<const float> window, std::vector<float>& re,
                                 std::vector<float>& im) {
  const std::size_t n = window.size();
  re.clear();
  im.clear();
  re.resize(n, 0.0f);
  im.resize(n, 0.0f);
  const std::size_t filled = std::min(frame.size(), n);
  for (std::size_t i = 0; i < filled; ++i) re[i] = frame[i] * window[i];
  fft_in_place(re, im);

  float sum = 0.0f;
  for (const float w : window) sum += w;
  const float bin_width = static_cast<float>(rate) / static_cast<float>(n);
  float f_hi = static_cast<float>(rate) * 0.5f * 0.98f;
  if (f_hi > 20000.0f) f_hi = 20000.0f;
  const float q = f_hi / 20.0f;
  const float nb = static_cast<float>(bands);
  // Highest bin read; with fewer than two points there is only bin 0 (or none).
  const std::size_t top = n >= 2 ? n / 2 - 1 : 0;

  std::vector<float> levels(bands);
  for (std::size_t j = 0; j < bands; ++j) {
    const float lo = std::pow(q, static_cast<float>(j) / nb) * 20.0f;
    const float hi = std::pow(q, static_cast<float>(j + 1) / nb) * 20.0f;
    const std::size_t k0 = saturate_cast<std::size_t>(std::floor(lo / bin_width));
    std::size_t k1 = saturate_cast<std::size_t>(std::ceil(hi / bin_width));
    if (k1 == 0) k1 = 1;
    if (k1 > top) k1 = top;
    if (k1 < k0) k1 = k0;
    float peak = 0.0f;
    for (std::size_t k = k0; k <= k1 && k < n; ++k) {
      const float mag = std::sqrt(re[k] * re[k] + im[k] * im[k]);
      if (!std::isnan(mag) && mag > peak) peak = mag;
    }
    levels[j] = 20.0f * std::log10(peak * 2.0f / sum + 1e-9f);
  }
  return levels;
}

}  // namespace qd
