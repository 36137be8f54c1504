#include "decode/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "decode/audio_file.h"
#include "decode/decode_paths.h"
#include "decode/memory_budget.h"
#include "decode/ogg_packets.h"
#include "decode/ogg_vorbis.h"
#include "decode/range_placer.h"
#include "decode/range_scheduler.h"
#include "decode/sample_sink.h"
#include "i18n/i18n.h"
#include "support/busy_pool.h"
#include "support/child_peak.h"
#include "system/cgroup.h"
#include "support/misnamed.h"
#include "support/ogg_edit.h"
#include "support/rerun.h"
#include "support/run_program.h"
#include "support/wav_fixture.h"

extern "C" {
#include <libavutil/mem.h>
}

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

using namespace qd;
using qd::testing::ffmpeg;
using qd::testing::TempDir;
using qd::testing::write_bytes;

// Every read of a file in this test program goes through here: a test may
// watch which threads read.
namespace {
std::atomic<bool> g_reads_watched{false};
std::mutex g_reads_mutex;
std::vector<std::thread::id> g_read_threads;
}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  using Pread = ssize_t (*)(int, void*, size_t, off_t);
  static const Pread real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread"));
  if (g_reads_watched.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_reads_mutex);
    g_read_threads.push_back(std::this_thread::get_id());
  }
  return real(fd, buf, n, offset);
}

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

// The extension names the container to try first; a file whose content is
// another supported container still decodes by probing.
TEST_F(DecodeTest, ContentDecidesWhenTheExtensionIsWrong) {
  struct Case {
    const char* name;
    std::vector<std::string> codec;
  } cases[] = {
      {"wav_named.mp3", {"-c:a", "pcm_s16le", "-f", "wav"}},
      {"mp3_named.wav", {"-c:a", "libmp3lame", "-f", "mp3"}},
      {"flac_named.ogg", {"-c:a", "flac", "-f", "flac"}},
      {"ogg_named.m4a", {"-c:a", "libvorbis", "-f", "ogg"}},
      {"aiff_named.caf", {"-c:a", "pcm_s16be", "-f", "aiff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=441:sample_rate=44100:duration=0.25"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(path);
    ASSERT_EQ(ffmpeg(args), 0);
    auto t = decode_file(path);
    ASSERT_TRUE(t) << t.error();
    EXPECT_NEAR(static_cast<double>(t->frames()), 11025.0, 2200.0);
  }
}

// Each of twelve kinds of content under each of the fourteen extensions
// decodes exactly as the same bytes without an extension, which only
// probing can open: the extension may name the reader to try first, never
// one that takes what is not its format.
TEST_F(DecodeTest, MisnamedFilesDecodeAsProbingFindsThem) {
  const auto contents = qd::testing::make_contents(dir);
  ASSERT_EQ(contents.size(), 12u);
  for (const auto& content : contents) {
    auto ref = decode_file(content.plain);
    ASSERT_TRUE(ref) << content.kind << ": " << ref.error();
    EXPECT_EQ(ref->channels, 2u) << content.kind;
    EXPECT_GT(ref->frames(), 10000u) << content.kind;
    for (const char* ext : qd::testing::kAudioExtensions) {
      SCOPED_TRACE(content.kind + " as ." + ext);
      auto t = decode_file(qd::testing::misnamed_copy(dir, content, ext));
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(t->channels, ref->channels);
      EXPECT_EQ(t->sample_rate, ref->sample_rate);
      EXPECT_EQ(t->bits_per_sample, ref->bits_per_sample);
      ASSERT_EQ(t->samples.size(), ref->samples.size());
      EXPECT_EQ(std::memcmp(t->samples.data(), ref->samples.data(), t->samples.size() * sizeof(float)), 0);
    }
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

TEST_F(DecodeTest, SamplesAreShownAsTheyAreAppended) {
  // Through the decoding library (WAV, FLAC, MP3) and libvorbisfile (Ogg
  // Vorbis): the runs shown, one after another, are the track.
  const std::string wav = dir.file("s.wav"), flac = dir.file("s.flac"), mp3 = dir.file("s.mp3"),
                    ogg = dir.file("s.ogg");
  const std::vector<std::string> src = {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=2",
                                        "-ac", "2"};
  for (const auto& [path, codec] : {std::pair{wav, "pcm_s16le"}, {flac, "flac"}, {mp3, "libmp3lame"},
                                    {ogg, "libvorbis"}}) {
    std::vector<std::string> args = src;
    args.insert(args.end(), {"-c:a", codec, path});
    ASSERT_EQ(ffmpeg(args), 0) << path;
  }
  for (const std::string& path : {wav, flac, mp3, ogg}) {
    SCOPED_TRACE(path);
    std::vector<float> shown;
    int runs = 0;
    DecodeWatch watch;
    watch.appended = [&](std::span<const float> s, std::size_t channels, std::uint32_t rate) {
      EXPECT_EQ(channels, 2u);
      EXPECT_EQ(rate, 44100u);
      EXPECT_EQ(s.size() % 2, 0u);
      shown.insert(shown.end(), s.begin(), s.end());
      ++runs;
    };
    auto t = decode_file(path, {}, watch);
    ASSERT_TRUE(t) << t.error();
    EXPECT_GT(runs, 1);
    ASSERT_EQ(shown.size(), t->samples.size());
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), t->samples.begin()));
  }
}

// ---- Ogg Vorbis, sample-exact -------------------------------------------------

namespace {

// A track as 16-bit values, the form oggdec writes.
struct Pcm16 {
  std::size_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<int> samples;
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

Pcm16 to_pcm16(const DecodedTrack& t) {
  Pcm16 p{t.channels, t.sample_rate, {}};
  for (float s : t.samples) p.samples.push_back(static_cast<int>(std::clamp(std::lround(s * 32768.0f), -32768L, 32767L)));
  return p;
}

// What oggdec makes of `ogg` (a 16-bit WAV, read back exactly).
Pcm16 oggdec(const std::string& ogg) {
  const std::string wav = ogg + ".oggdec.wav";
  EXPECT_EQ(qd::testing::run_program({"oggdec", "-Q", "-o", wav, ogg}), 0) << ogg;
  auto t = decode_file(wav);
  EXPECT_TRUE(t) << wav;
  return t ? to_pcm16(*t) : Pcm16{};
}

Pcm16 concat(const Pcm16& a, const Pcm16& b) {
  Pcm16 out = a;
  out.samples.insert(out.samples.end(), b.samples.begin(), b.samples.end());
  return out;
}

// `seconds` of a quiet tone with loud noise bursts in the first and the
// last 50 frames, so that a track shifted or cut by a few frames shows.
std::vector<float> bursts(std::uint32_t rate, std::size_t channels, double seconds, unsigned seed) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      const bool edge = i < 50 || i + 50 >= frames;
      s[i * channels + c] =
          edge ? noise(rng) : 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i) * (c + 1)));
    }
  }
  return s;
}

// Equal length and layout, and every sample within one 16-bit step (the
// reference rounds its own way).
void expect_same_audio(const Pcm16& ours, const Pcm16& ref) {
  EXPECT_EQ(ours.channels, ref.channels);
  EXPECT_EQ(ours.rate, ref.rate);
  ASSERT_EQ(ours.frames(), ref.frames());
  ASSERT_FALSE(ref.samples.empty());
  std::size_t off = 0;
  for (std::size_t i = 0; i < ref.samples.size(); ++i)
    if (std::abs(ours.samples[i] - ref.samples[i]) > 1) ++off;
  EXPECT_EQ(off, 0u);
  EXPECT_NEAR(ours.samples.front(), ref.samples.front(), 1);
  EXPECT_NEAR(ours.samples.back(), ref.samples.back(), 1);
}

}  // namespace

TEST_F(DecodeTest, OggVorbisIsSampleExact) {
  struct Case {
    const char* name;
    std::size_t channels;
    std::uint32_t rate;
    bool by_ffmpeg;
  } cases[] = {
      {"oggenc_mono.ogg", 1, 44100, false},
      {"oggenc_stereo.oga", 2, 48000, false},
      {"ffmpeg_mono.ogg", 1, 44100, true},
      {"ffmpeg_stereo.ogg", 2, 44100, true},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file(std::string(c.name) + ".wav"), ogg = dir.file(c.name);
    qd::testing::write_wav16(src, bursts(c.rate, c.channels, 1.0, seed++), static_cast<std::uint16_t>(c.channels),
                             c.rate);
    if (c.by_ffmpeg) {
      ASSERT_EQ(ffmpeg({"-i", src, "-c:a", "libvorbis", "-f", "ogg", ogg}), 0);
    } else {
      ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-o", ogg, src}), 0);
    }
    auto t = decode_file(ogg);
    ASSERT_TRUE(t) << t.error();
    EXPECT_FALSE(t->bits_per_sample);
    expect_same_audio(to_pcm16(*t), oggdec(ogg));
    if (!c.by_ffmpeg) {
      EXPECT_EQ(t->frames(), static_cast<std::size_t>(c.rate));  // what went in
    }
  }
}

namespace {

// The RMS level of each channel of interleaved samples.
std::vector<double> channel_levels(const float* s, std::size_t samples, std::size_t ch) {
  std::vector<double> sum(ch, 0.0);
  for (std::size_t i = 0; i < samples; ++i) sum[i % ch] += static_cast<double>(s[i]) * s[i];
  for (double& v : sum) v = std::sqrt(v / static_cast<double>(samples / ch));
  return sum;
}

}  // namespace

// Multichannel files come out in the same channel order whatever the format
// and whichever decoder reads them: a tone at a different level on each
// channel of a WAV file, encoded as Ogg Vorbis, FLAC and WAV, gives per
// channel the level that ffmpeg's decode of the same file gives.
TEST_F(DecodeTest, ChannelOrderMatchesFfmpeg) {
  const double kLevels[] = {0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 0.48, 0.24};
  for (std::size_t ch : {3u, 5u, 6u, 8u}) {
    const std::uint32_t rate = 44100;
    std::vector<float> src(rate / 2 * ch);
    for (std::size_t i = 0; i < src.size(); ++i)
      src[i] = static_cast<float>(kLevels[i % ch] * std::sin(0.0627 * static_cast<double>(i / ch)));
    const std::string wav = dir.file("ch" + std::to_string(ch) + ".wav");
    qd::testing::write_wav16(wav, src, static_cast<std::uint16_t>(ch), rate);
    const std::string ogg = wav + ".ogg", flac = wav + ".flac";
    ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-q", "8", "-o", ogg, wav}), 0);
    ASSERT_EQ(ffmpeg({"-i", wav, "-c:a", "flac", flac}), 0);
    for (const std::string& path : {ogg, flac, wav}) {
      SCOPED_TRACE(path);
      const std::string raw = path + ".f32";
      ASSERT_EQ(ffmpeg({"-i", path, "-f", "f32le", "-c:a", "pcm_f32le", raw}), 0);
      const std::string ref_bytes = qd::testing::read_bytes(raw);
      std::vector<float> ref(ref_bytes.size() / sizeof(float));
      std::memcpy(ref.data(), ref_bytes.data(), ref.size() * sizeof(float));
      auto t = decode_file(path);
      ASSERT_TRUE(t) << t.error();
      ASSERT_EQ(t->channels, ch);
      const auto ours = channel_levels(t->samples.data(), t->samples.size(), ch);
      const auto theirs = channel_levels(ref.data(), ref.size(), ch);
      for (std::size_t c = 0; c < ch; ++c) {
        EXPECT_NEAR(ours[c], theirs[c], 0.05 * theirs[c]) << "channel " << c;
        // The lossless files keep the levels that went in (the Vorbis
        // encoder filters the LFE channel of 5.1).
        if (path != ogg) {
          EXPECT_NEAR(ours[c], kLevels[c] / std::sqrt(2.0), 0.01 * kLevels[c]) << "channel " << c;
        }
      }
    }
  }
}

TEST_F(DecodeTest, ChainedOggVorbisEndsAtALayoutChange) {
  const std::string a = dir.file("a.ogg"), b = dir.file("b.ogg"), c = dir.file("c.ogg");
  qd::testing::write_wav16(a + ".wav", bursts(44100, 1, 0.5, 7), 1, 44100);
  qd::testing::write_wav16(b + ".wav", bursts(44100, 1, 0.3, 8), 1, 44100);
  qd::testing::write_wav16(c + ".wav", bursts(22050, 2, 0.4, 9), 2, 22050);
  // Each link gets a serial number of its own: the encoder's random one
  // comes from a seed that two runs a second apart can share, and two links
  // of one serial number are one stream repeated.
  int serial = 1000;
  for (const auto& f : {a, b, c}) {
    ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-s", std::to_string(++serial), "-o", f, f + ".wav"}), 0);
  }
  const Pcm16 ra = oggdec(a), rb = oggdec(b);

  // Links of the same layout play one after the other (oggdec itself
  // gives only the last link of such a file, so each link is decoded on
  // its own for the reference).
  const std::string same = dir.file("same.ogg");
  write_bytes(same, qd::testing::read_bytes(a) + qd::testing::read_bytes(b));
  auto t = decode_file(same);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->frames(), 22050u + 13230u);
  expect_same_audio(to_pcm16(*t), concat(ra, rb));

  // A change of rate and channels ends the track.
  const std::string changed = dir.file("changed.ogg");
  write_bytes(changed, qd::testing::read_bytes(a) + qd::testing::read_bytes(c) + qd::testing::read_bytes(b));
  t = decode_file(changed);
  ASSERT_TRUE(t) << t.error();
  expect_same_audio(to_pcm16(*t), ra);
}

