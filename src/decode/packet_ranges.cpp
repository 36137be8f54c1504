// The decoding library's path on several threads. The calling thread reads
// the container once, in order, and cuts the track's packets into ranges of
// about the same length. Each range gets a fresh decoder, which first
// decodes a few packets before the range (its preroll) and drops what they
// give, then its own packets, then goes on over the first packets of the
// next range (the overlap). The ranges decode at the same time; their
// samples are appended to the track in order, as the packet loop appends
// them, with the same stops and errors.
//
// A range's start is never trusted: what the decoder of the range before
// gave over the overlap must equal what the range's own decoder gave for the
// same packets, event for event and bit for bit. Over the overlap both
// decoders see the same packets for as long as the codec's state reaches
// back, so where they agree there, they are in the same state from there on.
// Where they do not (a damaged frame before the range left a bit reservoir
// that the preroll did not rebuild, say), the decoder of the range before,
// which is known to be right, decodes the range again, going on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "decode/audio_file.h"
#include "decode/av_handles.h"
#include "decode/decode_paths.h"
#include "decode/range_buffers.h"
#include "decode/range_output.h"
#include "decode/range_placer.h"
#include "decode/range_scheduler.h"
#include "decode/sample_sink.h"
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

  void append(const AVPacket* p) {
    Record r = record_of(*p);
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

using PacketRunPool = BufferPool<PacketRun>;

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

// A decoder of the track with what it took as the track's layout: the
// first block it gave after its preroll.
struct TrackDecoder {
  CodecCtx codec;
  FramePtr frame;
  PacketPtr packet;
  bool have_layout = false;
  std::size_t channels = 0;
  int rate = 0;
};

// One range: its packets and, once its work is done, what its decoder gave.
struct Range {
  // Set by the reading thread before the range is queued, read-only after.
  PacketRun packets;        // its preroll, its own packets, then its overlap
  std::size_t preroll = 0;  // packets before its own
  std::size_t own = 0;      // its own packets
  std::size_t overlap = 0;  // the next range's packets after them
  std::int64_t first = 0;   // the number of its first own packet in the track
  bool last = false;        // the track's last range: the decoder is drained
  double frames = 0.0;      // estimated, of its own packets
  std::int64_t expected = 0;  // frames its own packets should give, as their headers say
  std::size_t region = RangePlacer::none;  // where its region begins in the track

  // Written by its work (or, when its start did not prove itself, by its
  // commit), then read by its commit and the commit of the range after.
  RangeOutput out;   // its own packets
  RangeOutput next;  // the overlap, by the same decoder going on
  std::unique_ptr<TrackDecoder> decoder;  // at the end of the overlap
  int open_error = 0;                     // its decoder could not be opened
};

class PacketRangeDecode {
 public:
  PacketRangeDecode(ProbedFile& probed, int stream_index, const DecodeStop& should_stop, const DecodeWatch& watch,
                    const RangePlan& plan, const PrerollRule& rule, DecodeReport* report)
      : fmt_(probed.format()),
        probed_(probed),
        stream_index_(stream_index),
        should_stop_(should_stop),
        rule_(rule),
        plan_(plan),
        threads_(range_threads(plan)),
        range_samples_(range_samples(plan)),
        report_(report),
        sink_(track_.samples, watch) {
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
  }
  ~PacketRangeDecode() { avcodec_parameters_free(&par_); }
  PacketRangeDecode(const PacketRangeDecode&) = delete;
  PacketRangeDecode& operator=(const PacketRangeDecode&) = delete;

  Result<DecodedTrack> run();

 private:
  // ---- the reading thread (the caller) ----
  // False when the caller asked to stop.
  bool read_container(RangeScheduler& scheduler);
  std::unique_ptr<Range> start_range(std::int64_t first);
  void remember(const AVPacket* p);
  std::size_t preroll_for() const;
  double packet_frames(const AVPacket* p) const;
  // Frames the packet should give: its length less what its side data
  // says the decoder skips.
  std::int64_t expected_frames(const AVPacket* p) const;
  void cut(RangeScheduler& scheduler, std::int64_t first);
  // Counts a packet into the overlap of `pending_`; true once it is long
  // enough.
  bool overlap_complete(int payload_bytes);
  void submit(RangeScheduler& scheduler, std::unique_ptr<Range> range);

  // ---- any thread: the work of ranges ----
  void work(Range& r, const RangeScheduler& scheduler);
  // Decodes packets [from, to) of the range's run with `d` into `out` (none:
  // the preroll, whose output is dropped), draining the decoder at the end
  // when `drain`. Notes an `ended` event where decoding must stop.
  void decode(TrackDecoder& d, const Range& r, std::size_t from, std::size_t to, RangeOutput* out, bool drain,
              const RangeScheduler& scheduler) const;
  bool receive(TrackDecoder& d, std::int64_t packet, RangeOutput* out) const;
  std::unique_ptr<TrackDecoder> open(int& error) const;

  // ---- the commits: one at a time, in the order of the ranges ----
  bool commit(Range& r, const RangeScheduler& scheduler);

  // Set before the threads start, read-only after.
  AVFormatContext* fmt_;
  ProbedFile& probed_;
  int stream_index_;
  const DecodeStop& should_stop_;
  const PrerollRule rule_;
  const RangePlan plan_;
  const unsigned threads_;
  const std::size_t range_samples_;
  AVCodecParameters* par_ = nullptr;  // the stream's, as they were before reading
  AVRational time_base_{0, 1};
  const AVCodec* codec_ = nullptr;
  std::size_t keep_recent_ = 0;
  std::size_t stated_channels_ = 0;  // as the stream's parameters say
  double range_frames_ = 0.0;
  double frames_per_unit_ = 0.0;
  std::unique_ptr<TrackDecoder> first_decoder_;  // opened by the caller, taken by the first range's work
  DecodeReport* report_;

  // Shared by the threads, each with a lock of its own.
  FloatsPool floats_;    // for the ranges' own samples, about a range long
  FloatsPool overlaps_;  // for their overlaps, a few packets long
  PacketRunPool runs_;

  // The reading thread only.
  std::deque<std::unique_ptr<Range>> ranges_;  // every range queued: they outlive the scheduler
  std::unique_ptr<Range> cur_;                 // taking packets as its own
  std::unique_ptr<Range> pending_;             // cut, taking the packets of its overlap
  int overlap_reach_ = 0;                      // payload bytes its overlap still has to reach
  int overlap_met_at_ = -1;                    // its packets when the rule was met
  PacketRun recent_, recent_spare_;            // the last packets read, for prerolls
  std::int64_t next_packet_ = 0;
  std::string read_error_;

  // The commits only (read by the caller once the scheduler has finished).
  DecodedTrack track_;
  SampleSink sink_;
  std::optional<RangePlacer> placer_;  // once the track's buffer is reserved
  Range* committed_ = nullptr;  // the range committed last
  bool have_layout_ = false;
  std::size_t channels_ = 0;
  std::uint32_t rate_ = 0;
  bool stopped_ = false;  // the track ended before the container did
  bool too_large_ = false;
  int open_error_ = 0;
  std::size_t redecoded_ = 0;
};

std::unique_ptr<TrackDecoder> PacketRangeDecode::open(int& error) const {
  auto d = std::make_unique<TrackDecoder>();
  if (d->frame.f == nullptr || d->packet.p == nullptr) throw std::bad_alloc();
  error = open_decoder(d->codec, codec_, par_, time_base_);
  return d;
}

double PacketRangeDecode::packet_frames(const AVPacket* p) const {
  if (p->duration > 0 && frames_per_unit_ > 0.0) return static_cast<double>(p->duration) * frames_per_unit_;
  if (par_->frame_size > 0) return par_->frame_size;
  if (par_->block_align > 0 && is_pcm(par_->codec_id)) return p->size / par_->block_align;
  return 1152.0;
}

std::int64_t PacketRangeDecode::expected_frames(const AVPacket* p) const {
  std::int64_t frames = std::llround(packet_frames(p));
  std::size_t size = 0;
  if (const std::uint8_t* skip = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &size); skip && size >= 8)
    frames -= static_cast<std::int64_t>(AV_RL32(skip)) + static_cast<std::int64_t>(AV_RL32(skip + 4));
  return frames;
}

