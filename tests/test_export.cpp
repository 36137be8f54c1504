#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decode/decoder.h"
#include "export/export.h"
#include "export/file_out.h"
#include "export/resample.h"
#include "export/naming.h"
#include "export/writers.h"
#include "i18n/i18n.h"
#include "mp3/mp3.h"
#include "platform/file_lock.h"
#include "support/rerun.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<unsigned char>;

using qd::testing::TempDir;

Bytes read_file(const std::string& p) { return qd::testing::read_byte_vector(p); }
bool exists(const std::string& p) { struct stat st; return lstat(p.c_str(), &st) == 0; }

int run(const std::vector<std::string>& args) { return qd::testing::run_program(args); }

bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}) == 0; }

qd::DecodedTrack tone(std::size_t channels, std::uint32_t rate, std::size_t frames) {
  qd::DecodedTrack t;
  t.channels = channels;
  t.sample_rate = rate;
  t.samples.resize(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c)
      t.samples[f * channels + c] =
          0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(f) / static_cast<float>(rate) +
                          static_cast<float>(c));
  return t;
}

qd::Settings float_wav() {
  qd::Settings s;
  s.depth = qd::SampleDepth::Float32;
  s.fade_ms = 0.0f;
  return s;
}

// The float samples of a 68-byte-header float WAV written by the exporter.
std::vector<float> wav_floats(const std::string& path) {
  const auto b = read_file(path);
  std::vector<float> out((b.size() - 68) / 4);
  std::memcpy(out.data(), b.data() + 68, out.size() * 4);
  return out;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override { qd::set_ui_language(qd::Language::English); }
  TempDir dir;
};

TEST_F(Export, EmptyRegionsWriteNothing) {
  const auto t = tone(2, 48000, 100);
  qd::DecodedTrack none;
  none.sample_rate = 48000;
  struct Case { const qd::DecodedTrack* track; std::uint64_t start, end; };
  const Case cases[] = {{&t, 100, 200}, {&t, 150, 300}, {&t, 50, 50}, {&t, 60, 10}, {&none, 0, 10}};
  for (const auto& c : cases) {
    auto r = qd::export_region(*c.track, c.start, c.end, float_wav(), dir.file("e.wav"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "empty region");
    EXPECT_FALSE(exists(dir.file("e.wav")));
  }
}

TEST_F(Export, CutAndChannelsReachTheWriterBitForBit) {
  const auto t = tone(2, 48000, 1000);
  auto s = float_wav();
  ASSERT_TRUE(qd::export_region(t, 10, 5000, s, dir.file("a.wav")).ok());  // end beyond the track
  EXPECT_EQ(wav_floats(dir.file("a.wav")), std::vector<float>(t.samples.begin() + 20, t.samples.end()));

  s.rate = 48000;  // equal to the source: no resampling
  s.mono = true;
  ASSERT_TRUE(qd::export_region(t, 0, 4, s, dir.file("m.wav")).ok());
  const auto m = wav_floats(dir.file("m.wav"));
  ASSERT_EQ(m.size(), 4u);
  for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(m[f], (t.samples[2 * f] + t.samples[2 * f + 1]) / 2.0f);

  const auto mono = tone(1, 48000, 50);
  ASSERT_TRUE(qd::export_region(mono, 0, 50, s, dir.file("one.wav")).ok());
  EXPECT_EQ(wav_floats(dir.file("one.wav")), std::vector<float>(mono.samples.begin(), mono.samples.end()));
}

TEST_F(Export, ChannelShapingFunctions) {
  const std::vector<float> three = {0.1f, 0.2f, 0.4f, 1.0f, -1.0f, 0.5f};
  const auto m = qd::mix_to_mono(three, 3);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (0.1f + 0.2f + 0.4f) / 3.0f);
  EXPECT_EQ(m[1], (1.0f + -1.0f + 0.5f) / 3.0f);
  std::vector<float> six(12);
  for (std::size_t i = 0; i < six.size(); ++i) six[i] = static_cast<float>(i);
  const auto two = qd::first_two_channels(six, 6);
  EXPECT_EQ(std::vector<float>(two.begin(), two.end()), (std::vector<float>{0, 1, 6, 7}));
}

TEST_F(Export, Mp3RateSnapping) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {96000, 48000}, {88200, 44100}, {7000, 48000}, {44100, 44100}, {22050, 22050}, {8000, 8000},
      {11025, 11025}, {12000, 12000}, {0, 44100},     {33075, 44100}, {4294967295u, 48000}};
  for (auto [in, out] : cases) EXPECT_EQ(qd::snap_mp3_rate(in), out) << in;
}

TEST_F(Export, ResamplerLengthsAndLimits) {
  EXPECT_EQ(qd::resampled_frames(48000, 48000, 44100), 44100u);
  EXPECT_EQ(qd::resampled_frames(1, 48000, 8000), 0u);  // 1/6 rounds to 0
  EXPECT_EQ(qd::resampled_frames(3, 48000, 16000), 1u);
  EXPECT_EQ(qd::resampled_frames(1, 44100, 88200), 2u);

  const auto t = tone(2, 48000, 48000);
  auto s = float_wav();
  s.rate = 44100;
  ASSERT_TRUE(qd::export_region(t, 0, 48000, s, dir.file("r.wav")).ok());
  EXPECT_EQ(wav_floats(dir.file("r.wav")).size(), 2u * 44100u);
  s.rate = 7000;  // other formats keep any rate
  ASSERT_TRUE(qd::export_region(t, 0, 48000, s, dir.file("r7.wav")).ok());
  EXPECT_EQ(wav_floats(dir.file("r7.wav")).size(), 2u * 7000u);

  s.rate = 8000;  // one frame gives none: the writer gets an empty buffer
  ASSERT_TRUE(qd::export_region(t, 0, 1, s, dir.file("z.wav")).ok());
  EXPECT_EQ(read_file(dir.file("z.wav")).size(), 68u);

  // An absurd rate is refused with a text instead of exhausting memory.
  s.rate = 4294967295u;
  auto r = qd::export_region(t, 0, 48000, s, dir.file("huge.wav"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("4294967295"), std::string::npos) << r.error();
  EXPECT_FALSE(exists(dir.file("huge.wav")));
}

// The filter as written down, one output frame: 48 taps, x * cutoff * sinc *
// window in double over increasing input frames. `x` holds the frames from
// `first` on of a track of `total` frames.
void reference_frame(const std::vector<float>& x, std::int64_t first, std::int64_t total, std::size_t ch,
                     double src, double dst, std::uint64_t j, float* out) {
  const double ratio = src / dst, cutoff = std::min(1.0, dst / src);
  const double pos = static_cast<double>(j) * ratio;
  const auto c = static_cast<std::int64_t>(std::floor(pos));
  for (std::size_t ci = 0; ci < ch; ++ci) {
    double acc = 0.0;
    for (std::int64_t k = c - 23; k <= c + 24; ++k) {
      if (k < 0 || k >= total) continue;
      const double t = pos - static_cast<double>(k);
      const double u = cutoff * t;
      const double sinc = std::fabs(u) < 1e-9 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
      const double w = 0.42 + 0.5 * std::cos(M_PI * t / 24.0) + 0.08 * std::cos(2.0 * M_PI * t / 24.0);
      acc += static_cast<double>(x.at(static_cast<std::size_t>(k - first) * ch + ci)) * cutoff * sinc * w;
    }
    out[ci] = static_cast<float>(acc);
  }
}

std::vector<float> reference_resample(const std::vector<float>& x, std::size_t ch, double src, double dst) {
  const auto frames = static_cast<std::int64_t>(x.size() / ch);
  const auto out_frames = static_cast<std::size_t>(std::round(static_cast<double>(frames) / (src / dst)));
  std::vector<float> out(out_frames * ch);
  for (std::size_t j = 0; j < out_frames; ++j) reference_frame(x, 0, frames, ch, src, dst, j, &out[j * ch]);
  return out;
}

// Distance of two floats in units in the last place of the float (adjacent
// floats are 1 apart, +0 and -0 are equal). Below 2^-24 (-144 dBFS) the unit
// is that of 2^-24: down there the formula's own rounding (sin of arguments
// up to 24 pi, the sum of terms near 1 that cancel) moves a sample by more
// than its last place, and evaluating the same formula in long double does
// too.
std::int64_t ulps(float a, float b) {
  if (std::fabs(a) < 0x1p-24f && std::fabs(b) < 0x1p-24f) {
    return static_cast<std::int64_t>(std::ceil(std::fabs(static_cast<double>(a) - b) / 0x1p-47));
  }
  auto key = [](float f) {
    std::int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) : static_cast<std::int64_t>(i);
  };
  return std::llabs(key(a) - key(b));
}