TEST_F(DecodeTest, StopEndsOggVorbisEarly) {
  const std::string ogg = dir.file("stop.ogg");
  qd::testing::write_wav16(ogg + ".wav", bursts(44100, 2, 2.0, 3), 2, 44100);
  ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-o", ogg, ogg + ".wav"}), 0);
  int asked = 0;
  auto stopped = decode_file(ogg, [&] { return ++asked > 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_EQ(asked, 4);
  auto whole = decode_file(ogg, [] { return false; });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->frames(), 88200u);
}

// Which streams an Ogg file begins, and where: walked page by page, with
// the pages that begin a stream checked whole and the sync taking over
// where the walk loses its way, as libvorbisfile's reader sees them.
TEST_F(DecodeTest, OggSurveyFindsTheStreamsTheReaderFinds) {
  const std::string a = dir.file("a.ogg"), b = dir.file("b.ogg");
  qd::testing::write_wav16(a + ".wav", bursts(44100, 1, 1.0, 11), 1, 44100);
  ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-s", "1001", "-o", a, a + ".wav"}), 0);
  ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-s", "1002", "-o", b, a + ".wav"}), 0);
  const std::string ba = qd::testing::read_bytes(a), bb = qd::testing::read_bytes(b);
  std::string broken = bb;  // its first page, which begins the stream, damaged
  broken[30] = static_cast<char>(broken[30] ^ 0x55);
  const std::string junk(100, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    int streams;
    bool first_begins;
    bool repeats;
    int copies;  // of the first file's packets; 0: not counted
    std::vector<std::uint64_t> links;  // where each link begins
  } cases[] = {
      {"one stream", ba, 1, true, false, 1, {0}},
      {"a chain", ba + bb, 2, true, false, 2, {0, ba.size()}},
      {"one stream twice", ba + ba, 2, true, true, 2, {0, ba.size()}},
      {"junk before", junk + ba, 1, false, false, 1, {0}},
      {"junk between", ba + junk + bb, 2, true, false, 2, {0, ba.size() + junk.size()}},
      // The link after the first stream ended begins with the first page
      // found after the damaged one.
      {"a damaged start between", ba + broken, 1, true, false, 0,
       {0, ba.size() + qd::testing::ogg_pages(bb)[1].offset}},
  };
  std::uint64_t packets = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("survey.ogg");
    write_bytes(path, c.bytes);
    const auto file = open_audio_file(path);
    ASSERT_TRUE(file);
    const detail::OggSurvey s = detail::survey_ogg(*file);
    EXPECT_EQ(s.streams_begun, c.streams) << c.what;
    EXPECT_EQ(s.first_begins, c.first_begins) << c.what;
    EXPECT_EQ(s.serial_repeats, c.repeats) << c.what;
    EXPECT_EQ(s.one_stream(), c.streams == 1 && c.first_begins) << c.what;
    EXPECT_EQ(s.links, c.links) << c.what;
    if (packets == 0) packets = s.packets;
    if (c.copies > 0) {
      EXPECT_EQ(s.packets, packets * static_cast<std::uint64_t>(c.copies)) << c.what;
    }
  }
}

// ---- hostile and oversized files ---------------------------------------------

namespace {

std::string le32s(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  return s;
}

std::string riff(const std::string& chunks) { return "RIFF" + le32s(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

const std::string kFmtMono16 = "fmt " + le32s(16) + std::string("\x01\x00\x01\x00", 4) + le32s(8000) + le32s(16000) +
                               std::string("\x02\x00\x10\x00", 4);
const std::string kData8Frames = "data" + le32s(16) + std::string(16, '\x01');

// A LIST/INFO chunk and its one entry claiming about 2 GB.
const std::string kHugeInfo = "LIST" + le32s(0x7FFFFFF0) + "INFO" + "INAM" + le32s(0x7FFFFF00) + std::string(40, 'x');

// Sets the total sample count of a FLAC file's STREAMINFO (0: unknown).
void set_flac_total(std::string& flac, std::uint64_t total) {
  ASSERT_GE(flac.size(), 42u);
  ASSERT_EQ(flac.substr(0, 4), "fLaC");
  flac[21] = static_cast<char>((static_cast<unsigned char>(flac[21]) & 0xF0) | ((total >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) flac[22 + i] = static_cast<char>((total >> (8 * (3 - i))) & 0xFF);
}

std::string decode_result(const std::string& path) {
  auto t = decode_file(path);
  return t ? "frames " + std::to_string(t->frames()) : "error " + t.error();
}

}  // namespace

TEST(DecodingLibrary, NoSingleAllocationPassesTheCap) {
  TempDir dir;
  write_bytes(dir.file("a.wav"), riff(kFmtMono16 + kData8Frames));
  ASSERT_TRUE(open_and_probe(dir.file("a.wav")));  // sets the library up
  void* big = av_malloc(std::size_t{65} << 20);
  EXPECT_EQ(big, nullptr);
  av_free(big);
  void* fine = av_malloc(std::size_t{16} << 20);
  EXPECT_NE(fine, nullptr);
  av_free(fine);
}

TEST_F(DecodeTest, ChunksClaimingMoreThanTheFileAreNeverRead) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expect;  // prefix of decode_result
  } cases[] = {
      // The claim comes before the audio: nothing to play, an error text.
      {"info_first.wav", riff(kFmtMono16 + kHugeInfo + kData8Frames), "error "},
      // The audio comes first and still plays.
      {"info_last.wav", riff(kFmtMono16 + kData8Frames + kHugeInfo), "frames 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    write_bytes(path, c.bytes);
    const auto run = qd::testing::run_in_child([&] { return decode_result(path); });
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.text.starts_with(c.expect)) << run.text;
    EXPECT_NE(run.text, "error ");
    EXPECT_LT(run.peak_bytes, std::uint64_t{100} << 20);
  }
}

TEST(ReadableLength, EndsBeforeAChunkThatClaimsTooMuch) {
  TempDir dir;
  const std::string fmt_data = kFmtMono16 + kData8Frames;
  auto be32s = [](std::uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
  };
  auto form = [&](const std::string& chunks) {
    return "FORM" + be32s(static_cast<std::uint32_t>(4 + chunks.size())) + "AIFF" + chunks;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t expect;  // SIZE_MAX: the whole file
  } cases[] = {
      {"plain", riff(fmt_data), SIZE_MAX},
      {"info before data", riff(kFmtMono16 + kHugeInfo + kData8Frames), 12 + kFmtMono16.size()},
      {"info after data", riff(fmt_data + kHugeInfo), 12 + fmt_data.size()},
      {"data cut short", riff(kFmtMono16 + "data" + le32s(1000) + std::string(16, '\0')), SIZE_MAX},
      {"data size left open", riff(kFmtMono16 + "data" + le32s(0xFFFFFFFF) + std::string(16, '\0')), SIZE_MAX},
      {"odd chunk with its pad", riff(kFmtMono16 + "junk" + le32s(3) + "abc" + '\0' + kData8Frames), SIZE_MAX},
      {"aiff name too long", form("NAME" + be32s(5000) + "x"), 12},
      {"aiff sound cut short", form("SSND" + be32s(5000) + std::string(8, '\0')), SIZE_MAX},
      {"not a chunk file", std::string(64, 'x'), SIZE_MAX},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("f.bin");
    write_bytes(path, c.bytes);
    auto f = open_audio_file(path);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(readable_length(*f, c.bytes.substr(0, 12)), c.expect == SIZE_MAX ? c.bytes.size() : c.expect)
        << c.what;
  }
}

TEST_F(DecodeTest, OnlyRegularFilesAreRead) {
  const std::string fifo = dir.file("x.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder.wav"));
  std::string result;
  EXPECT_TRUE(qd::testing::returns_despite_fifo(fifo, [&] { result = decode_result(fifo); }));
  EXPECT_EQ(result, "error not a regular file");
  EXPECT_EQ(decode_result(dir.file("folder.wav")), "error not a regular file");
  set_ui_language(Language::German);
  EXPECT_EQ(decode_result(dir.file("folder.wav")), "error keine reguläre Datei");
}

TEST(MemoryBudget, FromAvailableMemoryAndAddressLimit) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  const std::string meminfo = "MemTotal:       24682076 kB\nMemFree:        1000 kB\nMemAvailable:    2097152 kB\n";
  struct Case {
    const char* what;
    std::string meminfo;
    std::optional<std::uint64_t> limit;
    std::uint64_t used;
    std::optional<std::uint64_t> expect;
  } cases[] = {
      {"available less the margin", meminfo, std::nullopt, 0, 2048 * MiB - kMemoryMargin},
      {"address limit is smaller", meminfo, 1500 * MiB, 1000 * MiB, 500 * MiB - kMemoryMargin},
      {"available is smaller", meminfo, 100000 * MiB, 1000 * MiB, 2048 * MiB - kMemoryMargin},
      {"limit already used up", meminfo, 1000 * MiB, 1200 * MiB, 0},
      {"less than the margin", "MemAvailable: 1024 kB\n", std::nullopt, 0, 0},
      {"only the limit known", "", 4096 * MiB, 96 * MiB, 4000 * MiB - kMemoryMargin},
      {"nothing known", "MemFree: 5 kB\n", std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_memory_budget(c.meminfo, c.limit, c.used), c.expect) << c.what;

  // A control group's room counts like the rest: the least of them decides.
  EXPECT_EQ(sample_memory_budget(meminfo, std::nullopt, 0, 400 * MiB), 400 * MiB - kMemoryMargin);
  EXPECT_EQ(sample_memory_budget(meminfo, 1500 * MiB, 1200 * MiB, 1000 * MiB), 300 * MiB - kMemoryMargin);
  EXPECT_EQ(sample_memory_budget(meminfo, std::nullopt, 0, 100 * MiB), 0u);
  EXPECT_EQ(sample_memory_budget("", std::nullopt, 0, 1000 * MiB), 1000 * MiB - kMemoryMargin);
  EXPECT_EQ(sample_memory_budget(meminfo, std::nullopt, 0, 8000 * MiB), 2048 * MiB - kMemoryMargin);

  set_sample_memory_cap(300 * MiB);
  EXPECT_EQ(sample_memory_budget(meminfo, std::nullopt, 0), 300 * MiB);
  EXPECT_EQ(sample_memory_budget("", std::nullopt, 0), 300 * MiB);
  set_sample_memory_cap(0);
  EXPECT_TRUE(sample_memory_budget().has_value());  // this system states MemAvailable
}

TEST(MemoryBudget, SizeTexts) {
  EXPECT_EQ(memory_size_text(22118400000), "22.1 GB");
  EXPECT_EQ(memory_size_text(1050000000), "1.1 GB");  // a tie rounds away from zero
  EXPECT_EQ(memory_size_text(805306368), "805 MB");
  EXPECT_EQ(memory_size_text(500000), "1 MB");
  set_ui_language(Language::English);
  EXPECT_EQ(too_large_for_memory(22118400000, 805306368), "too large: needs 22.1 GB of memory, 805 MB available");
  EXPECT_EQ(too_large_for_memory(std::nullopt, 805306368), "too large: needs more than 805 MB of memory, 805 MB available");
  set_ui_language(Language::German);
  EXPECT_EQ(too_large_for_memory(22118400000, 805306368),
            "zu groß: braucht 22.1 GB Arbeitsspeicher, verfügbar sind 805 MB");
  EXPECT_EQ(too_large_for_memory(std::nullopt, 805306368),
            "zu groß: braucht mehr als 805 MB Arbeitsspeicher, verfügbar sind 805 MB");
  set_ui_language(Language::English);
}

// In a container, a sandbox or a slice with a memory limit, the kernel ends
// a process that outgrows its control group's limit: a file that does not
// fit there is refused with the usual text instead. Runs where this
// machine lets the test make a control group of its own.
TEST_F(DecodeTest, MemoryLimitOfTheControlGroupIsKept) {
  const cgroup::Groups groups = cgroup::process_groups();
  if (groups.memory.empty()) GTEST_SKIP() << "no memory control group here";
  const cgroup::Dir own = groups.memory.front();
  const std::string folder = own.path + "/qd-decode-test-" + std::to_string(::getpid());
  if (::mkdir(folder.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a control group under " << own.path;
  struct Remove {
    std::string folder;
    ~Remove() { ::rmdir(folder.c_str()); }
  } remove{folder};
  constexpr std::uint64_t kLimit = std::uint64_t{400} << 20;
  const auto write_file = [](const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  };
  if (!write_file(folder + (own.v2 ? "/memory.max" : "/memory.limit_in_bytes"), std::to_string(kLimit)))
    GTEST_SKIP() << "cannot set a memory limit";

  // 25 minutes of stereo at 44.1 kHz: 529 MB of samples.
  const std::string path = dir.file("long.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "1500", "-c:a", "flac", path}), 0);
  const auto run = qd::testing::run_in_child([&]() -> std::string {
    if (!write_file(folder + "/cgroup.procs", std::to_string(::getpid()))) return "not moved";
    return decode_result(path);
  });
  ASSERT_TRUE(run.finished) << "the child was ended instead of refusing";
  ASSERT_NE(run.text, "not moved");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.text, m, std::regex(R"(error too large: needs 529 MB of memory, (\d+) MB available)")))
      << run.text;
  // The limit less the margin, less what the child holds: at most 151 MB.
  EXPECT_LE(std::stoi(m[1]), 151);
}

// A FLAC header's length is checked against the last frame before a file
// is refused: one second of 7.1 at 192 kHz whose header claims an hour or
// the largest count it can hold plays; three minutes that really decode to
// 1.1 GB are refused before decoding, in a process with 1 GB of room.
TEST_F(DecodeTest, FlacLengthIsCheckedAgainstItsLastFrame) {
  const std::string second = dir.file("second.flac"), minutes = dir.file("minutes.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=192000:a=0.1", "-t", "1", "-ac", "8", "-c:a", "flac", second}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=192000:cl=7.1", "-t", "180", "-c:a", "flac", minutes}), 0);
  struct Case {
    const char* name;
    std::string src;
    std::uint64_t stated;
    const char* expect;  // decode_result, or the start of it
  } cases[] = {
      {"hour.flac", second, std::uint64_t{3600} * 192000, "frames 192000"},
      {"most.flac", second, (std::uint64_t{1} << 36) - 1, "frames 192000"},
      {"true_minutes.flac", minutes, std::uint64_t{180} * 192000, "error too large: needs 1.1 GB of memory, "},
      {"minutes_claiming_more.flac", minutes, (std::uint64_t{1} << 36) - 1, "error too large: needs 1.1 GB of memory, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::string bytes = qd::testing::read_bytes(c.src);
    set_flac_total(bytes, c.stated);
    write_bytes(path, bytes);
    const auto run = qd::testing::run_in_child(
        [&] {
          std::string out = decode_result(path);
          set_ui_language(Language::German);
          return out + "\n" + decode_result(path);
        },
        std::uint64_t{1} << 30);
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.text.starts_with(c.expect)) << run.text;
    if (run.text.starts_with("error")) {
      EXPECT_NE(run.text.find("\nerror zu groß: braucht 1.1 GB Arbeitsspeicher, verfügbar sind "), std::string::npos)
          << run.text;
      EXPECT_LT(run.peak_bytes, std::uint64_t{200} << 20);
      EXPECT_LT(run.seconds, 20.0);
    }
  }
}

// A stream that does not state its length is checked as its samples grow.
TEST_F(DecodeTest, UnstatedLengthIsCheckedWhileDecoding) {
  const std::string path = dir.file("open.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=7.1", "-t", "40", "-c:a", "flac", path}), 0);
  std::string bytes = qd::testing::read_bytes(path);
  set_flac_total(bytes, 0);
  write_bytes(path, bytes);