std::size_t PacketRangeDecode::preroll_for() const {
  const std::size_t have = std::min(recent_.size(), keep_recent_);
  if (plan_.preroll >= 0) return std::min<std::size_t>(static_cast<std::size_t>(plan_.preroll), have);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(rule_.packets), have);
  for (long reach = rule_.reach_bytes; reach > 0 && n < have; ++n) {
    reach -= std::max(0, recent_.bytes_of(recent_.size() - 1 - n) - rule_.overhead_bytes);
  }
  return n;
}

bool PacketRangeDecode::overlap_complete(int payload_bytes) {
  const int count = static_cast<int>(++pending_->overlap);
  if (plan_.overlap >= 0) return count >= plan_.overlap;
  // The packets the preroll rule would take, counted forward from the
  // range's start, and one more.
  if (overlap_met_at_ < 0) {
    if (count > rule_.packets) overlap_reach_ -= std::max(0, payload_bytes - rule_.overhead_bytes);
    if (count >= rule_.packets && overlap_reach_ <= 0) overlap_met_at_ = count;
  }
  return overlap_met_at_ >= 0 && count > overlap_met_at_;
}

std::unique_ptr<Range> PacketRangeDecode::start_range(std::int64_t first) {
  auto r = std::make_unique<Range>();
  r->packets = runs_.take();
  r->first = first;
  r->preroll = preroll_for();
  for (std::size_t i = recent_.size() - r->preroll; i < recent_.size(); ++i) r->packets.append(recent_, i);
  return r;
}