// Frame f of a test signal: channel 0 a sweep from 0 Hz up to half the rate
// every 32768 frames, the others white noise.
float test_signal(std::uint64_t f, std::size_t c) {
  if (c == 0) {
    const auto g = static_cast<double>(f % 32768);
    return static_cast<float>(0.9 * std::sin(M_PI * g * g / 65536.0));
  }
  std::uint64_t z = (f * 0x9E3779B97F4A7C15ull) ^ (c * 0xD1B54A32D192ED03ull);
  z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
  z ^= z >> 29;
  return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 1.8 - 0.9);
}

std::vector<float> signal_frames(std::uint64_t first, std::uint64_t count, std::size_t ch) {
  std::vector<float> x(count * ch);
  for (std::uint64_t f = 0; f < count; ++f)
    for (std::size_t c = 0; c < ch; ++c) x[f * ch + c] = test_signal(first + f, c);
  return x;
}

TEST_F(Export, ResamplerEqualsTheFilterWithinOneUnitInTheLastPlace) {
  struct Case { std::uint32_t src, dst; std::size_t ch, frames; };
  const Case cases[] = {
      {48000, 44100, 2, 40000}, {44100, 48000, 2, 36000}, {22050, 48000, 1, 33000}, {96000, 44100, 3, 66000},
      {44100, 8000, 2, 70000},  {8000, 192000, 1, 2000},  {11025, 64000, 2, 7000},  // 2560 positions
      {11025, 64000, 1, 300},   // fewer output frames than positions: weights frame by frame
      {48000, 44101, 2, 30000}, // no short common period: weights frame by frame
      {48000, 24000, 1, 40000}, {44100, 88200, 2, 20000},
  };
  for (const Case& k : cases) {
    const auto x = signal_frames(0, k.frames, k.ch);
    auto r = qd::resample(x, k.ch, k.src, k.dst, 1);
    ASSERT_TRUE(r.ok());
    const auto want = reference_resample(x, k.ch, k.src, k.dst);
    ASSERT_EQ(r->size(), want.size());
    std::int64_t worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (ulps((*r)[i], want[i]) > worst) worst = ulps((*r)[i], want[i]), at = i;
    }
    EXPECT_LE(worst, 1) << k.src << " -> " << k.dst << ", " << k.ch << " channels, sample " << at << ": "
                        << (*r)[at] << " instead of " << want[at];
  }
}

TEST_F(Export, ResamplerGivesTheSameSamplesOnAnyNumberOfThreadsAndVectorWidth) {
  const auto x = signal_frames(0, 1'500'000, 2);
  auto one = qd::resample(x, 2, 44100, 48000, 1);
  auto many = qd::resample(x, 2, 44100, 48000, 0);
  auto three = qd::resample(x, 2, 44100, 48000, 3);
  ASSERT_TRUE(one.ok() && many.ok() && three.ok());
  EXPECT_TRUE(*one == *many);
  EXPECT_TRUE(*one == *three);

  // Two doubles at a time give what four give, bit for bit, for every
  // channel count and both ways of finding the weights.
  for (std::size_t ch : {1, 2, 3}) {
    for (auto [src, dst] : {std::pair{48000u, 44100u}, std::pair{48000u, 44101u}}) {
      const std::int64_t frames = 20000;
      const auto y = signal_frames(0, static_cast<std::uint64_t>(frames), ch);
      const std::uint64_t n = qd::resampled_frames(static_cast<std::uint64_t>(frames), src, dst);
      const qd::Resampler rs(ch, src, dst, n);
      std::vector<float> wide(n * ch), narrow(n * ch);
      rs.render(y.data(), 0, frames, frames, wide.data(), 0, n, true);
      rs.render(y.data(), 0, frames, frames, narrow.data(), 0, n, false);
      EXPECT_TRUE(wide == narrow) << ch << " channels, " << src << " -> " << dst;
    }
  }
}

