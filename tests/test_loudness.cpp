// Loudness measurement: checked against libebur128 (every channel mapped to
// weight 1) for the K-weighting, gating and window values, and against the
// program's own rules for short clips, the maxima, the percentile indices and
// the interpolated true peak.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "loudness/loudness.h"
#include "support/busy_pool.h"

namespace qd {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

double db_to_amp(double db) { return std::pow(10.0, db / 20.0); }

// Deterministic white noise in [-1, 1).
struct Noise {
  std::uint64_t state;
  explicit Noise(std::uint64_t seed) : state(seed * 2862933555777941757ULL + 3037000493ULL) {}
  float next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0);
  }
};

struct Segment {
  double seconds;
  double level_db;  // peak amplitude of the sine
};

// A sine in every channel, with the level changing segment by segment
// (the EBU test signals are built this way).
std::vector<float> sine_segments(const std::vector<Segment>& segs, std::size_t channels,
                                 std::uint32_t rate, double freq = 1000.0) {
  std::vector<float> out;
  std::size_t frame = 0;
  for (const Segment& s : segs) {
    const auto frames = static_cast<std::size_t>(std::llround(s.seconds * rate));
    const double amp = db_to_amp(s.level_db);
    for (std::size_t f = 0; f < frames; ++f, ++frame) {
      const auto v =
          static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * frame / rate));
      for (std::size_t c = 0; c < channels; ++c) out.push_back(v);
    }
  }
  return out;
}

enum class Kind { Sine, Noise };

// A signal whose level steps every second, different in every channel, so
// that the gates and the loudness range have something to do.
std::vector<float> varied_signal(Kind kind, std::size_t channels, std::uint32_t rate,
                                 int seconds) {
  static const double kLevels[] = {-20, -26, -14, -32, -18, -45, -23, -16};
  const std::size_t frames = static_cast<std::size_t>(rate) * seconds;
  std::vector<float> out(frames * channels);
  std::vector<Noise> noise;
  for (std::size_t c = 0; c < channels; ++c) noise.emplace_back(1234 + c);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t sec = f / rate;
    for (std::size_t c = 0; c < channels; ++c) {
      const double amp = db_to_amp(kLevels[(sec + c) % 8] - 2.0 * c);
      double v;
      if (kind == Kind::Sine) {
        const double freq = 180.0 * (c + 1) * 1.37;
        v = std::sin(2.0 * std::numbers::pi * freq * f / rate);
      } else {
        v = noise[c].next();
      }
      out[f * channels + c] = static_cast<float>(amp * v);
    }
  }
  return out;
}

// libebur128 fed 100 ms at a time: its integrated loudness and loudness range,
// and its momentary and short-term loudness after every block (NaN where its
// window would still contain the zeros it starts with).
struct Reference {
  double integrated = 0;
  double lra = 0;
  std::vector<double> momentary;
  std::vector<double> short_term;
};

Reference reference(const std::vector<float>& x, std::size_t channels, std::uint32_t rate) {
  Reference ref;
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), rate,
                                   EBUR128_MODE_I | EBUR128_MODE_LRA);
  EXPECT_NE(st, nullptr);
  for (std::size_t c = 0; c < channels; ++c) {
    ebur128_set_channel(st, static_cast<unsigned>(c), EBUR128_LEFT);
  }
  const std::size_t block = rate / 10;
  const std::size_t blocks = x.size() / channels / block;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < blocks; ++i) {
    ebur128_add_frames_float(st, x.data() + i * block * channels, block);
    double m = nan, s = nan;
    if (i >= 3) ebur128_loudness_momentary(st, &m);
    if (i >= 29) ebur128_loudness_shortterm(st, &s);
    ref.momentary.push_back(m);
    ref.short_term.push_back(s);
  }
  ebur128_loudness_global(st, &ref.integrated);
  ebur128_loudness_range(st, &ref.lra);
  ebur128_destroy(&st);
  return ref;
}

// The loudness range of EBU Tech 3342 over libebur128's short-term values
// taken every 100 ms (libebur128's own range takes one every second).
double lra_from_short_term(const std::vector<double>& short_term) {
  std::vector<double> energy;
  for (double s : short_term) {
    if (std::isnan(s) || !(s >= -70.0)) continue;
    energy.push_back(std::pow(10.0, (s + 0.691) / 10.0));
  }
  if (energy.empty()) return 0.0;
  double mean = 0;
  for (double e : energy) mean += e;
  mean /= static_cast<double>(energy.size());
  std::vector<double> kept;
  for (double e : energy) {
    if (e >= mean * 0.01) kept.push_back(e);
  }
  if (kept.size() < 2) return 0.0;
  std::sort(kept.begin(), kept.end());
  const std::size_t n = kept.size() - 1;
  const auto lo = static_cast<std::size_t>(static_cast<double>(n) * 0.1 + 0.5);
  const auto hi = static_cast<std::size_t>(static_cast<double>(n) * 0.95 + 0.5);
  return 10.0 * std::log10(kept[hi] / kept[lo]);
}

// --- Agreement with libebur128 ---------------------------------------------

struct OracleCase {
  Kind kind;
  std::size_t channels;
  std::uint32_t rate;
};

std::string case_name(const testing::TestParamInfo<OracleCase>& info) {
  const OracleCase& c = info.param;
  return std::string(c.kind == Kind::Sine ? "sine" : "noise") + "_" +
         std::to_string(c.channels) + "ch_" + std::to_string(c.rate);
}

