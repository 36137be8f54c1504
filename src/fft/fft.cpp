#include "fft/fft.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "text/numeric.h"

namespace qd {

namespace {

// The vectorised loops get a second, AVX2 version chosen at load time. AVX2
// alone brings no fused multiply-add, and contraction is off anyway, so both
// versions give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QD_FFT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QD_FFT_CLONES
#endif

// Twiddles are produced by the recurrence of each stage in chunks of this many
// values; each chunk is applied to every block of the stage before the next
// one is produced. The butterflies of a stage are independent of each other, so
// the order of the loops does not change any result, and the inner loop over
// contiguous indices vectorises.
constexpr std::size_t kTwiddleChunk = 512;
// Stages with fewer butterflies per block than this are unrolled over the block.
constexpr std::size_t kShortStage = 16;

constexpr std::array<std::uint8_t, 256> kReversedBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1u) << (7 - b);
    t[v] = static_cast<std::uint8_t>(r);
  }
  return t;
}();

// The bit-reversed value of i among log2(n) bits.
std::size_t reversed_index(std::size_t i, std::size_t n) {
  std::uint64_t r = 0;
  for (int byte = 0; byte < 8; ++byte) r = (r << 8) | kReversedBytes[(i >> (8 * byte)) & 0xff];
  return static_cast<std::size_t>(r >> (64 - std::countr_zero(n)));
}

void check_lengths(std::size_t n, std::size_t im_size) {
  if (!std::has_single_bit(n)) throw std::invalid_argument("FFT length is not a power of two");
  if (im_size < n) throw std::invalid_argument("FFT imaginary part shorter than real part");
}

// (cos θ, sin θ) of one stage, θ = −2π / len in 32-bit floats.
std::pair<float, float> stage_rotation(std::size_t len) {
  const float theta = -kTwoPiF / static_cast<float>(len);
  return {std::cos(theta), std::sin(theta)};
}

// Writes `count` twiddles of the recurrence starting at (cr, ci) and leaves
// (cr, ci) at the next one.
void twiddle_run(float wr, float wi, float& cr, float& ci, float* tw_r, float* tw_i, std::size_t count) {
  for (std::size_t t = 0; t < count; ++t) {
    tw_r[t] = cr;
    tw_i[t] = ci;
    const float nr = wr * cr - wi * ci;
    const float ni = wr * ci + wi * cr;
    cr = nr;
    ci = ni;
  }
}

// A whole stage with few butterflies per block, unrolled over the block.
template <std::size_t H>
void short_stage(float* __restrict xr, float* __restrict xi, std::size_t n, const float* __restrict tw_r,
                 const float* __restrict tw_i) {
  float c_r[H];
  float c_i[H];
  for (std::size_t t = 0; t < H; ++t) {
    c_r[t] = tw_r[t];
    c_i[t] = tw_i[t];
  }
  for (std::size_t s = 0; s < n; s += 2 * H) {
    float* const ar = xr + s;
    float* const ai = xi + s;
    for (std::size_t t = 0; t < H; ++t) {
      const float tr = c_r[t] * ar[H + t] - c_i[t] * ai[H + t];
      const float ti = c_r[t] * ai[H + t] + c_i[t] * ar[H + t];
      ar[H + t] = ar[t] - tr;
      ai[H + t] = ai[t] - ti;
      ar[t] = ar[t] + tr;
      ai[t] = ai[t] + ti;
    }
  }
}