TEST_F(Export, ResamplerFollowsTheRoundedPositionHoursIntoATrack) {
  // pos = j * ratio loses bits as j grows; the output follows the formula's
  // own rounded positions, also where they drift furthest from the exact ones.
  for (auto [src, dst] : {std::pair{48000u, 44100u}, std::pair{44100u, 96000u}, std::pair{96000u, 8000u}}) {
    for (std::uint64_t j0 : {std::uint64_t{360'000'000}, std::uint64_t{1'500'000'000}}) {
      const std::uint64_t n = 4000;
      const double ratio = static_cast<double>(src) / dst;
      const auto first = static_cast<std::int64_t>(static_cast<double>(j0) * ratio) - 100;
      const auto count = static_cast<std::int64_t>(static_cast<double>(n) * ratio) + 200;
      const std::int64_t total = first + count + 1000;
      const auto x = signal_frames(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count), 2);
      const qd::Resampler rs(2, src, dst, j0 + n);
      EXPECT_TRUE(rs.uses_rows());
      std::vector<float> got(n * 2), want(2);
      rs.render(x.data(), first, count, total, got.data(), j0, j0 + n);
      std::int64_t worst = 0;
      for (std::uint64_t j = 0; j < n; ++j) {
        reference_frame(x, first, total, 2, src, dst, j0 + j, want.data());
        worst = std::max({worst, ulps(got[2 * j], want[0]), ulps(got[2 * j + 1], want[1])});
      }
      EXPECT_LE(worst, 1) << src << " -> " << dst << " from output frame " << j0;
    }
  }
}

TEST_F(Export, ResampledSineKeepsItsPitch) {
  const auto t = tone(2, 48000, 90000);
  const std::vector<float> x(t.samples.begin(), t.samples.end());
  // Away from the edges a 440 Hz tone stays the same tone at the new rate.
  auto r = qd::resample(x, 2, 48000, 44100);
  double worst = 0;
  for (std::size_t j = 100; j + 100 < r->size() / 2; ++j) {
    const double want = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(j) / 44100.0);
    worst = std::max(worst, std::fabs((*r)[2 * j] - want));
  }
  EXPECT_LT(worst, 2e-3);
}

TEST_F(Export, Fades) {
  struct Case { std::size_t frames; std::uint32_t rate; float ms; std::size_t n; };
  const Case cases[] = {{1000, 48000, 2.0f, 96}, {1000, 48000, 50.0f, 500}, {1, 48000, 50.0f, 0},
                        {5, 48000, 50.0f, 2},    {1000, 48000, 0.0f, 0},    {1000, 48000, -5.0f, 0},
                        {1000, 48000, std::numeric_limits<float>::quiet_NaN(), 0}, {1000, 44100, 1e30f, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.ms << " ms");
    std::vector<float> s(c.frames * 2, 1.0f);
    qd::apply_fades(s, 2, c.rate, c.ms);
    for (std::size_t f = 0; f < c.frames; ++f) {
      const std::size_t i = std::min(f, c.frames - 1 - f);
      const float g = i < c.n ? static_cast<float>(i) / static_cast<float>(c.n) : 1.0f;
      ASSERT_EQ(s[2 * f], g) << f;
      ASSERT_EQ(s[2 * f + 1], g) << f;
    }
  }
}

struct FormatCase {
  qd::ExportFormat format;
  qd::SampleDepth depth;
  const char* ext;
  bool reproducible;
};
const FormatCase kFormats[] = {
    {qd::ExportFormat::Wav, qd::SampleDepth::Pcm16, "wav", true},
    {qd::ExportFormat::Wav, qd::SampleDepth::Pcm24, "wav", true},
    {qd::ExportFormat::Wav, qd::SampleDepth::Float32, "wav", true},
    {qd::ExportFormat::Aiff, qd::SampleDepth::Pcm16, "aiff", true},
    {qd::ExportFormat::Aiff, qd::SampleDepth::Float32, "aiff", true},
    {qd::ExportFormat::Flac, qd::SampleDepth::Pcm16, "flac", true},
    {qd::ExportFormat::Flac, qd::SampleDepth::Pcm24, "flac", true},
    {qd::ExportFormat::Mp3, qd::SampleDepth::Pcm24, "mp3", true},
    {qd::ExportFormat::Ogg, qd::SampleDepth::Pcm24, "ogg", false},
};

TEST_F(Export, EveryFormatDecodesBackAndIsReproducible) {
  const auto t = tone(2, 44100, 30000);
  const bool ffprobe = have("ffprobe"), flac = have("flac");
  for (const auto& c : kFormats) {
    SCOPED_TRACE(c.ext);
    qd::Settings s;
    s.format = c.format;
    s.depth = c.depth;
    const std::string a = dir.file(std::string("a.") + c.ext), b = dir.file(std::string("b.") + c.ext);
    auto r = qd::export_region(t, 0, 30000, s, a);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(qd::export_region(t, 0, 30000, s, b).ok());
    EXPECT_EQ(read_file(a) == read_file(b), c.reproducible);

    auto d = qd::decode_file(a);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->channels, 2u);
    EXPECT_EQ(d->sample_rate, 44100u);
    if (c.format == qd::ExportFormat::Ogg) {
      // The stream declares its exact length in the last page's granule
      // position; FFmpeg drops the first short block (128 frames) of every
      // Vorbis stream, whichever encoder wrote it.
      const auto bytes = read_file(a);
      std::size_t last = 0;
      for (std::size_t i = 0; i + 14 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, "OggS", 4) == 0) last = i;
      std::uint64_t granule = 0;
      for (int k = 7; k >= 0; --k) granule = granule << 8 | bytes[last + 6 + k];
      EXPECT_EQ(granule, 30000u);
      EXPECT_NEAR(static_cast<double>(d->frames()), 30000.0, 256.0);
    } else {
      EXPECT_EQ(d->frames(), 30000u);
    }
    if (ffprobe) {
      EXPECT_EQ(run({"ffprobe", "-v", "error", a}), 0);
    }
    if (flac && c.format == qd::ExportFormat::Flac) {
      EXPECT_EQ(run({"flac", "-t", "-s", a}), 0);
    }
  }
}

TEST_F(Export, Mp3ShapesChannelsAndRate) {
  auto six = tone(6, 96000, 9600);
  qd::Settings s;
  s.format = qd::ExportFormat::Mp3;
  ASSERT_TRUE(qd::export_region(six, 0, 9600, s, dir.file("six.mp3")).ok());
  auto d = qd::decode_file(dir.file("six.mp3"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->channels, 2u);
  EXPECT_EQ(d->sample_rate, 48000u);
  EXPECT_EQ(d->frames(), 4800u);
  s.mono = true;
  ASSERT_TRUE(qd::export_region(six, 0, 9600, s, dir.file("mono.mp3")).ok());
  d = qd::decode_file(dir.file("mono.mp3"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->channels, 1u);
}

TEST(OutputNames, StemOfTheLoadedFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"/music/kick.flac", "kick"}, {"/music/a.b.c.wav", "a.b.c"}, {"/music/.hidden", ".hidden"},
      {"/music/noext", "noext"},    {"rel/take.", "take"},         {"plain.wav", "plain"},
      {"", ""},                     {"/", ""},                     {"/music/..", ""},
      {"/x/bad\xff.wav", "bad\xEF\xBF\xBD"}};
  for (auto [path, stem] : cases) EXPECT_EQ(qd::split_loaded_file_name(path), stem) << path;
}

