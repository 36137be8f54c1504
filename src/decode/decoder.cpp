#include "decode/decoder.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "decode/audio_file.h"
#include "decode/memory_budget.h"
#include "decode/ogg_vorbis.h"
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

// No single allocation of the decoding library may exceed this: no real
// header, packet or decoded frame comes near it, while a crafted size field
// (a RIFF INFO entry claiming 2 GB) would otherwise be allocated and zeroed.
constexpr std::size_t kMaxLibraryAlloc = std::size_t{64} << 20;

void init_ffmpeg_once() {
  static const bool done = [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxLibraryAlloc);
    return true;
  }();
  (void)done;
}

// The demuxer that the extension names (lower-cased), or nullptr.
const char* demuxer_for_extension(std::string_view ext) {
  static constexpr std::pair<std::string_view, const char*> kMap[] = {
      {"wav", "wav"},   {"wave", "wav"}, {"aif", "aiff"}, {"aiff", "aiff"}, {"aifc", "aiff"},
      {"flac", "flac"}, {"mp3", "mp3"},  {"ogg", "ogg"},  {"oga", "ogg"},   {"m4a", "mov"},
      {"mp4", "mov"},   {"caf", "caf"},  {"mka", "matroska"}, {"webm", "matroska"},
  };
  for (const auto& [e, name] : kMap)
    if (e == ext) return name;
  return nullptr;
}

