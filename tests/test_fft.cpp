/*
 * Checks a forward FFT on split real and imaginary float arrays, and the window, band levels and
 * float-to-integer conversions used alongside it. Seeded noise goes through both the FFT and a
 * slow double-precision sum, and the worst bin error is bounded. The FFT overwrites its input, so
 * each comparison takes its reference or copies first. The band tests feed sines lying exactly on
 * a bin of a 4096-point frame, which makes the expected decibel values computable by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "text/numeric.h"
#include "fft/fft.h"

namespace qd {
namespace {

// Reference DFT in double precision.
std::vector<std::complex<double>> naive_dft(const std::vector<float>& re, const std::vector<float>& im) {
  const std::size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      // The factor repeats every n steps, so reducing k * t first keeps the angle within one turn
      // and cos and sin accurate: for n = 8, k = 3, t = 5, 15 becomes 7.
      const double a = -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      acc += std::complex<double>(re[t], im[t]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    out[k] = acc;
  }
  return out;
}

std::vector<float> pseudo_random(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly; the result lies in [-1, 1). The
    // unsigned overflow in the step above is well defined, so a seed gives the same values
    // everywhere.
    x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  return v;
}

TEST(Fft, TinyLengths) {
  std::vector<float> re{3.5f}, im{-1.0f};
  fft_in_place(re, im);
  EXPECT_EQ(re[0], 3.5f);
  EXPECT_EQ(im[0], -1.0f);

  // Length 2 is just sum and difference: 2 + 5 = 7 and 2 - 5 = -3, and for the imaginary part 1 -
  // 3 = -2 and 1 + 3 = 4.
  re = {2.0f, 5.0f};
  im = {1.0f, -3.0f};
  fft_in_place(re, im);
  EXPECT_FLOAT_EQ(re[0], 7.0f);
  EXPECT_FLOAT_EQ(re[1], -3.0f);
  EXPECT_FLOAT_EQ(im[0], -2.0f);
  EXPECT_FLOAT_EQ(im[1], 4.0f);
}

TEST(Fft, ImpulseAndConstant) {
  const std::size_t n = 64;
  std::vector<float> re(n, 0.0f), im(n, 0.0f);
  re[0] = 1.0f;
  fft_in_place(re, im);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(re[k], 1.0f, 1e-6f) << k;
    EXPECT_NEAR(im[k], 0.0f, 1e-6f) << k;
  }

  std::fill(re.begin(), re.end(), 1.0f);
  std::fill(im.begin(), im.end(), 0.0f);
  fft_in_place(re, im);
  // The transform does not divide by n, so 64 ones add up to 64 in bin 0 and cancel in the others.
  EXPECT_NEAR(re[0], 64.0f, 1e-4f);
  for (std::size_t k = 1; k < n; ++k) {
    EXPECT_NEAR(std::hypot(re[k], im[k]), 0.0f, 1e-4f) << k;
  }
}

// Long transforms cross the twiddle chunking of the implementation and
// accumulate the rounding of the twiddle recurrence.
TEST(Fft, MatchesReferenceDft) {
  for (const std::size_t n : {8u, 128u, 2048u}) {
    std::vector<float> re = pseudo_random(n, 7), im = pseudo_random(n, 99);
    const auto ref = naive_dft(re, im);
    fft_in_place(re, im);
    double worst = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      worst = std::max(worst, std::abs(std::complex<double>(re[k], im[k]) - ref[k]));
    }
    // Values are of order sqrt(n); float error grows slowly with log n.
    EXPECT_LT(worst, 1e-4 * static_cast<double>(n)) << n;
  }
}

TEST(Fft, PlanGivesTheSameBits) {
  for (const std::size_t n : {1u, 2u, 4u, 16u, 32u, 64u, 128u, 2048u, 4096u, 8192u, 32768u}) {
    const FftPlan plan(n);
    std::vector<float> re = pseudo_random(n, 3), im = pseudo_random(n, 4);
    std::vector<float> re2 = re, im2 = im;
    fft_in_place(re, im);
    plan.transform(re2, im2);
    EXPECT_EQ(re, re2) << n;
    EXPECT_EQ(im, im2) << n;
  }
  std::vector<float> re(8), im(8);
  // The real part has 4 values where the plan and the imaginary part have 8. Below, 12 is refused
  // by the constructor because it is not a power of two.
  EXPECT_THROW(FftPlan(8).transform(std::span(re).first(4), im), std::invalid_argument);
  EXPECT_THROW(FftPlan(12), std::invalid_argument);
}

// Both inputs must keep their values after the throw, so the lengths have to be checked before
// anything is written.
TEST(Fft, RejectsBadLengthsUntouched) {
  std::vector<float> re{1, 2, 3}, im{0, 0, 0};
  EXPECT_THROW(fft_in_place(re, im), std::invalid_argument);
  EXPECT_EQ(re, (std::vector<float>{1, 2, 3}));
  std::vector<float> re4{1, 2, 3, 4}, im2{0, 0};
  EXPECT_THROW(fft_in_place(re4, im2), std::invalid_argument);
  EXPECT_EQ(re4, (std::vector<float>{1, 2, 3, 4}));
}

TEST(HannWindow, IsPeriodic) {
  // Periodic means the closing zero is left out: a symmetric window of 4 would end in 0, this one
  // ends in 0.5.
  EXPECT_EQ(hann_window(4), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
  const auto w = hann_window(4096);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[2048], 1.0f);
  EXPECT_FLOAT_EQ(w[1], w[4095]);
  EXPECT_TRUE(hann_window(0).empty());
}

class BandSpectrum : public ::testing::Test {
 protected:
  std::vector<float> window = hann_window(4096);
  std::vector<float> re, im;

  static std::vector<float> sine_on_bin(std::size_t bin, std::size_t len = 4096) {
    std::vector<float> f(len);
    for (std::size_t i = 0; i < len; ++i) {
      // The phase index wraps at 4096, so the sine completes whole cycles in the frame and has no
      // leakage beyond what the window itself adds.
      f[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(bin * i % 4096) / 4096.0));
    }
    return f;
  }
};

TEST_F(BandSpectrum, SilenceReadsTheFloor) {
  const auto levels = band_spectrum(std::vector<float>(4096, 0.0f), 44100, 72, window, re, im);
  ASSERT_EQ(levels.size(), 72u);
  for (const float l : levels) EXPECT_NEAR(l, -180.0f, 1e-3f);
  // An empty frame is padded with zeros.
  for (const float l : band_spectrum({}, 44100, 72, window, re, im)) EXPECT_NEAR(l, -180.0f, 1e-3f);
}

TEST_F(BandSpectrum, FullScaleSineOnBinReadsZeroDb) {
  // Bin 400 is about 4307 Hz at 44.1 kHz: find its band from the band edges.
  const auto levels = band_spectrum(sine_on_bin(400), 44100, 72, window, re, im);
  const float q = 20000.0f / 20.0f;
  // Band b ends at 20 * 1000^((b + 1) / 72) Hz. The loop stops at the first band ending at or
  // above the sine: band 55, which ends near 4309 Hz.
  std::size_t band = 0;
  while (std::pow(q, static_cast<float>(band + 1) / 72.0f) * 20.0f < 400.0f * 44100.0f / 4096.0f) ++band;
  EXPECT_NEAR(levels[band], 0.0f, 0.01f);
  EXPECT_LT(levels[10], -100.0f);  // far below the sine
}

// The top band ends at 20 kHz at 44.1 kHz (0.49·rate would be higher) and at
// 0.49·rate = 15,680 Hz at 32 kHz: a sine on the band's last bin shows in it,
// one two bins higher does not.
TEST_F(BandSpectrum, TopBandEdge) {
  struct Case {
    std::uint32_t rate;
    float f_hi;
  };
  for (const Case c : {Case{44100, 20000.0f}, Case{32000, 15680.0f}}) {
    const float bin_width = static_cast<float>(c.rate) / 4096.0f;
    // At 44.1 kHz 20000 / 10.77 = 1857.6 gives bin 1858; at 32 kHz 15680 / 7.8125 = 2007.04 gives
    // bin 2008.
    const auto last_bin = static_cast<std::size_t>(std::ceil(c.f_hi / bin_width));
    const auto inside = band_spectrum(sine_on_bin(last_bin), c.rate, 72, window, re, im);
    EXPECT_GT(inside.back(), -6.5f) << c.rate;
    // The Hann window spreads an on-bin sine only to its direct neighbours, so from two bins away
    // just rounding noise reaches the band.
    const auto beyond = band_spectrum(sine_on_bin(last_bin + 2), c.rate, 72, window, re, im);
    EXPECT_LT(beyond.back(), -60.0f) << c.rate;
  }
}

TEST_F(BandSpectrum, LowBandsShareBins) {
  // Band 0 reads bins 1 to 3, bands 1 to 3 read bins 2 and 3: with energy only
  // in bin 1 band 0 sees it at −6 dB, the others do not.
  const auto levels = band_spectrum(sine_on_bin(1), 44100, 72, window, re, im);
  // Band 0 contains the sine's own bin and reads its peak; adding up its bins would give more than
  // 0 dB. The next bands start at bin 2, where the window leaves half the amplitude: 20 *
  // log10(0.5) = -6.02.
  EXPECT_NEAR(levels[0], 0.0f, 0.01f);
  EXPECT_NEAR(levels[1], -6.02f, 0.05f);
  EXPECT_EQ(levels[1], levels[2]);
  EXPECT_EQ(levels[2], levels[3]);
}

TEST_F(BandSpectrum, FrameIsCutToWindowAndScratchReused) {
  auto frame = sine_on_bin(123, 4096);
  const auto exact = band_spectrum(frame, 48000, 72, window, re, im);
  frame.resize(6000, 0.9f);
  // Exact equality shows that neither the samples past 4096 nor what the first call left in re and
  // im affects the result.
  EXPECT_EQ(band_spectrum(frame, 48000, 72, window, re, im), exact);
  EXPECT_EQ(re.size(), 4096u);
  EXPECT_EQ(im.size(), 4096u);
}

// Out-of-range values clamp to the nearest limit and NaN becomes 0, where a plain cast would be
// undefined. saturate_cast drops the fraction; round_to takes halves away from zero.
TEST(Convert, SaturatesAndRounds) {
  EXPECT_EQ(saturate_cast<std::size_t>(std::nanf("")), 0u);
  EXPECT_EQ(saturate_cast<std::size_t>(-3.0f), 0u);
  EXPECT_EQ(saturate_cast<std::uint32_t>(1e20f), UINT32_MAX);
  EXPECT_EQ(saturate_cast<std::int64_t>(-1e30f), INT64_MIN);
  EXPECT_EQ(saturate_cast<int>(2.9f), 2);
  EXPECT_EQ(round_to<int>(2.5f), 3);
  EXPECT_EQ(round_to<int>(-2.5f), -3);
  EXPECT_EQ(round_to<std::size_t>(0.5f), 1u);
}

}  // namespace
}  // namespace qd
