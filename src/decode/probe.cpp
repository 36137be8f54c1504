// Opening a file and its container: the demuxer the extension names or the
// one probing finds, over a byte source that sees only what may be read.
#include "decode/decoder.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "decode/audio_file.h"
#include "decode/decode_paths.h"
#include "text/text.h"

namespace qd {

namespace detail {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(err, buf, sizeof buf) < 0) {
    return std::string("error ") + std::to_string(err);
  }
  return text::utf8_lossy(buf);
}

bool is_io_error(int err) {
  return err == AVERROR(EIO) || err == AVERROR(ENXIO) || err == AVERROR(EPIPE) ||
         err == AVERROR(ENODEV) || err == AVERROR(ESTALE) || err == AVERROR(ETIMEDOUT) ||
         err == AVERROR(EBADF) || err == AVERROR(ENOTCONN) || err == AVERROR(ECONNRESET);
}

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

bool is_ogg(const AVFormatContext* fmt) {
  return fmt->iformat != nullptr && fmt->iformat->name != nullptr && std::string_view(fmt->iformat->name) == "ogg";
}

}  // namespace detail

using detail::av_error_text;
using detail::is_io_error;
using detail::is_pcm;

namespace {

constexpr int kIoBufferSize = 65536;

// Demuxers for the supported containers only: a crafted file must not be able
// to pull in playlist or streaming demuxers that open further files.
constexpr const char* kFormatWhitelist = "wav,aiff,flac,mp3,ogg,mov,caf,matroska";

constexpr std::array<const char*, 14> kExtensions = {
    "wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
    "ogg", "oga",  "m4a", "mp4",  "caf",  "mka",  "webm"};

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

// The length of an ID3v2 tag at the start of `head` (header, body and
// footer), or 0 when it does not begin with one.
std::uint64_t id3v2_length(std::string_view head) {
  if (head.size() < 10 || !head.starts_with("ID3")) return 0;
  std::uint64_t body = 0;
  for (int i = 6; i < 10; ++i) {
    const auto b = static_cast<unsigned char>(head[static_cast<std::size_t>(i)]);
    if (b & 0x80) return 0;
    body = body << 7 | b;
  }
  const bool footer = (static_cast<unsigned char>(head[5]) & 0x10) != 0;
  return 10 + body + (footer ? 10 : 0);
}

// Whether the file begins the way files of the demuxer `name` begin. Most
// demuxers only read a header they expect, but some take any bytes: the MP3
// reader skips what it cannot sync to, and the FLAC reader opens what is
// not FLAC at all and finds nothing in it. So a demuxer is named by the
// extension only when the first bytes match; anything else is probed, as a
// WAV file named .mp3 or .flac must be. `head` is the start of the file,
// `body` its start after a leading ID3v2 tag.
bool begins_like(std::string_view name, std::string_view head, std::string_view body) {
  const auto at = [&](std::size_t off, std::string_view magic) {
    return body.size() >= off + magic.size() && body.substr(off, magic.size()) == magic;
  };
  if (name == "mp3") {
    if (head.starts_with("ID3")) return true;
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
  }
  if (name == "wav") return (at(0, "RIFF") || at(0, "RF64") || at(0, "BW64")) && at(8, "WAVE");
  if (name == "aiff") return at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"));
  if (name == "flac") return at(0, "fLaC");
  if (name == "ogg") return at(0, "OggS");
  if (name == "caf") return at(0, "caff");
  if (name == "matroska") return at(0, "\x1A\x45\xDF\xA3");
  if (name == "mov") {
    for (std::string_view atom : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid"})
      if (at(4, atom)) return true;
    return false;
  }
  return false;
}

// The offset of the header of a native FLAC stream's comment block, which
// begins at `start` ("fLaC"), or none. The decoding library would parse
// every field of it into a dictionary that costs time quadratic in their
// number (20,000 fields take seconds); the comments are read with libFLAC
// instead, and the library is shown the block as padding, which it skips.
std::optional<std::uint64_t> flac_comment_block(const AudioFile& file, std::uint64_t start) {
  constexpr int kMaxBlocks = 1024;
  constexpr unsigned kVorbisComment = 4;
  std::uint64_t pos = start + 4;
  for (int i = 0; i < kMaxBlocks; ++i) {
    unsigned char h[4];
    if (file.read_at(h, sizeof h, pos) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
    if ((h[0] & 0x7F) == kVorbisComment) return pos;
    if (h[0] & 0x80) return std::nullopt;  // the last block
    pos += 4 + (std::uint64_t{h[1]} << 16 | std::uint64_t{h[2]} << 8 | h[3]);
  }
  return std::nullopt;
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
  // One byte the library sees changed: at `patch_at` (none when past every
  // file) it reads `patch_byte`.
  std::uint64_t patch_at = UINT64_MAX;
  unsigned char patch_byte = 0;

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
    Io& io = *static_cast<Io*>(opaque);
    const std::uint64_t at = io.cursor->pos();
    const ssize_t n = io.cursor->read(buf, static_cast<std::size_t>(size));
    if (n < 0) return AVERROR(errno);
    if (io.patch_at >= at && io.patch_at - at < static_cast<std::uint64_t>(n)) buf[io.patch_at - at] = io.patch_byte;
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

  char head_bytes[16];
  const ssize_t got = io.file.read_at(head_bytes, sizeof head_bytes, 0);
  const std::string_view head(head_bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::uint64_t end = readable_length(io.file, head);
  // What follows a leading ID3v2 tag, which any container may carry.
  char body_bytes[16];
  std::string_view body = head;
  const std::uint64_t skip = id3v2_length(head);
  if (skip > 0) {
    const ssize_t n = io.file.read_at(body_bytes, sizeof body_bytes, skip);
    body = std::string_view(body_bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (body.starts_with("fLaC")) {
    if (auto at = flac_comment_block(io.file, skip)) {
      constexpr unsigned char kPadding = 1;
      unsigned char type = 0;
      if (io.file.read_at(&type, 1, *at) == 1) {
        io.patch_at = *at;
        io.patch_byte = static_cast<unsigned char>((type & 0x80) | kPadding);
      }
    }
  }

  // The probe hint is the extension as written, when it is valid UTF-8.
  std::string hint_name = "input";
  const AVInputFormat* named = nullptr;
  if (auto ext = file_extension(path); ext && text::is_valid_utf8(*ext)) {
    hint_name += "." + *ext;
    // Probing asks every demuxer the library has about the first bytes,
    // which costs more than reading the header; the extension names the
    // demuxer first, and probing is left for files it cannot open.
    const char* name = demuxer_for_extension(text::ascii_lower(*ext));
    if (name != nullptr && begins_like(name, head, body)) named = av_find_input_format(name);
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

}  // namespace qd
