#include "decode/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "i18n/i18n.h"
#include "support/run_program.h"

using namespace qd;
using qd::testing::ffmpeg;
using qd::testing::TempDir;
using qd::testing::write_bytes;

namespace {

// A RIFF/WAVE file with the given format tag and data bytes.
std::string wav_bytes(std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate,
                      std::uint16_t bits, const std::string& data) {
  auto le16 = [](std::string& s, std::uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
  };
  auto le32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  };
  std::string s = "RIFF";
  le32(s, static_cast<std::uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  le32(s, 16);
  le16(s, format_tag);
  le16(s, channels);
  le32(s, rate);
  le32(s, rate * channels * bits / 8);
  le16(s, static_cast<std::uint16_t>(channels * bits / 8));
  le16(s, bits);
  s += "data";
  le32(s, static_cast<std::uint32_t>(data.size()));
  s += data;
  return s;
}

std::string pcm16(const std::vector<std::int16_t>& v) {
  std::string s;
  for (auto x : v) {
    s.push_back(char(x & 0xFF));
    s.push_back(char((x >> 8) & 0xFF));
  }
  return s;
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ui_language(Language::English); }
  TempDir dir;
};

}  // namespace

TEST(SupportedFiles, ExtensionTable) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"Track.WAV", true},   {"a.Flac", true},        {"b.webm", true},   {"x.wave", true},
      {"x.aif", true},       {"x.AIFC", true},        {"x.oga", true},    {"x.m4a", true},
      {"x.mp4", true},       {"x.caf", true},         {"x.mka", true},    {"/dir.wav/noext", false},
      {"c.wav.bak", false},  {"noext", false},        {".wav", false},    {"d.opus", false},
      {"..", false},         {"/music/.hidden.mp3", true}, {"x.w\xE4v", false}, {"dir/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_supported_audio_file(c.name), c.ok) << c.name;
}

TEST_F(DecodeTest, PcmWavDecodesExactly) {
  const std::vector<std::int16_t> v = {0, 16384, -16384, 32767, -32768, 1};
  const std::string path = dir.file("a.wav");
  write_bytes(path, wav_bytes(1, 2, 8000, 16, pcm16(v)));
  auto t = decode_file(path);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->channels, 2u);
  EXPECT_EQ(t->sample_rate, 8000u);
  ASSERT_EQ(t->samples.size(), 6u);
  EXPECT_EQ(t->bits_per_sample, 16u);
  const float want[] = {0.0f, 0.5f, -0.5f, 32767.0f / 32768.0f, -1.0f, 1.0f / 32768.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t->samples[i], want[i]);
  EXPECT_DOUBLE_EQ(track_duration_secs(*t), 3.0 / 8000.0);
}

// Every supported extension decodes: files made by ffmpeg from the same
// 0.25 s, 441 Hz sine; the lossless ones give the same peak as plain PCM.
TEST_F(DecodeTest, EveryExtensionDecodes) {
  struct Case {
    const char* ext;
    std::vector<std::string> codec;
    bool lossless;
    std::optional<std::uint32_t> bits;
  } cases[] = {
      {"wav", {"-c:a", "pcm_s16le"}, true, 16},
      {"wave", {"-c:a", "pcm_s24le", "-f", "wav"}, true, 24},
      {"aif", {"-c:a", "pcm_s16be", "-f", "aiff"}, true, 16},
      {"aiff", {"-c:a", "pcm_s24be"}, true, 24},
      {"aifc", {"-c:a", "pcm_f32be", "-f", "aiff"}, true, 32},
      {"flac", {"-c:a", "flac", "-sample_fmt", "s16"}, true, 16},
      {"mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false, std::nullopt},
      {"ogg", {"-c:a", "libvorbis"}, false, std::nullopt},
      {"oga", {"-c:a", "flac", "-sample_fmt", "s32", "-f", "ogg"}, true, 24},
      {"m4a", {"-c:a", "alac", "-sample_fmt", "s16p"}, true, 16},
      {"mp4", {"-c:a", "aac"}, false, std::nullopt},
      {"caf", {"-c:a", "pcm_s16le"}, true, 16},
      {"mka", {"-c:a", "flac", "-sample_fmt", "s16", "-f", "matroska"}, true, 16},
      {"webm", {"-c:a", "libvorbis"}, false, std::nullopt},
  };
  float reference_peak = 0.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const std::string path = dir.file(std::string("sine.") + c.ext);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=441:sample_rate=44100:duration=0.25",
                                     "-af", "aformat=channel_layouts=stereo"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(path);
    ASSERT_EQ(ffmpeg(args), 0);
    auto t = decode_file(path);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->channels, 2u);
    EXPECT_EQ(t->sample_rate, 44100u);
    EXPECT_EQ(t->bits_per_sample, c.bits);
    if (c.lossless) {
      EXPECT_EQ(t->frames(), 11025u);
    } else {
      // Lossy codecs may keep a little encoder padding or priming.
      EXPECT_NEAR(static_cast<double>(t->frames()), 11025.0, 2200.0);
    }
    float peak = 0.0f;
    for (float s : t->samples) peak = std::max(peak, std::fabs(s));
    if (reference_peak == 0.0f) reference_peak = peak;  // the 16-bit WAV comes first
    EXPECT_GT(peak, 0.05f);
    EXPECT_NEAR(peak, reference_peak, c.lossless ? 0.0002f : 0.02f);
  }
}

