#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fft/markers.h"

namespace qd {
namespace {

// A mono track whose every bucket of h frames has the given constant level.
DecodedTrack track_of_levels(const std::vector<float>& levels, std::size_t h, std::uint32_t rate) {
  DecodedTrack t;
  t.channels = 1;
  t.sample_rate = rate;
  t.samples.reserve(levels.size() * h);
  for (const float l : levels) {
    for (std::size_t i = 0; i < h; ++i) t.samples.push_back((i % 2 == 0) ? l : -l);
  }
  return t;
}

// Silence with short full-scale clicks (a few frames each) at the given frames.
DecodedTrack clicks(std::uint32_t rate, std::size_t frames, const std::vector<std::size_t>& at) {
  DecodedTrack t;
  t.channels = 2;
  t.sample_rate = rate;
  t.samples.assign(frames * 2, 0.0f);
  for (const std::size_t f : at) {
    for (std::size_t i = 0; i < 4 && f + i < frames; ++i) {
      t.samples[(f + i) * 2] = 0.9f;
      t.samples[(f + i) * 2 + 1] = -0.9f;
    }
  }
  return t;
}

TEST(OnsetEnvelope, MeanAbsoluteLevelOverChannels) {
  DecodedTrack t;
  t.channels = 2;
  t.sample_rate = 44100;
  for (int i = 0; i < 10; ++i) {
    t.samples.push_back(0.5f);
    t.samples.push_back(i < 5 ? -0.25f : 0.25f);
  }
  EXPECT_EQ(onset_envelope(t, 5, 0, 2), (std::vector<float>{0.375f, 0.375f}));
  // Buckets past the last whole one are left out.
  EXPECT_EQ(onset_envelope(t, 4, 1, 9).size(), 1u);
  EXPECT_TRUE(onset_envelope(t, 0, 0, 2).empty());
}

// A click first showing in bucket c moves back to the silent bucket c − 1.
TEST(AutoMarkers, SingleClickAfterSilence) {
  struct Case {
    std::uint32_t rate;
    std::size_t h;
  };
  for (const Case c : {Case{44100, 220}, Case{48000, 240}, Case{300, 1}, Case{399, 1}}) {
    const std::size_t bucket = 37;
    const auto markers = detect_auto_markers(clicks(c.rate, 100 * c.h, {bucket * c.h + c.h / 2}), 0.5f);
    ASSERT_EQ(markers.size(), 1u) << c.rate;
    EXPECT_EQ(markers[0], (bucket - 1) * c.h) << c.rate;
  }
}

TEST(AutoMarkers, WalkStartsAtBucketFour) {
  // Exactly four buckets with a loud last one: nothing; a fifth loud bucket is found.
  EXPECT_TRUE(detect_auto_markers(track_of_levels({0, 0, 0, 1}, 220, 44100), 0.5f).empty());
  const auto five = detect_auto_markers(track_of_levels({0, 0, 0, 0, 1}, 220, 44100), 0.5f);
  EXPECT_EQ(five, (std::vector<std::uint64_t>{3 * 220}));
}

TEST(AutoMarkers, SpacingOfAbout100Ms) {
  // 50 ms apart: the second click is too close; 150 ms apart: both count.
  EXPECT_EQ(detect_auto_markers(clicks(44100, 44100, {8820, 8820 + 2205}), 0.5f).size(), 1u);
  const auto two = detect_auto_markers(clicks(44100, 44100, {8820, 8820 + 6615}), 0.5f);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LT(two[0], two[1]);
}

// A level rising steadily up to the first hit is one long rise: its marker
// walks back to bucket 1, never to bucket 0.
TEST(AutoMarkers, SteadyRiseWalksBackToBucketOne) {
  std::vector<float> levels;
  for (int i = 0; i < 40; ++i) levels.push_back(0.001f * static_cast<float>(i));
  levels.push_back(1.0f);
  for (int i = 0; i < 30; ++i) levels.push_back(0.0f);
  const auto markers = detect_auto_markers(track_of_levels(levels, 220, 44100), 0.5f);
  EXPECT_EQ(markers, (std::vector<std::uint64_t>{220}));

  // A level falling toward the hit stops the walk at the lowest point.
  std::vector<float> falling;
  for (int i = 0; i < 40; ++i) falling.push_back(0.04f - 0.001f * static_cast<float>(i));
  falling.push_back(1.0f);
  for (int i = 0; i < 30; ++i) falling.push_back(0.0f);
  EXPECT_EQ(detect_auto_markers(track_of_levels(falling, 220, 44100), 0.5f), (std::vector<std::uint64_t>{39 * 220}));
}

TEST(AutoMarkers, SensitivityIsClamped) {
  // A step to 3.5 times the background: found at sensitivity 1 (factor 1.5),
  // not at 0 (factor 7.5).
  std::vector<float> levels(100, 0.1f);
  levels.resize(200, 0.35f);
  const DecodedTrack t = track_of_levels(levels, 220, 44100);
  const auto at_one = detect_auto_markers(t, 1.0f);
  ASSERT_EQ(at_one.size(), 1u);
  EXPECT_EQ(at_one[0], 99u * 220u);
  EXPECT_TRUE(detect_auto_markers(t, 0.0f).empty());
  EXPECT_EQ(detect_auto_markers(t, 2.0f), at_one);
  EXPECT_EQ(detect_auto_markers(t, -1.0f), detect_auto_markers(t, 0.0f));
  EXPECT_EQ(detect_auto_markers(t, std::numeric_limits<float>::quiet_NaN()), detect_auto_markers(t, 0.0f));
}

TEST(AutoMarkers, DrumPatternIsStableAndAscending) {
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < 16; ++i) hits.push_back(1000 + i * 5512);
  const DecodedTrack t = clicks(44100, 100000, hits);
  const auto first = detect_auto_markers(t, 0.5f);
  EXPECT_EQ(first.size(), hits.size());
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_LT(first[i - 1], first[i]);
  EXPECT_EQ(detect_auto_markers(t, 0.5f), first);
}

TEST(AutoMarkers, NothingToFind) {
  DecodedTrack silent = clicks(44100, 44100, {});
  EXPECT_TRUE(detect_auto_markers(silent, 1.0f).empty());
  DecodedTrack no_channels;
  no_channels.sample_rate = 44100;
  no_channels.samples.assign(1000, 1.0f);
  EXPECT_TRUE(detect_auto_markers(no_channels, 1.0f).empty());
  DecodedTrack no_rate = clicks(0, 1000, {500});  // bucket length 1
  EXPECT_EQ(detect_auto_markers(no_rate, 0.5f), (std::vector<std::uint64_t>{499}));
}

}  // namespace
}  // namespace qd