std::vector<OracleCase> oracle_cases() {
  std::vector<OracleCase> cases;
  for (Kind kind : {Kind::Sine, Kind::Noise}) {
    for (std::uint32_t rate : {8000u, 44100u, 48000u}) {
      for (std::size_t ch = 1; ch <= 6; ++ch) cases.push_back({kind, ch, rate});
    }
    for (std::uint32_t rate : {16000u, 22050u, 32000u, 88200u, 96000u, 192000u}) {
      cases.push_back({kind, 2, rate});
    }
    cases.push_back({kind, 1, 192000});
    cases.push_back({kind, 6, 192000});
  }
  return cases;
}

class LoudnessOracle : public testing::TestWithParam<OracleCase> {};

TEST_P(LoudnessOracle, AgreesWithLibebur128) {
  const OracleCase& c = GetParam();
  const std::vector<float> x = varied_signal(c.kind, c.channels, c.rate, 12);
  const LoudnessResult r = analyze_loudness(x, c.channels, c.rate);
  const Reference ref = reference(x, c.channels, c.rate);

  ASSERT_EQ(r.block_len, c.rate / 10);
  ASSERT_EQ(r.momentary.size(), 120u);
  ASSERT_EQ(r.short_term.size(), 120u);
  EXPECT_FALSE(r.is_short);
  ASSERT_TRUE(r.integrated.has_value());
  EXPECT_NEAR(*r.integrated, ref.integrated, 0.01);
  ASSERT_TRUE(r.lra.has_value());
  EXPECT_NEAR(*r.lra, lra_from_short_term(ref.short_term), 0.01);

  double max_m = -1e9, max_s = -1e9;
  for (std::size_t i = 0; i < r.momentary.size(); ++i) {
    if (i >= 3) {
      EXPECT_NEAR(r.momentary[i], ref.momentary[i], 0.01) << "momentary block " << i;
      max_m = std::max(max_m, ref.momentary[i]);
    }
    if (i >= 29) {
      EXPECT_NEAR(r.short_term[i], ref.short_term[i], 0.01) << "short-term block " << i;
      max_s = std::max(max_s, ref.short_term[i]);
    }
  }
  ASSERT_TRUE(r.max_momentary && r.max_short_term);
  EXPECT_NEAR(*r.max_momentary, max_m, 0.01);
  EXPECT_NEAR(*r.max_short_term, max_s, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Signals, LoudnessOracle, testing::ValuesIn(oracle_cases()), case_name);

// EBU Tech 3341 cases 1-5 (integrated loudness) and Tech 3342 cases 1-4
// (loudness range): 1 kHz stereo sines at 48 kHz.
struct EbuCase {
  const char* name;
  std::vector<Segment> segments;
  double integrated;  // expected, or NaN when the case is about the range
  double lra;         // expected, or NaN
};

TEST(LoudnessEbu, TechCasesMatchNominalAndLibebur128) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<EbuCase> cases = {
      {"3341-1", {{20, -23}}, -23, nan},
      {"3341-2", {{20, -33}}, -33, nan},
      {"3341-3", {{10, -36}, {60, -23}, {10, -36}}, -23, nan},
      {"3341-4", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23, nan},
      {"3341-5", {{20, -26}, {20.1, -20}, {20, -26}}, -23, nan},
      {"3342-1", {{20, -20}, {20, -30}}, nan, 10},
      {"3342-2", {{20, -20}, {20, -15}}, nan, 5},
      {"3342-3", {{20, -40}, {20, -20}}, nan, 20},
      {"3342-4", {{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, nan, 15},
  };
  for (const EbuCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> x = sine_segments(c.segments, 2, 48000);
    const LoudnessResult r = analyze_loudness(x, 2, 48000);
    const Reference ref = reference(x, 2, 48000);
    ASSERT_TRUE(r.integrated.has_value());
    EXPECT_NEAR(*r.integrated, ref.integrated, 0.01);
    ASSERT_TRUE(r.lra.has_value());
    EXPECT_NEAR(*r.lra, ref.lra, 0.01);
    EXPECT_NEAR(*r.lra, lra_from_short_term(ref.short_term), 0.01);
    if (!std::isnan(c.integrated)) {
      EXPECT_NEAR(*r.integrated, c.integrated, 0.1);
    }
    if (!std::isnan(c.lra)) {
      EXPECT_NEAR(*r.lra, c.lra, 0.1);
    }
  }
  // Cases 1 and 2 also fix the momentary and short-term maxima.
  for (double level : {-23.0, -33.0}) {
    const LoudnessResult r = analyze_loudness(sine_segments({{20, level}}, 2, 48000), 2, 48000);
    ASSERT_TRUE(r.max_momentary && r.max_short_term);
    EXPECT_NEAR(*r.max_momentary, level, 0.1);
    EXPECT_NEAR(*r.max_short_term, level, 0.1);
  }
}

// --- The program's own rules -------------------------------------------------

TEST(Loudness, DigitalSilence) {
  const std::vector<float> x(48000 * 10 * 2, 0.0f);
  const LoudnessResult r = analyze_loudness(x, 2, 48000);
  ASSERT_EQ(r.momentary.size(), 100u);
  ASSERT_EQ(r.short_term.size(), 100u);
  for (float v : r.momentary) EXPECT_EQ(v, kNegInf);
  for (float v : r.short_term) EXPECT_EQ(v, kNegInf);
  EXPECT_FALSE(r.integrated || r.lra || r.max_momentary || r.max_short_term);
  EXPECT_EQ(r.sample_peak_db, kNegInf);
  EXPECT_EQ(r.rms_db, kNegInf);
  EXPECT_EQ(r.true_peak_db, kNegInf);
  EXPECT_FALSE(r.is_short);
}

TEST(Loudness, FullScaleSineAndChannelWeights) {
  const std::vector<float> stereo = sine_segments({{10, 0.0}}, 2, 48000);
  const std::vector<float> mono = sine_segments({{10, 0.0}}, 1, 48000);
  const LoudnessResult s = analyze_loudness(stereo, 2, 48000);
  const LoudnessResult m = analyze_loudness(mono, 1, 48000);
  ASSERT_TRUE(s.integrated && m.integrated);
  EXPECT_NEAR(*s.integrated, 0.0, 0.02);
  EXPECT_NEAR(*m.integrated, -3.01, 0.02);
  EXPECT_NEAR(*s.integrated - *m.integrated, 10.0 * std::log10(2.0), 0.001);
  EXPECT_NEAR(s.sample_peak_db, 0.0, 0.001);
  EXPECT_NEAR(s.rms_db, -3.0103, 0.001);
  EXPECT_GE(s.true_peak_db, s.sample_peak_db);

  // Every channel counts with weight 1, also the ones that surround
  // weighting would raise or drop (4th and later of a 6-channel signal).
  std::vector<float> six(mono.size() * 6, 0.0f);
  for (std::size_t f = 0; f < mono.size(); ++f) six[f * 6 + 3] = mono[f];
  const LoudnessResult only_lfe = analyze_loudness(six, 6, 48000);
  ASSERT_TRUE(only_lfe.integrated);
  EXPECT_NEAR(*only_lfe.integrated, *m.integrated, 1e-4);
}

TEST(Loudness, ShortClipRule) {
  // 300 ms (three full blocks) and 250 ms (the third block half full).
  for (double seconds : {0.3, 0.25}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> x = sine_segments({{seconds, -20.0}}, 2, 48000);
    const LoudnessResult r = analyze_loudness(x, 2, 48000);
    EXPECT_TRUE(r.is_short);
    ASSERT_EQ(r.momentary.size(), 3u);
    ASSERT_EQ(r.short_term.size(), 3u);
    const float v = r.momentary[0];
    // The clip's whole energy over its frames: a steady sine at -20 dBFS in
    // both channels measures about -20 LUFS.
    EXPECT_NEAR(v, -20.0, 0.05);
    for (float s : r.momentary) EXPECT_EQ(s, v);
    for (float s : r.short_term) EXPECT_EQ(s, v);
    ASSERT_TRUE(r.integrated && r.max_momentary && r.max_short_term);
    EXPECT_EQ(*r.integrated, v);
    EXPECT_EQ(*r.max_momentary, v);
    EXPECT_EQ(*r.max_short_term, v);
    EXPECT_FALSE(r.lra);
  }

  // A silent short clip has no loudness at all, and a single frame has its
  // sample value as true peak.
  const LoudnessResult silent = analyze_loudness(std::vector<float>(1000, 0.0f), 1, 48000);
  EXPECT_TRUE(silent.is_short);
  ASSERT_EQ(silent.momentary.size(), 1u);
  EXPECT_EQ(silent.momentary[0], kNegInf);
  EXPECT_FALSE(silent.integrated || silent.max_momentary || silent.max_short_term);

  const std::vector<float> one = {0.5f, -0.25f};
  const LoudnessResult single = analyze_loudness(one, 2, 44100);
  EXPECT_TRUE(single.is_short);
  EXPECT_EQ(single.momentary.size(), 1u);
  EXPECT_FLOAT_EQ(single.sample_peak_db, 20.0f * std::log10(0.5f));
  EXPECT_EQ(single.true_peak_db, single.sample_peak_db);
}

TEST(Loudness, BlockCountBoundaries) {
  // Exactly 4 blocks: not short, one gating window, no range.
  {
    const LoudnessResult r = analyze_loudness(sine_segments({{0.4, -20.0}}, 1, 48000), 1, 48000);
    EXPECT_FALSE(r.is_short);
    ASSERT_EQ(r.momentary.size(), 4u);
    ASSERT_TRUE(r.integrated && r.max_momentary);
    EXPECT_EQ(*r.max_momentary, r.momentary[3]);
    EXPECT_EQ(*r.integrated, r.momentary[3]);
    EXPECT_FALSE(r.lra || r.max_short_term);
  }
  // 30 blocks: one short-term window, so a maximum but no range; 31 blocks of
  // a steady sine: two equal values, a range of about 0.
  {
    const LoudnessResult r = analyze_loudness(sine_segments({{3.0, -20.0}}, 1, 48000), 1, 48000);
    ASSERT_EQ(r.short_term.size(), 30u);
    ASSERT_TRUE(r.max_short_term);
    EXPECT_EQ(*r.max_short_term, r.short_term[29]);
    EXPECT_FALSE(r.lra);
    const LoudnessResult r31 =
        analyze_loudness(sine_segments({{3.1, -20.0}}, 1, 48000), 1, 48000);
    ASSERT_TRUE(r31.lra);
    EXPECT_NEAR(*r31.lra, 0.0, 0.01);
  }
  // A partial last block counts with its own frame count: a steady sine keeps
  // its loudness up to the end. Blocks follow frames / block_len rounded up.
  {
    const std::size_t frames = 44100 + 2205;  // 10.5 blocks at 44.1 kHz
    const std::vector<float> x = sine_segments({{frames / 44100.0, -20.0}}, 1, 44100);
    ASSERT_EQ(x.size(), frames);
    const LoudnessResult r = analyze_loudness(x, 1, 44100);
    ASSERT_EQ(r.momentary.size(), 11u);
    EXPECT_NEAR(r.momentary[10], r.momentary[9], 0.01);
    EXPECT_NEAR(r.short_term[10], r.short_term[9], 0.01);
  }
}

TEST(Loudness, MaximaCountOnlyFullWindows) {
  // A loud first block and silence after it: the partial windows at the start
  // are louder than any full window.
  std::vector<float> x = sine_segments({{0.1, -10.0}, {3.9, -200.0}}, 1, 48000);
  const LoudnessResult r = analyze_loudness(x, 1, 48000);
  ASSERT_EQ(r.momentary.size(), 40u);
  ASSERT_TRUE(r.max_momentary && r.max_short_term);
  EXPECT_EQ(*r.max_momentary, r.momentary[3]);
  EXPECT_LT(*r.max_momentary, r.momentary[0] - 5.0f);
  EXPECT_EQ(*r.max_short_term, r.short_term[29]);
  EXPECT_LT(*r.max_short_term, r.short_term[0] - 14.0f);
}

TEST(Loudness, RangePercentileIndicesRoundHalfAwayFromZero) {
  // A sine rising by 0.3 dB per block gives strictly rising short-term values,
  // all inside the gates; with m values the range is value[round(0.95 (m-1))]
  // − value[round(0.1 (m-1))]. m = 6 and 26 put the low index on a tie
  // (0.5 → 1, 2.5 → 3).
  struct Case {
    std::size_t m, lo, hi;
  };
  for (const Case c : {Case{2, 0, 1}, Case{6, 1, 5}, Case{26, 3, 24}}) {
    SCOPED_TRACE(c.m);
    const std::size_t blocks = 29 + c.m;
    std::vector<Segment> segs;
    for (std::size_t i = 0; i < blocks; ++i) segs.push_back({0.1, -40.0 + 0.3 * i});
    const LoudnessResult r = analyze_loudness(sine_segments(segs, 1, 48000), 1, 48000);
    ASSERT_EQ(r.short_term.size(), blocks);
    for (std::size_t i = 30; i < blocks; ++i) ASSERT_GT(r.short_term[i], r.short_term[i - 1]);
    ASSERT_TRUE(r.lra);
    EXPECT_EQ(*r.lra, r.short_term[29 + c.hi] - r.short_term[29 + c.lo]);
  }
}

TEST(Loudness, EmptyResultForUnusableInput) {
  struct Case {
    std::size_t samples, channels;
    std::uint32_t rate;
  };
  for (const Case c : {Case{100, 0, 48000}, Case{100, 1, 9}, Case{100, 2, 0}, Case{1, 2, 48000},
                       Case{0, 1, 48000}}) {
    const std::vector<float> x(c.samples, 0.5f);
    const LoudnessResult r = analyze_loudness(x, c.channels, c.rate);
    EXPECT_TRUE(r.momentary.empty() && r.short_term.empty());
    EXPECT_FALSE(r.integrated || r.lra || r.max_momentary || r.max_short_term);
    EXPECT_EQ(r.block_len, c.rate / 10);
    EXPECT_EQ(r.sample_peak_db, kNegInf);
    EXPECT_EQ(r.rms_db, kNegInf);
    EXPECT_EQ(r.true_peak_db, kNegInf);
    EXPECT_FALSE(r.is_short);
  }
  // The lowest usable rate gives one-frame blocks.
  const LoudnessResult r = analyze_loudness(std::vector<float>(25, 0.1f), 1, 10);
  EXPECT_EQ(r.block_len, 1u);
  EXPECT_EQ(r.momentary.size(), 25u);
}

TEST(Loudness, SamplesOfAnIncompleteFrameCountForPeakAndRms) {
  // Three samples in stereo: one frame, and one sample left over.
  const std::vector<float> x = {0.25f, 0.25f, 0.5f};
  const LoudnessResult r = analyze_loudness(x, 2, 48000);
  EXPECT_FLOAT_EQ(r.sample_peak_db, 20.0f * std::log10(0.5f));
  EXPECT_NEAR(r.rms_db, 10.0 * std::log10((0.0625 * 2 + 0.25) / 3.0), 1e-5);
  EXPECT_EQ(r.momentary.size(), 1u);
}

TEST(Loudness, IsFiniteAt) {
  LoudnessResult r;
  r.block_len = 100;
  const std::vector<float> series = {kNegInf, -20.0f, kNegInf, -10.0f};
  struct Case {
    double frame;
    bool finite;
  };
  for (const Case c : {Case{0, false}, Case{99.9, false}, Case{100, true}, Case{250, false},
                       Case{399, true}, Case{1e12, true}, Case{-150, false},
                       Case{std::numeric_limits<double>::quiet_NaN(), false}}) {
    EXPECT_EQ(r.is_finite_at(series, c.frame), c.finite) << c.frame;
  }
  EXPECT_FALSE(r.is_finite_at({}, 0));
  r.block_len = 0;
  EXPECT_FALSE(r.is_finite_at(series, 150));
}

// --- True peak ----------------------------------------------------------------

// The rule written out plainly: every frame pair with a sample at 0.6 × peak
// or above, three positions, 32 taps summed in order.
float plain_true_peak(const std::vector<float>& x, std::size_t channels) {
  const std::size_t frames = x.size() / channels;
  float peak = 0.0f;
  for (float v : x) {
    if (std::fabs(v) > peak) peak = std::fabs(v);
  }
  if (!(peak > 0.0f)) return 0.0f;
  float co[3][32];
  for (int ph = 0; ph < 3; ++ph) {
    for (int j = 0; j < 32; ++j) {
      const double p = 0.25 * (ph + 1);
      const double xx = p + 15 - j;
      const double sinc =
          std::fabs(xx) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * xx) / (std::numbers::pi * xx);
      co[ph][j] = static_cast<float>(sinc * (0.5 + 0.5 * std::cos(std::numbers::pi * xx / 16)));
    }
  }
  float t = peak;
  const float thr = 0.6f * peak;
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t k = 0; k + 1 < frames; ++k) {
      if (!(std::fabs(x[k * channels + c]) >= thr || std::fabs(x[(k + 1) * channels + c]) >= thr))
        continue;
      for (int ph = 0; ph < 3; ++ph) {
        float y = 0.0f;
        for (int j = 0; j < 32; ++j) {
          const long f = static_cast<long>(k) - 15 + j;
          if (f < 0 || f >= static_cast<long>(frames)) continue;
          y += co[ph][j] * x[f * channels + c];
        }
        if (std::fabs(y) > t) t = std::fabs(y);
      }
    }
  }
  return t;
}