// The butterflies j = j0 … j0 + count − 1 of every block of one stage.
// (The restrict qualifiers keep the alias checks few enough for the loop to
// be vectorised.)
QD_FFT_CLONES
void butterflies(float* __restrict xr, float* __restrict xi, std::size_t n, std::size_t len,
                 std::size_t j0, const float* __restrict tw_r, const float* __restrict tw_i,
                 std::size_t count) {
  const std::size_t half = len / 2;
  if (half < kShortStage && j0 == 0 && count == half) {
    switch (half) {
      case 1: return short_stage<1>(xr, xi, n, tw_r, tw_i);
      case 2: return short_stage<2>(xr, xi, n, tw_r, tw_i);
      case 4: return short_stage<4>(xr, xi, n, tw_r, tw_i);
      case 8: return short_stage<8>(xr, xi, n, tw_r, tw_i);
      default: break;
    }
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

// Two successive stages, len and 2·len, in one pass: each group of four
// values gets the same four butterflies in the same order as with two passes
// (first the two of stage len with twiddle t, then the two of stage 2·len with
// twiddles t and t + len/2), so the results are the same; the values are only
// loaded and stored once.
// H > 0 fixes len / 2 at compile time, for the short stages.
template <std::size_t H>
QD_FFT_CLONES
void fused_stages(float* __restrict xr, float* __restrict xi, std::size_t n, std::size_t len,
                  const float* __restrict t1r, const float* __restrict t1i, const float* __restrict t2r,
                  const float* __restrict t2i) {
  const std::size_t half = H > 0 ? H : len / 2;
  for (std::size_t s = 0; s < n; s += 2 * len) {
    float* const r0 = xr + s;
    float* const i0 = xi + s;
    float* const r1 = r0 + half;
    float* const i1 = i0 + half;
    float* const r2 = r0 + len;
    float* const i2 = i0 + len;
    float* const r3 = r2 + half;
    float* const i3 = i2 + half;
    // The four quarters are disjoint (t < half).
#pragma GCC ivdep
    for (std::size_t t = 0; t < half; ++t) {
      // Stage len: (0, 1) and (2, 3) with twiddle t.
      float ar = r0[t], ai = i0[t], br = r1[t], bi = i1[t];
      float tr = t1r[t] * br - t1i[t] * bi;
      float ti = t1r[t] * bi + t1i[t] * br;
      float x0r = ar + tr, x0i = ai + ti, x1r = ar - tr, x1i = ai - ti;
      ar = r2[t];
      ai = i2[t];
      br = r3[t];
      bi = i3[t];
      tr = t1r[t] * br - t1i[t] * bi;
      ti = t1r[t] * bi + t1i[t] * br;
      const float x2r = ar + tr, x2i = ai + ti, x3r = ar - tr, x3i = ai - ti;
      // Stage 2·len: (0, 2) with twiddle t, (1, 3) with twiddle t + half.
      tr = t2r[t] * x2r - t2i[t] * x2i;
      ti = t2r[t] * x2i + t2i[t] * x2r;
      r2[t] = x0r - tr;
      i2[t] = x0i - ti;
      r0[t] = x0r + tr;
      i0[t] = x0i + ti;
      tr = t2r[t + half] * x3r - t2i[t + half] * x3i;
      ti = t2r[t + half] * x3i + t2i[t + half] * x3r;
      r3[t] = x1r - tr;
      i3[t] = x1i - ti;
      r1[t] = x1r + tr;
      i1[t] = x1i + ti;
    }
  }
}

}  // namespace

void fft_in_place(std::span<float> re, std::span<float> im) {
  const std::size_t n = re.size();
  if (n < 2) return;
  check_lengths(n, im.size());
  float* const xr = re.data();
  float* const xi = im.data();

  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t j = reversed_index(i, n);
    if (i < j) {
      std::swap(xr[i], xr[j]);
      std::swap(xi[i], xi[j]);
    }
  }

  float tw_r[kTwiddleChunk];
  float tw_i[kTwiddleChunk];
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const auto [wr, wi] = stage_rotation(len);
    float cr = 1.0f;
    float ci = 0.0f;
    for (std::size_t j0 = 0; j0 < len / 2; j0 += kTwiddleChunk) {
      const std::size_t count = std::min(kTwiddleChunk, len / 2 - j0);
      twiddle_run(wr, wi, cr, ci, tw_r, tw_i, count);
      butterflies(xr, xi, n, len, j0, tw_r, tw_i, count);
    }
  }
}

FftPlan::FftPlan(std::size_t n) : n_(n) {
  if (n < 2) return;
  check_lengths(n, n);
  if (n > (std::size_t{1} << 32)) throw std::invalid_argument("FFT length too large for a plan");
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t j = reversed_index(i, n);
    if (i < j) swaps_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
  }
  tw_r_.resize(n - 1);
  tw_i_.resize(n - 1);
  std::size_t at = 0;
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const auto [wr, wi] = stage_rotation(len);
    float cr = 1.0f;
    float ci = 0.0f;
    twiddle_run(wr, wi, cr, ci, tw_r_.data() + at, tw_i_.data() + at, len / 2);
    at += len / 2;
  }
}

void FftPlan::transform(std::span<float> re, std::span<float> im) const {
  if (re.size() != n_) throw std::invalid_argument("FFT length differs from the plan");
  if (n_ < 2) return;
  check_lengths(n_, im.size());
  float* const xr = re.data();
  float* const xi = im.data();
  for (const auto& [i, j] : swaps_) {
    std::swap(xr[i], xr[j]);
    std::swap(xi[i], xi[j]);
  }
  std::size_t at = 0;  // first twiddle of the stage len
  std::size_t len = 2;
  // The first two stages one by one: fusing them gains nothing.
  for (; len <= 4 && len <= n_; len <<= 1) {
    butterflies(xr, xi, n_, len, 0, tw_r_.data() + at, tw_i_.data() + at, len / 2);
    at += len / 2;
  }
  for (; 2 * len <= n_; len <<= 2) {
    const float* const t1r = tw_r_.data() + at;
    const float* const t1i = tw_i_.data() + at;
    const float* const t2r = t1r + len / 2;
    const float* const t2i = t1i + len / 2;
    switch (len) {
      case 8: fused_stages<4>(xr, xi, n_, len, t1r, t1i, t2r, t2i); break;
      default: fused_stages<0>(xr, xi, n_, len, t1r, t1i, t2r, t2i); break;
    }
    at += len / 2 + len;
  }
  if (len <= n_) butterflies(xr, xi, n_, len, 0, tw_r_.data() + at, tw_i_.data() + at, len / 2);
}

void windowed_mono_frame(std::span<const float> samples, std::size_t channels, std::size_t first_frame,
                         std::span<const float> window, std::span<float> re, std::span<float> im) {
  const std::size_t n = re.size();
  if (window.size() < n || (first_frame + n) * channels > samples.size()) {
    throw std::out_of_range("analysis frame beyond the samples or the window");
  }
  const float* const base = samples.data() + first_frame * channels;
  const float chf = static_cast<float>(channels);
  // Mono and stereo spelled out (the same operations in the same order) so
  // that the loops vectorise.
  if (channels == 1) {
    for (std::size_t i = 0; i < n; ++i) re[i] = (0.0f + base[i]) / chf * window[i];
  } else if (channels == 2) {
    for (std::size_t i = 0; i < n; ++i) re[i] = ((0.0f + base[2 * i]) + base[2 * i + 1]) / chf * window[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float* const fr = base + i * channels;
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += fr[c];
      re[i] = sum / chf * window[i];
    }
  }
  std::fill(im.begin(), im.end(), 0.0f);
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