TEST(OutputNames, FirstFreeNameIsReserved) {
  TempDir dir;
  EXPECT_EQ(qd::unique_output_path(dir.path().string(), "take_cut", "wav"), dir.file("take_cut.wav"));
  EXPECT_TRUE(exists(dir.file("take_cut.wav")));  // reserved as an empty file
  EXPECT_EQ(qd::unique_output_path(dir.path().string() + "/", "take_cut", "wav"), dir.file("take_cut_2.wav"));
  mkdir(dir.file("take_cut_3.wav").c_str(), 0700);  // a folder counts as taken
  symlink("/nonexistent/target", dir.file("take_cut_4.wav").c_str());  // so does a dangling link
  EXPECT_EQ(qd::unique_output_path(dir.path().string(), "take_cut", "wav"), dir.file("take_cut_5.wav"));

  // A folder that does not exist: the name comes back unreserved and the
  // writer reports the error.
  EXPECT_EQ(qd::unique_output_path(dir.file("gone"), "x", "wav"), dir.file("gone/x.wav"));

  // An export that failed before writing leaves an empty reservation, which
  // the caller may discard; files with content are kept.
  qd::discard_empty_output(dir.file("take_cut.wav"));
  EXPECT_FALSE(exists(dir.file("take_cut.wav")));
  {
    std::ofstream(dir.file("full.wav")) << "x";
  }
  qd::discard_empty_output(dir.file("full.wav"));
  EXPECT_TRUE(exists(dir.file("full.wav")));
}

TEST(OutputNames, AStemTooLongForANameLosesWholeCharactersBeforeItsTail) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string stem;
    std::size_t room, kept_tail;
    std::string expected;
  } cases[] = {
      {"take", 6, 0, "take"},                                   // fits: unchanged
      {std::string(251, 'a'), 4, 0, std::string(251, 'a')},    // exactly 255 bytes
      {std::string(252, 'a'), 4, 0, std::string(251, 'a')},    // one byte over
      // The cut would fall inside "é": the whole character goes.
      {std::string(248, 'a') + e_acute + "x", 6, 0, std::string(248, 'a')},
      {std::string(247, 'a') + e_acute + "x", 6, 0, std::string(247, 'a') + e_acute},
      // The tail ("_cut", a slice number) stays; the file's own stem gives way.
      {std::string(250, 'a') + "_cut", 4, 4, std::string(247, 'a') + "_cut"},
      {std::string(250, 'a') + "_001", 6, 4, std::string(245, 'a') + "_001"},
      // No room at all for the stem: only the tail is left.
      {"abc_001", 253, 4, "_001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qd::fit_stem(c.stem, c.room, c.kept_tail), c.expected) << c.stem.size() << " " << c.room;
  }
}

// A second export of a file whose name is near the longest a name may be:
// the "_2" name must still fit, cut at a character, and slices keep their
// numbers.
TEST(OutputNames, ExportsOfALongNameStillGetAName) {
  TempDir dir;
  const qd::DecodedTrack track = tone(1, 8000, 800);
  qd::Settings s;
  s.format = qd::ExportFormat::Wav;
  const std::string folder = dir.path().string();
  const std::string stem = std::string(246, 'a') + "\xC3\xA9" + "xyz";  // 251 bytes: "stem.wav" just fits
  auto first = qd::export_to_new_file(track, 0, track.frames(), s, folder, stem);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, dir.file(stem + ".wav"));
  auto second = qd::export_to_new_file(track, 0, track.frames(), s, folder, stem);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, dir.file(std::string(246, 'a') + "\xC3\xA9" + "x_2.wav"));
  auto third = qd::export_to_new_file(track, 0, track.frames(), s, folder, stem);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(*third, dir.file(std::string(246, 'a') + "\xC3\xA9" + "x_3.wav"));

  // Slices of a name of 250 bytes of two-byte characters.
  std::string umlauts;
  for (int i = 0; i < 125; ++i) umlauts += "\xC3\xBC";
  for (const char* tail : {"_001", "_002"}) {
    auto slice = qd::export_to_new_file(track, 0, track.frames(), s, folder, umlauts + tail, nullptr, 4);
    ASSERT_TRUE(slice.ok()) << slice.error();
    EXPECT_EQ(*slice, dir.file(umlauts.substr(0, 246) + tail + ".wav"));
  }
}

TEST(OutputNames, ConcurrentExportsNeverShareAName) {
  TempDir dir;
  std::vector<std::string> a, b;
  auto work = [&](std::vector<std::string>& out) {
    for (int i = 0; i < 100; ++i) out.push_back(qd::unique_output_path(dir.path().string(), "s", "wav"));
  };
  std::thread t1(work, std::ref(a)), t2(work, std::ref(b));
  t1.join();
  t2.join();
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 200u);
}

// ---- exports that stop half-way ---------------------------------------------

// A signal that no encoder compresses to nothing: two tones and a little
// deterministic noise.
qd::DecodedTrack busy_track(std::size_t channels, std::uint32_t rate, std::size_t frames) {
  qd::DecodedTrack t = tone(channels, rate, frames);
  std::uint32_t s = 12345;
  for (auto& x : t.samples) {
    s = s * 1664525u + 1013904223u;
    x = 0.6f * x + 0.2f * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  return t;
}

qd::Settings settings_for(const FormatCase& c) {
  qd::Settings s;
  s.format = c.format;
  s.depth = c.depth;
  s.fade_ms = 0.0f;
  return s;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_temp_export(const std::string& name) { return qd::export_temp_target(name).has_value(); }

// Runs `body` in a forked child and gives its wait status; an encoder that
// aborts ends only the child.
int status_of_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

TEST_F(Export, NonFiniteSamplesReachNoEncoder) {
  // A float WAV as it may come from the world: NaN and both infinities
  // among ordinary samples.
  const auto clean = tone(2, 44100, 20000);
  std::vector<float> x(clean.samples.begin(), clean.samples.end());
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
  for (std::size_t i = 1000, k = 0; i < x.size(); i += 997, ++k) x[i] = specials[k % 3];
  const std::string source = dir.file("nonfinite.wav");
  ASSERT_TRUE(qd::write_wav(x, 2, 44100, 32, source).ok());
  auto track = qd::decode_file(source);
  ASSERT_TRUE(track.ok()) << track.error();
  ASSERT_FALSE(std::all_of(track->samples.begin(), track->samples.end(), [](float v) { return std::isfinite(v); }))
      << "the decoder passes the samples on as they are";

  const bool lame = qd::mp3_available();
  for (const auto& c : kFormats) {
    if (c.format == qd::ExportFormat::Mp3 && !lame) continue;  // needs the real libmp3lame0
    for (bool mono : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.ext << " depth " << static_cast<int>(c.depth) << " mono " << mono);
      qd::Settings s = settings_for(c);
      s.mono = mono;
      const std::string out = dir.file(std::string("out.") + c.ext);
      std::filesystem::remove(out);
      const int status = status_of_child(
          [&] { return qd::export_region(*track, 0, track->frames(), s, out).ok() ? 0 : 1; });
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      auto back = qd::decode_file(out);
      ASSERT_TRUE(back.ok()) << back.error();
      if (c.format == qd::ExportFormat::Wav && c.depth == qd::SampleDepth::Float32) continue;  // kept as they are
      for (float v : back->samples) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::fabs(v), 1.5f);  // an infinity reached the encoder as full scale
      }
    }
  }
}