TEST(LoudnessTruePeak, MatchesThePlainRuleExactly) {
  // Lengths around the taps and the internal chunking, loud spots at the
  // edges, and high tones between the samples so that the interpolation
  // finds peaks above the sample peak at varying places.
  Noise noise(99);
  int tone = 0;
  for (std::size_t channels : {1u, 2u, 3u, 7u}) {
    for (std::size_t frames : {2u, 3u, 17u, 31u, 32u, 33u, 100u, 511u, 512u, 513u, 1030u, 4000u}) {
      SCOPED_TRACE(testing::Message() << channels << " ch, " << frames << " frames");
      std::vector<float> x(frames * channels);
      ++tone;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double f = 0.19 + 0.023 * ((tone + i % channels) % 12);
        const double phase = 2 * std::numbers::pi * f * static_cast<double>(i / channels) + tone;
        x[i] = static_cast<float>(0.6 * std::sin(phase)) + 0.1f * noise.next();
      }
      x[0] = 0.75f;
      x[(frames - 1) * channels + channels - 1] = -0.8f;
      for (std::size_t i = 7; i < x.size(); i += 613) x[i] = (i % 2 ? 0.7f : -0.72f);
      const LoudnessResult r = analyze_loudness(x, channels, 8000);
      const float expect = 20.0f * std::log10(plain_true_peak(x, channels));
      EXPECT_EQ(r.true_peak_db, expect);
      EXPECT_GE(r.true_peak_db, r.sample_peak_db);
    }
  }
}

