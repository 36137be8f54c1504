/*
 * Encodes interleaved float samples into complete audio files. WAV goes out block by block and Ogg
 * page by page, while AIFF and FLAC are first built whole in memory and then handed over in one
 * write. The path forms wrap the FileOut forms in write_committed, which opens, fills and commits
 * in that order and returns before the commit on failure. The WAV, AIFF and FLAC encoders start
 * their dither state from a fixed seed on each call, whereas an Ogg file differs between runs
 * through its serial number. Samples left over after the last whole frame are dropped.
 */
#include "export/writers.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <ogg/ogg.h>
#include <sys/random.h>
#include <unistd.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "export/convert.h"
#include "export/file_out.h"
#include "i18n/i18n.h"

namespace qd {

namespace {

// Held in 64 bits so that the size sums compared with it are made in 64 bits and cannot wrap
// first.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kSpeakerFrontCenter = 0x4;

// Stores the low 16 bits only and drops higher ones without notice, so callers check the range
// beforehand: 0xFFFE becomes FE FF.
void put_le16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_be16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put_be32(unsigned char* p, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, which puts the most significant byte first whatever the byte
  // order of the machine.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

std::string too_large_text(const char* format) {
  // The text is chosen by tr at run time, so fmt cannot check it during compilation; both
  // languages must keep the same placeholders in the same order.
  return fmt::format(fmt::runtime(tr("{}: Die Audiodaten sind zu groß für das Format (über 4 GiB)",
                                     "{}: the audio data is too large for the format (over 4 GiB)")),
                     format);
}

std::string invalid_format_text(const char* format, std::size_t ch, std::uint32_t rate, unsigned bits) {
  return fmt::format(fmt::runtime(tr("{}: ungültiges Format ({} Kanäle, {} Hz, {} Bit)",
                                     "{}: invalid format ({} channels, {} Hz, {} bits)")),
                     format, ch, rate, bits);
}

// The WAV header for the given layout; 44 bytes for 16-bit mono or stereo,
// else the 68-byte extensible form.
std::vector<unsigned char> wav_header(std::size_t ch, std::uint32_t rate, unsigned bits, std::uint32_t data_bytes,
                                      std::uint32_t riff_size) {
  // write_wav repeats this condition to work out the RIFF size; the two must stay alike or the
  // size field no longer matches the header. 16-bit stereo gives 44 bytes, 24-bit mono gives 68.
  const bool extensible = !(bits == 16 && ch <= 2);
  // Bytes per frame, for example 2 * (24 / 8) = 6 for 24-bit stereo. The caller has already made
  // sure that it fits the 16-bit field.
  const std::uint32_t block_align = static_cast<std::uint32_t>(ch) * (bits / 8);
  std::vector<unsigned char> h(extensible ? 68 : 44, 0);
  unsigned char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put_le32(p + 4, riff_size);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  // Length of the format chunk after its own size field: 16 basic bytes, or 16 + 2 + 22 = 40 with
  // the extension.
  put_le32(p + 16, extensible ? 40 : 16);
  // 0xFFFE announces that the real sample format stands in the sub-format GUID further down; 1 is
  // plain PCM.
  put_le16(p + 20, extensible ? 0xFFFE : 1);
  put_le16(p + 22, static_cast<std::uint32_t>(ch));
  put_le32(p + 24, rate);
  // Bytes per second. The 32-bit product cannot wrap because write_wav has tested it in 64 bits.
  put_le32(p + 28, rate * block_align);
  put_le16(p + 32, block_align);
  put_le16(p + 34, bits);
  std::size_t off = 36;
  if (extensible) {
    // The extension's 22 bytes are the valid bits (2), the speaker mask (4) and the sub-format
    // GUID (16).
    put_le16(p + 36, 22);
    put_le16(p + 38, bits);
    // One channel is the front centre speaker; otherwise the lowest
    // positions in their standard order.
    const std::size_t mask_bits = std::min<std::size_t>(ch, 18);
    // Sets the lowest mask_bits bits: 2 channels give 0x3, 6 give 0x3F. From 18 channels on the
    // mask stays 0x3FFFF, and further channels have no assigned position.
    put_le32(p + 40, ch == 1 ? kSpeakerFrontCenter : (std::uint32_t{1} << mask_bits) - 1);
    static const unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The first two GUID bytes carry the format tag in little-endian order; the fixed tail after
    // them fills bytes 46 to 59, so the data chunk starts at 60.
    p[44] = bits == 32 ? 0x03 : 0x01;  // IEEE float or PCM
    p[45] = 0x00;
    std::memcpy(p + 46, kGuidTail, sizeof kGuidTail);
    off = 60;
  }
  std::memcpy(p + off, "data", 4);
  put_le32(p + off + 4, data_bytes);
  return h;
}

}  // namespace

// The sizes are computed and checked before anything is written, so a refused format or length
// leaves the output untouched.
Status write_wav(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits, FileOut& out) {
  const unsigned bytes = bits / 8;
  // The channel limit comes first and keeps the later products small. The frame size must fit 16
  // bits and the byte rate 32 bits, which allows at most 16383 channels at 32 bits per sample.
  if (ch == 0 || ch > 0xFFFF || ch * bytes > 0xFFFF ||
      static_cast<std::uint64_t>(rate) * ch * bytes > kU32Max || (bits != 16 && bits != 24 && bits != 32)) {
    return Status::failure(invalid_format_text("WAV", ch, rate, bits));
  }
  // Rounds down to whole frames: 7 stereo samples leave 6.
  const std::size_t count = samples.size() / ch * ch;
  const std::uint64_t data = static_cast<std::uint64_t>(count) * bytes;
  // RIFF chunks are aligned to even lengths. Three 24-bit mono samples take 9 bytes and need one
  // pad byte, which counts in the RIFF size but not in the data chunk's size.
  const std::uint64_t pad = data & 1;
  const bool extensible = !(bits == 16 && ch <= 2);
  // The header length less the 8 bytes of the RIFF tag and its size field: 68 - 8 = 60 or 44 - 8 =
  // 36. The limit is tested before the values are narrowed to 32 bits.
  const std::uint64_t riff = (extensible ? 60 : 36) + data + pad;
  if (riff > kU32Max) return Status::failure(too_large_text("WAV"));

  const auto header = wav_header(ch, rate, bits, static_cast<std::uint32_t>(data), static_cast<std::uint32_t>(riff));
  // The header already holds the final sizes, so the output is written strictly forwards with no
  // return to patch it.
  if (auto s = out.write(header.data(), header.size()); !s) return s;

  // Counts single samples, not frames, so a block may end inside a frame; this does no harm
  // because the samples stay interleaved. The buffer allows 4 bytes each, the widest case.
  constexpr std::size_t kBlock = 4096;
  unsigned char bytes_buf[kBlock * 4];
  // Set up once before the block loop, so that a block boundary does not restart the dither.
  std::uint32_t state = kWavDitherSeed;
  for (std::size_t i = 0; i < count; i += kBlock) {
    const std::size_t n = std::min(kBlock, count - i);
    unsigned char* p = bytes_buf;
    for (std::size_t k = 0; k < n; ++k) {
      const float x = samples[i + k];
      if (bits == 16) {
        put_le16(p, static_cast<std::uint16_t>(dither_to_i16(x, state)));
        p += 2;
      } else if (bits == 24) {
        // The unsigned cast keeps the two's complement pattern, of which the low three bytes are
        // stored: -1 becomes FF FF FF.
        const auto v = static_cast<std::uint32_t>(to_i24(x));
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
        p[2] = static_cast<unsigned char>(v >> 16);
        p += 3;
      } else {
        std::uint32_t v;
        // Copies the bit pattern without any conversion, so values beyond full scale, infinities
        // and NaN reach the file unchanged.
        std::memcpy(&v, &x, 4);
        put_le32(p, v);
        p += 4;
      }
    }
    if (auto s = out.write(bytes_buf, static_cast<std::size_t>(p - bytes_buf)); !s) return s;
  }
  if (pad != 0) {
    const unsigned char zero = 0;
    if (auto s = out.write(&zero, 1); !s) return s;
  }
  return ok_status();
}

namespace {

// Opens the temporary file for `path`, lets `fill` write it and commits it.
template <typename Fill>
Status write_committed(const std::string& path, std::size_t buffer_size, Fill fill) {
  // The buffer size is the caller's choice; the writers that hand over everything in one call pass
  // 0.
  FileOut out(buffer_size);
  if (auto s = out.open(path); !s) return s;
  // Leaving here skips the commit, so a half-written result does not take the place of an existing
  // file.
  if (auto s = fill(out); !s) return s;
  return out.commit();
}

}  // namespace

Status write_wav(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                 const std::string& path) {
  return write_committed(path, std::size_t{1} << 16,
                         [&](FileOut& out) { return write_wav(samples, ch, rate, bits, out); });
}

// Builds a sign and exponent word with bias 16383, then a 64-bit mantissa whose leading one is
// stored explicitly. For 44100 the highest set bit is 15, so the exponent is 16398 (40 0E), and
// the mantissa starts AC 44 followed by zeros.
void aiff_rate_bytes(std::uint32_t rate, unsigned char out[10]) {
  std::memset(out, 0, 10);
  // Zero is all zero bytes in this format. It has no set bit, so the search below would run past
  // bit 0 into negative shifts.
  if (rate == 0) return;
  int m = 31;
  while (((rate >> m) & 1u) == 0) --m;
  put_be16(out, static_cast<std::uint32_t>(16383 + m));
  // Moves the highest set bit to bit 63, as a normalised mantissa requires.
  const std::uint64_t mant = static_cast<std::uint64_t>(rate) << (63 - m);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(mant >> (56 - 8 * i));
}

Result<std::vector<unsigned char>> aiff_bytes(std::span<const float> samples, std::size_t ch, std::uint32_t rate,
                                              unsigned bits) {
  using R = Result<std::vector<unsigned char>>;
  // Each depth other than 16 becomes 24, so a request for 32 bits yields 24-bit integers rather
  // than floats.
  if (bits != 16) bits = 24;
  // The channel count is a signed 16-bit field in AIFF, hence the limit of 32767.
  if (ch == 0 || ch > 0x7FFF) return R::failure(invalid_format_text("AIFF", ch, rate, bits));
  const std::uint64_t frames = samples.size() / ch;
  const std::size_t count = frames * ch;
  const unsigned bytes = bits / 8;
  const std::uint64_t n = static_cast<std::uint64_t>(count) * bytes;
  const std::uint64_t pad = n & 1;
  // 46 is the 54-byte header less the 8 bytes of the FORM tag and size. Passing this test also
  // covers the smaller sound chunk size, n + 8, written below.
  if (46 + n + pad > kU32Max || frames > kU32Max) return R::failure(too_large_text("AIFF"));

  // The zero fill supplies the pad byte at the end as well as the header fields that are not set
  // explicitly.
  std::vector<unsigned char> buf(54 + n + pad, 0);
  unsigned char* p = buf.data();
  std::memcpy(p, "FORM", 4);
  put_be32(p + 4, static_cast<std::uint32_t>(46 + n + pad));
  std::memcpy(p + 8, "AIFFCOMM", 8);
  // The common chunk's body: channels (2), frames (4), bits (2) and the extended sample rate (10).
  put_be32(p + 16, 18);
  put_be16(p + 20, static_cast<std::uint32_t>(ch));
  put_be32(p + 22, static_cast<std::uint32_t>(frames));
  put_be16(p + 26, bits);
  aiff_rate_bytes(rate, p + 28);
  std::memcpy(p + 38, "SSND", 4);
  // Counts the offset and block size fields (8 bytes) with the samples, but not the pad byte.
  put_be32(p + 42, static_cast<std::uint32_t>(n + 8));
  // offset and block size stay 0
  p += 54;
  if (bits == 16) {
    std::uint32_t state = kAiffDitherSeed;
    for (std::size_t i = 0; i < count; ++i, p += 2) {
      put_be16(p, static_cast<std::uint16_t>(dither_to_i16(samples[i], state)));
    }
  } else {
    for (std::size_t i = 0; i < count; ++i, p += 3) {
      const auto v = static_cast<std::uint32_t>(to_i24(samples[i]));
      p[0] = static_cast<unsigned char>(v >> 16);
      p[1] = static_cast<unsigned char>(v >> 8);
      p[2] = static_cast<unsigned char>(v);
    }
  }
  return R(std::move(buf));
}

Status write_aiff(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits, FileOut& out) {
  auto bytes = aiff_bytes(samples, ch, rate, bits);
  if (!bytes) return Status::failure(bytes.error());
  return out.write(bytes->data(), bytes->size());
}

Status write_aiff(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                  const std::string& path) {
  return write_committed(path, 0, [&](FileOut& out) { return write_aiff(samples, ch, rate, bits, out); });
}

Status write_whole_file(const std::string& path, std::span<const unsigned char> bytes) {
  return write_committed(path, 0, [&](FileOut& out) { return out.write(bytes.data(), bytes.size()); });
}

// ---------------------------------------------------------------- FLAC

namespace {

// A growable file in memory for the encoder's callbacks. The position is kept apart from the end
// because libFLAC seeks back when finishing to fill in its stream header. The callbacks keep pos
// at or below the size.
struct MemoryStream {
  std::vector<unsigned char> bytes;
  std::size_t pos = 0;
};

FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n, uint32_t,
                                          uint32_t, void* client) {
  auto* m = static_cast<MemoryStream*>(client);
  // An exception must not travel through the C library's frames, so a failed allocation is turned
  // into a status that makes the encoder stop.
  try {
    // Grows only when the write passes the end; after a seek back, existing bytes are overwritten
    // and the length stays.
    if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
    std::memcpy(m->bytes.data() + m->pos, buffer, n);
    m->pos += n;
  } catch (...) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus flac_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  auto* m = static_cast<MemoryStream*>(client);
  // The end itself is a valid target, anything beyond is refused, so that no gap can arise.
  if (offset > m->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  m->pos = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus flac_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = static_cast<const MemoryStream*>(client)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct FlacEncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

// Reads the encoder's current state, so it has to be called before a finish resets that state.
std::string flac_state_text(const FLAC__StreamEncoder* e) {
  return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)];
}

}  // namespace

Result<std::vector<unsigned char>> flac_bytes(std::span<const float> samples, std::size_t ch, std::uint32_t rate,
                                              unsigned bits, const std::atomic<bool>* cancel) {
  using R = Result<std::vector<unsigned char>>;
  if (bits != 16) bits = 24;
  std::unique_ptr<FLAC__StreamEncoder, FlacEncoderDeleter> enc(FLAC__stream_encoder_new());
  if (!enc) return R::failure(FLAC__StreamEncoderStateString[FLAC__STREAM_ENCODER_MEMORY_ALLOCATION_ERROR]);
  FLAC__StreamEncoder* e = enc.get();
  // Guards the division; a channel count of 0 is left for the library to refuse at initialisation.
  const std::size_t frames = ch == 0 ? 0 : samples.size() / ch;

  // The level presets several of the options set below, so it must come first or it would
  // overwrite them. Using &= runs every setter and remembers a single failure.
  bool ok = FLAC__stream_encoder_set_compression_level(e, 5);
  // Capping instead of plainly narrowing keeps a huge count invalid; 2^32 + 2 would otherwise turn
  // into 2.
  ok &= FLAC__stream_encoder_set_channels(e, static_cast<uint32_t>(std::min<std::size_t>(ch, 0xFFFFFFFFu)));
  ok &= FLAC__stream_encoder_set_bits_per_sample(e, bits);
  ok &= FLAC__stream_encoder_set_sample_rate(e, rate);
  ok &= FLAC__stream_encoder_set_blocksize(e, 4096);
  ok &= FLAC__stream_encoder_set_streamable_subset(e, false);
  ok &= FLAC__stream_encoder_set_do_mid_side_stereo(e, true);
  ok &= FLAC__stream_encoder_set_loose_mid_side_stereo(e, false);
  ok &= FLAC__stream_encoder_set_apodization(e, "tukey(0.4)");
  ok &= FLAC__stream_encoder_set_max_lpc_order(e, 10);
  ok &= FLAC__stream_encoder_set_qlp_coeff_precision(e, 15);
  ok &= FLAC__stream_encoder_set_do_qlp_coeff_prec_search(e, false);
  ok &= FLAC__stream_encoder_set_do_exhaustive_model_search(e, false);
  ok &= FLAC__stream_encoder_set_min_residual_partition_order(e, 0);
  ok &= FLAC__stream_encoder_set_max_residual_partition_order(e, 5);
  ok &= FLAC__stream_encoder_set_total_samples_estimate(e, frames);
  if (!ok) return R::failure(flac_state_text(e));

  MemoryStream mem;
  try {
    // Estimates the result at 70 % of the PCM size plus 8 KiB to spare repeated copying. A failure
    // here is not an error, since flac_write enlarges the vector on demand.
    mem.bytes.reserve(static_cast<std::size_t>(samples.size() * (bits / 8) * 0.7) + 8192);
  } catch (const std::bad_alloc&) {
    // grows as it goes
  }
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(e, flac_write, flac_seek, flac_tell, nullptr, &mem);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    // This code only says that the encoder's own state holds the reason; the other codes have
    // texts of their own.
    if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) return R::failure(flac_state_text(e));
    return R::failure(FLAC__StreamEncoderInitStatusString[init]);
  }

  constexpr std::size_t kChunkFrames = 4096;
  std::vector<std::int32_t> pcm(kChunkFrames * std::max<std::size_t>(ch, 1));
  std::uint32_t state = kFlacDitherSeed;
  for (std::size_t f = 0; f < frames; f += kChunkFrames) {
    // Looked at once per 4096 frames. Relaxed order is enough because the flag only asks for a
    // stop and no other data depends on it; a null pointer means the run cannot be cancelled.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      // Finishing may still call the write callbacks, so it is done while mem exists; mem is
      // declared after enc and is therefore destroyed before it.
      FLAC__stream_encoder_finish(e);
      return R::failure(export_cancelled_text());
    }
    const std::size_t n = std::min(kChunkFrames, frames - f);
    float_to_pcm_into(samples.subspan(f * ch, n * ch), bits, state, pcm.data());
    if (!FLAC__stream_encoder_process_interleaved(e, pcm.data(), static_cast<uint32_t>(n))) {
      // The text is taken first because finishing resets the encoder and would lose the reason.
      std::string err = flac_state_text(e);
      FLAC__stream_encoder_finish(e);
      return R::failure(std::move(err));
    }
  }
  // Finishing encodes the last partial block and updates the stream header, and it can fail. If
  // the state afterwards reads as uninitialised it explains nothing, so the text saved here is
  // reported instead.
  const std::string before = flac_state_text(e);
  if (!FLAC__stream_encoder_finish(e)) {
    const auto st = FLAC__stream_encoder_get_state(e);
    return R::failure(st == FLAC__STREAM_ENCODER_UNINITIALIZED ? before : FLAC__StreamEncoderStateString[st]);
  }

  std::vector<unsigned char> out = std::move(mem.bytes);
  // A fixed-block-size stream declares its minimum block size equal to the
  // maximum, whatever the size of the shorter last block.
  if (out.size() >= 13 && std::memcmp(out.data(), "fLaC", 4) == 0) {
    // After the 4-byte marker and the 4-byte block header, bytes 8 and 9 hold the minimum block
    // size and 10 and 11 the maximum. With blocks of 4096 both pairs read 10 00.
    out[8] = out[10];
    out[9] = out[11];
  }
  return R(std::move(out));
}