// Exports one file the way the Export tab and the conversion do, in a child
// process that is killed (SIGKILL) at a given moment; then starts "again"
// (the clean-up of the next start) and looks at what is left.
TEST_F(Export, KilledExportsLeaveNothingThatLooksFinished) {
  const auto track = busy_track(2, 48000, 48000 * 8);
  const bool lame = qd::mp3_available();
  enum class Moment { AtOnce, TempCreated, NameReserved, TempWritten, After2ms, After20ms, After100ms, Never };
  const Moment moments[] = {Moment::AtOnce,   Moment::TempCreated, Moment::NameReserved, Moment::TempWritten,
                            Moment::After2ms, Moment::After20ms,   Moment::After100ms,   Moment::Never};
  int complete = 0, nothing = 0;
  for (const auto& c : kFormats) {
    if (c.format == qd::ExportFormat::Mp3 && !lame) continue;
    const qd::Settings s = settings_for(c);
    // What a whole export gives, to compare with.
    const std::string ref = dir.file(std::string("ref.") + c.ext);
    ASSERT_TRUE(qd::export_region(track, 0, track.frames(), s, ref).ok());
    const Bytes whole = read_file(ref);
    for (Moment m : moments) {
      SCOPED_TRACE(testing::Message() << c.ext << " depth " << static_cast<int>(c.depth) << " moment "
                                      << static_cast<int>(m));
      const TempDir folder;
      const std::string f = folder.path().string();
      const pid_t pid = fork();
      if (pid == 0) _exit(qd::export_to_new_file(track, 0, track.frames(), s, f, "take").ok() ? 0 : 1);
      ASSERT_GT(pid, 0);
      auto temp_size = [&]() -> long long {
        for (const auto& n : names_in(f)) {
          struct stat st;
          if (is_temp_export(n) && ::stat((folder.path() / n).c_str(), &st) == 0) return st.st_size;
        }
        return -1;
      };
      int status = 0;
      bool ended = false;
      auto wait_for = [&](const std::function<bool()>& cond) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!cond() && std::chrono::steady_clock::now() < limit) {
          if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      };
      switch (m) {
        case Moment::AtOnce: break;
        case Moment::TempCreated: wait_for([&] { return temp_size() >= 0; }); break;
        case Moment::NameReserved: wait_for([&] { return exists(f + "/take." + c.ext); }); break;
        case Moment::TempWritten: wait_for([&] { return temp_size() > 0; }); break;
        case Moment::After2ms: std::this_thread::sleep_for(std::chrono::milliseconds(2)); break;
        case Moment::After20ms: std::this_thread::sleep_for(std::chrono::milliseconds(20)); break;
        case Moment::After100ms: std::this_thread::sleep_for(std::chrono::milliseconds(100)); break;
        case Moment::Never: wait_for([] { return false; }); break;
      }
      if (!ended) {
        if (m != Moment::Never) ::kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0) {
        }
      }
      // Whatever the moment, the name never holds a part.
      const std::string out = f + "/take." + c.ext;
      if (exists(out)) {
        const Bytes got = read_file(out);
        EXPECT_TRUE(got.empty() || (c.reproducible ? got == whole : got.size() == whole.size()));
      }
      // The next start takes away the temporary file and an empty reservation.
      qd::remove_stale_exports(folder.path(), std::chrono::seconds(0));
      for (const auto& n : names_in(f)) EXPECT_EQ(n, "take." + std::string(c.ext)) << "left behind";
      if (exists(out)) {
        ++complete;
        auto d = qd::decode_file(out);
        ASSERT_TRUE(d.ok()) << d.error();
        const Bytes got = read_file(out);
        EXPECT_TRUE(c.reproducible ? got == whole : got.size() == whole.size());
      } else {
        ++nothing;
        EXPECT_NE(m, Moment::Never);
      }
    }
  }
  // Both outcomes occurred: some exports were stopped half-way.
  EXPECT_GT(complete, 0);
  EXPECT_GT(nothing, 0);
}

// Exports into a folder whose file system fills up (or, in the fallback, a
// file size limit); run in a child whose verdict comes back as text: "ok"
// or what went wrong.
std::string export_into_full_folder(const qd::DecodedTrack& track, const qd::Settings& s, const std::string& folder,
                                    bool tmpfs, bool& tmpfs_available) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto say = [&](const std::string& text, int code) {
      (void)!write(fds[1], text.data(), text.size());
      _exit(code);
    };
    if (tmpfs) {
      // A private mount namespace: the small file system goes with the child.
      const bool root = geteuid() == 0;
      if (unshare(root ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS)) != 0) say("", 77);
      if (!root) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        qd::testing::write_bytes("/proc/self/setgroups", "deny");
        qd::testing::write_bytes("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        qd::testing::write_bytes("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("", 77);
      if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k,mode=0777") != 0) say("", 77);
    } else {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{16384, 16384};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) say("setrlimit", 1);
    }
    auto r = qd::export_to_new_file(track, 0, track.frames(), s, folder, "take");
    if (r.ok()) say("the export did not fail", 1);
    const std::string want = qd::system_error_text(tmpfs ? ENOSPC : EFBIG);
    if (r.error() != want) say("error \"" + r.error() + "\", wanted \"" + want + "\"", 1);
    const auto left = names_in(folder);
    if (!left.empty()) say("left behind: " + left.front(), 1);
    say("ok", 0);
  }
  close(fds[1]);
  std::string verdict;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    verdict.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  tmpfs_available = !(WIFEXITED(status) && WEXITSTATUS(status) == 77);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return verdict;
}

TEST_F(Export, AFullDiskLeavesNoPartAndTheErrorAsItCame) {
  const auto track = busy_track(2, 44100, 44100 * 2);
  const bool lame = qd::mp3_available();
  bool mounted_once = false;
  for (const auto& c : kFormats) {
    if (c.format == qd::ExportFormat::Mp3 && !lame) continue;
    for (bool tmpfs : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.ext << " depth " << static_cast<int>(c.depth)
                                      << (tmpfs ? " on a full tmpfs" : " past RLIMIT_FSIZE"));
      const TempDir folder;
      bool available = true;
      const std::string verdict = export_into_full_folder(track, settings_for(c), folder.path().string(), tmpfs,
                                                          available);
      if (tmpfs && !available) continue;  // no mounting here: the file size limit stands in
      mounted_once = mounted_once || tmpfs;
      EXPECT_EQ(verdict, "ok");
      if (!tmpfs) {
        EXPECT_TRUE(names_in(folder.path().string()).empty());
      }
    }
  }
  if (!mounted_once) std::cout << "[ note ] no tmpfs could be mounted; only the file size limit was tried\n";
}