TEST(LoudnessTruePeak, OwnRuleCases) {
  // A single full-scale sample among zeros: both peaks are 0 dB.
  {
    std::vector<float> x(4800, 0.0f);
    x[2000] = 1.0f;
    const LoudnessResult r = analyze_loudness(x, 1, 48000);
    EXPECT_EQ(r.sample_peak_db, 0.0f);
    EXPECT_EQ(r.true_peak_db, 0.0f);
  }
  // A full-scale sine at a quarter of the sample rate sampled 45° off its
  // crests: samples at ±0.707, the true peak is full scale.
  {
    std::vector<float> x(4800);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * i + std::numbers::pi / 4));
    }
    const LoudnessResult r = analyze_loudness(x, 1, 48000);
    EXPECT_NEAR(r.sample_peak_db, -3.01, 0.01);
    EXPECT_NEAR(r.true_peak_db, 0.0, 0.1);
  }
  // Only pairs near the peak are interpolated: a stretch of samples just under
  // 0.6 × peak, signed to overshoot strongly between them, is not looked at.
  {
    std::vector<float> x(4000, 0.0f);
    x[3500] = 1.0f;
    for (int j = 0; j < 32; ++j) {
      const double xx = 0.5 + 15 - j;
      x[1000 - 15 + j] = std::sin(std::numbers::pi * xx) / xx > 0 ? 0.59f : -0.59f;
    }
    const LoudnessResult r = analyze_loudness(x, 1, 48000);
    EXPECT_EQ(r.true_peak_db, 0.0f);
    EXPECT_GT(plain_true_peak(std::vector<float>(x.begin(), x.begin() + 2000), 1), 1.2f);
  }
  // The same next to a sample that just reaches the threshold: only the two
  // pairs that hold it are interpolated, not their neighbours.
  {
    std::vector<float> x(4000, 0.0f);
    x[3500] = 1.0f;
    for (int j = 0; j < 32; ++j) {
      const double xx = 0.5 + 15 - j;
      x[1002 - 15 + j] = std::sin(std::numbers::pi * xx) / xx > 0 ? 0.59f : -0.59f;
    }
    x[1000] = 0.6f;
    const LoudnessResult r = analyze_loudness(x, 1, 48000);
    EXPECT_EQ(r.true_peak_db, 20.0f * std::log10(plain_true_peak(x, 1)));
  }
  // NaN samples are passed over by both peaks.
  {
    std::vector<float> x(4800, 0.0f);
    x[100] = 0.5f;
    x[101] = std::numeric_limits<float>::quiet_NaN();
    const LoudnessResult r = analyze_loudness(x, 1, 48000);
    EXPECT_FLOAT_EQ(r.sample_peak_db, 20.0f * std::log10(0.5f));
    EXPECT_GE(r.true_peak_db, r.sample_peak_db);
    EXPECT_TRUE(std::isfinite(r.true_peak_db));
  }
}

