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

struct PacketList {
  std::vector<AVPacket*> packets;
  PacketList() = default;
  PacketList(const PacketList&) = delete;
  PacketList& operator=(const PacketList&) = delete;
  ~PacketList() { clear(); }
  void clear() {
    for (AVPacket*& p : packets) av_packet_free(&p);
    packets.clear();
  }
};

// One range: its packets (the preroll first) and, once decoded, its samples
// and how its frames ended.
struct Range {
  PacketList packets;
  std::size_t preroll = 0;  // leading packets whose samples are dropped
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
void decode_range(Range& r, CodecCtx& dec, const std::atomic<bool>& cancelled) {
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
  const std::size_t count = r.packets.packets.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (cancelled.load(std::memory_order_relaxed)) return;
    const bool keep = i >= r.preroll;
    const int s = avcodec_send_packet(dec.ctx, r.packets.packets[i]);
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

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return R::failure("unsupported feature: core (codec): unsupported audio codec");
  // The first range's decoder is opened here, so that a decoder that
  // cannot be opened fails the decode as it does on one thread.
  auto first_decoder = std::make_shared<CodecCtx>();
  if (int err = open_decoder(*first_decoder, codec, par, st->time_base); err < 0) {
    return R::failure(av_error_text(err));
  }

  const unsigned threads =
      plan.threads > 0 ? plan.threads : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  const std::size_t range_samples = plan.range_samples > 0 ? plan.range_samples : kRangeSamples;
  const double range_frames =
      static_cast<double>(range_samples) / static_cast<double>(std::max<std::size_t>(channels, 1));
  const auto preroll_for = [&](const std::deque<AVPacket*>& recent) -> std::size_t {
    if (plan.preroll >= 0) return std::min<std::size_t>(static_cast<std::size_t>(plan.preroll), recent.size());
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(rule.packets), recent.size());
    for (long reach = rule.reach_bytes; reach > 0 && n < recent.size(); ++n) {
      reach -= std::max(0, recent[recent.size() - 1 - n]->size - rule.overhead_bytes);
    }
    return n;
  };
  const std::size_t keep_recent =
      plan.preroll >= 0 ? static_cast<std::size_t>(plan.preroll)
                        : (rule.packets > 0 || rule.reach_bytes > 0 ? kMaxPreroll : 0);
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

  std::atomic<bool> cancelled{false};
  FloatsPool pool;
  std::deque<std::unique_ptr<Range>> ranges;  // outlive the scheduler
  SampleSink sink(track.samples, watch.release);
  if (!reserve_for_track(sink, probed, st, channels)) return R::failure(sink.error());
  RangeScheduler scheduler(threads, std::size_t{threads} + 2);

  const auto commit = [&](Range& r) -> bool {
    if (r.unsure && last_decoder) {
      for (std::size_t i = 0; i < r.preroll; ++i) av_packet_free(&r.packets.packets[i]);
      r.packets.packets.erase(r.packets.packets.begin(),
                              r.packets.packets.begin() + static_cast<std::ptrdiff_t>(r.preroll));
      r.preroll = 0;
      r.out.size = 0;
      r.any_frame = false;
      r.ended = false;
      r.open_error = 0;
      decode_range(r, *last_decoder, cancelled);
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
    if (n > 0) {
      if (!sink.room(n)) {
        too_large = true;
        return false;
      }
      const std::size_t at = track.samples.size();
      track.samples.resize(at + n);
      std::memcpy(track.samples.data() + at, r.out.data.get(), n * sizeof(float));
      if (watch.appended) watch.appended({track.samples.data() + at, n}, r.channels, rate);
    }
    pool.give(std::move(r.out));
    r.packets.clear();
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
          decode_range(*r, *dec, cancelled);
          r->decoder = std::move(dec);
          if (!r->unsure) r->packets.clear();
        },
        [&, r] { return commit(*r); });
  };

  std::deque<AVPacket*> recent;  // references to the last packets read
  struct Recent {
    std::deque<AVPacket*>& q;
    ~Recent() {
      for (AVPacket*& p : q) av_packet_free(&p);
    }
  } recent_owner{recent};
  auto start_range = [&] {
    auto r = std::make_unique<Range>();
    // Room for a range that runs a little long, so that it rarely grows.
    r->expected_samples = range_samples + range_samples / 16 + 16384;
    r->preroll = preroll_for(recent);
    for (std::size_t i = recent.size() - r->preroll; i < recent.size(); ++i) {
      AVPacket* p = av_packet_clone(recent[i]);
      if (p == nullptr) throw std::bad_alloc();
      r->packets.packets.push_back(p);
    }
    return r;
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
        cancelled.store(true, std::memory_order_relaxed);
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
      if (keep_recent > 0) {
        AVPacket* ref = av_packet_clone(packet.p);
        if (ref == nullptr) throw std::bad_alloc();
        recent.push_back(ref);
        if (recent.size() > keep_recent) {
          av_packet_free(&recent.front());
          recent.pop_front();
        }
      }
      AVPacket* own = av_packet_alloc();
      if (own == nullptr) throw std::bad_alloc();
      av_packet_move_ref(own, packet.p);
      cur->packets.packets.push_back(own);
    }
    cur->last = true;
    submit(std::move(cur));
    scheduler.finish();
  } catch (...) {
    cancelled.store(true, std::memory_order_relaxed);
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
