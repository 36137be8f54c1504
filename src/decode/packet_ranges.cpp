// The decoding library's path on several threads. The calling thread reads
// the container once, in order, and cuts the track's packets into ranges of
// about the same length; each range gets its own decoder, which first
// decodes a few packets before the range (its preroll, shared with the
// range before) and drops what they give, so that it starts the range in
// the state one decoder running from the start would be in. The ranges
// decode at the same time; their samples are appended to the track in
// order, as the packet loop appends them, with the same stops and errors.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

#include "decode/audio_file.h"
#include "decode/av_handles.h"
#include "decode/decode_paths.h"
#include "decode/range_buffers.h"
#include "decode/range_scheduler.h"
#include "decode/sample_sink.h"
#include "i18n/i18n.h"
#include "system/cpus.h"

namespace qd::detail {

namespace {

// Samples a range aims at: 1 MB of floats, about three seconds of stereo.
// Longer ranges would keep more in memory until their turn; shorter ones
// would spend more on their prerolls.
constexpr std::size_t kRangeSamples = std::size_t{1} << 18;
constexpr unsigned kMaxThreads = 8;
constexpr int kPcmPacketBytes = 1 << 16;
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
      side_.push_back(Side{sd.type, put(sd.data, sd.size), sd.size});
    }
    r.side_end = side_.size();
    packets_.push_back(r);
  }

  // Copies packet `i` of another run.
  void append(const PacketRun& from, std::size_t i) {
    Record r = from.packets_[i];
    r.offset = put(from.bytes_.data() + r.offset, static_cast<std::size_t>(std::max(r.size, 0)));
    r.side_begin = side_.size();
    for (std::size_t k = from.packets_[i].side_begin; k < from.packets_[i].side_end; ++k) {
      const Side& sd = from.side_[k];
      side_.push_back(Side{sd.type, put(from.bytes_.data() + sd.offset, sd.size), sd.size});
    }
    r.side_end = side_.size();
    packets_.push_back(r);
  }

  // Makes the blank packet `out` show packet `i`: its bytes stay here, so
  // the decoder copies them when it takes the packet. `out` is unreferenced
  // once sent.
  bool show(std::size_t i, AVPacket* out) const {
    const Record& r = packets_[i];
    out->data = r.had_data ? const_cast<std::uint8_t*>(bytes_.data()) + r.offset : nullptr;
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

  // Appends `n` bytes and zeroed padding, as the reader pads its packets;
  // gives where they begin.
  std::size_t put(const std::uint8_t* data, std::size_t n) {
    const std::size_t at = bytes_.size();
    if (n > 0) bytes_.insert(bytes_.end(), data, data + n);
    bytes_.insert(bytes_.end(), AV_INPUT_BUFFER_PADDING_SIZE, std::uint8_t{0});
    return at;
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<Record> packets_;
  std::vector<Side> side_;
};

using PacketRunPool = BufferPool<PacketRun>;

// One range: its packets (the preroll first) and, once decoded, its samples
// and how its frames ended.
struct Range {
  PacketRun packets;
  std::size_t first = 0;    // packets before it are not decoded
  std::size_t preroll = 0;  // packets after `first` whose samples are dropped
  bool last = false;        // the decoder is drained at the end
  double frames = 0.0;      // estimated, of the packets after the preroll
  std::size_t expected_samples = 0;

  Floats out;
  bool any_frame = false;  // a frame after the preroll came out
  std::size_t channels = 0;
  int rate = 0;            // of the first such frame
  bool ended = false;      // the track ends in this range, after `out`
  int open_error = 0;      // the range's decoder could not be opened
  // The decoder refused a packet of the preroll. One decoder running from
  // the start keeps what it had before such a packet (a damaged file's MP3
  // frames may draw on a reservoir from before the damage), which the
  // preroll does not reach: the range is decoded again when committed, by
  // the decoder of the range before, which ends where this one begins.
  bool unsure = false;
  std::shared_ptr<CodecCtx> decoder;  // kept for the range after
};

// Decodes the range the way the packet loop decodes the same packets; what
// the preroll gives is dropped.
void decode_range(Range& r, CodecCtx& dec, const RangeScheduler& scheduler) {
  FramePtr frame;
  if (frame.f == nullptr) throw std::bad_alloc();
  // Takes every frame the decoder has ready; false when the track ends.
  auto drain = [&](bool keep) -> bool {
    for (;;) {
      const int rc = avcodec_receive_frame(dec.ctx, frame.f);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc == AVERROR_INVALIDDATA) {
        if (!keep) r.unsure = true;
        continue;
      }
      if (rc < 0) return false;
      if (!keep) {
        av_frame_unref(frame.f);
        continue;
      }
      const std::size_t ch = channel_count(frame.f->ch_layout);
      const int fr = frame.f->sample_rate;
      if (!r.any_frame) {
        r.any_frame = true;
        r.channels = ch;
        r.rate = fr;
      } else if (ch != r.channels || fr != r.rate) {
        av_frame_unref(frame.f);
        return false;
      }
      const std::size_t n = static_cast<std::size_t>(std::max(frame.f->nb_samples, 0)) * ch;
      if (n > 0) {
        float* at = r.out.grow(n, r.expected_samples);
        if (!convert_frame(frame.f, ch, at)) {
          r.out.size -= n;
          av_frame_unref(frame.f);
          return false;
        }
      }
      av_frame_unref(frame.f);
    }
  };
  PacketPtr packet;
  if (packet.p == nullptr) throw std::bad_alloc();
  const std::size_t count = r.packets.size();
  for (std::size_t i = r.first; i < count; ++i) {
    if (scheduler.cancelled()) return;
    const bool keep = i >= r.first + r.preroll;
    if (!r.packets.show(i, packet.p)) {
      av_packet_unref(packet.p);
      throw std::bad_alloc();
    }
    const int s = avcodec_send_packet(dec.ctx, packet.p);
    av_packet_unref(packet.p);
    if (s == AVERROR_INVALIDDATA) {
      if (!keep) r.unsure = true;
      continue;
    }
    // A hard error, in the preroll too: the range before ends there as
    // well, and this one is never appended.
    if ((s < 0 && s != AVERROR(EAGAIN)) || !drain(keep)) {
      r.ended = true;
      return;
    }
  }
  if (r.last && avcodec_send_packet(dec.ctx, nullptr) >= 0) drain(true);
}

}  // namespace

