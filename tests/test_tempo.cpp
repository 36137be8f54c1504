/*
 * Checks tempo detection from samples, the choice among scored candidates, and the reading of a
 * tempo out of a file name. The detection tests synthesise clicks at a known tempo, so the
 * expected answer is exact and no audio files are needed. The candidate and name tests pass
 * hand-written tables straight to pick_tempo and bpm_from_name, which pins down their thresholds
 * without any signal analysis. Nothing is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "tempo/tempo.h"

namespace qd {
namespace {

// A click track: a 10 ms decaying noise burst on every beat.
std::vector<float> click_track(double bpm, std::size_t frames, std::uint32_t rate, std::size_t channels = 1) {
  std::vector<float> s(frames * channels, 0.0f);
  // Frames between beats, kept fractional: 87 bpm at 44100 Hz gives about 30413.8. Only each
  // burst's start is rounded, so rounding errors do not add up along the track.
  const double period = 60.0 * rate / bpm;
  const auto burst = static_cast<std::size_t>(0.010 * rate);
  // A fixed seed gives the same noise on every run.
  std::uint32_t seed = 12345;
  for (double beat = 0.0; beat < static_cast<double>(frames); beat += period) {
    const auto start = static_cast<std::size_t>(std::llround(beat));
    for (std::size_t i = 0; i < burst && start + i < frames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits fit a float exactly and map to the range from -1 up to, but not including,
      // 1.
      const float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
      const float env = std::exp(-static_cast<float>(i) / static_cast<float>(burst) * 5.0f);
      for (std::size_t c = 0; c < channels; ++c) s[(start + i) * channels + c] = 0.8f * noise * env;
    }
  }
  return s;
}

TEST(DetectTempo, ClickTracks) {
  for (const double bpm : {60.0, 72.0, 87.0, 100.0, 120.0, 128.0, 140.0, 155.0, 174.0, 200.0}) {
    const auto t = detect_tempo(click_track(bpm, 44100 * 20, 44100), 1, 44100);
    ASSERT_TRUE(t.has_value()) << bpm;
    // A steady click fits half or double its tempo equally well, so a 60 bpm track read as 120
    // passes through its alternative, 60.
    const bool hit = std::fabs(t->bpm - bpm) <= 1.0 || std::fabs(t->alt - bpm) <= 1.0;
    EXPECT_TRUE(hit) << bpm << " read as " << t->bpm << " / " << t->alt;
    EXPECT_GE(t->bpm, 55.0f);
    EXPECT_LE(t->bpm, 200.0f);
    // The alternative is doubled below 100 and halved from 100 up: 87 gives 174, 100 gives 50.
    // Both factors are exact in float, so plain equality holds.
    EXPECT_EQ(t->alt, t->bpm < 100.0f ? t->bpm * 2.0f : t->bpm * 0.5f);
    EXPECT_GE(t->strength, 1.0f) << bpm;
  }
}

TEST(DetectTempo, OtherRatesAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
  };
  for (const Case c : {Case{48000, 2}, Case{8000, 1}, Case{96000, 2}, Case{22050, 3}}) {
    // The length is in frames, 15 seconds at each rate; the buffer holds that many samples per
    // channel, interleaved.
    const auto t = detect_tempo(click_track(110.0, c.rate * 15, c.rate, c.channels), c.channels, c.rate);
    ASSERT_TRUE(t.has_value()) << c.rate;
    EXPECT_TRUE(std::fabs(t->bpm - 110.0f) <= 1.0f || std::fabs(t->alt - 110.0f) <= 1.0f)
        << c.rate << " read as " << t->bpm;
  }
}

TEST(DetectTempo, NoResult) {
  // At 44.1 kHz the track needs 238,028 frames (4 × the longest lag of 115 hops).
  const auto clicks = click_track(120.0, 238028, 44100);
  EXPECT_TRUE(detect_tempo(clicks, 1, 44100).has_value());
  // One frame less than the length accepted above.
  EXPECT_FALSE(detect_tempo(std::span(clicks).first(238027), 1, 44100).has_value());
  EXPECT_FALSE(detect_tempo(clicks, 0, 44100).has_value());
  EXPECT_FALSE(detect_tempo(clicks, 1, 7999).has_value());
  EXPECT_FALSE(detect_tempo(std::vector<float>(44100 * 10, 0.0f), 1, 44100).has_value());
  // At 8 kHz the hop is 128 and N 256: 200 hops are not enough without 4 × 84 lags.
  EXPECT_FALSE(detect_tempo(click_track(120.0, 200 * 128 + 256, 8000), 1, 8000).has_value());
}

TEST(DetectTempo, NonFiniteSamples) {
  auto s = click_track(120.0, 44100 * 15, 44100);
  // Every fifth sample of the first second is NaN, and one infinity follows at about 2.3 seconds;
  // the remaining clicks are intact.
  for (std::size_t i = 0; i < 44100; i += 5) s[i] = std::numeric_limits<float>::quiet_NaN();
  s[100000] = std::numeric_limits<float>::infinity();
  const auto t = detect_tempo(s, 1, 44100);  // must return, with or without a tempo
  if (t) {
    EXPECT_GE(t->bpm, 55.0f);
    EXPECT_LE(t->bpm, 200.0f);
  }
  EXPECT_FALSE(detect_tempo(std::vector<float>(44100 * 10, std::numeric_limits<float>::quiet_NaN()), 1, 44100));
}

TEST(PickTempo, OctaveFolding) {
  struct Case {
    std::vector<TempoCandidate> sorted;
    float bpm;
    float alt;
  };
  // For 180 the half is 90 and 3 % of it 2.7, so 87.5 folds. 430 is halved twice, as 215 is still
  // above 200. The alternative is not held to the range: 107.5 comes with 53.75.
  const Case cases[] = {
      // Half the tempo within 3 % and at least 85 % of the score: folded.
      {{{180, 1.0f}, {90, 0.9f}}, 90, 180},
      {{{180, 1.0f}, {87.5f, 0.85f}}, 87.5f, 175},
      // Only a candidate outside 3 % of 90, or too weak: 180 stays.
      {{{180, 1.0f}, {60, 0.99f}}, 180, 90},
      {{{180, 1.0f}, {90, 0.84f}}, 180, 90},
      // Folding repeats while half the tempo is at least 55.
      {{{220, 1.0f}, {110, 0.95f}, {55.5f, 0.9f}}, 55.5f, 111},
      {{{200, 1.0f}, {100, 0.9f}, {50, 0.9f}}, 100, 50},
      // The first match in score order decides, even when a later one would fold.
      {{{180, 1.0f}, {91, 0.5f}, {89, 0.95f}}, 180, 90},
      // Range: below 55 doubled once, above 200 halved.
      {{{50, 1.0f}}, 100, 50},
      {{{210, 1.0f}}, 105, 52.5f},
      {{{45, 1.0f}}, 90, 180},
      {{{430, 1.0f}}, 107.5f, 53.75f},
  };
  for (const Case& c : cases) {
    const auto t = pick_tempo(c.sorted);
    ASSERT_TRUE(t.has_value());
    EXPECT_FLOAT_EQ(t->bpm, c.bpm) << c.sorted.front().bpm;
    EXPECT_FLOAT_EQ(t->alt, c.alt) << c.sorted.front().bpm;
  }
  EXPECT_FALSE(pick_tempo({}).has_value());
}

// Half of 120 has no candidate near it, so no folding interferes. The divisor for these scores is
// 0.3, giving a strength of 2.
TEST(PickTempo, Strength) {
  const std::vector<TempoCandidate> c = {{120, 0.6f}, {80, 0.2f}, {150, 0.1f}};
  EXPECT_FLOAT_EQ(pick_tempo(c)->strength, 0.6f / 0.3f);
  // These scores sum to -0.4; the strength must be exactly 0 rather than negative.
  const std::vector<TempoCandidate> negative = {{120, 0.1f}, {80, -0.5f}};
  EXPECT_EQ(pick_tempo(negative)->strength, 0.0f);
}

TEST(BpmFromName, Examples) {
  struct Case {
    const char* name;
    std::optional<float> bpm;
  };
  // Tempos from 30 to 300 count, both ends included. The number must precede the unit, in any
  // letter case; a dot may end it (90.) but not lead it. The first match wins, a no-break space
  // separates like a plain one, and neither an invalid UTF-8 byte nor a long run of zeros spoils
  // the match.
  const Case cases[] = {
      {"Loop_120bpm.wav", 120.0f},  {"Loop 120 BPM.wav", 120.0f}, {"Pad 87.5bpm", 87.5f},
      {"v2_140bpm", 140.0f},        {"Track.128bpm", std::nullopt}, {"bpm_128", std::nullopt},
      {"Kick 20bpm", std::nullopt}, {"Kick 30bpm", 30.0f},          {"Fast 300Bpm", 300.0f},
      {"Fast 300.5bpm", std::nullopt}, {"a 1.2.0bpm", std::nullopt}, {"x .bpm", std::nullopt},
      {"Drum 90.bpm", 90.0f},       {"120bpm 140bpm", 120.0f},     {"no tempo.wav", std::nullopt},
      {"Beat 95\u00A0BPM", 95.0f},  {"\xff 100bpm", 100.0f},       {"Loop 0000000000000000120bpm", 120.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(bpm_from_name(c.name), c.bpm) << c.name;
}

}  // namespace
}  // namespace qd