TEST(Loudness, NonFiniteSamplesDoNotPoisonTheRest) {
  // One NaN or infinite sample counts as silence for the loudness and the
  // RMS; it would otherwise turn every later block into NaN, or (an infinity
  // passed on as the largest float) into a loudness of +730 LUFS with no
  // range. The peaks keep their own rule: NaN is passed over, infinity is
  // the largest value.
  const std::vector<float> clean_x = sine_segments({{40, -9.0}}, 2, 48000);
  const LoudnessResult clean = analyze_loudness(clean_x, 2, 48000);
  ASSERT_TRUE(clean.integrated && clean.lra);
  EXPECT_NEAR(*clean.integrated, -9.0, 0.1);
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float bad;
    float sample_peak_db;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), clean.sample_peak_db},
      {inf, inf},
      {-inf, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad);
    std::vector<float> x = clean_x;
    x[48000 * 2 + 1] = c.bad;
    const LoudnessResult r = analyze_loudness(x, 2, 48000);
    ASSERT_TRUE(r.integrated && r.lra && r.max_momentary && r.max_short_term);
    EXPECT_NEAR(*r.integrated, -9.0, 0.1);
    EXPECT_NEAR(*r.integrated, *clean.integrated, 0.01);
    EXPECT_NEAR(*r.lra, *clean.lra, 0.01);
    EXPECT_NEAR(*r.max_momentary, *clean.max_momentary, 0.01);
    EXPECT_NEAR(*r.max_short_term, *clean.max_short_term, 0.01);
    EXPECT_NEAR(r.rms_db, clean.rms_db, 0.01);
    for (float v : r.momentary) EXPECT_TRUE(std::isfinite(v));
    for (float v : r.short_term) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(r.sample_peak_db, c.sample_peak_db);
    EXPECT_GE(r.true_peak_db, r.sample_peak_db);
  }

  // In an incomplete last frame, an infinity stays out of the RMS as well.
  std::vector<float> tail = clean_x;
  tail.push_back(inf);
  const LoudnessResult t = analyze_loudness(tail, 2, 48000);
  EXPECT_NEAR(t.rms_db, clean.rms_db, 0.01);
  EXPECT_EQ(t.sample_peak_db, inf);
}

