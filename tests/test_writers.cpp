/*
 * Checks the sample conversion and the WAV, AIFF, FLAC and Ogg writers against known bytes, sizes
 * and error texts. WAV and Ogg output is read back from a temporary folder, while AIFF and FLAC
 * output arrives as byte vectors and is examined in memory. Headers are taken apart with small
 * little- and big-endian readers, and FLAC is decoded again with libFLAC and compared sample by
 * sample. The dither generator is a state passed by reference, so checks for equal samples have to
 * start from the same seed and convert in the same order.
 */
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "export/convert.h"
#include "export/writers.h"
#include "i18n/i18n.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<unsigned char>;

using qd::testing::TempDir;

Bytes read_file(const std::string& p) { return qd::testing::read_byte_vector(p); }
std::uint32_t le32(const Bytes& b, std::size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | std::uint32_t(b[o + 3]) << 24; }
std::uint32_t le16(const Bytes& b, std::size_t o) { return b[o] | b[o + 1] << 8; }
std::uint32_t be32(const Bytes& b, std::size_t o) { return std::uint32_t(b[o]) << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3]; }
std::uint32_t be16(const Bytes& b, std::size_t o) { return b[o] << 8 | b[o + 1]; }
bool exists(const std::string& p) { struct stat st; return stat(p.c_str(), &st) == 0; }

// A sine with peak 0.8, not a straight ramp, so no sample reaches full scale. The same n gives the
// same samples, which the reproducibility checks rely on.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.01f * static_cast<float>(i)) * 0.8f;
  return v;
}

TEST(SampleConversion, DitherAndTwentyFourBit) {
  EXPECT_EQ(qd::xorshift32(0x12345678u), 0x87985aa5u);
  // Values worked out independently of this code from the generator and the
  // 32-bit float arithmetic of the conversion, starting at the WAV seed.
  std::uint32_t st = qd::kWavDitherSeed;
  // st moves on from call to call, so want holds just for this order of inputs. The noise is why
  // 1.0 gives 32767 while -1.0 gives -32766.
  const float in[] = {0.0f, 0.5f, -0.25f, 1.0f, -1.0f, 0.3f};
  const int want[] = {0, 16383, -8191, 32767, -32766, 9830};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(qd::dither_to_i16(in[i], st), want[i]) << i;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Full scale is 8388607 on both sides, so even -7.0 does not give -8388608. Half scale is
  // 4194303.5 and is expected as 4194304, which plain truncation would miss.
  const std::pair<float, std::int32_t> i24[] = {
      {1.0f, 8388607}, {-1.0f, -8388607}, {2.0f, 8388607}, {-7.0f, -8388607}, {0.5f, 4194304},
      {-0.5f, -4194304}, {0.0f, 0}, {nan, 0}, {std::numeric_limits<float>::infinity(), 8388607}};
  for (auto [x, v] : i24) EXPECT_EQ(qd::to_i24(x), v) << x;

  // Full scale gives 32767 or 32766 depending on the noise; NaN gives 0;
  // silence stays within one step.
  st = 1;
  for (int i = 0; i < 10000; ++i) {
    const auto a = qd::dither_to_i16(1.0f, st);
    EXPECT_TRUE(a == 32767 || a == 32766);
    EXPECT_EQ(qd::dither_to_i16(nan, st), 0);
    const auto z = qd::dither_to_i16(0.0f, st);
    EXPECT_TRUE(z >= -1 && z <= 1);
  }
}