Status write_flac(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits, FileOut& out) {
  // Passes on the output's cancel flag, so that a long encoding can end before any byte is
  // written.
  auto bytes = flac_bytes(samples, ch, rate, bits, out.cancel_flag());
  if (!bytes) return Status::failure(bytes.error());
  return out.write(bytes->data(), bytes->size());
}

Status write_flac(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                  const std::string& path) {
  return write_committed(path, 0, [&](FileOut& out) { return write_flac(samples, ch, rate, bits, out); });
}

// ---------------------------------------------------------------- Ogg Vorbis

float clamp_ogg_quality(float quality) {
  // NaN compares false with both limits, so clamp would hand it through to the encoder; infinities
  // are caught by the clamp.
  if (std::isnan(quality)) return 0.6f;
  return std::clamp(quality, -0.1f, 1.0f);
}

namespace {

std::string library_error(const char* call, long code) { return fmt::format("Library error: {} returned {}", call, code); }

// Owns the libogg and libvorbis objects of one encoding. Each flag is set only once its object is
// initialised, so a return at any stage clears just what exists. The block goes before the DSP
// state it was made from, and the info, which the DSP state refers to, goes last.
struct VorbisState {
  ogg_stream_state os{};
  vorbis_info vi{};
  vorbis_comment vc{};
  vorbis_dsp_state vd{};
  vorbis_block vb{};
  bool os_init = false, vi_init = false, vc_init = false, vd_init = false, vb_init = false;
  ~VorbisState() {
    if (os_init) ogg_stream_clear(&os);
    if (vb_init) vorbis_block_clear(&vb);
    if (vd_init) vorbis_dsp_clear(&vd);
    if (vc_init) vorbis_comment_clear(&vc);
    if (vi_init) vorbis_info_clear(&vi);
  }
};

// The page points into the stream's own memory and is valid only until the stream is used again,
// so it is written out before the next libogg call.
Status write_page(FileOut& out, const ogg_page& og) {
  if (auto s = out.write(og.header, static_cast<std::size_t>(og.header_len)); !s) return s;
  return out.write(og.body, static_cast<std::size_t>(og.body_len));
}

// Takes every finished block through analysis and bit-rate management into
// packets, and writes every page that is complete.
Status drain_packets(VorbisState& v, FileOut& out) {
  for (;;) {
    const int got = vorbis_analysis_blockout(&v.vd, &v.vb);
    if (got < 0) return Status::failure(library_error("vorbis_analysis_blockout", got));
    // Zero means that the encoder needs more input before it can form another block; this is the
    // normal way out.
    if (got == 0) return ok_status();
    // No packet is requested here because the bit-rate management collects the block and releases
    // packets through the flush call below.
    if (int r = vorbis_analysis(&v.vb, nullptr); r < 0) return Status::failure(library_error("vorbis_analysis", r));
    if (int r = vorbis_bitrate_addblock(&v.vb); r < 0) {
      return Status::failure(library_error("vorbis_bitrate_addblock", r));
    }
    ogg_packet op;
    for (;;) {
      const int p = vorbis_bitrate_flushpacket(&v.vd, &op);
      if (p < 0) return Status::failure(library_error("vorbis_bitrate_flushpacket", p));
      if (p == 0) break;
      if (int r = ogg_stream_packetin(&v.os, &op); r != 0) {
        return Status::failure(library_error("ogg_stream_packetin", r));
      }
      ogg_page og;
      // Yields only pages that are due; a partly filled one stays in the stream for later packets
      // or the final flush.
      while (ogg_stream_pageout(&v.os, &og) != 0) {
        if (auto s = write_page(out, og); !s) return s;
      }
    }
  }
}

}  // namespace