// --- The same values on any number of threads ----------------------------------

// Noise whose level changes every half second, with a loud burst every 3 s,
// different in every channel. Made without library maths, so that its
// samples are the same on every machine.
std::vector<float> stepped_noise(std::size_t channels, std::uint32_t rate, std::size_t frames,
                                 std::uint64_t seed) {
  static const float kLevels[] = {0.1f, 0.05f, 0.2f, 0.025f, 0.12f, 0.006f, 0.07f, 0.16f};
  std::vector<float> out(frames * channels);
  std::uint64_t s = seed * 2862933555777941757ULL + 3037000493ULL;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t step = f / (rate / 2);
    for (std::size_t c = 0; c < channels; ++c) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      const float noise = static_cast<float>(static_cast<double>(s >> 11) * 0x1.0p-52 - 1.0);
      float amp = kLevels[(step + 3 * c) % 8];
      if (f % (rate * 3) < 64) amp = 0.9f;
      out[f * channels + c] = amp * noise;
    }
  }
  return out;
}

// FNV-1a over the bit patterns of every value of a result.
std::uint64_t fingerprint(const LoudnessResult& r) {
  std::uint64_t h = 1469598103934665603ULL;
  auto bytes = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ULL;
    }
  };
  auto opt = [&](const std::optional<float>& v) {
    const unsigned char present = v ? 1 : 0;
    bytes(&present, 1);
    if (v) bytes(&*v, 4);
  };
  for (float v : r.momentary) bytes(&v, 4);
  for (float v : r.short_term) bytes(&v, 4);
  opt(r.integrated);
  opt(r.lra);
  opt(r.max_momentary);
  opt(r.max_short_term);
  bytes(&r.sample_peak_db, 4);
  bytes(&r.rms_db, 4);
  bytes(&r.true_peak_db, 4);
  const std::uint64_t block_len = r.block_len;
  bytes(&block_len, 8);
  const unsigned char is_short = r.is_short ? 1 : 0;
  bytes(&is_short, 1);
  return h;
}

void expect_same_bits(const LoudnessResult& a, const LoudnessResult& b) {
  auto bits = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
  };
  auto opt_bits = [](const std::optional<float>& v) -> std::optional<std::uint32_t> {
    if (!v) return std::nullopt;
    return std::bit_cast<std::uint32_t>(*v);
  };
  EXPECT_EQ(bits(a.momentary), bits(b.momentary));
  EXPECT_EQ(bits(a.short_term), bits(b.short_term));
  EXPECT_EQ(opt_bits(a.integrated), opt_bits(b.integrated));
  EXPECT_EQ(opt_bits(a.lra), opt_bits(b.lra));
  EXPECT_EQ(opt_bits(a.max_momentary), opt_bits(b.max_momentary));
  EXPECT_EQ(opt_bits(a.max_short_term), opt_bits(b.max_short_term));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.sample_peak_db), std::bit_cast<std::uint32_t>(b.sample_peak_db));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.rms_db), std::bit_cast<std::uint32_t>(b.rms_db));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.true_peak_db), std::bit_cast<std::uint32_t>(b.true_peak_db));
  EXPECT_EQ(a.block_len, b.block_len);
  EXPECT_EQ(a.is_short, b.is_short);
}