TEST(SampleConversion, PiecewiseConversionMatchesWholeAndChannelsSplit) {
  const auto x = ramp(1000);
  // Two copies of one seed: a serves a single call, b is carried from the first 333 samples into
  // the remaining 667. The joined parts equal the whole because the second call goes on from the
  // state the first one left.
  std::uint32_t a = qd::kFlacDitherSeed, b = qd::kFlacDitherSeed;
  const auto whole = qd::float_to_pcm(x, 16, a);
  auto part = qd::float_to_pcm(std::span<const float>(x).first(333), 16, b);
  const auto rest = qd::float_to_pcm(std::span<const float>(x).subspan(333), 16, b);
  part.insert(part.end(), rest.begin(), rest.end());
  EXPECT_EQ(whole, part);

  // Each value is its channel times ten plus its frame, so 12 is channel 1, frame 2, and a mix-up
  // shows in the number itself.
  const std::vector<float> il = {0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23};
  EXPECT_EQ(qd::extract_channel(il, 3, 1, 1, 2), (std::vector<float>{11, 12}));
  EXPECT_EQ(qd::extract_channel(il, 3, 2, 3, 5), (std::vector<float>{23}));
  const auto planes = qd::split_channels(il, 3, 0, 4);
  ASSERT_EQ(planes.size(), 3u);
  EXPECT_EQ(planes[0], (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(planes[2], (std::vector<float>{20, 21, 22, 23}));
}

TEST(WavWriter, HeaderLayouts) {
  // header is the offset of the first sample: 12 bytes of RIFF start, 8 + 16 of fmt and 8 of data
  // header make 44, and a 40-byte fmt chunk makes 68. mask and sub are compared just for 68, so
  // the zeros in the 44 rows are fillers.
  struct Case { std::size_t ch; unsigned bits; std::size_t header; std::uint32_t tag; std::uint32_t mask; unsigned char sub; };
  const Case cases[] = {
      {2, 16, 44, 1, 0, 0},         {1, 16, 44, 1, 0, 0},         {2, 24, 68, 0xFFFE, 3, 1},
      {6, 16, 68, 0xFFFE, 63, 1},   {2, 32, 68, 0xFFFE, 3, 3},    {20, 24, 68, 0xFFFE, 0x3FFFF, 1},
      // Mono is the front centre speaker, not front left.
      {1, 24, 68, 0xFFFE, 4, 1},    {1, 32, 68, 0xFFFE, 4, 3},    {3, 24, 68, 0xFFFE, 7, 1},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::size_t frames = 3;
    std::vector<float> s(frames * c.ch, 0.25f);
    const auto path = dir.file("h.wav");
    ASSERT_TRUE(qd::write_wav(s, c.ch, 48000, c.bits, path).ok());
    const auto b = read_file(path);
    // Three mono frames of 24 bits are 9 bytes, so a pad byte follows: the file has 68 + 9 + 1 =
    // 78 bytes and the RIFF size is 70, while the data chunk still states 9.
    const std::uint32_t data = static_cast<std::uint32_t>(frames * c.ch * c.bits / 8);
    const std::uint32_t pad = data & 1;
    SCOPED_TRACE(testing::Message() << c.ch << " ch " << c.bits << " bit");
    ASSERT_EQ(b.size(), c.header + data + pad);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(le32(b, 4), b.size() - 8);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(b, 16), c.header == 44 ? 16u : 40u);
    EXPECT_EQ(le16(b, 20), c.tag);
    EXPECT_EQ(le16(b, 22), c.ch);
    EXPECT_EQ(le32(b, 24), 48000u);
    EXPECT_EQ(le32(b, 28), 48000u * c.ch * c.bits / 8);
    EXPECT_EQ(le16(b, 32), c.ch * c.bits / 8);
    EXPECT_EQ(le16(b, 34), c.bits);
    if (c.header == 68) {
      EXPECT_EQ(le16(b, 36), 22u);
      EXPECT_EQ(le16(b, 38), c.bits);
      EXPECT_EQ(le32(b, 40), c.mask);
      const unsigned char guid[16] = {c.sub, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
      EXPECT_EQ(std::memcmp(b.data() + 44, guid, 16), 0);
    }
    EXPECT_EQ(std::memcmp(b.data() + c.header - 8, "data", 4), 0);
    EXPECT_EQ(le32(b, c.header - 4), data);
  }
}

TEST(WavWriter, MonoPlaysFromTheCentre) {
  TempDir dir;
  if (qd::testing::run_program({"sh", "-c", "command -v ffprobe"}) != 0) GTEST_SKIP() << "no ffprobe";
  const std::vector<float> s(480, 0.25f);
  // 16-bit mono is left out because its 44-byte header has no channel mask for ffprobe to read.
  for (unsigned bits : {24u, 32u}) {
    SCOPED_TRACE(bits);
    const auto path = dir.file("m.wav");
    ASSERT_TRUE(qd::write_wav(s, 1, 48000, bits, path).ok());
    const auto out = dir.file("probe.txt");
    ASSERT_EQ(qd::testing::run_program({"sh", "-c",
                                        "ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 '" + path +
                                            "' > '" + out + "'"}),
              0);
    EXPECT_EQ(qd::testing::read_bytes(out), "mono\n");
  }
}

TEST(WavWriter, SampleFormatsAndReproducibility) {
  TempDir dir;
  const std::vector<float> s = {1.5f, -1.5f, 1.0f, -1.0f};
  ASSERT_TRUE(qd::write_wav(s, 2, 44100, 32, dir.file("f.wav")).ok());
  auto b = read_file(dir.file("f.wav"));
  float v;
  std::memcpy(&v, b.data() + 68, 4);
  EXPECT_EQ(v, 1.5f);  // float samples are not clipped

  ASSERT_TRUE(qd::write_wav(s, 2, 44100, 24, dir.file("i.wav")).ok());
  b = read_file(dir.file("i.wav"));
  // Joins three little-endian bytes and extends the sign by moving bit 23 up to bit 31 and
  // shifting back: bytes 01 00 80 give 0x800001, then 0x80000100, then -8388607. b is captured by
  // reference, so this reads the file loaded just above.
  auto i24 = [&](std::size_t k) {
    const std::uint32_t u = b[68 + 3 * k] | b[69 + 3 * k] << 8 | b[70 + 3 * k] << 16;
    return static_cast<std::int32_t>(u << 8) >> 8;
  };
  EXPECT_EQ(i24(0), 8388607);
  EXPECT_EQ(i24(1), -8388607);
  EXPECT_EQ(i24(3), -8388607);

  const auto x = ramp(5000);
  // 16-bit output carries dither noise, so equal files show that each export starts the generator
  // afresh instead of continuing where the last one stopped.
  ASSERT_TRUE(qd::write_wav(x, 2, 44100, 16, dir.file("a.wav")).ok());
  ASSERT_TRUE(qd::write_wav(x, 2, 44100, 16, dir.file("b.wav")).ok());
  EXPECT_EQ(read_file(dir.file("a.wav")), read_file(dir.file("b.wav")));
}

TEST(WavWriter, FailuresAndOversizedData) {
  // The check for "too large" below compares English text, so the language is fixed first.
  qd::set_ui_language(qd::Language::English);
  TempDir dir;
  const std::vector<float> s(8, 0.0f);
  EXPECT_FALSE(qd::write_wav(s, 2, 44100, 16, dir.file("missing/x.wav")).ok());
  // More sound data than a 32-bit size field can hold: refused before the
  // file is created (only the length of the view is looked at).
  const std::span<const float> huge(s.data(), (std::size_t{1} << 30) + 2);
  const auto r = qd::write_wav(huge, 2, 44100, 32, dir.file("big.wav"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
  EXPECT_FALSE(exists(dir.file("big.wav")));
  const auto a = qd::aiff_bytes(std::span<const float>(s.data(), std::size_t{3} << 30), 2, 44100, 16);
  EXPECT_FALSE(a.ok());
}

TEST(AiffWriter, LayoutPadAndRate) {
  // len is the whole file, form and ssnd the sizes stored in those chunks. Three mono frames of 24
  // bits are 9 bytes: ssnd is 8 + 9 = 17 without the pad byte, len is 54 + 9 + 1 = 64, and form is
  // 64 - 8 = 56, which does count the pad.
  struct Case { std::size_t ch; unsigned bits; std::size_t len; std::uint32_t form; std::uint32_t ssnd; };
  const Case cases[] = {{1, 24, 64, 56, 17}, {2, 16, 66, 58, 20}, {1, 16, 60, 52, 14}};
  for (const auto& c : cases) {
    std::vector<float> s(3 * c.ch, 0.5f);
    auto r = qd::aiff_bytes(s, c.ch, 44100, c.bits);
    ASSERT_TRUE(r.ok());
    const Bytes& b = *r;
    SCOPED_TRACE(testing::Message() << c.ch << " ch " << c.bits << " bit");
    ASSERT_EQ(b.size(), c.len);
    EXPECT_EQ(std::memcmp(b.data(), "FORM", 4), 0);
    EXPECT_EQ(be32(b, 4), c.form);
    EXPECT_EQ(std::memcmp(b.data() + 8, "AIFFCOMM", 8), 0);
    EXPECT_EQ(be32(b, 16), 18u);
    EXPECT_EQ(be16(b, 20), c.ch);
    EXPECT_EQ(be32(b, 22), 3u);
    EXPECT_EQ(be16(b, 26), c.bits);
    const unsigned char r44[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b.data() + 28, r44, 10), 0);
    EXPECT_EQ(std::memcmp(b.data() + 38, "SSND", 4), 0);
    EXPECT_EQ(be32(b, 42), c.ssnd);
    EXPECT_EQ(be32(b, 46), 0u);
    EXPECT_EQ(be32(b, 50), 0u);
  }
  // 24-bit big-endian sample, pad byte zero.
  std::vector<float> one = {1.0f, -1.0f, 0.5f};
  auto r = qd::aiff_bytes(one, 1, 44100, 24);
  const Bytes want = {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x01, 0x40, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(r->begin() + 54, r->end()), want);

  // 96000 repeats the mantissa bytes of 48000 with an exponent one higher, as doubling requires.
  // Zero has no leading one bit to normalize on, so it is a case of its own.
  const std::pair<std::uint32_t, Bytes> rates[] = {
      {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {96000, {0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {100001, {0x40, 0x0F, 0xC3, 0x50, 0x80, 0, 0, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [rate, bytes] : rates) {
    unsigned char out[10];
    qd::aiff_rate_bytes(rate, out);
    EXPECT_EQ(Bytes(out, out + 10), bytes) << rate;
  }
}

// Decodes a FLAC stream in memory, keeping the samples and block sizes.
struct FlacReadBack {
  explicit FlacReadBack(const Bytes* b) : in(b) {}
  const Bytes* in;
  std::size_t pos = 0;
  std::vector<std::int32_t> samples;
  std::vector<unsigned> blocks;
  unsigned min_block = 0, max_block = 0, bits = 0, channels = 0, rate = 0;
  std::uint64_t total = 0;

  // libFLAC hands back the object given to init_stream as c. On entry *n is the room in buf, on
  // return the number of bytes supplied; nothing left to supply means end of stream.
  static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n, void* c) {
    auto* s = static_cast<FlacReadBack*>(c);
    const std::size_t k = std::min(*n, s->in->size() - s->pos);
    std::memcpy(buf, s->in->data() + s->pos, k);
    s->pos += k;
    *n = k;
    return k == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* f,
                                              const FLAC__int32* const buf[], void* c) {
    auto* s = static_cast<FlacReadBack*>(c);
    s->blocks.push_back(f->header.blocksize);
    // The decoder delivers one array per channel. They are woven back frame by frame into the
    // interleaved order of float_to_pcm, so the two results can be compared directly.
    for (unsigned i = 0; i < f->header.blocksize; ++i)
      for (unsigned ch = 0; ch < f->header.channels; ++ch) s->samples.push_back(buf[ch][i]);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void meta(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* c) {
    auto* s = static_cast<FlacReadBack*>(c);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    s->min_block = m->data.stream_info.min_blocksize;
    s->max_block = m->data.stream_info.max_blocksize;
    s->bits = m->data.stream_info.bits_per_sample;
    s->channels = m->data.stream_info.channels;
    s->rate = m->data.stream_info.sample_rate;
    s->total = m->data.stream_info.total_samples;
  }
  // The decoder can report damage and still carry on, so the report is kept and run() looks at it
  // at the end.
  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* c) {
    static_cast<FlacReadBack*>(c)->failed = true;
  }
  bool failed = false;

  bool run() {
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    // MD5 checking has to be switched on before the stream is initialized; afterwards the setter
    // is refused.
    FLAC__stream_decoder_set_md5_checking(d, true);
    bool ok = FLAC__stream_decoder_init_stream(d, read, nullptr, nullptr, nullptr, nullptr, write, meta, error, this) ==
              FLAC__STREAM_DECODER_INIT_STATUS_OK;
    ok = ok && FLAC__stream_decoder_process_until_end_of_stream(d);
    ok = ok && FLAC__stream_decoder_finish(d);  // false on an MD5 mismatch
    FLAC__stream_decoder_delete(d);
    return ok && !failed;
  }
};

TEST(FlacWriter, RoundTripIsExact) {
  struct Case { std::size_t ch; unsigned bits; std::uint32_t rate; std::size_t frames; std::vector<unsigned> blocks; };
  const Case cases[] = {
      {2, 16, 44100, 5000, {4096, 904}},
      {1, 24, 48000, 9000, {4096, 4096, 808}},
      {2, 24, 100001, 4096, {4096}},  // a rate outside the streamable subset
      {3, 16, 8000, 10, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ch << " ch " << c.bits << " bit " << c.rate << " Hz");
    auto x = ramp(c.frames * c.ch);
    x[0] = 1.0f;
    x[1] = -1.0f;
    auto r = qd::flac_bytes(x, c.ch, c.rate, c.bits);
    ASSERT_TRUE(r.ok()) << r.error();
    FlacReadBack back(&*r);
    ASSERT_TRUE(back.run());
    // The reference conversion starts at the seed the encoder uses, or the dither of the 16-bit
    // cases would differ.
    std::uint32_t st = qd::kFlacDitherSeed;
    EXPECT_EQ(back.samples, qd::float_to_pcm(x, c.bits, st));
    EXPECT_EQ(back.blocks, c.blocks);
    // Stays 4096 even for the stream of 10 frames, because the shorter last block does not count
    // in the stream header.
    EXPECT_EQ(back.min_block, 4096u);
    EXPECT_EQ(back.max_block, 4096u);
    EXPECT_EQ(back.bits, c.bits);
    EXPECT_EQ(back.channels, c.ch);
    EXPECT_EQ(back.rate, c.rate);
    EXPECT_EQ(back.total, c.frames);
  }
  // Float32 maps to 24 bits in the pipeline; here a depth other than 16 is 24.
  const auto x = ramp(100);
  auto r = qd::flac_bytes(x, 1, 44100, 32);
  ASSERT_TRUE(r.ok());
  FlacReadBack back(&*r);
  ASSERT_TRUE(back.run());
  EXPECT_EQ(back.bits, 24u);
  // Reproducible, and errors of the encoder come through as its own text.
  EXPECT_EQ(*qd::flac_bytes(x, 1, 44100, 16), *qd::flac_bytes(x, 1, 44100, 16));
  // Nine channels are one more than FLAC allows; 90 samples are ten whole frames, so the channel
  // count is what gets refused.
  auto bad = qd::flac_bytes(std::vector<float>(90, 0.0f), 9, 44100, 16);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("FLAC__STREAM_ENCODER"), std::string::npos) << bad.error();
}

TEST(OggWriter, QualityClampSerialAndErrors) {
  // Values outside -0.1 to 1.0 move to the nearer end, so -0.2 and -1.0 both give -0.1, and values
  // inside pass unchanged.
  const std::pair<float, float> q[] = {{2.0f, 1.0f}, {-1.0f, -0.1f}, {-0.2f, -0.1f}, {0.5f, 0.5f}, {1.0f, 1.0f}};
  for (auto [in, out] : q) EXPECT_EQ(qd::clamp_ogg_quality(in), out) << in;

  TempDir dir;
  const auto x = ramp(2 * 10000);
  // The lowest quality the settings may hold still encodes.
  ASSERT_TRUE(qd::write_ogg(x, 2, 44100, -1.0f, dir.file("a.ogg")).ok());
  ASSERT_TRUE(qd::write_ogg(x, 2, 44100, 0.6f, dir.file("b.ogg")).ok());
  const auto a = read_file(dir.file("a.ogg")), b = read_file(dir.file("b.ogg"));
  ASSERT_GT(a.size(), 28u);
  EXPECT_EQ(std::memcmp(a.data(), "OggS", 4), 0);
  EXPECT_NE(Bytes(a.begin() + 14, a.begin() + 18), Bytes(b.begin() + 14, b.begin() + 18));  // serials

  EXPECT_EQ(qd::write_ogg(x, 2, 0, 0.5f, dir.file("c.ogg")).error(), "Samplerate 0");
  // 512 samples are two frames of 256 channels. The expected text says 0, which is what 256 leaves
  // in one byte.
  EXPECT_EQ(qd::write_ogg(std::vector<float>(512, 0.0f), 256, 44100, 0.5f, dir.file("d.ogg")).error(), "Kanäle 0");
  EXPECT_FALSE(exists(dir.file("c.ogg")));  // a failed export leaves nothing at the name
  auto bad = qd::write_ogg(x, 2, 44100, 0.5f, dir.file("missing/e.ogg"));
  EXPECT_FALSE(bad.ok());
}

}  // namespace