  // 61 MB of samples against a budget of 40 MB.
  const auto run = qd::testing::run_in_child([&] { return decode_result(path); },
                                             kMemoryMargin + (std::uint64_t{40} << 20));
  ASSERT_TRUE(run.finished);
  // About 42 MB remain (the child's own allocations before the check count).
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.text, m, std::regex(R"(error too large: needs more than (\d+) MB of memory, \1 MB available)")))
      << run.text;
  EXPECT_NEAR(std::stoi(m[1]), 42, 6);
  EXPECT_LT(run.peak_bytes, std::uint64_t{200} << 20);

  EXPECT_EQ(decode_result(path), "frames 1920000");  // with room it decodes whole
}

// A stream of unknown length (legal in FLAC) grows its buffer as it fills;
// the old and the new buffer never live side by side. 60 s of 8 channels at
// 96 kHz are 184 MB of samples.
TEST_F(DecodeTest, UnknownLengthPeaksNearItsSize) {
  const std::string path = dir.file("unknown.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=96000:a=0.01", "-t", "60", "-ac", "8", "-c:a", "flac",
                    "-compression_level", "0", path}),
            0);
  const std::string stated = qd::testing::read_bytes(path);
  std::string bytes = stated;
  set_flac_total(bytes, 0);
  write_bytes(path, bytes);
  const std::uint64_t size = std::uint64_t{60} * 96000 * 8 * sizeof(float);
  const auto run = qd::testing::run_in_child([&] { return decode_result(path); });
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.text, "frames 5760000");
  EXPECT_LE(run.peak_bytes, size + size / 10 + (std::uint64_t{64} << 20)) << run.peak_bytes / 1000000 << " MB";

  // The samples that moved with the pages are those the file holds: the
  // same as when the length is stated and the buffer never grows.
  const auto grown = decode_file(path);
  ASSERT_TRUE(grown) << grown.error();
  const std::string whole = dir.file("stated.flac");
  write_bytes(whole, stated);
  const auto once = decode_file(whole);
  ASSERT_TRUE(once) << once.error();
  ASSERT_EQ(grown->samples.size(), once->samples.size());
  EXPECT_EQ(std::memcmp(grown->samples.data(), once->samples.data(), once->samples.size() * sizeof(float)), 0);
}

// Decodes that run at the same time share one budget: with 100 MB for all,
// a file of 60 MB decodes, and a second one of 60 MB started while the
// first decodes is refused; alone it decodes.
TEST_F(DecodeTest, ConcurrentDecodesShareTheBudget) {
  const std::string a = dir.file("a.flac"), b = dir.file("b.flac");
  for (const auto& path : {a, b}) {
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=7.1", "-t", "40", "-c:a", "flac", path}), 0);
  }
  constexpr std::uint64_t MB = 1000000;
  set_sample_memory_cap(100 * MB);
  std::string inner;
  DecodeWatch watch;
  watch.appended = [&](std::span<const float>, std::size_t, std::uint32_t) {
    if (inner.empty()) inner = decode_result(b);
  };
  const auto outer = decode_file(a, {}, watch);
  const std::string alone = decode_result(b);
  set_sample_memory_cap(0);
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(outer->frames(), 1920000u);
  EXPECT_TRUE(inner.starts_with("error too large: needs 61 MB of memory, ")) << inner;
  EXPECT_EQ(alone, "frames 1920000");

  // What each may take: the total less what the others took.
  set_sample_memory_cap(100 * MB);
  {
    MemoryClaim first;
    EXPECT_EQ(first.limit(), 100 * MB);
    EXPECT_TRUE(first.take(60 * MB));
    {
      MemoryClaim second;
      EXPECT_EQ(second.limit(), 40 * MB);
      EXPECT_FALSE(second.take(60 * MB));
      EXPECT_TRUE(second.take(30 * MB));
      EXPECT_EQ(first.limit(), 70 * MB);
    }
    EXPECT_EQ(first.limit(), 100 * MB);
  }
  set_sample_memory_cap(0);
}

// A watcher reads the samples where the decoder put them: every run shown
// must hold the same values until the decoder lets go of it (before the
// buffer moves, and at the end however the decode ends).
TEST_F(DecodeTest, WatchedSamplesStayPutUntilLetGo) {
  const std::string path = dir.file("open.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.5:d=6", "-ac", "2", "-c:a", "flac", path}), 0);
  std::string bytes = qd::testing::read_bytes(path);
  set_flac_total(bytes, 0);  // no length stated: the buffer grows as it fills
  write_bytes(path, bytes);

  struct Shown {
    const float* at;
    std::vector<float> values;
  };
  std::vector<Shown> held;
  int releases = 0, moved = 0;
  std::size_t seen = 0;
  const float* base = nullptr;  // where the track's buffer starts
  DecodeWatch watch;
  watch.appended = [&](std::span<const float> s, std::size_t, std::uint32_t) {
    if (seen > 0 && s.data() - seen != base) {
      ++moved;
      EXPECT_TRUE(held.empty()) << "the buffer moved while samples were held";
    }
    base = s.data() - seen;
    held.push_back({s.data(), {s.begin(), s.end()}});
    seen += s.size();
  };
  watch.release = [&] {
    ++releases;
    for (const Shown& h : held) {
      ASSERT_TRUE(std::equal(h.values.begin(), h.values.end(), h.at));
    }
    held.clear();
  };
  auto t = decode_file(path, {}, watch);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(seen, t->samples.size());
  EXPECT_GT(moved, 0);
  EXPECT_GT(releases, moved);  // every move, and the end
  EXPECT_TRUE(held.empty());

  // Stopped half-way, the samples are let go before they are freed.
  held.clear();
  releases = 0;
  int asked = 0;
  seen = 0;
  EXPECT_FALSE(decode_file(path, [&] { return ++asked > 20; }, watch));
  EXPECT_GT(releases, 0);
  EXPECT_TRUE(held.empty());
}

// A track's sample buffer keeps its samples as it grows from the heap to a
// mapping of its own and on (by moving the mapping's pages), and copies,
// assigns and resizes as a vector of floats does.
TEST(SampleBuffer, KeepsItsSamplesAsItGrows) {
  SampleBuffer b;
  std::size_t written = 0;
  for (std::size_t size : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{9} << 20, std::size_t{30} << 20}) {
    b.reserve(size);
    ASSERT_GE(b.capacity(), size);
    b.resize(size);
    for (std::size_t i = written; i < size; ++i) b[i] = static_cast<float>(i % 9973);
    written = size;
    for (std::size_t i = 0; i < size; i += 4099) ASSERT_EQ(b[i], static_cast<float>(i % 9973)) << size;
    ASSERT_EQ(b.back(), static_cast<float>((size - 1) % 9973));
  }
  EXPECT_TRUE(SampleBuffer::grows_in_place(b.capacity()));
  const SampleBuffer copy = b;
  ASSERT_EQ(copy.size(), b.size());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), b.begin()));
  b = {1.0f, 2.0f};
  EXPECT_EQ(std::vector<float>(b.begin(), b.end()), (std::vector<float>{1.0f, 2.0f}));
  b.resize(4, 0.5f);
  b.push_back(3.0f);
  EXPECT_EQ(std::vector<float>(b.begin(), b.end()), (std::vector<float>{1.0f, 2.0f, 0.5f, 0.5f, 3.0f}));
  b.assign(3, -1.0f);
  EXPECT_EQ(std::vector<float>(b.begin(), b.end()), (std::vector<float>(3, -1.0f)));
  SampleBuffer moved = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.size(), 3u);
  const std::span<const float> view = moved;
  EXPECT_EQ(view.size(), 3u);
}

TEST_F(DecodeTest, TenMinuteFileStillLoads) {
  const std::string path = dir.file("ten.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=600", "-ac", "2", "-c:a", "flac", path}), 0);
  EXPECT_EQ(decode_result(path), "frames 26460000");
}

TEST(WavePeaks, CoarseLevelsHoldTheExtremesOfThePairsBelow) {
  // 20 000 buckets of noise with non-numbers: a whole bucket, a whole
  // 4096-frame stretch and single samples; the last coarse pairs are partial.
  static_assert(kWaveCoarseLevels >= 2);
  DecodedTrack t;
  t.channels = 2;
  t.sample_rate = 48000;
  const std::size_t frames = 20000 * 256 - 100;
  t.samples.resize(frames * 2);
  std::uint32_t z = 7;
  for (auto& v : t.samples) {
    z = z * 1664525u + 1013904223u;
    v = static_cast<float>(z >> 8) / 8388608.0f - 1.0f;
  }
  const float qnan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t f = 256 * 5; f < 256 * 6; ++f) t.samples[2 * f] = qnan;
  for (std::size_t f = 4096 * 3; f < 4096 * 4; ++f) t.samples[2 * f + 1] = qnan;
  t.samples[2 * 123457] = qnan;
  const WavePeaks p = compute_wave_peaks(t);
  ASSERT_EQ(p.coarse.size(), kWaveCoarseLevels);
  // Each pair, by brute force over the frames it covers.
  for (std::size_t l = 0; l < kWaveCoarseLevels; ++l) {
    std::size_t span = kWavePeakBucket;
    for (std::size_t k = 0; k <= l; ++k) span *= kWaveCoarseFactor;
    ASSERT_EQ(p.coarse[l].size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
      const auto& pairs = p.coarse[l][c];
      ASSERT_EQ(pairs.size(), (frames + span - 1) / span) << l;
      for (std::size_t b = 0; b < pairs.size(); ++b) {
        float lo = std::numeric_limits<float>::max(), hi = -std::numeric_limits<float>::max();
        for (std::size_t f = b * span; f < std::min(frames, (b + 1) * span); ++f) {
          const float v = t.samples[2 * f + c];
          if (std::isnan(v)) continue;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        ASSERT_EQ(pairs[b].first, lo) << l << " " << c << " " << b;
        ASSERT_EQ(pairs[b].second, hi) << l << " " << c << " " << b;
      }
    }
  }
  // Built as the samples arrive, in runs of any number of frames (a run that
  // ends inside a frame is cut at its last whole one), it is the same.
  for (std::size_t seed : {1u, 2u, 3u}) {
    WavePeaksBuilder builder(2);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    const std::size_t sizes[] = {1, 255, 256, 257, 4096, 70001};
    for (std::size_t at = 0; at < frames;) {
      const std::size_t n = std::min(frames - at, sizes[rng() % 6]);
      builder.append({t.samples.data() + 2 * at, 2 * n + (at + n < frames && rng() % 2 ? 1 : 0)});
      at += n;
    }
    EXPECT_EQ(builder.frames(), frames);
    const WavePeaks q = builder.finish();
    EXPECT_EQ(q.channels, p.channels) << seed;
    EXPECT_EQ(q.coarse, p.coarse) << seed;
  }
  // Pairs that are not numbers (from an overview made elsewhere) are passed
  // over; pairs of nothing else stay NaN.
  WavePeaks odd;
  odd.channels = {WavePairs(40, {qnan, qnan})};
  odd.channels[0][20] = {-0.5f, qnan};
  odd.channels[0][21] = {qnan, 0.25f};
  build_coarse_wave_peaks(odd);
  constexpr std::size_t f = kWaveCoarseFactor;
  ASSERT_EQ(odd.coarse[0][0].size(), (40 + f - 1) / f);
  EXPECT_TRUE(std::isnan(odd.coarse[0][0][0].first) && std::isnan(odd.coarse[0][0][0].second));
  EXPECT_EQ(odd.coarse[0][0][20 / f], (std::pair<float, float>(-0.5f, 0.25f)));
  EXPECT_EQ(odd.coarse[1][0][20 / f / f], (std::pair<float, float>(-0.5f, 0.25f)));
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

// ---- Decoding on several threads ---------------------------------------------

namespace {

// Six different signals: tones a fifth apart with a little noise, so that
// a channel or a range put in the wrong place shows.
const std::string kSixChannels =
    "aevalsrc=0.3*sin(2*PI*220*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*330*t)+0.1*(random(1)-0.5)|"
    "0.3*sin(2*PI*495*t)+0.1*(random(2)-0.5)|0.3*sin(2*PI*742*t)+0.1*(random(3)-0.5)|"
    "0.3*sin(2*PI*1113*t)+0.1*(random(4)-0.5)|0.3*sin(2*PI*55*t)+0.1*(random(5)-0.5)";

struct Encoded {
  const char* name;
  const char* source;  // "noise", "six" or a lavfi source
  int channels;        // for "noise": 1 or 2
  double seconds;
  std::vector<std::string> codec;  // ffmpeg output options
  bool needs_preroll;              // a planted preroll of 0 must change the samples
  bool parallel = true;            // false: must stay on one thread
};

std::vector<std::string> source_args(const Encoded& e, std::uint32_t rate) {
  const std::string d = std::to_string(e.seconds);
  if (std::string_view(e.source) == "six") {
    return {"-f", "lavfi", "-i", kSixChannels + ":s=" + std::to_string(rate) + ":d=" + d, "-channel_layout", "5.1"};
  }
  return {"-f", "lavfi", "-i", "anoisesrc=color=pink:a=0.4:r=" + std::to_string(rate) + ":d=" + d, "-ac",
          std::to_string(e.channels)};
}

bool same_track(const DecodedTrack& a, const DecodedTrack& b) {
  return a.channels == b.channels && a.sample_rate == b.sample_rate && a.bits_per_sample == b.bits_per_sample &&
         a.samples.size() == b.samples.size() &&
         std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0;
}

detail::RangePlan plan_of(unsigned threads, int preroll = -1, std::size_t range_samples = 8192, int overlap = -1) {
  detail::RangePlan plan;
  plan.threads = threads;
  plan.range_samples = range_samples;
  plan.preroll = preroll;
  plan.overlap = overlap;
  plan.min_seconds = 0.0;
  return plan;
}

Result<DecodedTrack> decode_sequential(const std::string& path) {
  detail::RangePlan plan;
  plan.sequential = true;
  return detail::decode_file_planned(path, {}, {}, plan);
}

}  // namespace

// One function decides each track's path from what is known of it, and
// says why.
TEST(DecodeRoute, FromTheFactsOfTheTrack) {
  using detail::DecodePath;
  using detail::RouteReason;
  detail::TrackFacts mp3;
  mp3.cpus = 8;
  mp3.seconds = 600.0;
  mp3.codec = AV_CODEC_ID_MP3;
  mp3.has_decoder = true;
  detail::TrackFacts vorbis;
  vorbis.cpus = 8;
  vorbis.seconds = 600.0;
  vorbis.vorbisfile = true;
  vorbis.one_ogg_stream = true;
  const auto with = [](detail::TrackFacts f, auto change) {
    change(f);
    return f;
  };
  detail::RangePlan machine, sequential, forced;
  sequential.sequential = true;
  forced.threads = 3;
  struct Case {
    const char* what;
    detail::TrackFacts facts;
    detail::RangePlan plan;
    DecodePath path;
    RouteReason reason;
  } cases[] = {
      {"long MP3", mp3, machine, DecodePath::packet_ranges, RouteReason::ranges},
      {"one thread asked for", mp3, sequential, DecodePath::packets, RouteReason::sequential_plan},
      {"one usable CPU", with(mp3, [](auto& f) { f.cpus = 1; }), machine, DecodePath::packets, RouteReason::one_cpu},
      {"address space limited", with(mp3, [](auto& f) { f.address_space_limited = true; }), machine,
       DecodePath::packets, RouteReason::address_space_limited},
      {"short", with(mp3, [](auto& f) { f.seconds = 3.0; }), machine, DecodePath::packets, RouteReason::short_track},
      {"short, threads named", with(mp3, [](auto& f) { f.seconds = 3.0; }), forced, DecodePath::packets,
       RouteReason::short_track},
      {"length not stated", with(mp3, [](auto& f) { f.seconds = -1.0; }), machine, DecodePath::packets,
       RouteReason::unknown_length},
      {"length not stated, threads named", with(mp3, [](auto& f) { f.seconds = -1.0; }), forced,
       DecodePath::packet_ranges, RouteReason::ranges},
      {"FLAC", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_FLAC; }), machine, DecodePath::packet_ranges,
       RouteReason::ranges},
      {"ALAC", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_ALAC; }), machine, DecodePath::packet_ranges,
       RouteReason::ranges},
      {"PCM", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_PCM_S16LE; }), machine, DecodePath::packets,
       RouteReason::cheap_codec},
      {"PCM, threads named", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_PCM_F32BE; }), forced,
       DecodePath::packet_ranges, RouteReason::ranges},
      {"AAC", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_AAC; }), forced, DecodePath::packets,
       RouteReason::codec_not_in_ranges},
      {"Opus", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_OPUS; }), forced, DecodePath::packets,
       RouteReason::codec_not_in_ranges},
      {"Vorbis in Matroska", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_VORBIS; }), forced, DecodePath::packets,
       RouteReason::codec_not_in_ranges},
      {"ADPCM", with(mp3, [](auto& f) { f.codec = AV_CODEC_ID_ADPCM_IMA_WAV; }), forced, DecodePath::packets,
       RouteReason::codec_not_in_ranges},
      {"a decoder that holds frames back", with(mp3, [](auto& f) { f.decoder_delays = true; }), forced,
       DecodePath::packets, RouteReason::codec_not_in_ranges},
      {"no decoder", with(mp3, [](auto& f) { f.has_decoder = false; }), forced, DecodePath::packets,
       RouteReason::no_decoder},
      {"Ogg Vorbis", vorbis, machine, DecodePath::vorbis_ranges, RouteReason::ranges},
      {"Ogg Vorbis, one CPU", with(vorbis, [](auto& f) { f.cpus = 1; }), machine, DecodePath::vorbis,
       RouteReason::one_cpu},
      {"Ogg Vorbis, one thread asked for", vorbis, sequential, DecodePath::vorbis, RouteReason::sequential_plan},
      {"chained or multiplexed Ogg", with(vorbis, [](auto& f) { f.one_ogg_stream = false; }), forced,
       DecodePath::vorbis, RouteReason::several_ogg_streams},
      {"Ogg Vorbis without granule positions", with(vorbis, [](auto& f) { f.seconds = -1.0; }), forced,
       DecodePath::vorbis, RouteReason::unknown_length},
      {"short Ogg Vorbis", with(vorbis, [](auto& f) { f.seconds = 2.0; }), machine, DecodePath::vorbis,
       RouteReason::short_track},
  };
  for (const Case& c : cases) {
    const detail::Route r = detail::route_track(c.facts, c.plan);
    EXPECT_EQ(r.path, c.path) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what << ": " << detail::route_reason_text(r.reason);
  }
  // The MP3 rule: two packets and those that hold the bit reservoir's reach.
  const detail::Route r = detail::route_track(mp3, machine);
  EXPECT_EQ(r.rule.packets, 2);
  EXPECT_EQ(r.rule.reach_bytes, 511);
}