struct GoldenCase {
  std::size_t channels;
  std::uint32_t rate;
  std::size_t frames;
  std::uint64_t seed;
  std::uint64_t fingerprint;  // of the single-threaded measurement before it was spread over threads
};

TEST(LoudnessThreads, EveryThreadCountGivesTheSameBitsAsBefore) {
  // Minutes of signal with lengths that end inside a block and a chunk of
  // frame pairs; one case holds a NaN sample. The fingerprints were taken
  // from the measurement as it was before the work was spread over threads
  // (they depend on the C library's tan and log10, so they hold for the
  // Debian build this program is made with).
  const GoldenCase cases[] = {
      {2, 44100, 44100 * 180 + 1234, 1, 0x67d5d9ef44e98c89ULL},
      {1, 22050, 22050 * 65 + 17, 2, 0x408c2687075bab7aULL},
      {5, 48000, 48000 * 40 + 4799, 3, 0x9585c873b354440bULL},
      {8, 48000, 48000 * 35, 4, 0xb2e343e9ff920c10ULL},
      {3, 96000, 96000 * 31, 5, 0xb6583606cdd1b3efULL},
      {2, 44100, 44100 * 2 + 5, 6, 0xe3c23bb5050fda52ULL},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.rate << " Hz, seed " << c.seed);
    std::vector<float> x = stepped_noise(c.channels, c.rate, c.frames, c.seed);
    if (c.seed == 3) x[1000 * c.channels + 2] = std::numeric_limits<float>::quiet_NaN();
    const LoudnessResult one = analyze_loudness(x, c.channels, c.rate, 1);
    EXPECT_EQ(fingerprint(one), c.fingerprint);
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      expect_same_bits(analyze_loudness(x, c.channels, c.rate, threads), one);
    }
    expect_same_bits(analyze_loudness(x, c.channels, c.rate), one);
  }
}

TEST(LoudnessThreads, TruePeakRangesMeetAtOddPlaces) {
  // Short signals on many threads: the true peak then runs on ranges of
  // one chunk of 512 frame pairs each, and the loudest spots sit right at
  // and beside the range boundaries, at the ends, and in an incomplete last
  // frame.
  Noise noise(7);
  for (std::size_t channels : {1u, 2u, 3u}) {
    for (std::size_t frames : {2u, 511u, 512u, 513u, 1023u, 1025u, 5000u}) {
      SCOPED_TRACE(testing::Message() << channels << " ch, " << frames << " frames");
      std::vector<float> x(frames * channels);
      for (float& v : x) v = 0.3f * noise.next();
      for (std::size_t at : {std::size_t{0}, frames - 1, std::size_t{511}, std::size_t{512},
                             std::size_t{513}, std::size_t{1023}, std::size_t{1024}}) {
        if (at < frames) x[at * channels + at % channels] = at % 2 ? 0.8f : -0.79f;
      }
      const float expect = 20.0f * std::log10(plain_true_peak(x, channels));
      for (unsigned threads : {1u, 2u, 5u, 16u}) {
        SCOPED_TRACE(threads);
        const LoudnessResult r = analyze_loudness(x, channels, 8000, threads);
        EXPECT_EQ(r.true_peak_db, expect);
        expect_same_bits(r, analyze_loudness(x, channels, 8000, 1));
      }
      x.push_back(0.95f);  // an incomplete last frame: counts for the sample peak
      for (unsigned threads : {1u, 4u}) {
        EXPECT_EQ(analyze_loudness(x, channels, 8000, threads).sample_peak_db,
                  20.0f * std::log10(0.95f));
      }
    }
  }
}

// --- Measured while the samples arrive -----------------------------------------

// Pushes the signal in pieces of varying sizes (some ending inside a frame,
// some longer than the stream's own pieces) and gives the stream's result.
LoudnessResult measure_streamed(const std::vector<float>& x, std::size_t channels,
                                std::uint32_t rate, unsigned threads, std::uint64_t seed) {
  LoudnessStream stream(channels, rate, threads);
  std::uint64_t s = seed;
  std::size_t at = 0;
  while (at < x.size()) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t sizes[] = {1, 3, 1152 * channels, 4096 * channels + 1, 70000, 16384 * channels};
    const std::size_t n = std::min(x.size() - at, sizes[(s >> 33) % 6]);
    stream.push({x.data() + at, n});
    at += n;
  }
  return stream.finish(x);
}

TEST(LoudnessStreamTest, GivesTheSameBitsAsTheWholeSignal) {
  const GoldenCase cases[] = {
      {2, 44100, 44100 * 100 + 1234, 1, 0},
      {1, 22050, 22050 * 65 + 17, 2, 0},
      {5, 48000, 48000 * 40 + 4799, 3, 0},
      {3, 8000, 8000 * 2 + 1, 7, 0},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.rate << " Hz");
    std::vector<float> x = stepped_noise(c.channels, c.rate, c.frames, c.seed);
    x[777 * c.channels] = std::numeric_limits<float>::quiet_NaN();
    x[5000 * c.channels + c.channels - 1] = -std::numeric_limits<float>::infinity();
    const LoudnessResult whole = analyze_loudness(x, c.channels, c.rate, 1);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      expect_same_bits(measure_streamed(x, c.channels, c.rate, threads, threads), whole);
    }
    x.push_back(0.5f);  // an incomplete last frame
    expect_same_bits(measure_streamed(x, c.channels, c.rate, 4, 9),
                     analyze_loudness(x, c.channels, c.rate, 1));
  }
}

