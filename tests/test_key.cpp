/*
 * Checks key detection on synthesised sound whose key and tuning are known, then the reading and
 * writing of key names. The sample builders turn pitches into sines through freq_of; detect_key
 * gives an optional result, empty when the input is too short, too quiet or has too few peaks. The
 * KeyFromChroma tests skip the audio and pass twelve pitch-class values straight to the matching
 * step, with pearson as an independent reference. The KeyNames tests go between text, ParsedKey,
 * labels and Camelot codes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "key/key.h"

namespace qd {
namespace {

// Pitch 69 is 440 Hz, twelve steps double the frequency and 100 cents make one step. Pitch 60
// gives about 261.6 Hz.
double freq_of(double pitch, double cents = 0.0) { return 440.0 * std::pow(2.0, (pitch - 69.0 + cents / 100.0) / 12.0); }

// Mono sum of equal sines (one per pitch), each chord held for `secs`.
std::vector<float> chords(const std::vector<std::vector<int>>& seq, double secs, std::uint32_t rate,
                          double cents = 0.0, std::size_t channels = 1) {
  const auto per = static_cast<std::size_t>(secs * rate);
  std::vector<float> out(per * seq.size() * channels);
  for (std::size_t c = 0; c < seq.size(); ++c) {
    // The amplitude is shared among the notes, so their sum stays within 0.8 and does not clip:
    // three notes get about 0.267 each.
    const double amp = 0.8 / static_cast<double>(seq[c].size());
    for (const int p : seq[c]) {
      // The phase step per frame in radians. The frame counter starts again with each chord, so
      // the phase does too.
      const double w = 2.0 * std::numbers::pi * freq_of(p, cents) / rate;
      for (std::size_t i = 0; i < per; ++i) {
        const auto v = static_cast<float>(amp * std::sin(w * static_cast<double>(i)));
        // Samples are interleaved, with the same value in each channel of a frame. Adding up the
        // pitches relies on the vector starting at zero.
        for (std::size_t ch = 0; ch < channels; ++ch) out[((c * per) + i) * channels + ch] += v;
      }
    }
  }
  return out;
}

// A multiple of 12, so offsets from it are pitch classes directly: C4 + 4 is E and C4 + 7 is G.
constexpr int C4 = 60;

TEST(DetectKey, SineChordsAndCadence) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> seq;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"C E G", {{C4, C4 + 4, C4 + 7}}, "C Dur"},
      {"A C E", {{57, C4, C4 + 4}}, "A Moll"},
      {"C F G C", {{C4, C4 + 4, C4 + 7}, {C4 + 5, C4 + 9, C4 + 12}, {C4 + 7, C4 + 11, C4 + 14}, {C4, C4 + 4, C4 + 7}},
       "C Dur"},
      {"F# A# C#", {{66, 70, 73}}, "F# Dur"},
      {"D F A, stereo", {{62, 65, 69}}, "D Moll"},
  };
  for (const Case& c : cases) {
    // The ending of the row's name selects two channels, so renaming the row changes what it
    // tests.
    const std::size_t ch = std::string(c.name).ends_with("stereo") ? 2 : 1;
    const auto s = chords(c.seq, 3.0, 44100, 0.0, ch);
    const auto k = detect_key(s, ch, 44100);
    // Has to end the test on an empty result, because the lines below dereference k.
    ASSERT_TRUE(k.has_value()) << c.name;
    EXPECT_EQ(k->label(), c.label) << c.name;
    EXPECT_GT(k->corr, 0.5f) << c.name;
    EXPECT_GE(k->gap, 0.0f) << c.name;
    EXPECT_NEAR(k->tuning_cents, 0.0f, 1.0f) << c.name;
  }
}

TEST(DetectKey, TuningEstimate) {
  // These offsets stay within half a semitone, 50 cents, so the nearest pitch is still the
  // intended one and the label remains C major. Beyond that, the chord would lie closer to its
  // neighbour.
  for (const double cents : {-40.0, -17.0, 0.0, 12.5, 23.4, 45.0}) {
    const auto s = chords({{C4, C4 + 4, C4 + 7}}, 4.0, 48000, cents);
    const auto k = detect_key(s, 1, 48000);
    ASSERT_TRUE(k.has_value()) << cents;
    EXPECT_NEAR(k->tuning_cents, cents, 1.0) << cents;
    EXPECT_EQ(k->label(), "C Dur") << cents;
  }
  // A lone 446 Hz sine over more than 50 analysed frames.
  std::vector<float> s(44100 * 6);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 446.0 * i / 44100.0));
  const auto k = detect_key(s, 1, 44100);
  ASSERT_TRUE(k.has_value());
  // The expected value is about 23.4 cents above the 440 Hz pitch.
  EXPECT_NEAR(k->tuning_cents, 1200.0 * std::log2(446.0 / 440.0), 1.0);
}

// Ten sines give ten peaks per analysed frame: enough for a result from the
// shortest accepted track (four frames of N points: 6 analysed frames).
std::vector<float> ten_sines(std::size_t frames, std::uint32_t rate, float amp = 0.05f) {
  std::vector<float> s(frames);
  // C, E and G over several octaves: many peaks, but only the notes of one chord. With the default
  // amplitude, ten sines add up to 0.5 at most.
  const int pitches[10] = {48, 52, 55, 60, 64, 67, 72, 76, 79, 84};
  for (const int p : pitches) {
    const double w = 2.0 * std::numbers::pi * freq_of(p) / rate;
    for (std::size_t i = 0; i < frames; ++i) s[i] += amp * static_cast<float>(std::sin(w * static_cast<double>(i)));
  }
  return s;
}

TEST(DetectKey, LengthAndRateLimits) {
  // 44.1 kHz: N = 8192, at least 32768 frames.
  EXPECT_FALSE(detect_key(ten_sines(32767, 44100), 1, 44100).has_value());
  // Four times 8192 is 32768, so one frame less, as above, is refused.
  EXPECT_TRUE(detect_key(ten_sines(32768, 44100), 1, 44100).has_value());
  // 8 kHz: N = 2048, at least 8192 frames; 7999 Hz is too low a rate.
  EXPECT_FALSE(detect_key(ten_sines(8191, 8000), 1, 8000).has_value());
  EXPECT_TRUE(detect_key(ten_sines(8192, 8000), 1, 8000).has_value());
  // 20000 frames are well over the 8192 that suffice at 8 kHz, so the rate is what gets refused
  // here.
  EXPECT_FALSE(detect_key(ten_sines(20000, 7999), 1, 7999).has_value());
  // 96 kHz: N = 32768.
  EXPECT_FALSE(detect_key(ten_sines(131071, 96000), 1, 96000).has_value());
  EXPECT_TRUE(detect_key(ten_sines(131072, 96000), 1, 96000).has_value());
  // No channels, silence, too few peaks.
  const auto s = ten_sines(50000, 44100);
  // s is long enough at this rate, which leaves the channel count of zero as the reason for the
  // empty result.
  EXPECT_FALSE(detect_key(s, 0, 44100).has_value());
  EXPECT_FALSE(detect_key(std::vector<float>(100000, 0.0f), 1, 44100).has_value());
  // Three sines give far fewer peaks per frame than ten_sines does, so about the length that just
  // passed is not enough here.
  EXPECT_FALSE(detect_key(chords({{C4, C4 + 4, C4 + 7}}, 32768.0 / 44100.0, 44100), 1, 44100).has_value());
}

// Damaged samples (NaN, infinities) are data like any other: no crash, and
// the finite rest still gives a key.
TEST(DetectKey, NonFiniteSamples) {
  auto s = chords({{C4, C4 + 4, C4 + 7}}, 3.0, 44100);
  // Spoils every seventh sample of the first 20000 only. The chord has 132300, so a long stretch
  // after the last infinity is untouched.
  for (std::size_t i = 0; i < 20000; i += 7) s[i] = std::numeric_limits<float>::quiet_NaN();
  s[50000] = std::numeric_limits<float>::infinity();
  s[60000] = -std::numeric_limits<float>::infinity();
  const auto k = detect_key(s, 1, 44100);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->label(), "C Dur");
  // With no finite sample at all the result is empty, not a key built on NaN.
  EXPECT_FALSE(detect_key(std::vector<float>(100000, std::numeric_limits<float>::quiet_NaN()), 1, 44100).has_value());
}

// A short loud chord (too few peaks on its own) followed by a long quiet one:
// the quiet frames count only while their level is at least 0.3 % of the
// loudest frame.
TEST(DetectKey, QuietFramesGate) {
  // 0.3 s is 13230 frames. This part sets the loudest level but cannot supply the key itself.
  const auto loud = chords({{C4, C4 + 4, C4 + 7}}, 0.3, 44100);
  const auto quiet = chords({{C4, C4 + 4, C4 + 7}}, 3.0, 44100);
  // The two ratios lie on either side of the 0.003 gate. Both parts hold the same chord at the
  // same amplitude, so the factor is also the ratio of their levels.
  for (const auto& [ratio, expect] : {std::pair{0.0034f, true}, std::pair{0.0026f, false}}) {
    std::vector<float> s = loud;
    for (const float v : quiet) s.push_back(v * ratio);
    EXPECT_EQ(detect_key(s, 1, 44100).has_value(), expect) << ratio;
  }
}

TEST(KeyFromChroma, TiesKeepProfileOrder) {
  // A flat chroma correlates 0 with every profile: C major comes first.
  std::array<float, 12> flat;
  // Equal values have no variance, so the plain correlation formula would divide zero by zero. The
  // checks for exactly 0 below would fail on NaN.
  flat.fill(0.25f);
  const KeyResult k = key_from_chroma(flat, 0.0f);
  EXPECT_EQ(k.tonic, 0u);
  EXPECT_FALSE(k.minor);
  EXPECT_EQ(k.corr, 0.0f);
  EXPECT_EQ(k.gap, 0.0f);
  // The second argument is a fraction of a semitone: 0.25 is 25 cents.
  EXPECT_FLOAT_EQ(key_from_chroma(flat, 0.25f).tuning_cents, 25.0f);
}

// Means are subtracted and the spread is divided out, so neither offset nor scale matters. Neither
// array may be constant, or the divisor is zero.
float pearson(const std::array<float, 12>& x, const std::array<float, 12>& y) {
  double mx = 0, my = 0;
  for (int i = 0; i < 12; ++i) mx += x[i] / 12.0, my += y[i] / 12.0;
  double sxy = 0, sxx = 0, syy = 0;
  for (int i = 0; i < 12; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return static_cast<float>(sxy / std::sqrt(sxx * syy));
}

TEST(KeyFromChroma, GapSkipsTheRelativeKey) {
  // The weights are indexed by semitones above the tonic, so rotating an array gives the profile
  // of another key.
  const std::array<float, 12> major = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
  const std::array<float, 12> minor = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};
  // Mostly C major with some A minor: A minor ranks second.
  std::array<float, 12> a_minor{};
  // Moves the tonic weight to pitch class 9, which is A. The weight three semitones up wraps round
  // to 0, which is C.
  for (int i = 0; i < 12; ++i) a_minor[(9 + i) % 12] = minor[i];
  std::array<float, 12> x{};
  for (int i = 0; i < 12; ++i) x[i] = 0.6f * major[i] + 0.4f * a_minor[i];
  const KeyResult k = key_from_chroma(x, 0.0f);
  EXPECT_EQ(k.label(), "C Dur");
  // Best of the candidates other than C major and A minor.
  float third = -2.0f;
  // Tries the 22 keys other than C major and A minor. third starts below -1, the lowest possible
  // correlation, so the first candidate replaces it.
  for (int t = 0; t < 12; ++t) {
    for (const bool m : {false, true}) {
      if ((t == 0 && !m) || (t == 9 && m)) continue;
      std::array<float, 12> q{};
      for (int i = 0; i < 12; ++i) q[(t + i) % 12] = (m ? minor : major)[i];
      third = std::max(third, pearson(x, q));
    }
  }
  // A minor has to lie between the winner and third. Otherwise a gap measured to the plain
  // runner-up would be the same number and the last check would prove nothing.
  EXPECT_LT(pearson(x, a_minor), k.corr);
  EXPECT_GT(pearson(x, a_minor), third);
  EXPECT_NEAR(k.gap, k.corr - third, 1e-5f);
}

TEST(KeyNames, ParseKey) {
  struct Case {
    const char* text;
    ParsedKey want;
  };
  // A default ParsedKey stands for text that is not a key.
  const ParsedKey none{};
  // Case is ignored, so "AM" is A minor. A lone "b" is the note B (11), while "bb" is B flat (10).
  // Accidentals wrap round the octave: Cb is 11 and B# is 0. Camelot numbers run from 1 to 12,
  // with leading zeros allowed, so "08 a" is A minor but "13A" and "0B" are no keys.
  const Case cases[] = {
      {"F#m", {6, KeyMode::Minor}},    {"f# min", {6, KeyMode::Minor}}, {"Eb", {3, KeyMode::Major}},
      {"Ebm", {3, KeyMode::Minor}},    {"Eb moll", {3, KeyMode::Minor}}, {"h moll", {11, KeyMode::Minor}},
      {"AM", {9, KeyMode::Minor}},     {"8A", {9, KeyMode::Minor}},      {"08 a", {9, KeyMode::Minor}},
      {"12B", {4, KeyMode::Major}},    {"Am7", none},                    {"C##", none},
      {"b", {11, KeyMode::Major}},     {"bb", {10, KeyMode::Major}},     {"bm", {11, KeyMode::Minor}},
      {"Bbm", {10, KeyMode::Minor}},   {"B b", {10, KeyMode::Major}},    {"bdur", {11, KeyMode::Major}},
      {"Abdur", none},                 {"13A", none},                    {"0B", none},
      {"+8a", {9, KeyMode::Minor}},    {"-8A", none},                    {"Cb", {11, KeyMode::Major}},
      {"B#", {0, KeyMode::Major}},     {"H#", {0, KeyMode::Major}},      {"  Eb major \t", {3, KeyMode::Major}},
      {"C\u266F Dur", {1, KeyMode::Major}}, {"E\u266D Moll", {3, KeyMode::Minor}}, {"\u3000G maj\u00A0", {7, KeyMode::Major}},
      {"Ab", {8, KeyMode::Major}},     {"eb", {3, KeyMode::Major}},      {"", none},
      {"X", none},                     {"\xff", none},                   {"C MINOR", {0, KeyMode::Minor}},
      {"99999999999999999999999A", none},
  };
  for (const Case& c : cases) {
    const ParsedKey got = parse_key(c.text);
    EXPECT_EQ(got.mode, c.want.mode) << c.text;
    // Where no key is expected, only the mode is compared.
    if (c.want.is_key()) {
      EXPECT_EQ(got.pitch_class, c.want.pitch_class) << c.text;
    }
  }
}

TEST(KeyNames, KeyFromFileName) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
  };
  // Stricter than parse_key: "8A" is a key there but not inside a file name. The first usable key
  // wins, and "X minor" is passed over in favour of the "C major" after it. Labels use sharps, so
  // Eb comes out as D#.
  const Case cases[] = {
      {"Bass_A minor_128bpm.wav", "A Moll"},
      {"Song (A# Moll).wav", "A# Moll"},
      {"Song - A# moll - B minor.wav", "A# Moll"},
      {"Ab Minor Sample", std::nullopt},
      {"Lead_Am_120.wav", std::nullopt},
      {"Pad 8A.wav", std::nullopt},
      {"[Eb Dur]", "D# Dur"},
      {"x_X minor_C major", "C Dur"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_label_from_text(c.name), c.label) << c.name;
  EXPECT_EQ(key_from_text("Song (A# Moll).wav"), (ParsedKey{10, KeyMode::Minor}));
}

TEST(KeyNames, LabelsRelativeAndCamelot) {
  // The tonic is reduced modulo 12: 13 becomes 1, C#.
  EXPECT_EQ(key_label(13, false), "C# Dur");
  EXPECT_EQ(key_label(6, true), "F# Moll");
  // The relative major lies three semitones above a minor key, 9 + 3 = 12, which wraps to C. The
  // way back from C major leads to 9, A.
  EXPECT_EQ((KeyResult{9, true}).relative_label(), "C Dur");
  EXPECT_EQ((KeyResult{0, false}).relative_label(), "A Moll");
  EXPECT_EQ((KeyResult{23, true}).label(), "B Moll");  // damaged cache value
  // 23 reduces to 11, and 11 + 3 = 14 wraps to 2, D.
  EXPECT_EQ((KeyResult{23, true}).relative_label(), "D Dur");
  // Every Camelot code reads back as its own key.
  for (std::size_t pc = 0; pc < 12; ++pc) {
    for (const bool minor : {false, true}) {
      EXPECT_EQ(parse_key(camelot_code(pc, minor)), (ParsedKey{pc, minor ? KeyMode::Minor : KeyMode::Major}));
    }
  }
  // The round trip alone would also pass if writing and reading were shifted by the same amount,
  // so a few codes are fixed by value.
  EXPECT_EQ(camelot_code(0, false), "8B");
  EXPECT_EQ(camelot_code(9, true), "8A");
  EXPECT_EQ((KeyResult{12 + 11, false}).camelot(), "1B");
}

}  // namespace
}  // namespace qd