// Cut into ranges that decode at the same time, every track gives the
// samples of the decode on one thread, bit for bit: every container and
// codec that goes parallel, mono to six channels, from a single packet on,
// with encoder delay and padding (LAME tags), variable bit rates with and
// without a table of contents; codecs whose ranges cannot be decoded apart
// stay on one thread. A preroll of nothing (the planted fault) must show in
// every codec that needs one.
TEST_F(DecodeTest, RangesOnSeveralThreadsGiveTheSamplesOfOneThread) {
  const std::vector<Encoded> cases = {
      {"s16.wav", "noise", 2, 3.0, {"-c:a", "pcm_s16le"}, false},
      {"s24.wav", "six", 6, 2.0, {"-c:a", "pcm_s24le"}, false},
      {"f32.wav", "noise", 1, 2.0, {"-c:a", "pcm_f32le"}, false},
      {"u8.wav", "noise", 1, 0.01, {"-c:a", "pcm_u8"}, false},
      {"be.aiff", "noise", 2, 2.0, {"-c:a", "pcm_s16be"}, false},
      {"s24.caf", "noise", 2, 1.0, {"-c:a", "pcm_s24le"}, false},
      {"one.flac", "noise", 1, 0.05, {"-c:a", "flac"}, false},
      {"st.flac", "noise", 2, 4.0, {"-c:a", "flac", "-sample_fmt", "s32"}, false},
      {"six.flac", "six", 6, 2.0, {"-c:a", "flac"}, false},
      {"st.m4a", "noise", 2, 2.0, {"-c:a", "alac"}, false},
      // CAF states no packet durations: the ranges are placed by the frame
      // length of ALAC's magic cookie.
      {"st.caf", "noise", 2, 2.0, {"-c:a", "alac"}, false},
      {"cbr256.mp3", "noise", 2, 4.0, {"-c:a", "libmp3lame", "-b:a", "256k"}, true},
      {"cbr32.mp3", "noise", 1, 4.0, {"-c:a", "libmp3lame", "-b:a", "32k"}, true},
      {"v6.mp3", "noise", 2, 4.0, {"-c:a", "libmp3lame", "-q:a", "6"}, true},
      {"v6-no-toc.mp3", "noise", 2, 4.0, {"-c:a", "libmp3lame", "-q:a", "6", "-write_xing", "0"}, true},
      {"8k.mp3", "noise", 1, 3.0, {"-c:a", "libmp3lame", "-ar", "8000", "-b:a", "8k"}, true},
      {"one.mp3", "noise", 2, 0.02, {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
      // AAC's noise substitution draws from a generator that runs from the
      // start: it stays on one thread.
      {"lc.m4a", "noise", 2, 3.0, {"-c:a", "aac", "-b:a", "128k"}, false, false},
      {"st.ogg", "noise", 2, 4.0, {"-c:a", "libvorbis", "-q:a", "5"}, true},
      {"low.ogg", "noise", 1, 3.0, {"-c:a", "libvorbis", "-q:a", "0"}, true},
      {"six.ogg", "six", 6, 3.0, {"-c:a", "libvorbis"}, true},
      {"one.ogg", "noise", 1, 0.01, {"-c:a", "libvorbis"}, false},
      {"opus.mka", "noise", 2, 2.0, {"-c:a", "libopus"}, false, false},
      {"vorbis.mka", "noise", 2, 2.0, {"-c:a", "libvorbis"}, false, false},
  };
  for (const Encoded& e : cases) {
    SCOPED_TRACE(e.name);
    const std::string path = dir.file(e.name);
    const bool opus = std::string_view(e.name).starts_with("opus");
    std::vector<std::string> args = source_args(e, opus ? 48000 : 44100);
    args.insert(args.end(), e.codec.begin(), e.codec.end());
    args.push_back(path);
    ASSERT_EQ(ffmpeg(args), 0);

    const auto ref = decode_sequential(path);
    ASSERT_TRUE(ref) << ref.error();
    ASSERT_EQ(ref->channels, static_cast<std::size_t>(e.channels));
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      detail::DecodeReport report;
      const auto got = detail::decode_file_planned(path, {}, {}, plan_of(threads), &report);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(same_track(*got, *ref));
      if (!e.parallel) {
        EXPECT_EQ(report.ranges, 0u);
      } else if (ref->samples.size() > 3 * 8192) {
        // Ogg Vorbis is cut at page ends only: ffmpeg writes a page a second.
        EXPECT_GT(report.ranges, std::string_view(e.name).ends_with(".ogg") ? 1u : 2u);
      }
      EXPECT_EQ(report.redecoded, 0u);
      // Every range of a file as it came from the encoder gives what its
      // packets say, and so is decoded where it lies in the track, without
      // a copy. An MP3 without a table of contents states a length guessed
      // from its first frame's bit rate: where the guess falls short, the
      // ranges past the buffer reserved for it decode into buffers of their
      // own (a few seeds of the noise in 40 do), but none is moved.
      EXPECT_EQ(report.moved, 0u);
      EXPECT_EQ(report.held_back, 0u);
      if (std::string_view(e.name) == "v6-no-toc.mp3") {
        EXPECT_GE(report.in_place, report.ranges * 3 / 4);
      } else {
        EXPECT_EQ(report.in_place, report.ranges);
      }
    }
    if (e.needs_preroll) {
      // Without its preroll a range starts wrong: its start does not prove
      // itself, and the range before decodes it again; with no overlap to
      // prove it, the fault shows in the track.
      detail::DecodeReport report;
      const auto checked = detail::decode_file_planned(path, {}, {}, plan_of(3, 0), &report);
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_TRUE(same_track(*checked, *ref));
      EXPECT_GT(report.redecoded, 0u);
      const auto faulty = detail::decode_file_planned(path, {}, {}, plan_of(3, 0, 8192, 0));
      ASSERT_TRUE(faulty) << faulty.error();
      EXPECT_FALSE(same_track(*faulty, *ref)) << "a range without its preroll went unnoticed";
    }
  }
}

// Chained Ogg Vorbis (links of one layout, then a link of another, which
// ends the track; two links with the same serial number) stays on one
// thread; a stream damaged in the middle gives in ranges what it gives on
// one thread.
TEST_F(DecodeTest, ChainedAndDamagedOggVorbisInRanges) {
  const std::string a = dir.file("a.ogg"), b = dir.file("b.ogg"), c = dir.file("c.ogg"), a2 = dir.file("a2.ogg");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.3:d=1.3", "-ac", "2", "-c:a", "libvorbis", a}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.3:d=1.1", "-ac", "2", "-c:a", "libvorbis", a2}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=f=500:r=44100:d=0.7", "-ac", "2", "-c:a", "libvorbis", b}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=f=500:r=22050:d=0.5", "-c:a", "libvorbis", c}), 0);
  const std::string ab = dir.file("ab.ogg"), aba = dir.file("aba.ogg"), abc = dir.file("abca.ogg"),
                    damaged = dir.file("damaged.ogg");
  const std::string ba = qd::testing::read_bytes(a), bb = qd::testing::read_bytes(b);
  write_bytes(ab, ba + bb + qd::testing::read_bytes(a2));
  write_bytes(aba, ba + bb + ba);
  write_bytes(abc, ba + bb + qd::testing::read_bytes(c) + ba);
  // A page in the middle loses some bytes.
  const std::string one = dir.file("one.ogg");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.3:d=5", "-ac", "2", "-c:a", "libvorbis", one}), 0);
  std::string d = qd::testing::read_bytes(one);
  const std::size_t page = d.find("OggS", d.size() / 4);
  ASSERT_NE(page, std::string::npos);
  d.erase(page + 100, 300);
  write_bytes(damaged, d);
  for (const std::string& path : {ab, aba, abc, damaged}) {
    SCOPED_TRACE(path);
    const auto ref = decode_sequential(path);
    ASSERT_TRUE(ref) << ref.error();
    for (unsigned threads : {1u, 3u, 8u}) {
      detail::DecodeReport report;
      const auto got = detail::decode_file_planned(path, {}, {}, plan_of(threads), &report);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(same_track(*got, *ref)) << threads;
      if (path == damaged) {
        EXPECT_GT(report.ranges, 1u);
      } else {
        EXPECT_EQ(report.ranges, 0u);
        EXPECT_EQ(report.route.reason, detail::RouteReason::several_ogg_streams);
      }
    }
  }
}

// Long files, with the ranges of the machine's size: twenty minutes of an
// MP3 at a low rate, where the preroll reaches furthest back, and a chained
// FLAC stream whose layout changes in the middle of a range.
TEST_F(DecodeTest, LongAndChainedTracksInRanges) {
  const std::string mp3 = dir.file("long.mp3");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:a=0.4:r=8000:d=1200", "-c:a", "libmp3lame", "-b:a",
                    "8k", mp3}),
            0);
  const auto ref = decode_sequential(mp3);
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_GT(ref->frames(), 9'500'000u);
  for (unsigned threads : {2u, 8u}) {
    detail::DecodeReport report;
    const auto got = detail::decode_file_planned(mp3, {}, {}, plan_of(threads, -1, 0), &report);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(same_track(*got, *ref));
    EXPECT_GT(report.ranges, 10u);
  }

  const std::string a = dir.file("a.ogg"), b = dir.file("b.ogg"), chained = dir.file("chained.ogg");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:d=2.3", "-c:a", "flac", "-f", "ogg", a}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=22050:d=1", "-ac", "2", "-c:a", "flac", "-f", "ogg", b}), 0);
  write_bytes(chained, qd::testing::read_bytes(a) + qd::testing::read_bytes(b) + qd::testing::read_bytes(a));
  const auto seq = decode_sequential(chained);
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->frames(), 101430u);
  for (std::size_t range : {std::size_t{5000}, std::size_t{40000}, std::size_t{0}}) {
    SCOPED_TRACE(range);
    const auto got = detail::decode_file_planned(chained, {}, {}, plan_of(3, -1, range));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(same_track(*got, *seq));
  }
}