Status write_ogg(std::span<const float> samples, std::size_t ch, std::uint32_t rate, float quality, FileOut& out) {
  if (rate == 0) return Status::failure("Samplerate 0");
  if (static_cast<std::uint8_t>(ch) == 0) return Status::failure("Kanäle 0");
  if (ch > 255) {
    return Status::failure(fmt::format(fmt::runtime(tr("Ogg Vorbis: {} Kanäle, höchstens 255 möglich",
                                                        "Ogg Vorbis: {} channels, at most 255 possible")),
                                       ch));
  }
  // Refused with the library's own invalid-argument code, so the message has the same form as a
  // refusal by the encoder setup.
  if (rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return Status::failure(library_error("vorbis_encode_init_vbr", OV_EINVAL));
  }

  std::uint32_t serial = 0;
  {
    ssize_t got;
    do {
      // A call interrupted by a signal is repeated; a short result counts as failure, so the
      // serial is never partly filled.
      got = getrandom(&serial, sizeof serial, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof serial)) {
      return Status::failure(fmt::format("Library error: getrandom failed: {}", system_error_text(errno)));
    }
  }

  // From here on each return, early or not, clears the codec objects through the destructor.
  VorbisState v;
  if (int r = ogg_stream_init(&v.os, static_cast<int>(serial)); r != 0) {
    return Status::failure(library_error("ogg_stream_init", r));
  }
  v.os_init = true;
  vorbis_info_init(&v.vi);
  v.vi_init = true;
  if (int r = vorbis_encode_init_vbr(&v.vi, static_cast<long>(ch), static_cast<long>(rate), clamp_ogg_quality(quality));
      r != 0) {
    return Status::failure(library_error("vorbis_encode_init_vbr", r));
  }
  if (int r = vorbis_analysis_init(&v.vd, &v.vi); r != 0) return Status::failure(library_error("vorbis_analysis_init", r));
  v.vd_init = true;
  if (int r = vorbis_block_init(&v.vd, &v.vb); r != 0) return Status::failure(library_error("vorbis_block_init", r));
  v.vb_init = true;
  vorbis_comment_init(&v.vc);
  v.vc_init = true;

  ogg_packet hdr[3];
  if (int r = vorbis_analysis_headerout(&v.vd, &v.vc, &hdr[0], &hdr[1], &hdr[2]); r != 0) {
    return Status::failure(library_error("vorbis_analysis_headerout", r));
  }
  // The identification, comment and setup headers must enter the stream in this order, ahead of
  // the audio, or a decoder cannot start.
  for (auto& h : hdr) {
    if (int r = ogg_stream_packetin(&v.os, &h); r != 0) return Status::failure(library_error("ogg_stream_packetin", r));
  }
  ogg_page og;
  // Flushing forces out even a partly filled page, so the first audio packet begins on a fresh
  // page as the Vorbis mapping to Ogg demands.
  while (ogg_stream_flush(&v.os, &og) != 0) {
    if (auto s = write_page(out, og); !s) return s;
  }

  const std::size_t frames = samples.size() / ch;
  constexpr std::size_t kBlock = 4096;
  for (std::size_t f = 0; f < frames; f += kBlock) {
    const std::size_t n = std::min(kBlock, frames - f);
    const auto planes = split_channels(samples, ch, f, n);
    // The library owns these planes. They are requested anew for each block, filled, and then
    // reported by vorbis_analysis_wrote with the number of frames really stored.
    float** buf = vorbis_analysis_buffer(&v.vd, static_cast<int>(n));
    if (buf == nullptr) return Status::failure(library_error("vorbis_analysis_buffer", 0));
    for (std::size_t c = 0; c < ch; ++c) {
      for (std::size_t i = 0; i < n; ++i) buf[c][i] = finite_sample(planes[c][i]);
    }
    if (int r = vorbis_analysis_wrote(&v.vd, static_cast<int>(n)); r != 0) {
      return Status::failure(library_error("vorbis_analysis_wrote", r));
    }
    // Draining after each block keeps finished data from piling up inside the encoder.
    if (auto s = drain_packets(v, out); !s) return s;
  }
  // A count of zero declares the end of the input. The encoder then releases its remaining blocks
  // and marks the last packet, so one more drain is needed.
  if (int r = vorbis_analysis_wrote(&v.vd, 0); r != 0) return Status::failure(library_error("vorbis_analysis_wrote", r));
  if (auto s = drain_packets(v, out); !s) return s;
  // Writes whatever the last page still holds; without it the tail of the track could be missing.
  while (ogg_stream_flush(&v.os, &og) != 0) {
    if (auto s = write_page(out, og); !s) return s;
  }
  return ok_status();
}

Status write_ogg(std::span<const float> samples, std::size_t ch, std::uint32_t rate, float quality,
                 const std::string& path) {
  return write_committed(path, 8192, [&](FileOut& out) { return write_ogg(samples, ch, rate, quality, out); });
}

}  // namespace qd