// Keeps the last `keep_recent_` packets, copying them to the front now and
// then.
void PacketRangeDecode::remember(const AVPacket* p) {
  recent_.append(p);
  if (recent_.size() >= 2 * keep_recent_ + 32) {
    recent_spare_.clear();
    for (std::size_t i = recent_.size() - keep_recent_; i < recent_.size(); ++i) recent_spare_.append(recent_, i);
    std::swap(recent_, recent_spare_);
  }
}

void PacketRangeDecode::submit(RangeScheduler& scheduler, std::unique_ptr<Range> range) {
  Range* r = range.get();
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(r->expected, 0)) * stated_channels_;
  r->region = placer_->assign(expected, r->out.samples);
  // A spill of its own that rarely grows: room for the whole range, or, past
  // a region, for what a range runs long by.
  r->out.expected = r->region != RangePlacer::none ? 16384 : range_samples_ + range_samples_ / 16 + 16384;
  ranges_.push_back(std::move(range));
  if (report_ != nullptr) ++report_->ranges;
  scheduler.add([this, r, &scheduler] { work(*r, scheduler); }, [this, r, &scheduler] { return commit(*r, scheduler); });
}

// Ends the current range before the packet numbered `first`: it waits for
// its overlap, the packets after it, and a new range begins.
void PacketRangeDecode::cut(RangeScheduler& scheduler, std::int64_t first) {
  cur_->own = cur_->packets.size() - cur_->preroll;
  pending_ = std::move(cur_);
  overlap_reach_ = rule_.reach_bytes;
  overlap_met_at_ = rule_.packets <= 0 && rule_.reach_bytes <= 0 ? 0 : -1;
  cur_ = start_range(first);
  if (plan_.overlap == 0) submit(scheduler, std::move(pending_));
}

bool PacketRangeDecode::read_container(RangeScheduler& scheduler) {
  PacketPtr packet;
  if (packet.p == nullptr) throw std::bad_alloc();
  cur_ = start_range(0);
  for (;;) {
    if (scheduler.stop_requested()) return false;
    if (scheduler.ended()) break;  // the track ended in a range before
    const int rc = av_read_frame(fmt_, packet.p);
    if (rc == AVERROR_EOF || (rc < 0 && is_io_error(rc))) break;
    if (rc < 0) {
      read_error_ = av_error_text(rc);
      break;
    }
    if (packet.p->stream_index != stream_index_) {
      av_packet_unref(packet.p);
      continue;
    }
    const std::int64_t number = next_packet_++;
    // A range is cut once it is long enough and the one before has its
    // overlap: every overlap lies within the range after it.
    if (pending_ == nullptr && cur_->frames >= range_frames_) cut(scheduler, number);
    if (pending_ != nullptr) {
      pending_->packets.append(packet.p);
      if (overlap_complete(packet.p->size)) submit(scheduler, std::move(pending_));
    }
    cur_->frames += packet_frames(packet.p);
    cur_->expected += expected_frames(packet.p);
    if (keep_recent_ > 0) remember(packet.p);
    cur_->packets.append(packet.p);
    av_packet_unref(packet.p);
  }
  if (pending_ != nullptr) submit(scheduler, std::move(pending_));  // its overlap runs to the end
  cur_->own = cur_->packets.size() - cur_->preroll;
  cur_->last = true;
  submit(scheduler, std::move(cur_));
  return true;
}

