// Every codec but Ogg Vorbis: packets through the decoding library, each
// decoded frame converted to interleaved 32-bit floats.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
}

#include "decode/audio_file.h"
#include "decode/av_handles.h"
#include "decode/decode_paths.h"
#include "decode/flac_frames.h"
#include "decode/ogg_packets.h"
#include "decode/sample_sink.h"
#include "i18n/i18n.h"

namespace qd::detail {

std::size_t channel_count(const AVChannelLayout& layout) {
  return layout.nb_channels > 0 ? static_cast<std::size_t>(layout.nb_channels) : 0;
}

namespace {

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

}  // namespace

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

namespace {

// The smallest frame of an MPEG audio stream in bytes and the frames it
// holds: at the lowest bit rate its version and layer allow (8 kbit/s for
// layers II and III below 32 kHz, else 32 kbit/s), without padding. A
// stream of free format may have smaller frames; its buffer then grows.
std::optional<std::pair<double, double>> smallest_mpeg_frame(AVCodecID codec, int rate) {
  const bool low = rate < 32000;  // MPEG-2 and 2.5
  double frames = 0.0, kbps = low ? 8.0 : 32.0;
  switch (codec) {
    case AV_CODEC_ID_MP1: frames = 384.0; kbps = 32.0; break;
    case AV_CODEC_ID_MP2: frames = 1152.0; break;
    case AV_CODEC_ID_MP3: frames = low ? 576.0 : 1152.0; break;
    default: return std::nullopt;
  }
  const double bytes = std::floor(frames / 8.0 * kbps * 1000.0 / rate);
  if (!(bytes >= 1.0)) return std::nullopt;
  return std::pair(bytes, frames);
}

}  // namespace

std::optional<double> most_frames_per_packet(const AVCodecParameters& par) {
  switch (par.codec_id) {
    case AV_CODEC_ID_AAC: return 2048.0;   // 1024, doubled by spectral band replication
    case AV_CODEC_ID_OPUS: return 5760.0;  // 120 ms at 48 kHz
    case AV_CODEC_ID_VORBIS: return 4096.0;  // half the largest block
    case AV_CODEC_ID_FLAC:
      // The largest block that STREAMINFO allows, else the format's.
      if (par.extradata_size >= 4) return std::max(1.0, static_cast<double>(AV_RB16(par.extradata + 2)));
      return 65535.0;
    case AV_CODEC_ID_ALAC:
      // The frame length of the magic cookie (after its size, tag and version).
      if (par.extradata_size >= 16) {
        const std::uint32_t n = AV_RB32(par.extradata + 12);
        if (n > 0) return static_cast<double>(n);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<double> most_frames(const ProbedFile& probed, const AVStream* st, std::size_t channels) {
  const AVCodecParameters* par = st->codecpar;
  const double bytes = static_cast<double>(probed.file().size());
  if (channels == 0) return std::nullopt;
  // Uncompressed audio: the frames the bytes hold.
  if (is_pcm(par->codec_id)) {
    const int bits = av_get_bits_per_sample(par->codec_id);
    const double frame_bytes =
        par->block_align > 0 ? par->block_align : static_cast<double>(bits) / 8.0 * static_cast<double>(channels);
    if (frame_bytes > 0.0) return std::floor(bytes / frame_bytes);
    return std::nullopt;
  }
  // Codecs of a fixed width per sample (ADPCM): at most that many.
  if (const int bits = av_get_bits_per_sample(par->codec_id); bits > 0)
    return std::floor(bytes * 8.0 / (static_cast<double>(bits) * static_cast<double>(channels)));
  if (const auto frame = smallest_mpeg_frame(par->codec_id, par->sample_rate))
    return std::ceil(bytes / frame->first) * frame->second;
  // Every other codec: its packets, each at most its largest.
  const auto per_packet = most_frames_per_packet(*par);
  if (!per_packet) return std::nullopt;
  double packets = bytes;  // a packet takes a byte at least
  // A FLAC frame is at least as long as STREAMINFO's smallest.
  if (par->codec_id == AV_CODEC_ID_FLAC && par->extradata_size >= 7) {
    if (const std::uint32_t smallest = AV_RB24(par->extradata + 4); smallest > 0)
      packets = std::ceil(bytes / smallest);
  }
  if (is_ogg(probed.format())) {
    packets = static_cast<double>(survey_ogg(probed.file()).packets);
  } else if (const int entries = avformat_index_get_entries_count(st); entries > 0 && probed.format()->iformat &&
             (std::string_view(probed.format()->iformat->name).starts_with("mov") ||
              std::string_view(probed.format()->iformat->name) == "caf")) {
    // The container's table of packets, which the reader holds.
    packets = entries;
  }
  return packets * *per_packet;
}

SizeHint size_hint(const AVFormatContext* fmt, const AVStream* st, std::size_t channels, int rate,
                   std::optional<double> most) {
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
  // No more than the bytes can hold, whatever the header says (a size left
  // open by a streaming writer, a recording or download cut short, a count
  // that a tag writer got wrong).
  if (most) frames = std::min(frames, *most);
  const double samples = frames * static_cast<double>(channels);
  // A little room: the stated length may leave out a last partial packet.
  hint.expected = (frames * 1.002 + 8192.0) * static_cast<double>(channels);
  if (fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && samples < 1.8e19)
    hint.stated = static_cast<std::uint64_t>(samples);
  return hint;
}

namespace {

// A native FLAC header may state more samples than the stream holds (up to
// 2^36 - 1 frames): its last frame gives the real length. Only ever lowers
// what the header states.
void check_against_last_frame(const ProbedFile& probed, AVCodecID codec, std::size_t channels, SizeHint& hint) {
  const AVInputFormat* in = probed.format()->iformat;
  if (codec != AV_CODEC_ID_FLAC || in == nullptr || std::string_view(in->name) != "flac" || channels == 0) return;
  const auto frames = flac_frames_from_last_frame(probed.file(), probed.file().size());
  if (!frames || *frames > *hint.stated / channels) return;
  hint.stated = *frames * channels;
  hint.expected = (static_cast<double>(*frames) * 1.002 + 8192.0) * static_cast<double>(channels);
}

}  // namespace

bool reserve_for_track(SampleSink& sink, const ProbedFile& probed, const AVStream* st, std::size_t channels) {
  const AVCodecParameters* par = st->codecpar;
  SizeHint hint = size_hint(probed.format(), st, channels, par->sample_rate, most_frames(probed, st, channels));
  if (hint.stated && !sink.fits(*hint.stated)) {
    check_against_last_frame(probed, par->codec_id, channels, hint);
    if (!sink.fits(*hint.stated)) return false;
  }
  sink.reserve(hint.expected);
  return true;
}

int open_decoder(CodecCtx& dec, const AVCodec* codec, const AVCodecParameters* par, AVRational time_base) {
  dec.ctx = avcodec_alloc_context3(codec);
  if (dec.ctx == nullptr) throw std::bad_alloc();
  if (int err = avcodec_parameters_to_context(dec.ctx, par); err < 0) return err;
  dec.ctx->pkt_timebase = time_base;
  return avcodec_open2(dec.ctx, codec, nullptr);
}

Result<const AVCodec*> open_track_decoder(const AVStream& st, CodecCtx& dec) {
  using R = Result<const AVCodec*>;
  const AVCodec* codec = avcodec_find_decoder(st.codecpar->codec_id);
  if (codec == nullptr) return R::failure("unsupported feature: core (codec): unsupported audio codec");
  if (int err = open_decoder(dec, codec, st.codecpar, st.time_base); err < 0) return R::failure(av_error_text(err));
  return R(codec);
}

TrackAppender::TrackAppender(SampleSink& sink, TrackLayout& layout, std::uint64_t skip)
    : sink_(sink),
      layout_(layout),
      skip_(skip),
      held_{Floats(), Floats()},
      scratch_() {}

bool TrackAppender::append(std::size_t n, std::size_t channels, const std::function<bool(float*)>& fill) {
  const std::uint32_t rate = layout_.track()->rate;
  if (skip_ >= n) {
    skip_ -= n;
    return true;
  }
  SampleSink::Appended appended;
  if (skip_ == 0) {
    appended = sink_.append(n, channels, rate, fill);
  } else {
    // Part of it is in the track already: only the rest goes in.
    float* at = scratch_.grow(n, n);
    if (at == nullptr) {
      too_large_ = true;
      return false;
    }
    const bool filled = fill(at);
    scratch_.clear();
    if (!filled) return false;
    appended = sink_.append(at + skip_, n - skip_, channels, rate) ? SampleSink::Appended::yes
                                                                    : SampleSink::Appended::too_large;
    skip_ = 0;
  }
  if (appended == SampleSink::Appended::too_large) too_large_ = true;
  return appended == SampleSink::Appended::yes;
}

bool TrackAppender::place_held(const TrackLayout::Step& step) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (step.held[i] == TrackLayout::Held::keep) {
      const Floats& h = held_[i];
      if (!append(h.size(), layout_.track()->channels, [&](float* to) {
            std::memcpy(to, h.data(), h.size() * sizeof(float));
            return true;
          }))
        return false;
    }
  }
  // Every block held before is placed or left out now.
  if (step.held[0] != TrackLayout::Held::none) {
    held_[0].clear();
    held_[1].clear();
  }
  return true;
}

TrackAppender::Took TrackAppender::block(std::size_t frames, Layout layout,
                                         const std::function<bool(float*)>& fill) {
  const std::size_t n = frames * layout.channels;
  if (n == 0) return Took::going_on;  // no samples: no layout
  const TrackLayout::Step step = layout_.next(layout);
  if (!place_held(step)) return Took::ended;
  switch (step.block) {
    case TrackLayout::Block::keep:
      return append(n, layout.channels, fill) ? Took::going_on : Took::ended;
    case TrackLayout::Block::end:
      return Took::ended;
    case TrackLayout::Block::hold: {
      Floats& h = held_[layout_.holding() - 1];
      h.clear();
      float* at = h.grow(n, n);
      if (at == nullptr) {
        too_large_ = true;
        return Took::ended;
      }
      if (!fill(at)) return Took::ended;
      return Took::going_on;
    }
  }
  return Took::going_on;
}

bool TrackAppender::finish() { return place_held(layout_.at_end()); }

PacketLoop::Ended PacketLoop::run(TrackAppender& out, const DecodeStop& should_stop) {
  AVFormatContext* fmt = probed_.format();
  FramePtr frame;
  PacketPtr packet;
  if (frame.f == nullptr || packet.p == nullptr) throw std::bad_alloc();

  // Takes every frame the decoder has ready. False when decoding must end:
  // a hard error, a change of layout, a block that cannot be converted, or
  // no more memory for samples.
  auto drain = [&]() -> bool {
    for (;;) {
      const int r = avcodec_receive_frame(dec_.ctx, frame.f);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return false;
      const std::size_t ch = channel_count(frame.f->ch_layout);
      const int fr = frame.f->sample_rate;
      const Layout layout{ch, fr > 0 ? static_cast<std::uint32_t>(fr) : 0};
      const auto took = out.block(static_cast<std::size_t>(std::max(frame.f->nb_samples, 0)), layout,
                                   [&](float* to) { return convert_frame(frame.f, ch, to); });
      av_frame_unref(frame.f);
      if (took == TrackAppender::Took::ended) return false;
    }
  };

  bool stop = false;
  while (!stop) {
    if (should_stop && should_stop()) return Ended::stopped;
    const int r = av_read_frame(fmt, packet.p);
    if (r == AVERROR_EOF || (r < 0 && is_io_error(r))) break;
    // Any other error ends the track as the end of the file does: what came
    // before it is kept (a damaged link after a good one), and it is the
    // decode's error only when nothing came.
    if (r < 0) {
      read_error_ = av_error_text(r);
      break;
    }
    if (packet.p->stream_index != stream_index_) {
      av_packet_unref(packet.p);
      continue;
    }
    const int s = avcodec_send_packet(dec_.ctx, packet.p);
    av_packet_unref(packet.p);
    if (s == AVERROR_INVALIDDATA) continue;
    if (s < 0 && s != AVERROR(EAGAIN)) break;  // a hard decoding error: keep what came before it
    if (!drain()) stop = true;
  }
  if (!stop && !out.too_large() && avcodec_send_packet(dec_.ctx, nullptr) >= 0) drain();
  if (!out.too_large()) out.finish();
  return out.too_large() ? Ended::too_large : Ended::ended;
}

Result<DecodedTrack> track_or_error(DecodedTrack& track, const TrackLayout& layout, const std::string& read_error) {
  using R = Result<DecodedTrack>;
  if (track.samples.empty() && !read_error.empty()) return R::failure(read_error);
  const auto l = layout.track();
  if (!l || l->channels == 0 || l->rate == 0 || track.samples.empty()) {
    return R::failure(tr("keine Audiodaten", "no audio data"));
  }
  track.channels = l->channels;
  track.sample_rate = l->rate;
  return R(std::move(track));
}

Result<DecodedTrack> decode_packets(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                    const DecodeWatch& watch) {
  using R = Result<DecodedTrack>;
  AVStream* st = probed.format()->streams[stream_index];
  const AVCodecParameters* par = st->codecpar;

  DecodedTrack track;
  track.bits_per_sample = codec_bits_per_sample(*par);
  PacketLoop loop(probed, stream_index);
  if (auto opened = open_track_decoder(*st, loop.decoder()); !opened) return R::failure(opened.error());

  SampleSink sink(track.samples, watch);
  if (!reserve_for_track(sink, probed, st, channel_count(par->ch_layout))) return R::failure(sink.error());
  TrackLayout layout;
  TrackAppender out(sink, layout, 0);
  switch (loop.run(out, should_stop)) {
    case PacketLoop::Ended::stopped: return R::failure(tr("abgebrochen", "stopped"));
    case PacketLoop::Ended::too_large: return R::failure(sink.error());
    case PacketLoop::Ended::ended: break;
  }
  return track_or_error(track, layout, loop.read_error());
}

}  // namespace qd::detail