TEST_F(Export, AStoppedExportLeavesNothing) {
  const auto track = busy_track(2, 48000, 48000 * 4);
  const bool lame = qd::mp3_available();
  for (const auto& c : kFormats) {
    if (c.format == qd::ExportFormat::Mp3 && !lame) continue;
    for (std::uint32_t rate : {0u, 22050u}) {  // with and without the resampler
      SCOPED_TRACE(testing::Message() << c.ext << " depth " << static_cast<int>(c.depth) << " rate " << rate);
      qd::Settings s = settings_for(c);
      s.rate = rate;
      const TempDir folder;
      // Set before the start: stops at the first block.
      std::atomic<bool> stop{true};
      auto r = qd::export_to_new_file(track, 0, track.frames(), s, folder.path().string(), "take", &stop);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "cancelled");
      EXPECT_TRUE(names_in(folder.path().string()).empty());

      // Set from another thread while the export runs: either it stops and
      // leaves nothing, or it had already finished.
      stop = false;
      std::atomic<bool> returned{false};
      std::thread stopper([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!returned && std::chrono::steady_clock::now() < limit) {
          const auto names = names_in(folder.path().string());
          if (std::any_of(names.begin(), names.end(), is_temp_export)) break;
          std::this_thread::yield();
        }
        stop = true;
      });
      r = qd::export_to_new_file(track, 0, track.frames(), s, folder.path().string(), "take", &stop);
      returned = true;
      stopper.join();
      const auto names = names_in(folder.path().string());
      if (r.ok()) {
        EXPECT_EQ(names, std::vector<std::string>{"take." + std::string(c.ext)});
      } else {
        EXPECT_EQ(r.error(), "cancelled");
        EXPECT_TRUE(names.empty());
      }
    }
  }
}

TEST(StaleExports, OnlyOldUnlockedTemporaryExportsAndTheirEmptyReservationsGo) {
  TempDir dir;
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  auto make = [&](const std::string& name, const std::string& content, bool aged) {
    qd::testing::write_bytes(dir.file(name), content);
    if (aged) std::filesystem::last_write_time(dir.file(name), old);
  };
  // Left by killed exports: the temporary file and the empty reservation.
  make(".quillendrift-export-k1LL3d.a.wav", "RIFF", true);
  make("a.wav", "", true);
  make(".quillendrift-export-Zz09aB", "x", true);  // a name too long to carry
  // The reservation was filled since (a complete export): it stays.
  make(".quillendrift-export-aaaaaa.b.wav", "RIFF", true);
  make("b.wav", "complete", true);
  // Just begun: spared by its age.
  make(".quillendrift-export-fresh1.c.wav", "", false);
  make("c.wav", "", false);
  // Locked by a writer still at work: spared.
  make(".quillendrift-export-l0cked.d.wav", "RIFF", true);
  make("d.wav", "", true);
  const int lock_fd = ::open(dir.file(".quillendrift-export-l0cked.d.wav").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(qd::try_lock_whole_file(lock_fd), qd::LockResult::Locked);
  // Not ours, though alike.
  make(".quillendrift-export-short.e.wav", "", true);
  make("quillendrift-export-aaaaaa.f.wav", "", true);
  make("g.wav", "", true);
  std::filesystem::create_directory(dir.file(".quillendrift-export-dir000.h.wav"));
  std::filesystem::last_write_time(dir.file(".quillendrift-export-dir000.h.wav"), old);

  qd::remove_stale_exports(dir.path());
  EXPECT_EQ(names_in(dir.path().string()),
            (std::vector<std::string>{".quillendrift-export-dir000.h.wav", ".quillendrift-export-fresh1.c.wav",
                                      ".quillendrift-export-l0cked.d.wav", ".quillendrift-export-short.e.wav",
                                      "b.wav", "c.wav", "d.wav", "g.wav", "quillendrift-export-aaaaaa.f.wav"}));
  ::close(lock_fd);
  qd::remove_stale_exports(dir.path());
  EXPECT_FALSE(exists(dir.file("d.wav")));
  qd::remove_stale_exports(dir.file("missing"));  // no folder: nothing happens
}

qd::Settings pcm16_wav() {
  qd::Settings s;
  s.depth = qd::SampleDepth::Pcm16;
  s.fade_ms = 2.0f;
  return s;
}

TEST(ExportBatch, SlicesAreTheFilesSingleExportsWriteAndTakeTheFreeNamesInOrder) {
  TempDir dir;
  const auto t = tone(2, 48000, 8 * 4800);
  qd::testing::write_bytes(dir.file("s_002.wav"), "taken");
  qd::ExportBatch batch(dir.path().string());
  for (int i = 0; i < 8; ++i) {
    const std::string stem = i == 1 ? "s" : "s_" + std::to_string(i);
    ASSERT_TRUE(batch.add(t, i * 4800, (i + 1) * 4800, pcm16_wav(), stem).ok());
  }
  EXPECT_FALSE(batch.add(t, 100, 100, pcm16_wav(), "empty").ok());  // nothing left of it
  // Nothing has its name yet.
  for (const auto& n : names_in(dir.path().string())) EXPECT_TRUE(n == "s_002.wav" || is_temp_export(n)) << n;
  const auto done = batch.commit();
  ASSERT_EQ(done.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(done[i].ok()) << done[i].error();
    const std::string want = i == 1 ? dir.file("s.wav") : dir.file("s_" + std::to_string(i) + ".wav");
    EXPECT_EQ(*done[i], want);
    ASSERT_TRUE(qd::export_region(t, i * 4800, (i + 1) * 4800, pcm16_wav(), dir.file("single.wav")).ok());
    EXPECT_EQ(read_file(want), read_file(dir.file("single.wav")));
  }
  std::filesystem::remove(dir.file("single.wav"));
  for (const auto& n : names_in(dir.path().string())) EXPECT_FALSE(is_temp_export(n)) << n;
  EXPECT_EQ(read_file(dir.file("s_002.wav")), (Bytes{'t', 'a', 'k', 'e', 'n'}));
  EXPECT_TRUE(batch.commit().empty());

  // A batch dropped before its commit leaves nothing.
  {
    qd::ExportBatch dropped(dir.path().string());
    ASSERT_TRUE(dropped.add(t, 0, 4800, pcm16_wav(), "gone").ok());
  }
  EXPECT_FALSE(exists(dir.file("gone.wav")));
  for (const auto& n : names_in(dir.path().string())) EXPECT_FALSE(is_temp_export(n)) << n;
}

// 200 slices exported in a child process that is killed (SIGKILL) at a
// given moment: whatever has a slice's name then holds that whole slice,
// never an empty or a partial file; after the next start's clean-up only
// such slices are left.
TEST(ExportBatch, AKilledBatchLeavesOnlyCompleteSlicesUnderTheirNames) {
  constexpr int kSlices = 200;
  constexpr std::uint64_t kFrames = 2400;
  const auto t = busy_track(1, 48000, kSlices * kFrames);
  const auto slice_name = [](int i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "k_%03d", i);
    return std::string(stem);
  };
  TempDir ref_dir;
  std::vector<Bytes> whole(kSlices + 1);
  for (int i = 1; i <= kSlices; ++i) {
    const std::string ref = ref_dir.file(slice_name(i) + ".wav");
    ASSERT_TRUE(qd::export_region(t, (i - 1) * kFrames, i * kFrames, pcm16_wav(), ref).ok());
    whole[i] = read_file(ref);
  }
  enum class Moment { TenRendered, HalfRendered, FirstNamed, After50ms, Never };
  for (Moment m : {Moment::TenRendered, Moment::HalfRendered, Moment::FirstNamed, Moment::After50ms, Moment::Never}) {
    SCOPED_TRACE(static_cast<int>(m));
    TempDir dir;
    const std::string f = dir.path().string();
    const pid_t pid = fork();
    if (pid == 0) {
      qd::ExportBatch batch(f);
      for (int i = 1; i <= kSlices; ++i) {
        if (!batch.add(t, (i - 1) * kFrames, i * kFrames, pcm16_wav(), slice_name(i)).ok()) _exit(1);
      }
      for (const auto& r : batch.commit()) {
        if (!r.ok()) _exit(1);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    const auto count = [&](bool temp) {
      const auto names = names_in(f);
      return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return is_temp_export(n) == temp; });
    };
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto started = std::chrono::steady_clock::now();
    const auto reached = [&] {
      switch (m) {
        case Moment::TenRendered: return count(true) >= 10;
        case Moment::HalfRendered: return count(true) >= kSlices / 2 || count(false) > 0;
        case Moment::FirstNamed: return count(false) > 0;
        case Moment::After50ms: return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(50);
        case Moment::Never: return false;
      }
      return true;
    };
    while (!reached() && std::chrono::steady_clock::now() < limit) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
      if (m != Moment::Never) ::kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0) {
      }
    }
    if (m == Moment::Never) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto check_names = [&] {
      int named = 0;
      for (const auto& n : names_in(f)) {
        if (is_temp_export(n)) continue;
        ++named;
        const int i = std::atoi(n.substr(2, 3).c_str());
        if (i < 1 || i > kSlices || n != slice_name(i) + ".wav") {
          ADD_FAILURE() << "not a slice's name: " << n;
          continue;
        }
        EXPECT_EQ(read_file(dir.file(n)), whole[i]) << n << " is not the whole slice";
      }
      return named;
    };
    const int named = check_names();
    qd::remove_stale_exports(dir.path(), std::chrono::seconds(0));
    EXPECT_EQ(check_names(), named);
    EXPECT_EQ(count(true), 0) << "left behind";
    if (m == Moment::Never) {
      EXPECT_EQ(named, kSlices);
    }
  }
}

