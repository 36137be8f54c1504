// The decoding library's codec for decoding in ranges (RangeDecode, which
// holds the protocol): the calling thread reads the container's packets in
// order with the library's reader and copies them into runs; each range's
// decoder is a fresh library decoder, opened from the stream's parameters
// as they were before reading. How far a decoder's state reaches back is the
// route's preroll rule for the codec (MP3's bit reservoir; nothing for
// FLAC, ALAC and PCM).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "decode/audio_file.h"
#include "decode/av_handles.h"
#include "decode/decode_paths.h"
#include "decode/range_protocol.h"
#include "i18n/i18n.h"

namespace qd::detail {

namespace {

// Packets kept for the next range's preroll, at most.
constexpr std::size_t kMaxPreroll = 64;

// The packets of one range, copied into one run of bytes. The reader lets
// go of each packet it reads at once and so reuses the same memory for the
// next one; were the reader's packets handed to the decoding threads
// instead, it would take fresh memory for every packet, and faulting that in
// cost more than reading the container.
class PacketRun {
 public:
  void clear() {
    bytes_.clear();
    packets_.clear();
    side_.clear();
  }
  std::size_t size() const { return packets_.size(); }
  int bytes_of(std::size_t i) const { return packets_[i].size; }
  std::int64_t number(std::size_t i) const { return packets_[i].number; }

  void append(const AVPacket& packet, std::int64_t number) {
    const AVPacket* p = &packet;
    Record r = record_of(*p);
    r.number = number;
    r.offset = put(p->data, static_cast<std::size_t>(std::max(p->size, 0)));
    r.side_begin = side_.size();
    for (int k = 0; k < p->side_data_elems; ++k) {
      const AVPacketSideData& sd = p->side_data[k];
      side_.push_back(Side{sd.type, put_side(sd.data, sd.size), sd.size});
    }
    r.side_end = side_.size();
    packets_.push_back(r);
  }

  // Copies packet `i` of another run.
  void append(const PacketRun& from, std::size_t i) {
    Record r = from.packets_[i];
    r.offset = put(from.bytes_.data() + r.offset, static_cast<std::size_t>(std::max(r.size, 0)));  // with its padding
    r.side_begin = side_.size();
    for (std::size_t k = from.packets_[i].side_begin; k < from.packets_[i].side_end; ++k) {
      const Side& sd = from.side_[k];
      side_.push_back(Side{sd.type, put_side(from.bytes_.data() + sd.offset, sd.size), sd.size});
    }
    r.side_end = side_.size();
    packets_.push_back(r);
  }

  // Makes the blank packet `out` a copy of packet `i` in a buffer of its
  // own with the padding as it was, as the decoder gets it from the reader.
  // `out` is unreferenced once sent.
  bool show(std::size_t i, AVPacket* out) const {
    const Record& r = packets_[i];
    if (r.had_data) {
      const std::size_t n = static_cast<std::size_t>(std::max(r.size, 0)) + AV_INPUT_BUFFER_PADDING_SIZE;
      out->buf = av_buffer_alloc(n);
      if (out->buf == nullptr) return false;
      std::memcpy(out->buf->data, bytes_.data() + r.offset, n);
      out->data = out->buf->data;
    } else {
      out->data = nullptr;
    }
    out->size = r.size;
    out->pts = r.pts;
    out->dts = r.dts;
    out->duration = r.duration;
    out->pos = r.pos;
    out->flags = r.flags;
    out->stream_index = r.stream_index;
    out->time_base = r.time_base;
    for (std::size_t k = r.side_begin; k < r.side_end; ++k) {
      const Side& sd = side_[k];
      std::uint8_t* to = av_packet_new_side_data(out, sd.type, sd.size);
      if (to == nullptr) return false;
      if (sd.size > 0) std::memcpy(to, bytes_.data() + sd.offset, sd.size);
    }
    return true;
  }

 private:
  struct Record {
    std::int64_t number = 0;  // in the track
    std::size_t offset = 0;
    int size = 0;
    bool had_data = false;
    std::int64_t pts = 0, dts = 0, duration = 0, pos = -1;
    int flags = 0;
    int stream_index = 0;
    AVRational time_base{0, 1};
    std::size_t side_begin = 0, side_end = 0;
  };
  struct Side {
    AVPacketSideDataType type;
    std::size_t offset;
    std::size_t size;
  };