// The MP3 reader takes any bytes as MP3 and skips what it cannot sync to,
// so it is named only when the file begins like one (an ID3v2 tag or a
// frame sync); anything else is probed, as a WAV file named .mp3 must be.
bool looks_like_mp3(std::string_view head) {
  if (head.starts_with("ID3")) return true;
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
         (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
}

// Errors of the byte source itself (the file went away, a read failed), as
// opposed to errors about the data.
bool is_io_error(int err) {
  return err == AVERROR(EIO) || err == AVERROR(ENXIO) || err == AVERROR(EPIPE) ||
         err == AVERROR(ENODEV) || err == AVERROR(ESTALE) || err == AVERROR(ETIMEDOUT) ||
         err == AVERROR(EBADF) || err == AVERROR(ENOTCONN) || err == AVERROR(ECONNRESET);
}

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

bool is_ogg(const AVFormatContext* fmt) {
  return fmt->iformat != nullptr && fmt->iformat->name != nullptr && std::string_view(fmt->iformat->name) == "ogg";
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
  if (is_pcm(par.codec_id)) {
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
  AudioFile file;
  std::optional<FileCursor> cursor;  // up to what the library may see
  AVIOContext* avio = nullptr;

  ~Io() { free_context(); }

  void free_context() {
    if (avio != nullptr) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
  }

  // A fresh byte source at the start of the file, seeing `end` bytes.
  void new_context(std::uint64_t end) {
    free_context();
    cursor.emplace(file, end);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) throw std::bad_alloc();
    avio = avio_alloc_context(buffer, kIoBufferSize, 0, this, &Io::read, nullptr, &Io::seek);
    if (avio == nullptr) {
      av_free(buffer);
      throw std::bad_alloc();
    }
  }

  static int read(void* opaque, std::uint8_t* buf, int size) {
    if (size <= 0) return AVERROR_EOF;
    const ssize_t n = static_cast<Io*>(opaque)->cursor->read(buf, static_cast<std::size_t>(size));
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    FileCursor& c = *static_cast<Io*>(opaque)->cursor;
    if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return static_cast<std::int64_t>(c.end());
    if (!c.seek(offset, whence & ~AVSEEK_FORCE)) return AVERROR(EINVAL);
    return static_cast<std::int64_t>(c.pos());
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

namespace {

// Opens the container over `io` from its start, with `demuxer` named or
// (nullptr) probed. On failure the error code; the context is freed.
int open_container(ProbedFile::Io& io, std::uint64_t end, const AVInputFormat* demuxer,
                   const std::string& hint_name, AVFormatContext*& out) {
  io.new_context(end);
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) throw std::bad_alloc();
  ctx->pb = io.avio;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->io_open = &refuse_nested_open;
  ctx->format_whitelist = av_strdup(kFormatWhitelist);
  ctx->protocol_whitelist = av_strdup("file");
  // avformat_open_input frees the context on failure.
  const int err = avformat_open_input(&ctx, hint_name.c_str(), demuxer, nullptr);
  if (err >= 0) out = ctx;
  return err;
}

}  // namespace

Result<ProbedFile> open_and_probe(const std::string& path) {
  init_ffmpeg_once();
  auto file = open_audio_file(path);
  if (!file) return Result<ProbedFile>::failure(file.error());
  ProbedFile probed;
  probed.io_ = std::make_unique<ProbedFile::Io>();
  ProbedFile::Io& io = *probed.io_;
  io.file = std::move(*file);

  char head_bytes[12];
  const ssize_t got = io.file.read_at(head_bytes, sizeof head_bytes, 0);
  const std::string_view head(head_bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::uint64_t end = readable_length(io.file, head);

  // The probe hint is the extension as written, when it is valid UTF-8.
  std::string hint_name = "input";
  const AVInputFormat* named = nullptr;
  if (auto ext = file_extension(path); ext && text::is_valid_utf8(*ext)) {
    hint_name += "." + *ext;
    // Probing asks every demuxer the library has about the first bytes,
    // which costs more than reading the header; the extension names the
    // demuxer first, and probing is left for files it cannot open.
    const char* name = demuxer_for_extension(text::ascii_lower(*ext));
    if (name != nullptr && (std::string_view(name) != "mp3" || looks_like_mp3(head)))
      named = av_find_input_format(name);
  }

  AVFormatContext* ctx = nullptr;
  int err = named != nullptr ? open_container(io, end, named, hint_name, ctx) : -1;
  if (ctx == nullptr) err = open_container(io, end, nullptr, hint_name, ctx);
  if (err < 0) return Result<ProbedFile>::failure(av_error_text(err));
  probed.fmt_ = ctx;
  // Some containers (raw MP3 without a header frame, some MP4 and Matroska
  // files) give no rate, channels or length until stream info was gathered,
  // which decodes a little audio. Most headers say all of it: then the
  // extra pass is skipped, which keeps the folder scan fast. Its failure is
  // not an error for us.
  if (!header_is_complete(ctx)) (void)avformat_find_stream_info(ctx, nullptr);
  return Result<ProbedFile>(std::move(probed));
}

const AudioFile& ProbedFile::file() const { return io_->file; }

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

// What the container says about the track's size, in samples (frames ×
// channels): `expected` for reserving the buffer, `stated` only when the
// header states the length (not a guess from the bit rate), so that the
// memory check may refuse the file before decoding.
struct SizeHint {
  double expected = 0.0;
  std::optional<std::uint64_t> stated;
};

SizeHint size_hint(const AVFormatContext* fmt, const AVStream* st, std::size_t channels, int rate,
                   std::uint64_t file_size) {
  SizeHint hint;
  if (channels == 0 || rate <= 0) return hint;
  double secs = 0.0;
  if (st->duration > 0 && st->time_base.den > 0 && st->time_base.num > 0) {
    secs = static_cast<double>(st->duration) * av_q2d(st->time_base);
  } else if (fmt->duration > 0) {
    secs = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  }
  if (!(secs > 0.0)) return hint;
  double frames = secs * rate;
  // Uncompressed audio cannot hold more frames than the file has bytes for,
  // whatever its header says (a size left open by a streaming writer, a
  // recording cut short).
  const AVCodecParameters* par = st->codecpar;
  if (is_pcm(par->codec_id)) {
    const int bits = av_get_bits_per_sample(par->codec_id);
    const double frame_bytes =
        par->block_align > 0 ? par->block_align : static_cast<double>(bits) / 8.0 * static_cast<double>(channels);
    if (frame_bytes > 0.0) frames = std::min(frames, static_cast<double>(file_size) / frame_bytes);
  }
  const double samples = frames * static_cast<double>(channels);
  // A little room: the stated length may leave out a last partial packet.
  hint.expected = (frames * 1.002 + 8192.0) * static_cast<double>(channels);
  if (fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && samples < 1.8e19)
    hint.stated = static_cast<std::uint64_t>(samples);
  return hint;
}

// Faults in the pages of a fresh large buffer on threads of their own, in
// order and ahead of the decoder that fills it. The kernel zeroes every new
// page before it is mapped, and a virtual machine's host may first have to
// back it; for a long track that costs more than decoding it, and here it
// runs beside the decoding instead of inside it. One thread alone falls
// behind the decoder, so a few share the buffer, each taking the next step
// not yet taken. They keep at most kAhead in front of the samples written so
// far: a header that claims far more than the file holds must not make the
// program take gigabytes it never fills. Populating maps pages without
// changing what they hold.
class Prefault {
 public:
  static constexpr std::size_t kMinBytes = std::size_t{256} << 20;
  static constexpr std::size_t kStep = std::size_t{16} << 20;
  static constexpr std::size_t kAhead = std::size_t{128} << 20;

  Prefault() = default;
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() { stop(); }

  void start(void* p, std::size_t bytes) {
    stop();
    if (p == nullptr || bytes < kMinBytes) return;
    stop_.store(false, std::memory_order_relaxed);
    next_.store(0, std::memory_order_relaxed);
    filled_.store(0, std::memory_order_relaxed);
    // Half the machine at most: the decoder and the loudness filters run
    // at the same time.
    const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    try {
      threads_.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this, base = static_cast<char*>(p), bytes] { populate(base, bytes); });
      }
    } catch (...) {
      // Fewer threads or none: the decoder faults the rest in itself.
    }
  }

  // The bytes written so far, from the start of the buffer.
  void reached(std::size_t bytes) { filled_.store(bytes, std::memory_order_relaxed); }

  // Before the buffer moves or goes away.
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void populate(char* base, std::size_t bytes) noexcept {
    for (std::size_t at; !stop_.load(std::memory_order_relaxed) &&
                         (at = next_.fetch_add(kStep, std::memory_order_relaxed)) < bytes;) {
      while (at >= filled_.load(std::memory_order_relaxed) + kAhead) {
        if (stop_.load(std::memory_order_relaxed)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Older kernels do not know the advice: then the decoder faults the
      // pages in itself, as it always did.
      if (::madvise(base + at, std::min(kStep, bytes - at), MADV_POPULATE_WRITE) != 0 && errno == EINVAL) break;
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> filled_{0};
  std::atomic<bool> stop_{false};
};

// The sample buffer with the memory budget of one decode. Whoever reads the
// samples in place (DecodeWatch) lets go of them before the buffer moves and
// before the decode ends, however it ends.
class SampleSink {
 public:
  SampleSink(SampleVector& v, const std::function<void()>& release)
      : v_(v), release_(release), budget_(sample_memory_budget()) {}
  SampleSink(const SampleSink&) = delete;
  SampleSink& operator=(const SampleSink&) = delete;
  ~SampleSink() { let_go(); }

  // False (with the error text set) when `samples` would not fit; `stated`
  // when that is the whole track, not what decoding has reached so far.
  bool fits(std::uint64_t samples, bool stated = true) {
    if (!budget_ || samples <= *budget_ / sizeof(float)) return true;
    const std::uint64_t bytes = samples > UINT64_MAX / sizeof(float) ? UINT64_MAX : samples * sizeof(float);
    error_ = too_large_for_memory(stated ? std::optional(bytes) : std::nullopt, *budget_);
    return false;
  }

  // Allocates about the expected size once, within the budget.
  void reserve(double expected) {
    // A header may claim anything: never more than 4 GB up front.
    double n = std::min(expected, static_cast<double>(std::size_t{1} << 30));
    if (budget_) n = std::min(n, static_cast<double>(*budget_ / sizeof(float)));
    if (n >= 1.0) {
      move_to(static_cast<std::size_t>(n));
      prefault_.start(v_.data(), v_.capacity() * sizeof(float));
    }
  }

  // Makes room for `extra` more samples. When the expected size was short
  // the buffer grows by a quarter, never doubling: a doubled buffer of a
  // long track costs hundreds of megabytes. False when it would outgrow the
  // budget (the error text is set).
  bool room(std::size_t extra) {
    prefault_.reached(v_.size() * sizeof(float));
    const std::size_t need = v_.size() + extra;
    if (need <= v_.capacity()) return true;
    if (!fits(need, false)) return false;
    std::size_t grown = std::max(need, v_.capacity() + v_.capacity() / 4);
    if (budget_) grown = std::min<std::uint64_t>(grown, *budget_ / sizeof(float));
    move_to(grown);
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  void let_go() noexcept {
    if (release_) release_();
  }

  // Every reallocation of the buffer goes through here.
  void move_to(std::size_t capacity) {
    let_go();
    prefault_.stop();
    v_.reserve(capacity);
  }

  SampleVector& v_;
  const std::function<void()>& release_;
  std::optional<std::uint64_t> budget_;
  std::string error_;
  Prefault prefault_;  // last: stopped before anything else goes
};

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

namespace {

// Ogg Vorbis, sample-exact through libvorbisfile; the same rules as the
// packet loop below (a hole is skipped, an error ends the track with what
// came before it).
Result<DecodedTrack> decode_vorbis(VorbisStream& vs, std::optional<std::uint32_t> bits,
                                   const DecodeStop& should_stop, const DecodeWatch& watch) {
  using R = Result<DecodedTrack>;
  DecodedTrack track;
  track.bits_per_sample = bits;
  const std::size_t ch = vs.channels();
  SampleSink sink(track.samples, watch.release);
  const std::uint64_t total = vs.frames() > UINT64_MAX / ch ? UINT64_MAX : vs.frames() * ch;
  if (!sink.fits(total)) return R::failure(sink.error());
  sink.reserve(static_cast<double>(total));
  for (;;) {
    if (should_stop && should_stop()) return R::failure(tr("abgebrochen", "stopped"));
    float** planes = nullptr;
    const long n = vs.read(planes);
    if (n == -1) continue;
    if (n <= 0) break;
    const auto frames = static_cast<std::size_t>(n);
    if (!sink.room(frames * ch)) return R::failure(sink.error());
    const std::size_t at = track.samples.size();
    track.samples.resize(at + frames * ch);
    float* out = track.samples.data() + at;
    for (std::size_t c = 0; c < ch; ++c) {
      const float* src = planes[c];
      for (std::size_t i = 0; i < frames; ++i) out[i * ch + c] = src[i];
    }
    if (watch.appended) watch.appended({out, frames * ch}, ch, vs.rate());
  }
  if (track.samples.empty()) return R::failure(tr("keine Audiodaten", "no audio data"));
  track.channels = ch;
  track.sample_rate = vs.rate();
  return R(std::move(track));
}

}  // namespace

Result<DecodedTrack> decode_file(const std::string& path, const DecodeStop& should_stop,
                                 const DecodeWatch& watch) {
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

  // The decoding library ignores the granule positions of Ogg Vorbis: its
  // tracks start with the encoder's priming and end with its padding.
  if (par->codec_id == AV_CODEC_ID_VORBIS && is_ogg(fmt)) {
    if (auto vs = VorbisStream::open(probed->file())) {
      return decode_vorbis(*vs, track.bits_per_sample, should_stop, watch);
    }
  }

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

  SampleSink sink(track.samples, watch.release);
  const SizeHint hint = size_hint(fmt, st, channels, par->sample_rate, probed->file().size());
  if (hint.stated && !sink.fits(*hint.stated)) return R::failure(sink.error());
  sink.reserve(hint.expected);

  FramePtr frame;
  PacketPtr packet;
  if (frame.f == nullptr || packet.p == nullptr) throw std::bad_alloc();

  bool have_layout = false;
  std::size_t first_channels = 0;
  int first_rate = 0;
  bool stop = false;
  bool too_large = false;

  // Takes every frame the decoder has ready. Returns false when decoding must
  // end (a hard error, a change of layout, or no more memory for samples).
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
        if (!sink.room(n)) {
          too_large = true;
          av_frame_unref(frame.f);
          return false;
        }
        const std::size_t at = track.samples.size();
        track.samples.resize(at + n);
        if (!convert_frame(frame.f, ch, track.samples.data() + at)) {
          track.samples.resize(at);
          av_frame_unref(frame.f);
          return false;
        }
        if (watch.appended) watch.appended({track.samples.data() + at, n}, ch, rate);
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
  if (too_large) return R::failure(sink.error());
  if (!stop && avcodec_send_packet(dec.ctx, nullptr) >= 0) drain();
  if (too_large) return R::failure(sink.error());

  if (channels == 0 || rate == 0 || track.samples.empty()) {
    return R::failure(tr("keine Audiodaten", "no audio data"));
  }
  track.channels = channels;
  track.sample_rate = rate;
  return R(std::move(track));
}

WavePeaksBuilder::WavePeaksBuilder(std::size_t channels, std::size_t expected_frames) : channels_(channels) {
  peaks_.channels.resize(channels < 2 ? 1 : 2);
  if (expected_frames > 0) {
    for (WavePairs& v : peaks_.channels) v.reserve((expected_frames + kWavePeakBucket - 1) / kWavePeakBucket);
  }
  for (std::size_t c = 0; c < 2; ++c) {
    lo_[c] = std::numeric_limits<float>::max();
    hi_[c] = -std::numeric_limits<float>::max();
  }
}

// Each bucket's pair starts at (largest float, its negative) and every
// frame's sample lowers the minimum and raises the maximum; a NaN changes
// nothing (a comparison with NaN is false, so the old value stays).
template <std::size_t Ch>
void WavePeaksBuilder::run(const float* s, std::size_t frames) {
  while (frames > 0) {
    const std::size_t n = std::min(frames, kWavePeakBucket - in_bucket_);
    float lo[Ch], hi[Ch];
    for (std::size_t c = 0; c < Ch; ++c) {
      lo[c] = lo_[c];
      hi[c] = hi_[c];
    }
    for (std::size_t f = 0; f < n; ++f, s += channels_) {
      for (std::size_t c = 0; c < Ch; ++c) {
        const float v = s[c];
        lo[c] = v < lo[c] ? v : lo[c];
        hi[c] = v > hi[c] ? v : hi[c];
      }
    }
    for (std::size_t c = 0; c < Ch; ++c) {
      lo_[c] = lo[c];
      hi_[c] = hi[c];
    }
    frames -= n;
    frames_ += n;
    in_bucket_ += n;
    if (in_bucket_ == kWavePeakBucket) close_bucket();
  }
}

void WavePeaksBuilder::close_bucket() {
  for (std::size_t c = 0; c < peaks_.channels.size(); ++c) {
    peaks_.channels[c].emplace_back(lo_[c], hi_[c]);
    lo_[c] = std::numeric_limits<float>::max();
    hi_[c] = -std::numeric_limits<float>::max();
  }
  in_bucket_ = 0;
}

void WavePeaksBuilder::append(std::span<const float> samples) {
  if (channels_ == 0) return;
  const std::size_t frames = samples.size() / channels_;
  if (channels_ < 2) {
    run<1>(samples.data(), frames);
  } else {
    run<2>(samples.data(), frames);
  }
}

WavePeaks WavePeaksBuilder::finish() {
  if (in_bucket_ > 0) close_bucket();
  if (frames_ > 0) build_coarse_wave_peaks(peaks_);
  return std::move(peaks_);
}

WavePeaks compute_wave_peaks(const DecodedTrack& track) {
  const std::size_t n = track.frames();
  WavePeaksBuilder builder(track.channels, n);
  builder.append({track.samples.data(), n * track.channels});
  return builder.finish();
}

void build_coarse_wave_peaks(WavePeaks& peaks) {
  // Comparisons with NaN are false, so a NaN never replaces a number.
  auto lower = [](float a, float b) { return std::isnan(a) || b < a ? b : a; };
  auto higher = [](float a, float b) { return std::isnan(a) || b > a ? b : a; };
  peaks.coarse.assign(kWaveCoarseLevels, {});
  for (std::size_t l = 0; l < kWaveCoarseLevels; ++l) {
    for (std::size_t c = 0; c < peaks.channels.size(); ++c) {
      const WavePairs& fine = l == 0 ? peaks.channels[c] : peaks.coarse[l - 1][c];
      WavePairs out((fine.size() + kWaveCoarseFactor - 1) / kWaveCoarseFactor);
      for (std::size_t b = 0; b < out.size(); ++b) {
        const std::size_t end = std::min(fine.size(), (b + 1) * kWaveCoarseFactor);
        std::pair<float, float> v = fine[b * kWaveCoarseFactor];
        for (std::size_t i = b * kWaveCoarseFactor + 1; i < end; ++i) {
          v.first = lower(v.first, fine[i].first);
          v.second = higher(v.second, fine[i].second);
        }
        out[b] = v;
      }
      peaks.coarse[l].push_back(std::move(out));
    }
  }
}

}  // namespace qd