TEST_F(DecodeTest, ErrorTable) {
  // Zero bytes and an unknown container: the decoding service's probe error,
  // not "no audio data".
  write_bytes(dir.file("empty.wav"), "");
  write_bytes(dir.file("junk.mp3"), std::string(4000, 'x'));
  for (const char* name : {"empty.wav", "junk.mp3"}) {
    auto t = decode_file(dir.file(name));
    ASSERT_FALSE(t) << name;
    EXPECT_NE(t.error(), "no audio data") << name;
    EXPECT_FALSE(t.error().empty());
  }

  auto missing = decode_file(dir.file("missing.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A video-only MP4.
  const std::string video = dir.file("video.mp4");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=0.4", "-c:v", "mpeg4", video}), 0);
  auto v = decode_file(video);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "no audio track");

  // A WAV whose format tag no decoder knows.
  write_bytes(dir.file("tag.wav"), wav_bytes(0x1234, 1, 8000, 16, pcm16({1, 2, 3, 4})));
  auto u = decode_file(dir.file("tag.wav"));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "unsupported feature: core (codec): unsupported audio codec");

  // A data chunk with nothing in it.
  write_bytes(dir.file("nodata.wav"), wav_bytes(1, 1, 8000, 16, ""));
  auto e = decode_file(dir.file("nodata.wav"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "no audio data");

  set_ui_language(Language::German);
  e = decode_file(dir.file("nodata.wav"));
  EXPECT_EQ(e.error(), "keine Audiodaten");
  v = decode_file(video);
  EXPECT_EQ(v.error(), "keine Audiospur");
}

TEST_F(DecodeTest, TruncatedFilesDecodeShortWithoutError) {
  // A WAV whose header promises more data than there is.
  std::string bytes = wav_bytes(1, 1, 8000, 16, pcm16(std::vector<std::int16_t>(1000, 1000)));
  bytes.resize(bytes.size() - 500);
  write_bytes(dir.file("short.wav"), bytes);
  auto t = decode_file(dir.file("short.wav"));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->frames(), 750u);

  // A FLAC file cut in the middle of a frame.
  const std::string flac = dir.file("cut.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=2", "-c:a", "flac", flac}), 0);
  std::string fb = qd::testing::read_bytes(flac);
  write_bytes(flac, fb.substr(0, fb.size() * 2 / 3));
  auto f = decode_file(flac);
  ASSERT_TRUE(f) << f.error();
  EXPECT_GT(f->frames(), 40000u);
  EXPECT_LT(f->frames(), 96000u);
}

TEST_F(DecodeTest, ChainedStreamStopsAtLayoutChange) {
  const std::string a = dir.file("a.ogg"), b = dir.file("b.ogg");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.5", "-c:a", "flac", "-f", "ogg", a}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=0.5",
                    "-ac", "2", "-c:a", "flac", "-f", "ogg", b}), 0);
  const std::string chained = dir.file("chained.ogg");
  write_bytes(chained, qd::testing::read_bytes(a) + qd::testing::read_bytes(b));
  auto t = decode_file(chained);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->channels, 1u);
  EXPECT_EQ(t->sample_rate, 44100u);
  EXPECT_EQ(t->frames(), 22050u);
}

TEST_F(DecodeTest, StopEndsDecodingEarly) {
  const std::string flac = dir.file("long.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=3", "-c:a", "flac", flac}), 0);
  int asked = 0;
  auto stopped = decode_file(flac, [&] { return ++asked > 3; });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(asked, 4);
  auto whole = decode_file(flac, [] { return false; });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->frames(), 144000u);
}

TEST(WavePeaks, BucketsAndChannels) {
  DecodedTrack mono;
  mono.channels = 1;
  mono.sample_rate = 8000;
  for (int i = 0; i < 257; ++i) mono.samples.push_back(static_cast<float>(i) / 256.0f - 0.5f);
  auto p = compute_wave_peaks(mono);
  ASSERT_EQ(p.channels.size(), 1u);
  ASSERT_EQ(p.channels[0].size(), 2u);
  EXPECT_EQ(p.channels[0][0].first, -0.5f);
  EXPECT_EQ(p.channels[0][0].second, 255.0f / 256.0f - 0.5f);
  EXPECT_EQ(p.channels[0][1].first, p.channels[0][1].second);

  DecodedTrack six;
  six.channels = 6;
  six.sample_rate = 8000;
  for (int f = 0; f < 300; ++f) {
    for (int c = 0; c < 6; ++c) six.samples.push_back(static_cast<float>(c));
  }
  p = compute_wave_peaks(six);
  ASSERT_EQ(p.channels.size(), 2u);
  EXPECT_EQ(p.channels[1][1], (std::pair<float, float>(1.0f, 1.0f)));

  // NaN changes nothing; an all-NaN bucket keeps the extreme pair.
  DecodedTrack nan;
  nan.channels = 2;
  nan.sample_rate = 8000;
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  nan.samples = {qnan, qnan, 0.25f, qnan, -0.75f, qnan};
  p = compute_wave_peaks(nan);
  EXPECT_EQ(p.channels[0][0], (std::pair<float, float>(-0.75f, 0.25f)));
  EXPECT_EQ(p.channels[1][0].first, std::numeric_limits<float>::max());
  EXPECT_EQ(p.channels[1][0].second, -std::numeric_limits<float>::max());

  DecodedTrack empty;
  empty.channels = 0;
  p = compute_wave_peaks(empty);
  ASSERT_EQ(p.channels.size(), 1u);
  EXPECT_TRUE(p.channels[0].empty());
  EXPECT_EQ(track_duration_secs(empty), 0.0);

  DecodedTrack zero_rate;
  zero_rate.channels = 1;
  zero_rate.samples.resize(10);
  EXPECT_EQ(track_duration_secs(zero_rate), 10.0);
}