  static Record record_of(const AVPacket& p) {
    Record r;
    r.size = p.size;
    r.had_data = p.data != nullptr;
    r.pts = p.pts;
    r.dts = p.dts;
    r.duration = p.duration;
    r.pos = p.pos;
    r.flags = p.flags;
    r.stream_index = p.stream_index;
    r.time_base = p.time_base;
    return r;
  }

  // Appends `n` bytes of payload and the padding that follows them, as it
  // is: a damaged frame can make a decoder read into the padding, and the
  // reader does not always leave it zeroed. Gives where they begin.
  std::size_t put(const std::uint8_t* data, std::size_t n) {
    const std::size_t at = bytes_.size();
    if (data != nullptr) {
      bytes_.insert(bytes_.end(), data, data + n + AV_INPUT_BUFFER_PADDING_SIZE);
    } else {
      bytes_.insert(bytes_.end(), n + AV_INPUT_BUFFER_PADDING_SIZE, std::uint8_t{0});
    }
    return at;
  }
  // Side data, which decoders read no further than its size.
  std::size_t put_side(const std::uint8_t* data, std::size_t n) {
    const std::size_t at = bytes_.size();
    if (n > 0) bytes_.insert(bytes_.end(), data, data + n);
    return at;
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<Record> packets_;
  std::vector<Side> side_;
};

// Whether every packet of an overlap went into the decoder and came out as
// one block. Only then did the two decoders that are compared over it both
// take in what the overlap holds: a packet the decoder refused changes
// nothing in it, so decoders in other states would stay apart past an
// overlap of refused packets while they agree over it.
bool decoded_whole(const RangeOutput& overlap) {
  const std::vector<DecodeEvent>& e = overlap.events;
  if (e.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < e.size(); i += 2) {
    if (e[i].kind != DecodeEvent::sent || e[i].code != 0 || e[i + 1].kind != DecodeEvent::frames ||
        e[i + 1].packet != e[i].packet)
      return false;
  }
  return true;
}

// A decoder of the track.
struct TrackDecoder {
  CodecCtx codec;
  FramePtr frame;
  PacketPtr packet;
};

class PacketCodec {
 public:
  using Packet = AVPacket;
  using Packets = PacketRun;
  using Decoder = TrackDecoder;
  using Input = RangeInput<PacketRun>;
  using Result = RangeResult<TrackDecoder>;
  enum class Read { packet, end, stop };

  PacketCodec(ProbedFile& probed, int stream_index, const PrerollRule& rule)
      : fmt_(probed.format()), stream_index_(stream_index), rule_(rule) {
    const AVStream* st = fmt_->streams[stream_index];
    // The reading thread's av_read_frame may rewrite the stream's
    // parameters (a layout that changes in the middle of the file): the
    // decoders open from a copy taken now, as the packet loop opens its one
    // decoder before reading.
    par_ = avcodec_parameters_alloc();
    if (par_ == nullptr || avcodec_parameters_copy(par_, st->codecpar) < 0) {
      avcodec_parameters_free(&par_);
      throw std::bad_alloc();
    }
    time_base_ = st->time_base;
    stated_channels_ = channel_count(par_->ch_layout);
    const int rate = par_->sample_rate;
    frames_per_unit_ = time_base_.den > 0 && time_base_.num > 0 && rate > 0 ? av_q2d(time_base_) * rate : 0.0;
    if (packet_.p == nullptr) throw std::bad_alloc();
  }
  ~PacketCodec() { avcodec_parameters_free(&par_); }
  PacketCodec(const PacketCodec&) = delete;
  PacketCodec& operator=(const PacketCodec&) = delete;

  // Opens the first range's decoder before reading, so that a decoder that
  // cannot be opened fails the decode as it does on one thread.
  qd::Result<const AVCodec*> open_first() {
    first_ = std::make_unique<TrackDecoder>();
    if (first_->frame.f == nullptr || first_->packet.p == nullptr) throw std::bad_alloc();
    auto opened = open_track_decoder(*fmt_->streams[stream_index_], first_->codec);
    if (opened) codec_ = *opened;
    return opened;
  }