TEST(LoudnessStreamTest, ShortAndUnusableSignals) {
  // Shorter than 400 ms, shorter than one of its pieces, a single frame.
  for (std::size_t frames : {std::size_t{1}, std::size_t{300}, std::size_t{14400}}) {
    const std::vector<float> x = stepped_noise(2, 48000, frames, 11);
    expect_same_bits(measure_streamed(x, 2, 48000, 3, 1), analyze_loudness(x, 2, 48000, 1));
  }
  // Nothing pushed; no channels; a rate under 10; fewer samples than channels.
  {
    LoudnessStream none(2, 48000, 3);
    expect_same_bits(none.finish({}), analyze_loudness({}, 2, 48000, 1));
  }
  const std::vector<float> x(100, 0.5f);
  for (auto [ch, rate] : {std::pair<std::size_t, std::uint32_t>{0, 48000}, {1, 9}, {200, 48000}}) {
    LoudnessStream bad(ch, rate, 2);
    bad.push(x);
    expect_same_bits(bad.finish(x), analyze_loudness(x, ch, rate, 1));
  }
}

TEST(LoudnessStreamTest, SamplesOtherThanThePushedOnesAreMeasuredFromTheStart) {
  const std::vector<float> x = stepped_noise(2, 44100, 44100 * 5, 12);
  LoudnessStream stream(2, 44100, 3);
  stream.push({x.data(), x.size() / 2});  // the decoder stopped half-way, say
  expect_same_bits(stream.finish(x), analyze_loudness(x, 2, 44100, 1));
  // Dropped without finish: its threads end on their own.
  LoudnessStream dropped(2, 44100, 4);
  dropped.push(x);
}

// The stream reads the samples where they were pushed, as a decoder's buffer
// holds them: until release(), they stay; afterwards the buffer may move
// (here it is copied and the old one overwritten) and pushing goes on from
// the new place. The beside pass sees every whole frame once, in order.
TEST(LoudnessStreamTest, ReadsSamplesInPlaceAcrossMovesOfTheBuffer) {
  std::vector<float> x = stepped_noise(2, 44100, 44100 * 30 + 7, 21);
  x[2 * 100000] = std::numeric_limits<float>::quiet_NaN();
  const LoudnessResult whole = analyze_loudness(x, 2, 44100, 1);
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<float> beside_seen;
    LoudnessStream stream(2, 44100, threads, [&](std::span<const float> p) {
      EXPECT_EQ(p.size() % 2, 0u);
      beside_seen.insert(beside_seen.end(), p.begin(), p.end());
    });
    // Grows like a decoder's buffer: a quarter more each time it is full.
    auto buffer = std::make_unique<float[]>(4096);
    std::size_t capacity = 4096, at = 0;
    int moves = 0;
    while (at < x.size()) {
      const std::size_t n = std::min<std::size_t>(x.size() - at, 1152 * 2);
      if (at + n > capacity) {
        stream.release();
        const std::size_t grown = std::max(at + n, capacity + capacity / 4);
        auto bigger = std::make_unique<float[]>(grown);
        std::copy(buffer.get(), buffer.get() + at, bigger.get());
        std::fill(buffer.get(), buffer.get() + capacity, 100.0f);  // read now, it would show
        buffer = std::move(bigger);
        capacity = grown;
        ++moves;
      }
      std::copy(x.begin() + at, x.begin() + at + n, buffer.get() + at);
      stream.push({buffer.get() + at, n});
      at += n;
    }
    EXPECT_GT(moves, 10);
    expect_same_bits(stream.finish({buffer.get(), x.size()}), whole);
    ASSERT_EQ(beside_seen.size(), x.size());
    EXPECT_EQ(std::memcmp(beside_seen.data(), x.data(), beside_seen.size() * sizeof(float)), 0);
  }
}

// The stream's lanes need no free thread of the program's pool: while the
// pool is busy, the pusher runs them itself when the ring is full, and
// finish() runs what is left.
TEST(LoudnessStreamTest, MeasuresWhileThePoolIsBusy) {
  std::vector<float> x = stepped_noise(2, 44100, 44100 * 100 + 3, 31);
  const LoudnessResult whole = analyze_loudness(x, 2, 44100, 1);
  LoudnessResult streamed, spread;
  {
    qd::pool_test::BusyPool busy;
    EXPECT_TRUE(qd::pool_test::returns_in_time([&] {
      streamed = measure_streamed(x, 2, 44100, 8, 5);
      spread = analyze_loudness(x, 2, 44100, 8);
    }));
  }
  expect_same_bits(streamed, whole);
  expect_same_bits(spread, whole);
}

TEST(LoudnessStreamTest, APieceThatWouldStartInsideAFrameIsMeasuredFromTheStart) {
  // Runs that end inside a frame are fine while the next one continues them
  // in memory; one that does not cannot be filtered on the way.
  const std::vector<float> x = stepped_noise(2, 48000, 48000 * 3, 22);
  std::vector<float> copy = x;
  LoudnessStream stream(2, 48000, 3);
  stream.push({x.data(), 1001});
  stream.push({x.data() + 1001, 1001});
  stream.push({copy.data() + 2002, 3});  // elsewhere, and inside a frame
  stream.push({copy.data() + 2005, copy.size() - 2005});
  expect_same_bits(stream.finish(x), analyze_loudness(x, 2, 48000, 1));
}

}  // namespace
}  // namespace qd