bool PacketRangeDecode::receive(TrackDecoder& d, std::int64_t packet, RangeOutput* out) const {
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
    const int fr = frame->sample_rate;
    if (!d.have_layout) {
      d.have_layout = true;
      d.channels = ch;
      d.rate = fr;
    } else if (ch != d.channels || fr != d.rate) {
      // A chained stream changed its layout: the track ends before it.
      av_frame_unref(frame);
      return false;
    }
    const auto count = static_cast<std::size_t>(std::max(frame->nb_samples, 0));
    float* at = out->add_frames(packet, count, ch, fr);
    const bool converted = count == 0 || convert_frame(frame, ch, at);
    av_frame_unref(frame);
    if (!converted) {
      out->drop_last_frames();
      return false;
    }
  }
}

void PacketRangeDecode::decode(TrackDecoder& d, const Range& r, std::size_t from, std::size_t to,
                               RangeOutput* out, bool drain, const RangeScheduler& scheduler) const {
  // Packet i of the run is packet first - preroll + i of the track.
  const std::int64_t base = r.first - static_cast<std::int64_t>(r.preroll);
  AVPacket* packet = d.packet.p;
  for (std::size_t i = from; i < to; ++i) {
    if (scheduler.cancelled()) return;  // never committed
    const std::int64_t number = base + static_cast<std::int64_t>(i);
    if (!r.packets.show(i, packet)) {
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
      return;
    }
  }
  if (drain && avcodec_send_packet(d.codec.ctx, nullptr) >= 0) {
    const std::int64_t after = base + static_cast<std::int64_t>(to);
    if (!receive(d, after, out) && out != nullptr) out->note(after, DecodeEvent::ended);
  }
}

void PacketRangeDecode::work(Range& r, const RangeScheduler& scheduler) {
  if (r.region == RangePlacer::none) r.out.samples.spill = floats_.take();
  r.next.samples.spill = overlaps_.take();
  std::unique_ptr<TrackDecoder> d;
  if (r.first == 0) {
    d = std::move(first_decoder_);  // the first range's only
  } else {
    d = open(r.open_error);
    if (r.open_error < 0) return;
  }
  const std::size_t own_end = r.preroll + r.own;
  decode(*d, r, 0, r.preroll, nullptr, false, scheduler);
  decode(*d, r, r.preroll, own_end, &r.out, r.last, scheduler);
  if (!r.last && !r.out.has_ended()) decode(*d, r, own_end, own_end + r.overlap, &r.next, false, scheduler);
  r.decoder = std::move(d);
}

bool PacketRangeDecode::commit(Range& r, const RangeScheduler& scheduler) {
  if (r.open_error < 0) {
    open_error_ = r.open_error;
    return false;
  }
  if (Range* before = committed_) {
    const std::int64_t limit = r.first + static_cast<std::int64_t>(before->overlap);
    if (!decoded_whole(before->next) || !same_start(before->next, r.out, limit)) {
      // The decoder of the range before is right to the end of its
      // overlap: it decodes this range again, going on from there.
      ++redecoded_;
      r.out.recycle(floats_);
      r.next.clear();
      r.out = std::move(before->next);
      before->next = RangeOutput{};
      r.out.expected = range_samples_;
      r.decoder = std::move(before->decoder);
      if (!r.out.has_ended()) {
        const std::size_t own_end = r.preroll + r.own;
        decode(*r.decoder, r, r.preroll + before->overlap, own_end, &r.out, r.last, scheduler);
        if (!r.last && !r.out.has_ended())
          decode(*r.decoder, r, own_end, own_end + r.overlap, &r.next, false, scheduler);
      }
      if (scheduler.cancelled()) return false;  // cut short: the decode ended meanwhile
    }
    before->decoder.reset();
    before->next.recycle(overlaps_);
  }
  committed_ = &r;
  if (r.out.any_frames()) {
    const auto ch = static_cast<std::size_t>(r.out.channels());
    const auto fr = static_cast<std::uint32_t>(std::max<std::int64_t>(r.out.rate(), 0));
    if (!have_layout_) {
      have_layout_ = true;
      channels_ = ch;
      rate_ = fr;
    } else if (ch != channels_ || fr != rate_) {
      // A chained stream changed its layout: the track ends before it.
      stopped_ = true;
      return false;
    }
  }
  const Committed done = placer_->commit(r.out, r.region, floats_, channels_, rate_);
  if (done == Committed::too_large) too_large_ = true;
  if (done == Committed::ended) stopped_ = true;
  runs_.give(std::move(r.packets));
  return done == Committed::go_on;
}