  // ---- reading ----
  Read read() {
    av_packet_unref(packet_.p);
    for (;;) {
      const int rc = av_read_frame(fmt_, packet_.p);
      if (rc == AVERROR_EOF || (rc < 0 && is_io_error(rc))) return Read::end;
      if (rc < 0) {
        read_error_ = av_error_text(rc);  // ends the track as the end of the file does
        return Read::end;
      }
      if (packet_.p->stream_index == stream_index_) return Read::packet;
      av_packet_unref(packet_.p);
    }
  }
  const AVPacket& packet() const { return *packet_.p; }
  PacketFacts facts(const AVPacket& p) {
    PacketFacts f;
    f.number = next_number_++;
    f.frames = packet_frames(p);
    f.expected = expected_frames(p);
    f.cut_before = true;
    f.bytes = p.size;
    return f;
  }
  PrerollRule rule() const { return rule_; }
  std::size_t channels() const { return stated_channels_; }
  const std::string& read_error() const { return read_error_; }

  // ---- decoders ----
  bool first_reads_file() const { return false; }
  bool reads_file(const TrackDecoder&) const { return false; }
  std::unique_ptr<TrackDecoder> first_decoder() { return std::move(first_); }
  std::unique_ptr<TrackDecoder> make_decoder() {
    auto d = std::make_unique<TrackDecoder>();
    if (d->frame.f == nullptr || d->packet.p == nullptr) throw std::bad_alloc();
    if (open_decoder(d->codec, codec_, par_, time_base_) < 0) return nullptr;
    return d;
  }
  void recycle(std::unique_ptr<TrackDecoder>) {}
  bool decode(TrackDecoder& d, const Input& in, std::size_t from, std::size_t to, RangeOutput* out, bool drain,
              const RangeScheduler& scheduler) const;
  bool took_in(const Input&, const Result& before, const Input&) const { return decoded_whole(before.next); }

 private:
  double packet_frames(const AVPacket& p) const {
    if (p.duration > 0 && frames_per_unit_ > 0.0) return static_cast<double>(p.duration) * frames_per_unit_;
    if (par_->frame_size > 0) return par_->frame_size;
    // ALAC in CAF states no durations: every packet but the last holds the
    // frame length of its magic cookie.
    if (par_->codec_id == AV_CODEC_ID_ALAC) {
      if (const auto n = most_frames_per_packet(*par_)) return *n;
    }
    if (par_->block_align > 0 && is_pcm(par_->codec_id)) return p.size / par_->block_align;
    return 1152.0;
  }
  // Frames the packet should give: its length less what its side data
  // says the decoder skips.
  std::int64_t expected_frames(const AVPacket& p) const {
    std::int64_t frames = std::llround(packet_frames(p));
    std::size_t size = 0;
    if (const std::uint8_t* skip = av_packet_get_side_data(&p, AV_PKT_DATA_SKIP_SAMPLES, &size); skip && size >= 8)
      frames -= static_cast<std::int64_t>(AV_RL32(skip)) + static_cast<std::int64_t>(AV_RL32(skip + 4));
    return frames;
  }
  // Takes every block the decoder has ready into `out` (none: dropped).
  // False where decoding must end: a hard error, or a block that cannot be
  // converted.
  bool receive(TrackDecoder& d, std::int64_t packet, RangeOutput* out) const;