namespace {

// How Ogg Vorbis was once decoded in ranges, kept here to show that the
// files below catch it: each range read by a libvorbisfile reader of its own
// that moves to the range's first frame with a seek, for the stated length.
std::vector<float> decode_by_seeking(const std::string& path, std::int64_t range_frames) {
  std::vector<float> out;
  OggVorbis_File vf;
  if (ov_fopen(path.c_str(), &vf) != 0) return out;
  const std::int64_t total = ov_pcm_total(&vf, -1);
  const int ch = ov_info(&vf, 0)->channels;
  ov_clear(&vf);
  for (std::int64_t at = 0; at < total; at += range_frames) {
    if (ov_fopen(path.c_str(), &vf) != 0 || ov_pcm_seek(&vf, at) != 0) break;
    for (std::int64_t left = std::min(range_frames, total - at); left > 0;) {
      float** planes = nullptr;
      int link = 0;
      const long n = ov_read_float(&vf, &planes, static_cast<int>(std::min<std::int64_t>(left, 4096)), &link);
      if (n == OV_HOLE) continue;
      if (n <= 0) break;
      for (long i = 0; i < n; ++i)
        for (int c = 0; c < ch; ++c) out.push_back(planes[c][i]);
      left -= n;
    }
    ov_clear(&vf);
  }
  return out;
}

// Marks the first `n` packets that begin on an Ogg page as packets of
// another kind than audio (the first bit of a Vorbis packet), so that
// libvorbis refuses them.
void refuse_first_packets(std::string& bytes, const qd::testing::OggPageAt& page, int n) {
  const std::size_t segments = static_cast<unsigned char>(bytes[page.offset + 26]);
  std::size_t at = page.offset + 27 + segments, i = 0;
  const auto skip_packet = [&] {
    for (; i < segments; ++i) {
      const unsigned lace = static_cast<unsigned char>(bytes[page.offset + 27 + i]);
      at += lace;
      if (lace < 255) {
        ++i;
        break;
      }
    }
  };
  if ((bytes[page.offset + 5] & 1) != 0) skip_packet();  // the end of a packet from the page before
  for (int k = 0; k < n && i < segments; ++k) {
    bytes[at] = static_cast<char>(bytes[at] | 1);
    skip_packet();
  }
  qd::testing::ogg_fix_crc(bytes, page);
}

// Frames ffmpeg decodes from a file.
std::size_t ffmpeg_frames(const std::string& path, std::size_t channels) {
  const std::string raw = path + ".f32";
  if (ffmpeg({"-i", path, "-f", "f32le", "-c:a", "pcm_f32le", raw}) != 0) return 0;
  return std::filesystem::file_size(raw) / sizeof(float) / channels;
}

}  // namespace

// Files edited or damaged the way files in the wild are decode on all cores
// to the samples of one thread, bit for bit: Ogg Vorbis cut without
// re-encoding, recorded from the middle of a stream, with granule positions
// offset on every page or wrong on a few; MP3 with damaged frames at range
// starts (whose bit reservoir a preroll does not rebuild), an MP3 whose
// layout changes, concatenated FLAC streams. Ranges are placed by packets
// and prove their starts: the Ogg cuts keep every frame libvorbisfile reads
// (within a block of what ffmpeg gives), and the faults that ranges once had
// (trusting a seek, no proof of a start, a proof over packets the decoder
// refused) show on these files.
TEST_F(DecodeTest, EditedAndDamagedFilesInRangesGiveTheSamplesOfOneThread) {
  // Ogg Vorbis from oggenc: 30 s of tones and noise.
  const std::string wav = dir.file("src.wav"), ogg = dir.file("oggenc.ogg");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i",
                    "aevalsrc=0.3*sin(2*PI*220*t)*sin(2*PI*0.3*t)+0.05*(random(0)-0.5)|"
                    "0.3*sin(2*PI*331*t)*sin(2*PI*0.2*t)+0.05*(random(1)-0.5):s=44100:d=30",
                    "-c:a", "pcm_s16le", wav}),
            0);
  ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-q", "4", "-o", ogg, wav}), 0);
  const std::string cut = dir.file("cut.ogg"), cut3 = dir.file("cut3.ogg"), captured = dir.file("captured.ogg"),
                    offset = dir.file("offset.ogg"), wrong = dir.file("wrong.ogg");
  ASSERT_EQ(ffmpeg({"-ss", "11", "-i", ogg, "-c:a", "copy", cut}), 0);
  ASSERT_EQ(ffmpeg({"-ss", "11", "-t", "3", "-i", ogg, "-c:a", "copy", cut3}), 0);
  const std::string bytes = qd::testing::read_bytes(ogg);
  const auto pages = qd::testing::ogg_pages(bytes);
  const std::size_t headers = qd::testing::ogg_header_pages(bytes, pages);
  ASSERT_GT(pages.size(), headers + 40);
  write_bytes(captured, qd::testing::ogg_captured_from(bytes, pages.size() / 3));
  std::string edited = bytes;
  for (std::size_t i = headers; i < pages.size(); ++i)
    qd::testing::set_ogg_granule(edited, pages[i], qd::testing::ogg_granule(bytes, pages[i]) + 1000);
  write_bytes(offset, edited);
  edited = bytes;
  for (std::size_t i : {headers + 5, headers + 17, headers + 18, headers + 33})  // 5.3 s later, or earlier
    qd::testing::set_ogg_granule(edited, pages[i], qd::testing::ogg_granule(bytes, pages[i]) + (i % 2 ? 233730 : -30000));
  write_bytes(wrong, edited);
  // A page lost, and the next states a position far below zero: libvorbis
  // refuses every block after it, and the first packets of every page after
  // it are no audio, so that fresh decoders give nothing over an overlap
  // either. From such a position on, decoders that began elsewhere part:
  // the rest comes from a reader from the start.
  const std::string stuck = dir.file("stuck.ogg");
  edited = bytes;
  const std::size_t lost = headers + 20;
  for (std::size_t i = lost + 2; i < pages.size(); ++i) refuse_first_packets(edited, pages[i], 2);
  qd::testing::set_ogg_granule(edited, pages[lost + 1], std::numeric_limits<std::int64_t>::min() + 82601);
  edited.erase(pages[lost].offset, pages[lost].size);
  write_bytes(stuck, edited);

  // VBR MP3 with garbage in a frame every few kilobytes, the fuzzer's find
  // (a damaged frame two packets before a range start), and a mono stream
  // followed by a stereo one.
  const std::string vbr = dir.file("vbr.mp3"), damaged = dir.file("damaged.mp3"), found = dir.file("found.mp3"),
                    refused = dir.file("refused.mp3");
  ASSERT_EQ(ffmpeg({"-i", wav, "-t", "20", "-c:a", "libmp3lame", "-q:a", "2", vbr}), 0);
  std::string mp3 = qd::testing::read_bytes(vbr);
  std::mt19937 rng(5);
  for (std::size_t at = 4000; at + 40 < mp3.size(); at += 2900 + rng() % 400)
    for (std::size_t i = 0; i < 24; ++i) mp3[at + i] = static_cast<char>(rng());
  write_bytes(damaged, mp3);
  write_bytes(found, qd::testing::read_bytes(QD_SOURCE_DIR "/fuzz/corpus/decode/mp3-damaged-reservoir").substr(1));
  // The fuzzer's next find: a range whose overlap the decoder refused
  // packet by packet, so that two decoders in other states agreed over it.
  write_bytes(refused, qd::testing::read_bytes(QD_SOURCE_DIR "/fuzz/corpus/decode/mp3-refused-overlap").substr(1));
  const std::string mono = dir.file("mono.mp3"), stereo = dir.file("stereo.mp3"), both = dir.file("both.mp3");
  ASSERT_EQ(ffmpeg({"-i", wav, "-t", "6", "-ac", "1", "-c:a", "libmp3lame", mono}), 0);
  ASSERT_EQ(ffmpeg({"-i", wav, "-ss", "6", "-t", "6", "-c:a", "libmp3lame", stereo}), 0);
  write_bytes(both, qd::testing::read_bytes(mono) + qd::testing::read_bytes(stereo));
  // A WAV file whose block size (3 bytes) is not that of its frames (two
  // 16-bit samples): its decoder drops the bytes of a partial frame at the
  // end of every packet, so the packets must be cut as on one thread.
  const std::string odd = dir.file("odd.wav");
  std::string pcm(44100 * 4 * 2, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 7919) >> 3);
  std::string odd_bytes = wav_bytes(1, 2, 44100, 16, pcm);
  odd_bytes[32] = 3;  // block align
  write_bytes(odd, odd_bytes);
  const std::string fa = dir.file("a.flac"), fb = dir.file("b.flac"), flacs = dir.file("concat.flac");
  ASSERT_EQ(ffmpeg({"-i", wav, "-t", "5", "-c:a", "flac", fa}), 0);
  ASSERT_EQ(ffmpeg({"-i", wav, "-ss", "5", "-t", "5", "-ac", "1", "-ar", "22050", "-c:a", "flac", fb}), 0);
  write_bytes(flacs, qd::testing::read_bytes(fa) + qd::testing::read_bytes(fb));

  // clean: no range start is decoded again; damage: some are, and with no
  // proof the damage shows; uneven: a change of layout or refused parts of
  // packets, where starts may be decoded again; no_position: the rest comes
  // from a reader from the start.
  enum Damage { clean, damage, uneven, no_position };
  struct Case {
    std::string path;
    std::size_t range_samples;
    Damage damage = clean;
    bool seek_shifts = false;  // ranges placed by a seek would take other frames
    bool cut = false;          // compare the length with ffmpeg's
  } cases[] = {
      {ogg, 8192},
      {cut, 8192, clean, true, true},
      {cut3, 8192, clean, true, true},
      {captured, 8192, clean, true},
      {offset, 8192, clean, true},
      {wrong, 8192, clean, true},
      {stuck, 8192, no_position},
      {damaged, 8192, damage},
      {found, 1, damage},
      {refused, 1, damage},
      {both, 8192, uneven},
      {flacs, 8192, uneven},
      {odd, 8192, uneven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto ref = decode_sequential(c.path);
    ASSERT_TRUE(ref) << ref.error();
    for (unsigned threads : {2u, 8u}) {
      detail::DecodeReport report;
      const auto got = detail::decode_file_planned(c.path, {}, {}, plan_of(threads, -1, c.range_samples), &report);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(same_track(*got, *ref)) << threads;
      EXPECT_GT(report.ranges, 2u);
      if (c.damage == clean) {
        EXPECT_EQ(report.redecoded, 0u);
      } else if (c.damage == damage) {
        EXPECT_GT(report.redecoded, 0u);
      }
      EXPECT_EQ(report.resumed_from_start, c.damage == no_position);
    }
    if (c.path.ends_with(".ogg") && c.damage == clean) {
      // The length the file states (for the list) is the length that plays.
      const auto file = open_audio_file(c.path);
      ASSERT_TRUE(file);
      const auto vs = VorbisStream::open(*file);
      ASSERT_TRUE(vs);
      EXPECT_EQ(vs->frames(), ref->frames());
    }
    if (c.cut) {
      const auto frames = static_cast<std::int64_t>(ffmpeg_frames(c.path, ref->channels));
      EXPECT_LE(std::abs(static_cast<std::int64_t>(ref->frames()) - frames), 2048) << ref->frames() << " " << frames;
    }
    if (c.seek_shifts) {
      const std::vector<float> seeking = decode_by_seeking(c.path, 4096);
      const std::size_t n = std::min(seeking.size(), ref->samples.size());
      ASSERT_GT(n, ref->samples.size() / 2);
      EXPECT_NE(std::memcmp(seeking.data(), ref->samples.data(), n * sizeof(float)), 0) << "a seek found the frames";
    }
    if (c.damage == damage) {
      // With no proof of a start, the damage shows.
      const auto faulty = detail::decode_file_planned(c.path, {}, {}, plan_of(3, -1, c.range_samples, 0));
      ASSERT_TRUE(faulty) << faulty.error();
      EXPECT_FALSE(same_track(*faulty, *ref));
    }
  }
  // A muxer that wrote the first page of a cut below zero has been seen to
  // state a last position 2^32 frames past the end: the track still fits a
  // small budget and plays as the stream holds it.
  const std::string far = dir.file("far.ogg");
  std::string far_bytes = qd::testing::read_bytes(cut3);
  const auto far_pages = qd::testing::ogg_pages(far_bytes);
  qd::testing::set_ogg_granule(far_bytes, far_pages.back(),
                               qd::testing::ogg_granule(far_bytes, far_pages.back()) + (std::int64_t{1} << 32));
  write_bytes(far, far_bytes);
  const auto near = decode_sequential(cut3);
  ASSERT_TRUE(near) << near.error();
  set_sample_memory_cap(std::uint64_t{64} << 20);
  const auto far_one = decode_sequential(far);
  const auto far_many = detail::decode_file_planned(far, {}, {}, plan_of(3));
  set_sample_memory_cap(0);
  ASSERT_TRUE(far_one) << far_one.error();
  ASSERT_TRUE(far_many) << far_many.error();
  EXPECT_EQ(far_one->frames(), near->frames());
  EXPECT_TRUE(same_track(*far_many, *far_one));

  // Where libvorbisfile's seek works, the ranges placed by it were right.
  const auto plain = decode_sequential(ogg);
  ASSERT_TRUE(plain);
  const std::vector<float> seeking = decode_by_seeking(ogg, 4096);
  ASSERT_EQ(seeking.size(), plain->samples.size());
  EXPECT_EQ(std::memcmp(seeking.data(), plain->samples.data(), seeking.size() * sizeof(float)), 0);
}