// Run again by the test below, under an LD_PRELOAD shim that takes away
// the rename that never replaces, or that and hard links too
// (QD_SHIM_RENAMES).
TEST(ExportBatchChild, NamesFollowTheRulesAndNeverReplaceAFile) {
  const char* folder = std::getenv("QD_CHILD_DIR");
  if (folder == nullptr) GTEST_SKIP() << "run by ExportBatch.NamesNeverReplaceAFileWhateverTheFileSystemRenames";
  const std::filesystem::path dir = folder;
  const auto t = tone(1, 48000, 4 * 480);
  qd::testing::write_bytes((dir / "s.wav").string(), "taken");
  std::filesystem::create_directory(dir / "s_2.wav");
  std::filesystem::create_symlink(dir / "nowhere", dir / "s_4.wav");
  qd::ExportBatch batch(folder);
  for (const char* stem : {"s", "s", "t", "s"}) ASSERT_TRUE(batch.add(t, 0, 480, pcm16_wav(), stem).ok());
  std::vector<std::string> got;
  for (const auto& r : batch.commit()) got.push_back(r.ok() ? *r : "error: " + r.error());
  EXPECT_EQ(got, (std::vector<std::string>{(dir / "s_3.wav").string(), (dir / "s_5.wav").string(),
                                           (dir / "t.wav").string(), (dir / "s_6.wav").string()}));
  EXPECT_EQ(read_file((dir / "s.wav").string()), (Bytes{'t', 'a', 'k', 'e', 'n'}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "s_2.wav"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "s_4.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  for (const auto& n : names_in(folder)) EXPECT_FALSE(is_temp_export(n)) << n;
}

TEST(ExportBatch, NamesNeverReplaceAFileWhateverTheFileSystemRenames) {
  for (const char* mode : {"", "no-noreplace", "no-links"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const auto r = qd::testing::rerun_test(
        "ExportBatchChild.NamesFollowTheRulesAndNeverReplaceAFile",
        {std::string("LD_PRELOAD=") + QD_FS_SHIM, std::string("QD_SHIM_RENAMES=") + mode,
         "QD_CHILD_DIR=" + dir.path().string()},
        std::filesystem::temp_directory_path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  }
}

TEST(ExportBatch, RunningOutOfOpenFilesCommitsThePartsSoFarFirst) {
  TempDir dir;
  const auto t = tone(1, 48000, 64 * 480);
  const int status = status_of_child([&] {
    std::size_t open_now = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++open_now;
    }
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = open_now + 10;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    qd::ExportBatch batch(dir.path().string());
    int ok = 0;
    for (int i = 0; i < 64; ++i) ok += batch.add(t, i * 480, (i + 1) * 480, pcm16_wav(), "n").ok();
    for (const auto& r : batch.commit()) ok += r.ok() ? 100 : 0;
    return ok == 64 * 101 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(dir.path().string()).size(), 64u);
}

// Run again by the test below under an LD_PRELOAD shim that notes every
// flush and fails the flush of one slice.
TEST(ExportBatchChild, AllPartsAreFlushedBeforeAnyIsNamedAndTheFolderOnce) {
  const char* folder = std::getenv("QD_CHILD_DIR");
  const char* log = std::getenv("QD_SHIM_FSYNC_LOG");
  if (folder == nullptr || log == nullptr) GTEST_SKIP() << "run by ExportBatch.SixtyFourSlicesCostOneFlushOfTheFolder";
  const auto t = tone(2, 48000, 64 * 2400);
  qd::ExportBatch batch(folder);
  for (int i = 1; i <= 64; ++i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "k_%03d", i);
    ASSERT_TRUE(batch.add(t, (i - 1) * 2400, i * 2400, pcm16_wav(), stem).ok());
  }
  const auto done = batch.commit();
  ASSERT_EQ(done.size(), 64u);
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(done[i - 1].ok(), i != 7) << i;
  // The slice whose flush failed left neither its name nor its file.
  const auto names = names_in(folder);
  EXPECT_EQ(names.size(), 63u);
  for (const auto& n : names) EXPECT_FALSE(is_temp_export(n) || n == "k_007.wav") << n;
  // Every slice was flushed under its temporary name, then the folder once.
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 65u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(is_temp_export(std::filesystem::path(lines[i]).filename())) << lines[i];
  }
  EXPECT_EQ(lines.back(), std::filesystem::canonical(folder).string());
}

TEST(ExportBatch, SixtyFourSlicesCostOneFlushOfTheFolder) {
  TempDir dir, scratch;
  const auto r = qd::testing::rerun_test(
      "ExportBatchChild.AllPartsAreFlushedBeforeAnyIsNamedAndTheFolderOnce",
      {std::string("LD_PRELOAD=") + QD_FS_SHIM, "QD_CHILD_DIR=" + dir.path().string(), "QD_SHIM_SLOW_FSYNC_MS=1",
       "QD_SHIM_SLOW_FSYNC_MATCH=" + dir.path().string(), "QD_SHIM_FSYNC_LOG=" + scratch.file("flushes.log"),
       "QD_SHIM_FSYNC_FAIL_MATCH=k_007"},
      scratch.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Run again by the test below, under an LD_PRELOAD shim that makes the
// local disk lock as another file system does (QD_SHIM_LOCKS): a leftover
// of a killed export and an export still at work, which has had its
// temporary file and reserved name for a minute (a long encode), meet the
// clean-up of a second instance.
TEST(StaleExportsChild, LeftoversGoAndExportsAtWorkStay) {
  const char* folder = std::getenv("QD_CHILD_DIR");
  if (folder == nullptr) GTEST_SKIP() << "run by StaleExports.LocksHoldWhereTheFileSystemLocksOtherwise";
  const std::string mode = std::getenv("QD_SHIM_LOCKS") ? std::getenv("QD_SHIM_LOCKS") : "";
  const std::filesystem::path dir = folder;
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  // The emulation is in force.
  {
    qd::testing::write_bytes((dir / "probe").string(), "p");
    const int ro = ::open((dir / "probe").c_str(), O_RDONLY | O_CLOEXEC);
    const int rw = ::open((dir / "probe").c_str(), O_RDWR | O_CLOEXEC);
    const int other = ::open((dir / "probe").c_str(), O_RDWR | O_CLOEXEC);
    if (mode == "nfs") {
      EXPECT_NE(::flock(ro, LOCK_EX | LOCK_NB), 0);
    }
    if (mode == "flock-local") {
      EXPECT_EQ(::flock(rw, LOCK_EX | LOCK_NB), 0);
      EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "flock locks nothing here";
    }
    if (mode == "none") {
      EXPECT_EQ(qd::try_lock_whole_file(rw), qd::LockResult::Unsupported);
    }
    for (int fd : {ro, rw, other}) ::close(fd);
    std::filesystem::remove(dir / "probe");
  }
  // Left by a killed export.
  const std::string leftover = (dir / ".quillendrift-export-k1LL3d.a.wav").string();
  qd::testing::write_bytes(leftover, "RIFF");
  qd::testing::write_bytes((dir / "a.wav").string(), "");
  // At work.
  qd::FileOut live(16);
  ASSERT_TRUE(live.open((dir / "b.wav").string()).ok());
  ASSERT_EQ(qd::reserve_output_name((dir / "b.wav").string()), qd::Reservation::Reserved);
  for (const std::string& f : {leftover, (dir / "a.wav").string(), live.temp_path(), (dir / "b.wav").string()}) {
    std::filesystem::last_write_time(f, old);
  }

  qd::remove_stale_exports(dir);
  EXPECT_TRUE(exists(live.temp_path())) << "the file of an export at work was taken";
  EXPECT_TRUE(exists((dir / "b.wav").string()));
  // Where nothing can be locked, nothing tells a leftover from an export at
  // work: a leftover stays rather than an export is lost.
  const bool removable = mode != "none";
  EXPECT_EQ(exists(leftover), !removable);
  EXPECT_EQ(exists((dir / "a.wav").string()), !removable);
  ASSERT_TRUE(live.write("done", 4).ok());
  ASSERT_TRUE(live.commit().ok());
  EXPECT_EQ(read_file((dir / "b.wav").string()), (Bytes{'d', 'o', 'n', 'e'}));
}

TEST(StaleExports, LocksHoldWhereTheFileSystemLocksOtherwise) {
  // nfs: byte-range locks only, which need a descriptor open for writing;
  // flock-local: flock locks that other machines never see; none: no locks.
  for (const char* mode : {"nfs", "flock-local", "none"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const auto r = qd::testing::rerun_test(
        "StaleExportsChild.LeftoversGoAndExportsAtWorkStay",
        {std::string("LD_PRELOAD=") + QD_FS_SHIM, std::string("QD_SHIM_LOCKS=") + mode, "QD_CHILD_DIR=" + dir.path().string()},
        std::filesystem::temp_directory_path());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  }
}

TEST(StaleExports, TheTemporaryFileLiesBesideTheTargetHiddenAndNamesIt) {
  TempDir dir;
  qd::FileOut out(16);
  ASSERT_TRUE(out.open(dir.file("x.wav")).ok());
  const std::string temp = std::filesystem::path(out.temp_path()).filename();
  EXPECT_EQ(std::filesystem::path(out.temp_path()).parent_path(), dir.path());
  EXPECT_EQ(qd::export_temp_target(temp), std::optional<std::string>("x.wav"));
  EXPECT_EQ(temp.rfind(".quillendrift-export-", 0), 0u);
  // Locked while it is written: the clean-up of a second instance spares it.
  qd::remove_stale_exports(dir.path(), std::chrono::seconds(0));
  EXPECT_TRUE(exists(out.temp_path()));
  ASSERT_TRUE(out.write("abc", 3).ok());
  EXPECT_FALSE(exists(dir.file("x.wav")));
  ASSERT_TRUE(out.commit().ok());
  EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"x.wav"});
  EXPECT_EQ(read_file(dir.file("x.wav")), (Bytes{'a', 'b', 'c'}));
  // Same permissions as any new file.
  struct stat st;
  ASSERT_EQ(::stat(dir.file("x.wav").c_str(), &st), 0);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // A name too long to be carried: the temporary file goes without it.
  const std::string long_name(250, 'n');
  qd::FileOut out2(16);
  ASSERT_TRUE(out2.open(dir.file(long_name)).ok());
  EXPECT_EQ(qd::export_temp_target(std::filesystem::path(out2.temp_path()).filename().string()),
            std::optional<std::string>(""));
  out2.discard();
  EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"x.wav"});
}

}  // namespace