Result<DecodedTrack> decode_packet_ranges(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan,
                                          const PrerollRule& rule) {
  using R = Result<DecodedTrack>;
  AVFormatContext* fmt = probed.format();
  AVStream* st = fmt->streams[stream_index];
  const AVCodecParameters* par = st->codecpar;

  DecodedTrack track;
  std::size_t channels = channel_count(par->ch_layout);
  std::uint32_t rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
  track.bits_per_sample = codec_bits_per_sample(*par);

  // The first range's decoder is opened here, so that a decoder that
  // cannot be opened fails the decode as it does on one thread.
  auto first_decoder = std::make_shared<CodecCtx>();
  auto opened = open_track_decoder(*st, *first_decoder);
  if (!opened) return R::failure(opened.error());
  const AVCodec* codec = *opened;

  const unsigned threads =
      plan.threads > 0 ? plan.threads : std::min(usable_cpus(), kMaxThreads);
  const std::size_t range_samples = plan.range_samples > 0 ? plan.range_samples : kRangeSamples;
  const double range_frames =
      static_cast<double>(range_samples) / static_cast<double>(std::max<std::size_t>(channels, 1));
  const std::size_t keep_recent =
      plan.preroll >= 0 ? static_cast<std::size_t>(plan.preroll)
                        : (rule.packets > 0 || rule.reach_bytes > 0 ? kMaxPreroll : 0);
  // The last packets read (up to `keep_recent` of them, at the end of
  // `recent`), for the next range's preroll.
  PacketRun recent;
  const auto recent_count = [&] { return std::min(recent.size(), keep_recent); };
  const auto preroll_for = [&]() -> std::size_t {
    const std::size_t have = recent_count();
    if (plan.preroll >= 0) return std::min<std::size_t>(static_cast<std::size_t>(plan.preroll), have);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(rule.packets), have);
    for (long reach = rule.reach_bytes; reach > 0 && n < have; ++n) {
      reach -= std::max(0, recent.bytes_of(recent.size() - 1 - n) - rule.overhead_bytes);
    }
    return n;
  };
  // Frames a packet holds, for cutting the ranges.
  const double frames_per_unit = st->time_base.den > 0 && st->time_base.num > 0 && rate > 0
                                     ? av_q2d(st->time_base) * static_cast<double>(rate)
                                     : 0.0;
  // The reading thread cuts by what the container states: `channels` is the
  // commits' once the ranges run.
  const std::size_t stated_channels = channels;
  const auto packet_frames = [&](const AVPacket* p) -> double {
    if (p->duration > 0 && frames_per_unit > 0.0) return static_cast<double>(p->duration) * frames_per_unit;
    if (par->frame_size > 0) return par->frame_size;
    if (par->block_align > 0 && stated_channels > 0 && is_pcm(par->codec_id)) return p->size / par->block_align;
    return 1152.0;
  };

  // What the appended ranges left; written by the commits only, one at a
  // time, and read once the scheduler has finished.
  bool have_layout = false;
  std::size_t first_channels = 0;
  int first_rate = 0;
  bool stopped = false;  // the track ended before the container did
  bool too_large = false;
  int open_error = 0;
  std::shared_ptr<CodecCtx> last_decoder;  // of the range committed last

  FloatsPool pool;
  PacketRunPool runs;
  std::deque<std::unique_ptr<Range>> ranges;  // outlive the scheduler
  SampleSink sink(track.samples, watch);
  if (!reserve_for_track(sink, probed, st, channels)) return R::failure(sink.error());
  RangeScheduler scheduler(std::size_t{threads} + 2);
  RangeThreads helpers(scheduler, threads - 1);

  const auto commit = [&](Range& r) -> bool {
    if (r.unsure && last_decoder) {
      r.first += r.preroll;
      r.preroll = 0;
      r.out.size = 0;
      r.any_frame = false;
      r.ended = false;
      r.open_error = 0;
      decode_range(r, *last_decoder, scheduler);
      r.decoder = std::move(last_decoder);
    }
    last_decoder = std::move(r.decoder);
    if (r.open_error != 0) {
      open_error = r.open_error;
      return false;
    }
    if (r.any_frame) {
      if (!have_layout) {
        have_layout = true;
        first_channels = r.channels;
        first_rate = r.rate;
      } else if (r.channels != first_channels || r.rate != first_rate) {
        // A chained stream changed its layout: the track ends before it.
        stopped = true;
        return false;
      }
      channels = r.channels;
      rate = r.rate > 0 ? static_cast<std::uint32_t>(r.rate) : 0;
    }
    const std::size_t n = r.out.size;
    if (n > 0 && !sink.append(r.out.data.get(), n, r.channels, rate)) {
      too_large = true;
      return false;
    }
    pool.give(std::move(r.out));
    if (r.packets.size() > 0) runs.give(std::move(r.packets));
    if (r.ended) {
      stopped = true;
      return false;
    }
    return true;
  };

  if (plan.ranges != nullptr) *plan.ranges = 0;
  const auto submit = [&](std::unique_ptr<Range> range) {
    Range* r = range.get();
    if (plan.ranges != nullptr) ++*plan.ranges;
    ranges.push_back(std::move(range));
    std::shared_ptr<CodecCtx> dec = std::move(first_decoder);
    scheduler.add(
        [&, r, dec]() mutable {
          r->out = pool.take();
          if (!dec) {
            dec = std::make_shared<CodecCtx>();
            if (int err = open_decoder(*dec, codec, par, st->time_base); err < 0) {
              r->open_error = err;
              return;
            }
          }
          decode_range(*r, *dec, scheduler);
          r->decoder = std::move(dec);
          if (!r->unsure) runs.give(std::move(r->packets));
        },
        [&, r] { return commit(*r); });
  };

  auto start_range = [&] {
    auto r = std::make_unique<Range>();
    r->packets = runs.take();
    // Room for a range that runs a little long, so that it rarely grows.
    r->expected_samples = range_samples + range_samples / 16 + 16384;
    r->preroll = preroll_for();
    for (std::size_t i = recent.size() - r->preroll; i < recent.size(); ++i) r->packets.append(recent, i);
    return r;
  };
  // Keeps the last `keep_recent` packets, copying them to the front now and
  // then.
  PacketRun recent_spare;
  const auto remember = [&](const AVPacket* p) {
    recent.append(p);
    if (recent.size() >= 2 * keep_recent + 32) {
      recent_spare.clear();
      for (std::size_t i = recent.size() - keep_recent; i < recent.size(); ++i) recent_spare.append(recent, i);
      std::swap(recent, recent_spare);
    }
  };

  // The WAV reader hands out 4 KB packets unless told otherwise: that is
  // 25,000 packets for ten minutes, and reading them would hold the ranges
  // up. PCM converts sample by sample, so larger packets give the same
  // samples.
  if (is_pcm(par->codec_id) && fmt->iformat != nullptr && std::string_view(fmt->iformat->name) == "wav" &&
      fmt->priv_data != nullptr) {
    (void)av_opt_set_int(fmt->priv_data, "max_size", kPcmPacketBytes, 0);
  }

  std::string read_error;
  PacketPtr packet;
  if (packet.p == nullptr) throw std::bad_alloc();
  std::unique_ptr<Range> cur = start_range();
  try {
    for (;;) {
      if (should_stop && should_stop()) {
        scheduler.end();
        return R::failure(tr("abgebrochen", "stopped"));
      }
      if (scheduler.ended()) break;  // the track ended in a range before
      const int rc = av_read_frame(fmt, packet.p);
      if (rc == AVERROR_EOF || (rc < 0 && is_io_error(rc))) break;
      if (rc < 0) {
        read_error = av_error_text(rc);
        break;
      }
      if (packet.p->stream_index != stream_index) {
        av_packet_unref(packet.p);
        continue;
      }
      if (cur->frames >= range_frames) {
        submit(std::move(cur));
        cur = start_range();
      }
      cur->frames += packet_frames(packet.p);
      if (keep_recent > 0) remember(packet.p);
      cur->packets.append(packet.p);
      av_packet_unref(packet.p);
    }
    cur->last = true;
    submit(std::move(cur));
    scheduler.finish();
  } catch (...) {
    scheduler.end();
    throw;
  }

  if (open_error != 0) return R::failure(av_error_text(open_error));
  if (too_large) return R::failure(sink.error());
  // The packet loop meets a read error only when the track went on to it.
  if (!read_error.empty() && !stopped) return R::failure(read_error);
  if (channels == 0 || rate == 0 || track.samples.empty()) {
    return R::failure(tr("keine Audiodaten", "no audio data"));
  }
  track.channels = channels;
  track.sample_rate = rate;
  return R(std::move(track));
}

}  // namespace qd::detail