  AVFormatContext* fmt_;
  int stream_index_;
  PrerollRule rule_;
  AVCodecParameters* par_ = nullptr;  // the stream's, as they were before reading
  AVRational time_base_{0, 1};
  const AVCodec* codec_ = nullptr;
  std::size_t stated_channels_ = 0;
  double frames_per_unit_ = 0.0;
  std::unique_ptr<TrackDecoder> first_;
  // The reading thread's.
  PacketPtr packet_;
  std::int64_t next_number_ = 0;
  std::string read_error_;
};

bool PacketCodec::receive(TrackDecoder& d, std::int64_t packet, RangeOutput* out) const {
  AVFrame* frame = d.frame.f;
  for (;;) {
    const int rc = avcodec_receive_frame(d.codec.ctx, frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc == AVERROR_INVALIDDATA) {
      if (out != nullptr) out->note(packet, DecodeEvent::refused, rc);
      continue;
    }
    if (rc < 0) return false;
    if (out == nullptr) {  // the preroll's
      av_frame_unref(frame);
      continue;
    }
    const std::size_t ch = channel_count(frame->ch_layout);
    const auto count = static_cast<std::size_t>(std::max(frame->nb_samples, 0));
    float* at = out->add_frames(packet, count, ch, frame->sample_rate);
    if (at == nullptr) {  // no room: the decode hands over
      av_frame_unref(frame);
      return true;
    }
    const bool converted = count == 0 || convert_frame(frame, ch, at);
    av_frame_unref(frame);
    if (!converted) {
      out->drop_last_frames();
      return false;
    }
  }
}

bool PacketCodec::decode(TrackDecoder& d, const Input& in, std::size_t from, std::size_t to, RangeOutput* out,
                         bool drain, const RangeScheduler& scheduler) const {
  const PacketRun& run = in.packets;
  AVPacket* packet = d.packet.p;
  for (std::size_t i = from; i < to; ++i) {
    if (scheduler.cancelled()) return true;  // never committed
    if (out != nullptr && out->out_of_room) return true;
    const std::int64_t number = run.number(i);
    if (!run.show(i, packet)) {
      av_packet_unref(packet);
      throw std::bad_alloc();
    }
    const int s = avcodec_send_packet(d.codec.ctx, packet);
    av_packet_unref(packet);
    if (out != nullptr) out->note(number, DecodeEvent::sent, s);
    if (s == AVERROR_INVALIDDATA) continue;
    // A hard error ends the track with what came before it.
    if ((s < 0 && s != AVERROR(EAGAIN)) || !receive(d, number, out)) {
      if (out != nullptr) out->note(number, DecodeEvent::ended);
      return true;
    }
  }
  if (drain && avcodec_send_packet(d.codec.ctx, nullptr) >= 0) {
    const std::int64_t after = to < run.size() ? run.number(to) : (run.size() > 0 ? run.number(run.size() - 1) + 1 : in.first);
    if (!receive(d, after, out) && out != nullptr) out->note(after, DecodeEvent::ended);
  }
  return true;
}

}  // namespace

Result<DecodedTrack> decode_packet_ranges(const std::string& path, ProbedFile& probed, int stream_index,
                                          const DecodeStop& should_stop, const DecodeWatch& watch,
                                          const RangePlan& plan, const PrerollRule& rule, DecodeReport* report) {
  using R = Result<DecodedTrack>;
  const AVStream* st = probed.format()->streams[stream_index];
  DecodedTrack track;
  track.bits_per_sample = codec_bits_per_sample(*st->codecpar);
  PacketCodec codec(probed, stream_index, rule);
  if (auto opened = codec.open_first(); !opened) return R::failure(opened.error());
  if (report != nullptr) report->ranges = 0;

  SampleSink sink(track.samples, watch);
  if (!reserve_for_track(sink, probed, st, codec.channels())) return R::failure(sink.error());
  RangesEnd end;
  TrackLayout layout;
  {
    RangeDecode<PacketCodec> ranges(codec, sink, should_stop, plan, report);
    end = ranges.run();
    layout = ranges.layout();
  }
  if (end.stopped) return R::failure(tr("abgebrochen", "stopped"));
  std::string read_error = codec.read_error();
  if (end.handed_over) {
    // The rest on one thread: the file read again from its start, past what
    // the track holds already.
    if (report != nullptr) report->handed_over = true;
    auto again = open_and_probe(path);
    if (!again) return R::failure(again.error());
    PacketLoop loop(*again, stream_index);
    if (auto opened = open_track_decoder(*again->format()->streams[stream_index], loop.decoder()); !opened)
      return R::failure(opened.error());
    layout = TrackLayout{};
    TrackAppender out(sink, layout, sink.size());
    switch (loop.run(out, should_stop)) {
      case PacketLoop::Ended::stopped: return R::failure(tr("abgebrochen", "stopped"));
      case PacketLoop::Ended::too_large: return R::failure(sink.error());
      case PacketLoop::Ended::ended: break;
    }
    read_error = loop.read_error();
  } else if (end.ended) {
    // The packet loop meets a read error only when the track went on to it.
    read_error.clear();
  }
  return track_or_error(track, layout, read_error);
}

}  // namespace qd::detail