// Where a track's layout changes, the track is the first layout's whole run;
// a layout that lasts a single block is no change (a label of the library):
// kept with the track's label where it has the track's channels, left out
// where it has not. The first blocks are held until two agree.
TEST(TrackLayout, FirstLayoutsWholeRunAndSingleBlocksAreNoChange) {
  using detail::Layout;
  const Layout a{2, 44100}, x{2, 16000}, y{1, 44100}, b{2, 48000}, m{1, 16000}, s{2, 16000}, t{2, 44100};
  enum Fate { kept, dropped };
  struct Case {
    const char* what;
    std::vector<Layout> blocks;
    std::vector<Fate> fates;  // of the blocks before the end, in order
    bool ends;                // the track ends before the last blocks
    Layout track;
  } cases[] = {
      {"steady", {a, a, a}, {kept, kept, kept}, false, a},
      {"the first block labelled with another rate", {x, a, a, a}, {kept, kept, kept, kept}, false, a},
      {"the second block labelled with another rate", {a, x, a, a}, {kept, kept, kept, kept}, false, a},
      {"a change", {a, a, a, b, b}, {kept, kept, kept}, true, a},
      {"one block of another rate between", {a, a, x, a, a}, {kept, kept, kept, kept, kept}, false, a},
      {"one block of other channels between", {a, a, y, a}, {kept, kept, dropped, kept}, false, a},
      {"a single block", {x}, {kept}, false, x},
      {"two blocks that differ", {x, a}, {kept, kept}, false, x},
      {"another rate in the last block", {a, a, a, b}, {kept, kept, kept, kept}, false, a},
      {"two single blocks in a row", {a, a, x, b, a}, {kept, kept, kept, kept, kept}, false, a},
      {"a change after a single block", {a, a, x, b, b}, {kept, kept, kept}, true, a},
      {"a mono intro, a stereo block at its rate, then stereo", {m, m, m, s, t, t}, {kept, kept, kept, dropped}, true,
       m},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    detail::TrackLayout layout;
    std::vector<Fate> fates;
    std::vector<std::size_t> held;  // blocks waiting, in order
    bool ended = false;
    const auto settle = [&](const detail::TrackLayout::Step& step) {
      for (std::size_t i = 0; i < 2; ++i) {
        if (step.held[i] == detail::TrackLayout::Held::none) continue;
        ASSERT_LT(i, held.size());
        fates.resize(std::max(fates.size(), held[i] + 1), dropped);
        fates[held[i]] = step.held[i] == detail::TrackLayout::Held::keep ? kept : dropped;
      }
      if (step.held[0] != detail::TrackLayout::Held::none) held.clear();
    };
    for (std::size_t i = 0; i < c.blocks.size() && !ended; ++i) {
      const auto step = layout.next(c.blocks[i]);
      settle(step);
      switch (step.block) {
        case detail::TrackLayout::Block::keep:
          fates.resize(i + 1, dropped);
          fates[i] = kept;
          break;
        case detail::TrackLayout::Block::hold: held.push_back(i); break;
        case detail::TrackLayout::Block::end: ended = true; break;
      }
    }
    if (!ended) settle(layout.at_end());
    // Blocks left out after a change are not in the fates.
    while (ended && !fates.empty() && fates.back() == dropped && fates.size() > c.fates.size()) fates.pop_back();
    EXPECT_EQ(fates, c.fates);
    EXPECT_EQ(ended, c.ends);
    ASSERT_TRUE(layout.track().has_value());
    EXPECT_EQ(*layout.track(), c.track);
  }
}

namespace {

// The samples of `parts` one after another.
std::vector<float> joined_samples(const std::vector<const DecodedTrack*>& parts) {
  std::vector<float> all;
  for (const DecodedTrack* t : parts) all.insert(all.end(), t->samples.begin(), t->samples.end());
  return all;
}

bool same_samples(const DecodedTrack& t, const std::vector<float>& want) {
  return t.samples.size() == want.size() &&
         std::memcmp(t.samples.data(), want.data(), want.size() * sizeof(float)) == 0;
}

// The first MPEG-1 Layer III frame of `mp3` that holds audio (after the
// encoder's first, silent one), as it is stored.
std::string second_mp3_frame(const std::string& mp3) {
  static constexpr int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr int kRates[] = {44100, 48000, 32000};
  int seen = 0;
  for (std::size_t i = 0; i + 4 <= mp3.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(mp3[i + k]); };
    const int bitrate = b(2) >> 4, rate = (b(2) >> 2) & 3;
    if (b(0) == 0xFF && (b(1) & 0xFE) == 0xFA && bitrate > 0 && bitrate < 15 && rate < 3) {
      const std::size_t size = 144 * kKbps[bitrate] * 1000 / kRates[rate] + ((b(2) >> 1) & 1);
      if (++seen == 2) return mp3.substr(i, size);
      i += size;
    } else {
      ++i;
    }
  }
  return {};
}

// Sets the frame count of the Xing header in an MP3 file's first frame.
void set_xing_frames(std::string& mp3, std::uint32_t frames) {
  std::size_t at = mp3.find("Xing");
  if (at == std::string::npos) at = mp3.find("Info");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(mp3[at + 7] & 1, 0);  // the count is there
  for (int i = 0; i < 4; ++i) mp3[at + 8 + i] = static_cast<char>((frames >> (8 * (3 - i))) & 0xFF);
}

}  // namespace

// Files as they come: joined, stating more than they hold, cut short,
// damaged after good audio, or changing their layout in the middle. Each
// decodes whole: the same on one thread and on all cores, bit for bit, with
// the samples its parts give alone, and as long as ffmpeg decodes it (where
// ffmpeg decodes it whole). Joined Ogg Vorbis links that share a serial
// number (ffmpeg's bit-exact muxer numbers every stream 0, `oggenc -s` fixes
// one, a file joined to itself repeats its own) are links of their own, not
// one stream that ends where its last link says; a stated length is bounded
// by what the bytes can hold, so that a header claiming too much (a Xing
// count of 0xFFFFFFFF, the first part of a long download, a last Ogg page
// stating 2^40 frames more) neither refuses the file nor reserves for it; a
// link that cannot be read after a good one ends the track after the good
// one instead of failing the file. Where the layout changes, the track is
// the first layout's whole run with its own rate, even where the decoder
// labels the first block with the rate the container was probed at (a
// 16 kHz intro before a 44.1 kHz recording); a single block of another rate
// between two runs of one is no change.
TEST_F(DecodeTest, FilesAsTheyComeDecodeWhole) {
  const auto make = [&](const std::string& name, std::vector<std::string> args) {
    const std::string path = dir.file(name);
    args.push_back(path);
    EXPECT_EQ(ffmpeg(args), 0) << name;
    return path;
  };
  const auto join = [&](const std::string& name, const std::vector<std::string>& parts) {
    std::string bytes;
    for (const std::string& p : parts) bytes += qd::testing::read_bytes(p);
    write_bytes(dir.file(name), bytes);
    return dir.file(name);
  };
  const std::vector<std::string> exact = {"-fflags", "+bitexact"};  // every stream numbered 0
  const std::string noise9 = make("noise9.ogg", {"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.3:d=9", "-ac",
                                                 "2", "-fflags", "+bitexact", "-c:a", "libvorbis"});
  const std::string tone3 = make("tone3.ogg", {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=3", "-ac", "2", "-fflags",
                                               "+bitexact", "-c:a", "libvorbis"});
  const std::string wav6 = make("six.wav", {"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.3:d=6", "-ac", "2"});
  const std::string loop6 = dir.file("loop6.ogg"), fixed = dir.file("fixed.ogg");
  EXPECT_EQ(qd::testing::run_program({"oggenc", "-Q", "-o", loop6, wav6}), 0);
  EXPECT_EQ(qd::testing::run_program({"oggenc", "-Q", "-s", "77", "-o", fixed, make("tone.wav", {"-f", "lavfi", "-i",
                                      "sine=f=300:r=44100:d=4", "-ac", "2"})}), 0);
  const std::string fixed2 = dir.file("fixed2.ogg");
  EXPECT_EQ(qd::testing::run_program({"oggenc", "-Q", "-s", "77", "-o", fixed2, wav6}), 0);
  // A chain of two links of their own serial numbers, the second damaged in
  // its first page or without its header pages.
  const std::string first = make("first.ogg", {"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.3:d=7", "-ac",
                                               "2", "-c:a", "libvorbis"});
  const std::string second = make("second.ogg", {"-f", "lavfi", "-i", "sine=f=300:r=44100:d=3", "-ac", "2", "-c:a",
                                                 "libvorbis"});
  std::string damaged_bytes = qd::testing::read_bytes(second);
  damaged_bytes[30] = static_cast<char>(damaged_bytes[30] ^ 0x55);
  write_bytes(dir.file("damaged_second.ogg"), qd::testing::read_bytes(first) + damaged_bytes);
  const std::string second_bytes = qd::testing::read_bytes(second);
  const auto second_pages = qd::testing::ogg_pages(second_bytes);
  const std::size_t headers = qd::testing::ogg_header_pages(second_bytes, second_pages);
  write_bytes(dir.file("headerless_second.ogg"),
              qd::testing::read_bytes(first) + second_bytes.substr(second_pages[headers].offset));
  // The same in Ogg FLAC (which decodes in ranges) and Ogg Opus (on one
  // thread), through the decoding library.
  const std::string flac1 = make("first.oga", {"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.3:d=7", "-ac", "2", "-c:a",
                                               "flac", "-f", "ogg"});
  std::string flac2 = qd::testing::read_bytes(make("second.oga", {"-f", "lavfi", "-i", "sine=r=44100:d=3", "-ac", "2",
                                                                  "-c:a", "flac", "-f", "ogg"}));
  flac2[30] = static_cast<char>(flac2[30] ^ 0x55);
  write_bytes(dir.file("damaged_second.oga"), qd::testing::read_bytes(flac1) + flac2);
  const std::string opus1 = make("first.opus.ogg", {"-f", "lavfi", "-i", "anoisesrc=r=48000:a=0.3:d=7", "-ac", "2",
                                                    "-c:a", "libopus"});
  std::string opus2 = qd::testing::read_bytes(make("second.opus.ogg", {"-f", "lavfi", "-i", "sine=r=48000:d=3", "-ac",
                                                                       "2", "-c:a", "libopus"}));
  opus2[30] = static_cast<char>(opus2[30] ^ 0x55);
  write_bytes(dir.file("damaged_second.opus.ogg"), qd::testing::read_bytes(opus1) + opus2);
  // Ogg Opus whose last page states 2^40 frames more than it holds.
  std::string far = qd::testing::read_bytes(opus1);
  const auto far_pages = qd::testing::ogg_pages(far);
  qd::testing::set_ogg_granule(far, far_pages.back(),
                               qd::testing::ogg_granule(far, far_pages.back()) + (std::int64_t{1} << 40));
  write_bytes(dir.file("far.opus.ogg"), far);
  // A 60-s VBR MP3 whose Xing header claims 0xFFFFFFFF frames, and the
  // first 5 % of a 6-minute one (a download cut short), whose header states
  // six minutes.
  const std::string vbr = make("vbr.mp3", {"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.3:d=60", "-ac", "2",
                                           "-c:a", "libmp3lame", "-q:a", "2"});
  std::string xing = qd::testing::read_bytes(vbr);
  set_xing_frames(xing, 0xFFFFFFFFu);
  write_bytes(dir.file("xing_ff.mp3"), xing);
  const std::string whole = make("six_minutes.mp3", {"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.3:d=360",
                                                     "-c:a", "libmp3lame", "-q:a", "2"});
  const std::string whole_bytes = qd::testing::read_bytes(whole);
  write_bytes(dir.file("partial.mp3"), whole_bytes.substr(0, whole_bytes.size() / 20));
  // A 1-s intro at 16 kHz (stereo without a header frame; mono with one)
  // before a 44.1 kHz stereo recording, and a single frame at 48 kHz
  // between two 44.1 kHz recordings.
  const std::string intro = make("intro.mp3", {"-f", "lavfi", "-i", "sine=f=500:r=16000:d=1", "-ac", "2", "-c:a",
                                               "libmp3lame", "-write_xing", "0"});
  const std::string mono_intro = make("mono_intro.mp3", {"-f", "lavfi", "-i", "sine=f=500:r=16000:d=1", "-ac", "1",
                                                         "-c:a", "libmp3lame"});
  const std::string recording = make("recording.mp3", {"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.3:d=8",
                                                       "-ac", "2", "-c:a", "libmp3lame", "-write_xing", "0"});
  const std::string other = make("other.mp3", {"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.3:d=5", "-ac", "2",
                                               "-c:a", "libmp3lame", "-write_xing", "0"});
  const std::string frame48 = second_mp3_frame(qd::testing::read_bytes(
      make("frame48.mp3", {"-f", "lavfi", "-i", "sine=f=500:r=48000:d=0.1", "-ac", "2", "-c:a", "libmp3lame"})));
  ASSERT_FALSE(frame48.empty());
  write_bytes(dir.file("between.mp3"),
              qd::testing::read_bytes(recording) + frame48 + qd::testing::read_bytes(other));

  const auto alone = [&](const std::string& path) {
    auto t = decode_sequential(path);
    EXPECT_TRUE(t) << path << ": " << t.error();
    return std::make_shared<DecodedTrack>(t ? std::move(*t) : DecodedTrack{});
  };
  const auto n9 = alone(noise9), t3 = alone(tone3), l6 = alone(loop6), f4 = alone(fixed), f6 = alone(fixed2),
             v1 = alone(first), fl1 = alone(flac1), op1 = alone(opus1), in2 = alone(intro),
             in1 = alone(mono_intro), rec = alone(recording), oth = alone(other);
  constexpr std::uint64_t MB = 1000000;
  struct Case {
    std::string name;                         // of the file in the folder
    std::vector<const DecodedTrack*> parts;   // whose samples it gives, one after another; empty: not compared
    std::uint64_t budget = 0;                 // for samples while it decodes; 0: the machine's
    bool ffmpeg_whole = true;                 // ffmpeg decodes it whole: compare the lengths
    // Otherwise: as long as these parts, within `slack` frames (where the
    // parts meet, a frame or two decode otherwise than alone), with their
    // layout.
    std::vector<const DecodedTrack*> about = {};
    std::size_t slack = 0;
  };
  const std::vector<Case> cases = {
      {"noise9+tone3.ogg", {n9.get(), t3.get()}},
      {"tone3+noise9.ogg", {t3.get(), n9.get()}},
      {"loop6+loop6.ogg", {l6.get(), l6.get()}},
      {"fixed+fixed2.ogg", {f4.get(), f6.get()}},
      {"damaged_second.ogg", {v1.get()}},
      {"headerless_second.ogg", {v1.get()}},
      {"damaged_second.oga", {fl1.get()}},
      {"damaged_second.opus.ogg", {op1.get()}},
      {"far.opus.ogg", {}, 64 * MB},
      {"xing_ff.mp3", {}},
      {"partial.mp3", {}, 32 * MB},
      {"intro+recording.mp3", {}, 0, false, {in2.get()}, 1152},
      {"mono_intro+recording.mp3", {}, 0, false, {in1.get()}, 1152},
      {"between.mp3", {}, 0, false, {rec.get(), oth.get()}, 3 * 1152},
  };
  join("intro+recording.mp3", {intro, recording});
  join("mono_intro+recording.mp3", {mono_intro, recording});
  join("noise9+tone3.ogg", {noise9, tone3});
  join("tone3+noise9.ogg", {tone3, noise9});
  join("loop6+loop6.ogg", {loop6, loop6});
  join("fixed+fixed2.ogg", {fixed, fixed2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    set_sample_memory_cap(c.budget);
    const auto one = decode_sequential(path);
    const auto all = detail::decode_file_planned(path, {}, {}, plan_of(8));
    set_sample_memory_cap(0);
    if (!one || !all) {
      ADD_FAILURE() << (one ? all.error() : one.error());
      continue;
    }
    EXPECT_TRUE(same_track(*one, *all));
    if (!c.parts.empty()) {
      EXPECT_TRUE(same_samples(*one, joined_samples(c.parts))) << one->frames() << " frames";
      EXPECT_EQ(one->channels, c.parts.front()->channels);
      EXPECT_EQ(one->sample_rate, c.parts.front()->sample_rate);
    }
    if (!c.about.empty()) {
      std::size_t frames = 0;
      for (const DecodedTrack* t : c.about) frames += t->frames();
      EXPECT_LE(std::abs(static_cast<std::int64_t>(one->frames()) - static_cast<std::int64_t>(frames)),
                static_cast<std::int64_t>(c.slack))
          << one->frames() << " " << frames;
      EXPECT_EQ(one->channels, c.about.front()->channels);
      EXPECT_EQ(one->sample_rate, c.about.front()->sample_rate);
    }
    if (c.ffmpeg_whole) {
      const auto frames = static_cast<std::int64_t>(ffmpeg_frames(path, one->channels));
      EXPECT_LE(std::abs(static_cast<std::int64_t>(one->frames()) - frames), 2048) << one->frames() << " " << frames;
    }
  }
}

// The watchers see the ranges in order, as one growing prefix; stopping,
// a file cut short and the memory budget end a decode in ranges as they
// end one on one thread.
TEST_F(DecodeTest, RangesKeepTheRulesOfTheDecode) {
  const std::string mp3 = dir.file("w.mp3");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.5:d=6", "-ac", "2", "-c:a", "libmp3lame", mp3}), 0);
  std::vector<float> shown;
  DecodeWatch watch;
  watch.appended = [&](std::span<const float> s, std::size_t channels, std::uint32_t rate) {
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 44100u);
    shown.insert(shown.end(), s.begin(), s.end());
  };
  const auto got = detail::decode_file_planned(mp3, {}, watch, plan_of(8));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(shown.size(), got->samples.size());
  EXPECT_EQ(std::memcmp(shown.data(), got->samples.data(), shown.size() * sizeof(float)), 0);

  // Stopped: fails at once, whatever the ranges were doing.
  int asked = 0;
  const auto stopped = detail::decode_file_planned(mp3, [&] { return ++asked > 30; }, {}, plan_of(8));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_EQ(asked, 31);

  // Cut in the middle of a frame: the same shorter track.
  const std::string flac = dir.file("cut.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=48000:d=5", "-c:a", "flac", flac}), 0);
  std::string fb = qd::testing::read_bytes(flac);
  write_bytes(flac, fb.substr(0, fb.size() * 2 / 3 + 7));
  const auto cut_ref = decode_sequential(flac);
  const auto cut = detail::decode_file_planned(flac, {}, {}, plan_of(3));
  ASSERT_TRUE(cut_ref) << cut_ref.error();
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(same_track(*cut, *cut_ref));

  // No length stated and a budget of 20 MB for 46 MB of samples: the same
  // error as on one thread.
  const std::string open = dir.file("open.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=5.1", "-t", "40", "-c:a", "flac", open}), 0);
  std::string ob = qd::testing::read_bytes(open);
  set_flac_total(ob, 0);
  write_bytes(open, ob);
  set_sample_memory_cap(std::uint64_t{20} << 20);
  const auto one = decode_sequential(open);
  const auto many = detail::decode_file_planned(open, {}, {}, plan_of(8, -1, 0));
  set_sample_memory_cap(0);
  ASSERT_FALSE(one);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), one.error());
  EXPECT_TRUE(one.error().starts_with("too large: needs more than ")) << one.error();
}

