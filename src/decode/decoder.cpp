#include "decode/decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr int kIoBufferSize = 65536;

// Demuxers for the supported containers only: a crafted file must not be able
// to pull in playlist or streaming demuxers that open further files.
constexpr const char* kFormatWhitelist = "wav,aiff,flac,mp3,ogg,mov,caf,matroska";

constexpr std::array<const char*, 14> kExtensions = {
    "wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
    "ogg", "oga",  "m4a", "mp4",  "caf",  "mka",  "webm"};

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(err, buf, sizeof buf) < 0) {
    return std::string("error ") + std::to_string(err);
  }
  return text::utf8_lossy(buf);
}

void quiet_ffmpeg_once() {
  static const bool done = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)done;
}

// Errors of the byte source itself (the file went away, a read failed), as
// opposed to errors about the data.
bool is_io_error(int err) {
  return err == AVERROR(EIO) || err == AVERROR(ENXIO) || err == AVERROR(EPIPE) ||
         err == AVERROR(ENODEV) || err == AVERROR(ESTALE) || err == AVERROR(ETIMEDOUT) ||
         err == AVERROR(EBADF) || err == AVERROR(ENOTCONN) || err == AVERROR(ECONNRESET);
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// True when the default audio track already states its rate, channels and
// length after the header was read.
bool header_is_complete(const AVFormatContext* ctx) {
  const int idx = av_find_best_stream(const_cast<AVFormatContext*>(ctx), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return false;
  const AVStream* st = ctx->streams[idx];
  const AVCodecParameters* par = st->codecpar;
  if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) return false;
  return st->duration > 0 || ctx->duration > 0;
}

}  // namespace

std::optional<std::uint32_t> codec_bits_per_sample(const AVCodecParameters& par) {
  const auto positive = [](int v) -> std::optional<std::uint32_t> {
    if (v > 0) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  };
  // PCM codecs state their width in the codec id itself.
  if (par.codec_id >= AV_CODEC_ID_FIRST_AUDIO && par.codec_id < AV_CODEC_ID_ADPCM_IMA_QT) {
    return positive(av_get_bits_per_sample(par.codec_id));
  }
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par.codec_id);
  const bool lossless = desc != nullptr && (desc->props & AV_CODEC_PROP_LOSSLESS) != 0 &&
                        (desc->props & AV_CODEC_PROP_LOSSY) == 0;
  if (!lossless) return std::nullopt;  // lossy codecs and ADPCM state no bit depth
  if (auto raw = positive(par.bits_per_raw_sample)) return raw;
  return positive(par.bits_per_coded_sample);
}

struct ProbedFile::Io {
  int fd = -1;
  AVIOContext* avio = nullptr;