Result<DecodedTrack> PacketRangeDecode::run() {
  using R = Result<DecodedTrack>;
  const AVStream* st = fmt_->streams[stream_index_];
  const std::size_t channels = channel_count(par_->ch_layout);
  stated_channels_ = channels;
  track_.bits_per_sample = codec_bits_per_sample(*par_);
  channels_ = channels;
  rate_ = par_->sample_rate > 0 ? static_cast<std::uint32_t>(par_->sample_rate) : 0;

  // The first range's decoder is opened here, so that a decoder that
  // cannot be opened fails the decode as it does on one thread.
  first_decoder_ = std::make_unique<TrackDecoder>();
  if (first_decoder_->frame.f == nullptr || first_decoder_->packet.p == nullptr) throw std::bad_alloc();
  auto opened = open_track_decoder(*st, first_decoder_->codec);
  if (!opened) return R::failure(opened.error());
  codec_ = *opened;

  range_frames_ = static_cast<double>(range_samples_) / static_cast<double>(std::max<std::size_t>(channels, 1));
  keep_recent_ = plan_.preroll >= 0 ? static_cast<std::size_t>(plan_.preroll)
                                    : (rule_.packets > 0 || rule_.reach_bytes > 0 ? kMaxPreroll : 0);
  frames_per_unit_ = time_base_.den > 0 && time_base_.num > 0 && rate_ > 0
                         ? av_q2d(time_base_) * static_cast<double>(rate_)
                         : 0.0;
  if (report_ != nullptr) report_->ranges = 0;

  if (!reserve_for_track(sink_, probed_, st, channels)) return R::failure(sink_.error());
  placer_.emplace(sink_);

  {
    RangeScheduler scheduler(std::size_t{threads_} + 2, threads_ - 1, should_stop_);
    try {
      if (!read_container(scheduler) || !scheduler.finish()) {
        scheduler.end();
        return R::failure(tr("abgebrochen", "stopped"));
      }
    } catch (...) {
      scheduler.end();
      throw;
    }
  }
  if (report_ != nullptr) report_->redecoded = redecoded_;
  // No range writes any more: what the commits held back goes in.
  if (open_error_ >= 0 && !too_large_ && !placer_->finish(channels_, rate_)) too_large_ = true;
  placer_->tell(report_);

  if (open_error_ < 0) return R::failure(av_error_text(open_error_));
  if (too_large_) return R::failure(sink_.error());
  // A read error ends the track as the end of the file does; the packet
  // loop fails with it when the track went on to it and holds nothing.
  if (!read_error_.empty() && !stopped_ && track_.samples.empty()) return R::failure(read_error_);
  if (channels_ == 0 || rate_ == 0 || track_.samples.empty()) {
    return R::failure(tr("keine Audiodaten", "no audio data"));
  }
  track_.channels = channels_;
  track_.sample_rate = rate_;
  return R(std::move(track_));
}

}  // namespace

Result<DecodedTrack> decode_packet_ranges(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan, const PrerollRule& rule,
                                          DecodeReport* report) {
  PacketRangeDecode decode(probed, stream_index, should_stop, watch, plan, rule, report);
  return decode.run();
}

}  // namespace qd::detail