// A range's samples lie partly in its region of the track and partly in its
// spill; comparing two ranges' first samples must not depend on where either
// is split, and must see a difference anywhere.
TEST(RangeSamples, SameSamplesWhereverEitherIsSplit) {
  std::vector<float> data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) * 0.5f;
  // A track's buffer and the placer that gives out regions of it.
  struct Track {
    SampleBuffer buffer;
    DecodeWatch watch;
    detail::SampleSink sink{buffer, watch};
    std::optional<detail::RangePlacer> placer;
    Track() {
      sink.reserve(64.0);
      placer.emplace(sink);
    }
  };
  std::vector<std::unique_ptr<Track>> tracks;
  const auto split = [&](std::size_t at) {
    tracks.push_back(std::make_unique<Track>());
    detail::RangeSamples s;
    s.region = tracks.back()->placer->assign(at);
    float* a = s.grow(at, 0);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at), a);
    float* b = s.grow(data.size() - at, 64);  // past the region: the spill
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), b);
    EXPECT_EQ(s.in_region, at);
    return s;
  };
  for (std::size_t at_a : {0u, 1u, 17u, 40u}) {
    for (std::size_t at_b : {0u, 5u, 17u, 39u}) {
      SCOPED_TRACE(::testing::Message() << at_a << " " << at_b);
      detail::RangeSamples a = split(at_a), b = split(at_b);
      ASSERT_EQ(a.size(), data.size());
      EXPECT_TRUE(detail::same_samples(a, b, data.size()));
      EXPECT_TRUE(detail::same_samples(a, b, 0));
      EXPECT_FALSE(detail::same_samples(a, b, data.size() + 1));  // more than either has
      for (std::size_t wrong : {0u, 16u, 17u, 39u}) {
        detail::RangeSamples c = split(at_b);
        float* w = const_cast<float*>(c.piece_at(wrong).first);
        *w += 1.0f;
        EXPECT_FALSE(detail::same_samples(a, c, data.size())) << wrong;
        EXPECT_EQ(detail::same_samples(a, c, wrong), true) << wrong;  // before it, they agree
        *w -= 1.0f;
      }
    }
  }
}

// Ranges decode where their samples are expected to lie in the track; the
// commits append them in order whatever the ranges gave: as expected (no
// copy), shorter (moved down), longer (the rest held back and placed by a
// later commit, and no more regions after that), decoded again into a
// buffer of their own, or past the buffer as reserved (which then grows).
// A commit must never write where a range still writes: in these runs the
// ranges in flight write their samples before the commits before them (or
// only just before their own), so a commit that wrote into a later range's
// region would show in the track.
TEST(RangePlacer, AppendsEveryRangeInOrderWithoutWritingWhereRangesStillWrite) {
  struct Case {
    const char* name;
    std::vector<std::size_t> expected, given;  // samples per range
    std::size_t reserved;                      // samples the track's buffer is reserved for
    std::vector<std::size_t> redecoded;        // ranges decoded again, into a buffer of their own
    std::size_t in_place, moved, held_back;    // as the report counts them
  };
  const std::vector<Case> cases = {
      {"as expected", {1000, 1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000, 1000}, 5000, {}, 5, 0, 0},
      {"first shorter (skipped start)", {1000, 1000, 1000, 1000}, {890, 1000, 1000, 1000}, 4000, {}, 1, 3, 0},
      {"one longer", {1000, 1000, 1000, 1000, 1000, 1000}, {1000, 1130, 1000, 1000, 1000, 1000}, 6200, {}, 2, 0, 2},
      {"longer then shorter", {1000, 1000, 1000, 1000}, {1000, 1200, 700, 1000}, 4000, {}, 2, 1, 1},
      {"empty and tiny ranges", {1000, 0, 1000, 64, 1000}, {1000, 0, 1000, 3, 1000}, 3100, {}, 3, 1, 0},
      {"decoded again", {1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000}, 4000, {1, 2}, 2, 0, 0},
      {"buffer reserved short", {1000, 1000, 1000, 1000, 1000}, {1000, 1000, 1000, 1000, 1000}, 2500, {}, 2, 0, 0},
      {"longer at the reserved end", {1000, 1000, 1000}, {1000, 1000, 1500}, 3000, {}, 3, 0, 0},
  };
  for (const Case& c : cases) {
    for (bool write_late : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (write_late ? ", written just before the commit" : ""));
      SampleBuffer buffer;
      std::vector<float> seen;  // what the watcher was shown, in order
      const DecodeWatch watch{[&](std::span<const float> s, std::size_t, std::uint32_t) {
                                seen.insert(seen.end(), s.begin(), s.end());
                              },
                              [] {}};
      detail::SampleSink sink(buffer, watch);
      sink.reserve(static_cast<double>(c.reserved));
      ASSERT_EQ(sink.capacity(), c.reserved);
      detail::RangePlacer placer(sink);
      detail::FloatsPool pool;
      const std::size_t n = c.expected.size();
      std::vector<detail::RangeOutput> outs(n);
      std::vector<detail::Region> replaced(n);  // the regions of ranges decoded again
      std::vector<float> want;  // every range's samples in order: 0, 1, 2, ...
      std::vector<std::size_t> first(n);
      for (std::size_t k = 0; k < n; ++k) {
        first[k] = want.size();
        for (std::size_t i = 0; i < c.given[k]; ++i) want.push_back(static_cast<float>(want.size()));
      }
      const auto write = [&](std::size_t k) {
        detail::RangeOutput& out = outs[k];
        if (std::find(c.redecoded.begin(), c.redecoded.end(), k) != c.redecoded.end()) {
          // Its own decoder wrote a start that did not prove itself.
          float* wrong = out.add_frames(static_cast<std::int64_t>(k), 50, 1, 44100);
          std::fill(wrong, wrong + 50, -1.0f);
          replaced[k] = out.recycle(pool);
        }
        out.expected = 256;
        for (std::size_t i = 0; i < c.given[k];) {  // blocks of 96 samples, as a decoder gives them
          const std::size_t block = std::min<std::size_t>(96, c.given[k] - i);
          float* at = out.add_frames(static_cast<std::int64_t>(k), block, 1, 44100);
          for (std::size_t j = 0; j < block; ++j) at[j] = static_cast<float>(first[k] + i + j);
          i += block;
        }
      };
      const std::size_t in_flight = 3;
      std::size_t assigned = 0;
      const auto assign_up_to = [&](std::size_t end) {
        for (; assigned < std::min(end, n); ++assigned) {
          outs[assigned].samples.region = placer.assign(c.expected[assigned]);
          if (!write_late) write(assigned);
        }
      };
      assign_up_to(in_flight);
      for (std::size_t k = 0; k < n; ++k) {
        if (write_late) write(k);
        placer.close(std::move(replaced[k]));
        ASSERT_EQ(placer.commit(outs[k], pool, 1, 44100), detail::Committed::go_on);
        assign_up_to(k + 1 + in_flight);
      }
      ASSERT_TRUE(placer.finish(1, 44100));
      ASSERT_EQ(buffer.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
      EXPECT_EQ(seen, want);
      EXPECT_EQ(placer.in_place(), c.in_place);
      EXPECT_EQ(placer.moved(), c.moved);
      EXPECT_EQ(placer.held_back(), c.held_back);
    }
  }
}

// The ranges' work runs in any order on any thread; their commits run in
// order, once each, and stop for good where one says so or a range throws;
// a range's exception counts at its turn to commit, so one that comes after
// the end is never passed on.
TEST(RangeScheduler, CommitsInOrderAndStopsWhereTold) {
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    for (int stop_at : {-1, 30}) {
      for (int throw_at : {-1, 20, 31}) {
        std::mt19937 rng(threads * 100 + static_cast<unsigned>(stop_at + throw_at));
        std::vector<int> delays(200);
        for (int& d : delays) d = static_cast<int>(rng() % 300);
        std::vector<int> committed;
        std::atomic<int> worked{0};
        bool threw = false;
        try {
          detail::RangeScheduler s(threads + 2, threads - 1);
          for (int i = 0; i < 200; ++i) {
            s.add(
                [&, i] {
                  std::this_thread::sleep_for(std::chrono::microseconds(delays[static_cast<std::size_t>(i)]));
                  // Past the stop, a range throws once the decode has ended.
                  if (i == throw_at && stop_at >= 0 && i > stop_at) {
                    while (!s.cancelled()) std::this_thread::yield();
                  }
                  if (i == throw_at) throw std::runtime_error("range");
                  ++worked;
                },
                [&, i] {
                  committed.push_back(i);
                  return i != stop_at;
                });
          }
          s.finish();
        } catch (const std::runtime_error&) {
          threw = true;
        }
        EXPECT_EQ(threw, throw_at >= 0 && (stop_at < 0 || stop_at > throw_at));
        const int last = stop_at >= 0 && (throw_at < 0 || stop_at < throw_at) ? stop_at
                                                                              : (throw_at >= 0 ? throw_at - 1 : 199);
        ASSERT_EQ(committed.size(), static_cast<std::size_t>(last + 1));
        for (std::size_t k = 0; k < committed.size(); ++k) EXPECT_EQ(committed[k], static_cast<int>(k));
      }
    }
  }
}

// Work that sees the decode ended and stops short is never committed, on
// whichever thread it ran; the pool's threads leave the decode when it ends.
TEST(RangeScheduler, WorkCutShortIsNeverCommitted) {
  for (int round = 0; round < 50; ++round) {
    std::vector<int> committed;
    std::vector<char> cut(40, 0);
    {
      detail::RangeScheduler s(12, 7);
      for (int i = 0; i < 40; ++i) {
        s.add(
            [&, i] {
              if (i < 5) return;
              while (!s.cancelled()) std::this_thread::yield();
              cut[static_cast<std::size_t>(i)] = 1;
            },
            [&, i] {
              committed.push_back(i);
              return true;
            });
        if (i == 9) s.end();
      }
      s.finish();
    }
    for (int i : committed) EXPECT_FALSE(cut[static_cast<std::size_t>(i)]) << i;
    EXPECT_LE(committed.size(), 5u);
  }
}