  ~Io() {
    if (avio != nullptr) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* io = static_cast<Io*>(opaque);
    for (;;) {
      const ssize_t n = ::read(io->fd, buf, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* io = static_cast<Io*>(opaque);
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(io->fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t r = ::lseek(io->fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
  }
};

ProbedFile::ProbedFile(ProbedFile&& o) noexcept : fmt_(o.fmt_), io_(std::move(o.io_)) {
  o.fmt_ = nullptr;
}

ProbedFile& ProbedFile::operator=(ProbedFile&& o) noexcept {
  if (this != &o) {
    if (fmt_ != nullptr) avformat_close_input(&fmt_);
    fmt_ = o.fmt_;
    o.fmt_ = nullptr;
    io_ = std::move(o.io_);
  }
  return *this;
}

ProbedFile::~ProbedFile() {
  if (fmt_ != nullptr) avformat_close_input(&fmt_);
}

double track_duration_secs(const DecodedTrack& track) {
  const double rate = track.sample_rate == 0 ? 1.0 : static_cast<double>(track.sample_rate);
  return static_cast<double>(track.frames()) / rate;
}

std::optional<std::string> file_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool is_supported_audio_file(const std::string& path) {
  const auto ext = file_extension(path);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  const std::string lower = text::ascii_lower(*ext);
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

Result<ProbedFile> open_and_probe(const std::string& path) {
  quiet_ffmpeg_once();
  ProbedFile probed;
  probed.io_ = std::make_unique<ProbedFile::Io>();
  probed.io_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probed.io_->fd < 0) {
    return Result<ProbedFile>::failure(text::utf8_lossy(std::strerror(errno)));
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) throw std::bad_alloc();
  probed.io_->avio = avio_alloc_context(buffer, kIoBufferSize, 0, probed.io_.get(),
                                        &ProbedFile::Io::read, nullptr, &ProbedFile::Io::seek);
  if (probed.io_->avio == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }

  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) throw std::bad_alloc();
  ctx->pb = probed.io_->avio;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->io_open = &refuse_nested_open;
  ctx->format_whitelist = av_strdup(kFormatWhitelist);
  ctx->protocol_whitelist = av_strdup("file");

  // The probe hint is the extension as written, when it is valid UTF-8.
  std::string hint_name = "input";
  if (auto ext = file_extension(path); ext && text::is_valid_utf8(*ext)) hint_name += "." + *ext;

  const int err = avformat_open_input(&ctx, hint_name.c_str(), nullptr, nullptr);
  if (err < 0) {
    // avformat_open_input frees the context on failure.
    return Result<ProbedFile>::failure(av_error_text(err));
  }
  probed.fmt_ = ctx;
  // Some containers (raw MP3 without a header frame, some MP4 and Matroska
  // files) give no rate, channels or length until stream info was gathered,
  // which decodes a little audio. Most headers say all of it: then the
  // extra pass is skipped, which keeps the folder scan fast. Its failure is
  // not an error for us.
  if (!header_is_complete(ctx)) (void)avformat_find_stream_info(ctx, nullptr);
  return Result<ProbedFile>(std::move(probed));
}

namespace {

std::size_t channel_count(const AVChannelLayout& layout) {
  return layout.nb_channels > 0 ? static_cast<std::size_t>(layout.nb_channels) : 0;
}

template <typename T, typename F>
void interleave(const AVFrame* frame, std::size_t ch, bool planar, float* out, F convert) {
  const std::size_t n = static_cast<std::size_t>(frame->nb_samples);
  if (planar) {
    for (std::size_t c = 0; c < ch; ++c) {
      const T* src = reinterpret_cast<const T*>(frame->extended_data[c]);
      for (std::size_t i = 0; i < n; ++i) out[i * ch + c] = convert(src[i]);
    }
  } else {
    const T* src = reinterpret_cast<const T*>(frame->extended_data[0]);
    const std::size_t total = n * ch;
    for (std::size_t i = 0; i < total; ++i) out[i] = convert(src[i]);
  }
}

// Writes the frame as interleaved 32-bit floats. Returns false for a sample
// format we cannot convert.
bool convert_frame(const AVFrame* frame, std::size_t ch, float* out) {
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      interleave<std::uint8_t>(frame, ch, planar, out,
                               [](std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; });
      return true;
    case AV_SAMPLE_FMT_S16:
      interleave<std::int16_t>(frame, ch, planar, out,
                               [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
      return true;
    case AV_SAMPLE_FMT_S32:
      interleave<std::int32_t>(frame, ch, planar, out, [](std::int32_t v) {
        return static_cast<float>(static_cast<double>(v) / 2147483648.0);
      });
      return true;
    case AV_SAMPLE_FMT_S64:
      interleave<std::int64_t>(frame, ch, planar, out, [](std::int64_t v) {
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
      });
      return true;
    case AV_SAMPLE_FMT_FLT:
      interleave<float>(frame, ch, planar, out, [](float v) { return v; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      interleave<double>(frame, ch, planar, out, [](double v) { return static_cast<float>(v); });
      return true;
    default:
      return false;
  }
}

// Expected number of samples from the container's duration, with a little
// room, so the vector is allocated once at (about) its final size.
std::size_t estimated_samples(const AVFormatContext* fmt, const AVStream* st, std::size_t channels,
                              int rate) {
  if (channels == 0 || rate <= 0) return 0;
  double secs = 0.0;
  if (st->duration > 0 && st->time_base.den > 0 && st->time_base.num > 0) {
    secs = static_cast<double>(st->duration) * av_q2d(st->time_base);
  } else if (fmt->duration > 0) {
    secs = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  }
  if (!(secs > 0.0)) return 0;
  const double frames = secs * rate * 1.002 + 8192.0;
  const double samples = frames * static_cast<double>(channels);
  // A header may claim anything: never reserve more than 4 GB up front.
  constexpr double kCap = static_cast<double>(std::size_t{1} << 30);
  return samples >= kCap ? static_cast<std::size_t>(kCap) : static_cast<std::size_t>(samples);
}

// Grows the buffer by a quarter when the estimate was short, never doubling:
// a doubled buffer of a long track costs hundreds of megabytes.
void ensure_room(SampleVector& v, std::size_t extra) {
  const std::size_t need = v.size() + extra;
  if (need <= v.capacity()) return;
  v.reserve(std::max(need, v.capacity() + v.capacity() / 4));
}

struct CodecCtx {
  AVCodecContext* ctx = nullptr;
  ~CodecCtx() { avcodec_free_context(&ctx); }
};
struct FramePtr {
  AVFrame* f = av_frame_alloc();
  ~FramePtr() { av_frame_free(&f); }
};
struct PacketPtr {
  AVPacket* p = av_packet_alloc();
  ~PacketPtr() { av_packet_free(&p); }
};

}  // namespace

Result<DecodedTrack> decode_file(const std::string& path, const DecodeStop& should_stop) {
  using R = Result<DecodedTrack>;
  auto probed = open_and_probe(path);
  if (!probed) return R::failure(probed.error());
  AVFormatContext* fmt = probed->format();

  const int stream_index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return R::failure(tr("keine Audiospur", "no audio track"));
  AVStream* st = fmt->streams[stream_index];
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO) {
    return R::failure(tr("keine Audioparameter", "no audio parameters"));
  }

  DecodedTrack track;
  std::size_t channels = channel_count(par->ch_layout);
  std::uint32_t rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
  track.bits_per_sample = codec_bits_per_sample(*par);

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) {
    return R::failure("unsupported feature: core (codec): unsupported audio codec");
  }
  CodecCtx dec;
  dec.ctx = avcodec_alloc_context3(codec);
  if (dec.ctx == nullptr) throw std::bad_alloc();
  if (int err = avcodec_parameters_to_context(dec.ctx, par); err < 0) {
    return R::failure(av_error_text(err));
  }
  dec.ctx->pkt_timebase = st->time_base;
  if (int err = avcodec_open2(dec.ctx, codec, nullptr); err < 0) {
    return R::failure(av_error_text(err));
  }

  track.samples.reserve(estimated_samples(fmt, st, channels, par->sample_rate));

  FramePtr frame;
  PacketPtr packet;
  if (frame.f == nullptr || packet.p == nullptr) throw std::bad_alloc();

  bool have_layout = false;
  std::size_t first_channels = 0;
  int first_rate = 0;
  bool stop = false;

  // Takes every frame the decoder has ready. Returns false when decoding must
  // end (a hard error or a change of layout).
  auto drain = [&]() -> bool {
    for (;;) {
      const int r = avcodec_receive_frame(dec.ctx, frame.f);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return false;
      const std::size_t ch = channel_count(frame.f->ch_layout);
      const int fr = frame.f->sample_rate;
      if (!have_layout) {
        have_layout = true;
        first_channels = ch;
        first_rate = fr;
      } else if (ch != first_channels || fr != first_rate) {
        // A chained stream changed its layout: appending would garble the
        // track, so it ends before the change.
        av_frame_unref(frame.f);
        return false;
      }
      channels = ch;
      rate = fr > 0 ? static_cast<std::uint32_t>(fr) : 0;
      const std::size_t n = static_cast<std::size_t>(std::max(frame.f->nb_samples, 0)) * ch;
      if (n > 0) {
        ensure_room(track.samples, n);
        const std::size_t at = track.samples.size();
        track.samples.resize(at + n);
        if (!convert_frame(frame.f, ch, track.samples.data() + at)) {
          track.samples.resize(at);
          av_frame_unref(frame.f);
          return false;
        }
      }
      av_frame_unref(frame.f);
    }
  };

  while (!stop) {
    if (should_stop && should_stop()) return R::failure(tr("abgebrochen", "stopped"));
    const int r = av_read_frame(fmt, packet.p);
    if (r == AVERROR_EOF || (r < 0 && is_io_error(r))) break;
    if (r < 0) return R::failure(av_error_text(r));
    if (packet.p->stream_index != stream_index) {
      av_packet_unref(packet.p);
      continue;
    }
    const int s = avcodec_send_packet(dec.ctx, packet.p);
    av_packet_unref(packet.p);
    if (s == AVERROR_INVALIDDATA) continue;
    if (s < 0 && s != AVERROR(EAGAIN)) {
      stop = true;  // a hard decoding error: keep what came before it
      break;
    }
    if (!drain()) stop = true;
  }
  if (!stop && avcodec_send_packet(dec.ctx, nullptr) >= 0) drain();

  if (channels == 0 || rate == 0 || track.samples.empty()) {
    return R::failure(tr("keine Audiodaten", "no audio data"));
  }
  track.channels = channels;
  track.sample_rate = rate;
  return R(std::move(track));
}

namespace {

// Min and max of one channel over frames [start, end); NaN samples change
// nothing (a comparison with NaN is false, so the old value stays).
template <std::size_t Ch>
void bucket_extremes(const float* s, std::size_t ch_stride, std::size_t start, std::size_t end,
                     float (&lo)[Ch], float (&hi)[Ch]) {
  for (std::size_t c = 0; c < Ch; ++c) {
    lo[c] = std::numeric_limits<float>::max();
    hi[c] = -std::numeric_limits<float>::max();
  }
  for (std::size_t f = start; f < end; ++f) {
    const float* frame = s + f * ch_stride;
    for (std::size_t c = 0; c < Ch; ++c) {
      const float v = frame[c];
      lo[c] = v < lo[c] ? v : lo[c];
      hi[c] = v > hi[c] ? v : hi[c];
    }
  }
}

template <std::size_t Ch>
void fill_peaks(const DecodedTrack& track, std::size_t n, std::size_t buckets, WavePeaks& peaks) {
  const float* s = track.samples.data();
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t start = b * kWavePeakBucket;
    const std::size_t end = std::min(start + kWavePeakBucket, n);
    float lo[Ch], hi[Ch];
    bucket_extremes<Ch>(s, track.channels, start, end, lo, hi);
    for (std::size_t c = 0; c < Ch; ++c) peaks.channels[c].emplace_back(lo[c], hi[c]);
  }
}

}  // namespace

WavePeaks compute_wave_peaks(const DecodedTrack& track) {
  WavePeaks peaks;
  const std::size_t k = track.channels < 2 ? 1 : 2;
  peaks.channels.resize(k);
  const std::size_t n = track.frames();
  if (n == 0) return peaks;
  const std::size_t buckets = (n + kWavePeakBucket - 1) / kWavePeakBucket;
  for (auto& v : peaks.channels) v.reserve(buckets);
  if (k == 1) {
    fill_peaks<1>(track, n, buckets, peaks);
  } else {
    fill_peaks<2>(track, n, buckets, peaks);
  }
  return peaks;
}

}  // namespace qd