// The calling thread's stop is asked while it waits for room for the next
// range and for the last ones: a stale load ends between two ranges instead
// of queueing on, and its ranges in flight are never committed.
TEST(RangeScheduler, StopIsAskedWhileTheCallerWaits) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::atomic<bool> stop{false};
    int asked_after = 0;
    std::vector<int> committed;
    int added = 0;
    bool finished = true;
    {
      detail::RangeScheduler s(threads + 2, threads - 1, [&] {
        if (stop.load()) ++asked_after;
        return stop.load();
      });
      for (int i = 0; i < 200 && !s.ended(); ++i, ++added) {
        s.add(
            [&, i] {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              if (i == 10) stop = true;
            },
            [&, i] {
              committed.push_back(i);
              return true;
            });
      }
      finished = s.finish();
    }
    // Once the stop came, at most a few rounds of ranges in flight.
    const int bound = 10 + 2 * static_cast<int>(threads + 2) + 4;
    EXPECT_FALSE(finished);
    EXPECT_LT(added, bound);
    EXPECT_EQ(asked_after, 1);
    ASSERT_FALSE(committed.empty());
    EXPECT_LT(committed.back(), bound);
  }
}

// The caller's stop is asked without the scheduler's lock; a commit that
// ends meanwhile on another thread must still wake the caller, or the
// decode waits for good with every range committed.
TEST(RangeScheduler, CallerWakesForCommitsThatEndWhileItAsksStop) {
  auto rounds = std::async(std::launch::async, [] {
    for (int round = 0; round < 40; ++round) {
      detail::RangeScheduler s(4, 3, [] {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return false;
      });
      int committed = 0;
      for (int i = 0; i < 12; ++i) {
        s.add([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); },
              [&] {
                std::this_thread::sleep_for(std::chrono::microseconds(150));
                ++committed;
                return true;
              });
      }
      EXPECT_TRUE(s.finish());
      EXPECT_EQ(committed, 12);
    }
  });
  if (rounds.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the caller still waits for commits that have ended";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  rounds.get();
}

// Work queued for the calling thread (it reads the file) runs there alone,
// while the pool's threads take the rest; a commit that asks for more work
// first (a redo) gets it done, on the calling thread where asked, and runs
// again, before any later range is committed.
TEST(RangeScheduler, WorkOfTheCallingThreadStaysThereAndRedoRunsFirst) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::thread::id> on_caller_ran, others_ran;
    std::vector<int> committed;
    std::vector<int> redone;
    {
      detail::RangeScheduler s(6, 4);
      for (int i = 0; i < 40; ++i) {
        const bool reads_file = i % 7 == 0;
        auto again = std::make_shared<bool>(i % 5 == 3);  // its commit asks for a redo once
        s.add(
            [&, reads_file] {
              std::this_thread::sleep_for(std::chrono::microseconds(100));
              std::lock_guard<std::mutex> lock(mutex);
              (reads_file ? on_caller_ran : others_ran).push_back(std::this_thread::get_id());
            },
            [&, i, again]() -> detail::RangeScheduler::Step {
              if (*again) {
                *again = false;
                return detail::RangeScheduler::Step::work_first(
                    [&, i] {
                      std::lock_guard<std::mutex> lock(mutex);
                      redone.push_back(i);
                      if (i % 2 == 1) on_caller_ran.push_back(std::this_thread::get_id());
                    },
                    i % 2 == 1);
              }
              committed.push_back(i);
              return true;
            },
            reads_file);
      }
      EXPECT_TRUE(s.finish());
    }
    ASSERT_EQ(committed.size(), 40u);
    for (std::size_t k = 0; k < committed.size(); ++k) EXPECT_EQ(committed[k], static_cast<int>(k));
    EXPECT_EQ(redone.size(), 8u);
    EXPECT_EQ(on_caller_ran.size(), 6u + 4u);
    for (const std::thread::id id : on_caller_ran) EXPECT_EQ(id, caller);
  }
}

namespace {

// Divides the durations of an MP4 file's `stts` table by `by`: its packets
// then state fewer frames than they decode to.
void understate_durations(std::string& mp4, std::uint32_t by) {
  const std::size_t at = mp4.find("stts");
  ASSERT_NE(at, std::string::npos);
  const auto be32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[i])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[i + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[i + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[i + 3]));
  };
  const std::uint32_t entries = be32(at + 8);
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::size_t delta = at + 12 + 8 * e + 4;
    const std::uint32_t v = std::max<std::uint32_t>(1, be32(delta) / by);
    for (int i = 0; i < 4; ++i) mp4[delta + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
  }
}

}  // namespace

// Every buffer of samples a decode in ranges holds counts against its claim
// on memory: the ranges' own (spills), their overlaps and what the commits
// hold back, beside the track's. Where the packets state far fewer frames
// than they decode to (an ALAC M4A whose durations were cut to an eighth),
// every range runs eight times longer than planned and spills; with room
// for a fifth more than the track (which the decode on one thread needs as
// its buffer grows), the ranges end where the claim cannot grow
// and the rest decodes on one thread, to the same samples, within the room
// (the process's peak beside it is the compressed packets the ranges held
// and the libraries'). With room to spare, the ranges go on.
TEST_F(DecodeTest, SpillsCountAgainstTheClaimAndTheRestDecodesOnOneThread) {
  // Each decode under a given room runs in a process of its own, started
  // afresh: a forked child of this one would inherit the work pool's
  // threads in the middle of their waits.
  if (const char* file = std::getenv("QD_TEST_ROOM_FILE")) {
    const std::uint64_t room = std::stoull(std::getenv("QD_TEST_ROOM"));
    const bool one_thread = std::getenv("QD_TEST_ROOM_ONE_THREAD") != nullptr;
    const auto start = qd::testing::status_kib("VmRSS");
    set_sample_memory_cap(room);
    detail::DecodeReport report;
    const auto got = one_thread ? decode_sequential(file)
                                : detail::decode_file_planned(file, {}, {}, plan_of(8, -1, 65536), &report);
    const auto peak = qd::testing::status_kib("VmHWM");
    std::printf("\nROOM %s%s frames %zu peak %lld\n", got ? "decoded" : got.error().c_str(),
                report.handed_over ? " handed over" : "", got ? got->frames() : 0,
                static_cast<long long>(peak - start) * 1024);
    return;
  }
  const std::string path = dir.file("understated.m4a");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.3:d=240", "-ac", "2", "-c:a", "alac",
                    path}),
            0);
  std::string bytes = qd::testing::read_bytes(path);
  understate_durations(bytes, 8);
  write_bytes(path, bytes);
  const auto ref = decode_sequential(path);
  ASSERT_TRUE(ref) << ref.error();
  const std::uint64_t track = ref->samples.size() * sizeof(float);
  // What a process of its own gave: whether and how it decoded, and its
  // peak above what it held before.
  const auto decode_apart = [&](std::uint64_t room, bool one_thread) {
    std::vector<std::string> env = {"QD_TEST_ROOM_FILE=" + path, "QD_TEST_ROOM=" + std::to_string(room)};
    if (one_thread) env.push_back("QD_TEST_ROOM_ONE_THREAD=1");
    const auto r = qd::testing::rerun_test("DecodeTest.SpillsCountAgainstTheClaimAndTheRestDecodesOnOneThread", env,
                                           dir.path());
    const std::size_t at = r.output.find("\nROOM ");
    EXPECT_NE(at, std::string::npos) << r.output;
    return at == std::string::npos ? std::string() : r.output.substr(at + 6, r.output.find('\n', at + 6) - at - 6);
  };
  const std::string want = "frames " + std::to_string(ref->frames()) + " peak ";
  for (const std::uint64_t room : {track * 6 / 5, track * 20}) {
    SCOPED_TRACE(room);
    const bool tight = room < track * 5;
    if (tight) EXPECT_TRUE(decode_apart(room, true).starts_with("decoded " + want));
    const std::string got = decode_apart(room, false);
    EXPECT_TRUE(got.starts_with((tight ? "decoded handed over " : "decoded ") + want)) << got;
    if (tight && got.find(" peak ") != std::string::npos) {
      const std::uint64_t peak = std::stoull(got.substr(got.find(" peak ") + 6));
      EXPECT_LE(peak, room + bytes.size() + (std::uint64_t{48} << 20));
    }
  }
  // The samples themselves, with the room tight, in this process.
  set_sample_memory_cap(track * 6 / 5);
  detail::DecodeReport report;
  const auto got = detail::decode_file_planned(path, {}, {}, plan_of(8, -1, 65536), &report);
  set_sample_memory_cap(0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(report.handed_over);
  EXPECT_TRUE(same_track(*got, *ref));
}

// The range protocol, once for both codecs that decode in ranges (the
// decoding library's, here MP3, whose bit reservoir reaches back; Ogg
// Vorbis's, whose first range is libvorbisfile's): each part of it does
// what it is for. As the files come: every start proves itself, nothing is
// decoded again, every range lies where it is decoded. Without a preroll,
// no start proves itself and the range before decodes it again, to the same
// samples; without the overlap that proves it as well, the fault shows.
// Where the claim on memory leaves no room for the ranges' buffers beside
// the track, the rest comes from one thread, to the same samples. A stop
// ends it, whatever the ranges are doing.
TEST_F(DecodeTest, RangeProtocolOverBothCodecs) {
  const std::string mp3 = dir.file("protocol.mp3"), ogg = dir.file("protocol.ogg");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.4:d=12", "-ac", "2", "-c:a", "libmp3lame",
                    "-q:a", "4", mp3}),
            0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:r=44100:a=0.4:d=12", "-ac", "2", "-c:a", "libvorbis",
                    ogg}),
            0);
  enum Expect { proven, redone, differs, handed_over, stopped };
  struct Case {
    const char* what;
    detail::RangePlan plan;
    Expect expect;
  } cases[] = {
      {"as the files come", plan_of(4, -1, 65536), proven},
      {"without a preroll", plan_of(4, 0, 65536), redone},
      {"without a preroll or an overlap", plan_of(4, 0, 65536, 0), differs},
      {"no room beside the track", plan_of(4, -1, 65536), handed_over},
      {"stopped", plan_of(4, -1, 65536), stopped},
  };
  for (const std::string& path : {mp3, ogg}) {
    SCOPED_TRACE(path);
    const auto ref = decode_sequential(path);
    ASSERT_TRUE(ref) << ref.error();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      detail::DecodeReport report;
      int asked = 0;
      const DecodeStop stop = [&] { return c.expect == stopped && ++asked > 6; };
      // Room for the track and a few kilobytes: none for the ranges'
      // buffers beside it.
      if (c.expect == handed_over) set_sample_memory_cap(ref->samples.size() * sizeof(float) + 16384);
      const auto got = detail::decode_file_planned(path, stop, {}, c.plan, &report);
      set_sample_memory_cap(0);
      if (c.expect == stopped) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "stopped");
        continue;
      }
      ASSERT_TRUE(got) << got.error();
      EXPECT_GT(report.ranges, 2u);
      EXPECT_EQ(same_track(*got, *ref), c.expect != differs);
      EXPECT_EQ(report.redecoded > 0, c.expect == redone);
      EXPECT_EQ(report.handed_over, c.expect == handed_over);
      if (c.expect == proven) EXPECT_EQ(report.in_place, report.ranges);
    }
  }
}

// A decode in ranges reads the file on its own thread alone, never on a
// thread of the program's pool, which every other load needs (a file on a
// network share whose server went away would hold it for good): the Ogg
// Vorbis reader of the first range and of the ranges it decodes again (a
// preroll of nothing makes every start fail its proof) included.
TEST_F(DecodeTest, RangesReadTheFileOnTheDecodingThreadAlone) {
  const std::string ogg = dir.file("reads.ogg"), mp3 = dir.file("reads.mp3"), flac = dir.file("reads.flac");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.4:d=8", "-ac", "2", "-c:a", "libvorbis", ogg}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.4:d=8", "-ac", "2", "-c:a", "libmp3lame", mp3}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.4:d=8", "-ac", "2", "-c:a", "flac", flac}), 0);
  struct Case {
    std::string path;
    detail::RangePlan plan;
  } cases[] = {
      {ogg, plan_of(8, -1, 65536)}, {ogg, plan_of(8, 0, 65536)}, {mp3, plan_of(8, 0, 65536)},
      {flac, plan_of(8, -1, 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto ref = decode_sequential(c.path);
    ASSERT_TRUE(ref) << ref.error();
    for (int round = 0; round < 5; ++round) {
      Result<DecodedTrack> got = Result<DecodedTrack>::failure("not run");
      detail::DecodeReport report;
      std::thread::id decoding;
      {
        std::lock_guard<std::mutex> lock(g_reads_mutex);
        g_read_threads.clear();
      }
      g_reads_watched = true;
      std::thread load([&] {
        decoding = std::this_thread::get_id();
        got = detail::decode_file_planned(c.path, {}, {}, c.plan, &report);
      });
      load.join();
      g_reads_watched = false;
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(same_track(*got, *ref));
      EXPECT_GT(report.ranges, 3u);
      std::lock_guard<std::mutex> lock(g_reads_mutex);
      EXPECT_FALSE(g_read_threads.empty());
      const auto elsewhere = std::count_if(g_read_threads.begin(), g_read_threads.end(),
                                           [&](std::thread::id id) { return id != decoding; });
      EXPECT_EQ(elsewhere, 0) << "of " << g_read_threads.size() << " reads, round " << round;
    }
  }
}

// Decoding in ranges needs no free thread of the program's pool: the
// decoding thread does the work itself while the pool is busy with other
// loads.
TEST_F(DecodeTest, RangesGetDoneWhileThePoolIsBusy) {
  const std::string mp3 = dir.file("busy.mp3"), ogg = dir.file("busy.ogg");
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.4:d=8", "-ac", "2", "-c:a", "libmp3lame", mp3}), 0);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.4:d=8", "-ac", "2", "-c:a", "libvorbis", ogg}), 0);
  for (const std::string& path : {mp3, ogg}) {
    SCOPED_TRACE(path);
    const auto ref = decode_sequential(path);
    ASSERT_TRUE(ref) << ref.error();
    Result<DecodedTrack> got = Result<DecodedTrack>::failure("not run");
    detail::DecodeReport report;
    {
      qd::pool_test::BusyPool busy;
      EXPECT_TRUE(qd::pool_test::returns_in_time(
          [&] { got = detail::decode_file_planned(path, {}, {}, plan_of(8, -1, 65536), &report); }));
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(report.ranges, 3u);
    EXPECT_TRUE(same_track(*got, *ref));
  }
}
