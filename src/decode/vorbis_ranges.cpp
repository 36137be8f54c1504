// Ogg Vorbis on several threads. The calling thread reads the stream's pages
// once, in order, with libogg as libvorbisfile reads them, and cuts its
// packets into ranges at page ends. The first range is read by the
// libvorbisfile reader that decodes on one thread, straight from the start;
// every other range by a fresh libvorbis decoder, which first decodes the
// last packet of the range before (its preroll: Vorbis blocks lap into the
// block before) and drops what it gives. Each decoder goes on over the first
// packets of the next range (the overlap). The ranges are appended in order.
//
// Ranges are placed by packets, never by a seek to a frame: libvorbisfile's
// seek lands elsewhere than its straight read on streams whose granule
// positions do not begin at 0 or are irregular. And a range's start is never
// trusted: what the decoder of the range before gave over the overlap must
// equal what the range's own decoder gave for the same packets, packet for
// packet and bit for bit. A range begins after a packet that states a
// position, which its fresh decoder decodes first: from there both decoders
// hold the same position and the same block to lap into, so where they agree
// over the overlap they agree from there on. Where they do not, the decoder
// of the range before decodes the range again, going on. The packets are
// numbered as libvorbisfile's stream state numbers them, so the first
// range's reader tells which packet each block came from.
#include <vorbis/codec.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/audio_file.h"
#include "decode/decode_paths.h"
#include "decode/ogg_packets.h"
#include "decode/ogg_vorbis.h"
#include "decode/range_buffers.h"
#include "decode/range_output.h"
#include "decode/range_placer.h"
#include "decode/range_scheduler.h"
#include "decode/sample_sink.h"
#include "i18n/i18n.h"

namespace qd::detail {

namespace {

constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();
// Packets of the next range that a range's decoder decodes on: one brings
// both decoders to the same block to lap into; the second is compared
// after it.
constexpr int kOverlapPackets = 2;
constexpr int kPrerollPackets = 1;

// A libvorbis decoder of its own, set up from the stream's headers.
class BlockDecoder {
 public:
  static std::unique_ptr<BlockDecoder> make(const VorbisHeaders& headers) {
    std::unique_ptr<BlockDecoder> d(new BlockDecoder);
    for (std::size_t i = 0; i < headers.packets.size(); ++i) {
      ogg_packet p{};
      p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(headers.packets[i].data()));
      p.bytes = static_cast<long>(headers.packets[i].size());
      p.b_o_s = i == 0 ? 1 : 0;
      p.packetno = static_cast<ogg_int64_t>(i);
      if (vorbis_synthesis_headerin(&d->info_, &d->comment_, &p) != 0) return nullptr;
    }
    if (vorbis_synthesis_init(&d->dsp_, &d->info_) != 0) return nullptr;
    d->dsp_ready_ = true;
    if (vorbis_block_init(&d->dsp_, &d->block_) != 0) return nullptr;
    d->block_ready_ = true;
    return d;
  }
  ~BlockDecoder() {
    if (block_ready_) vorbis_block_clear(&block_);
    if (dsp_ready_) vorbis_dsp_clear(&dsp_);
    vorbis_comment_clear(&comment_);
    vorbis_info_clear(&info_);
  }
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  std::size_t channels() const { return static_cast<std::size_t>(std::max(info_.channels, 0)); }
  long rate() const { return info_.rate; }
  // The block size a packet states, or below 0 when it is no audio packet.
  long block_size(ogg_packet& p) { return vorbis_packet_blocksize(&info_, &p); }

  void restart() { vorbis_synthesis_restart(&dsp_); }
  // Decodes a packet as libvorbisfile does: the frames it gives, at
  // `planes`, or -1 when libvorbis refuses it (no audio packet). Call
  // done() before the next packet.
  int decode(ogg_packet& p, float**& planes) {
    if (vorbis_synthesis(&block_, &p) != 0) return -1;
    vorbis_synthesis_blockin(&dsp_, &block_);
    return vorbis_synthesis_pcmout(&dsp_, &planes);
  }
  void done(int frames) { vorbis_synthesis_read(&dsp_, frames); }

 private:
  BlockDecoder() {
    vorbis_info_init(&info_);
    vorbis_comment_init(&comment_);
  }
  vorbis_info info_{};
  vorbis_comment comment_{};
  vorbis_dsp_state dsp_{};
  vorbis_block block_{};
  bool dsp_ready_ = false;
  bool block_ready_ = false;
};

// Decoders of finished ranges, for the next ones: a decoder that is set up
// has built its codebooks already.
class DecoderPool {
 public:
  explicit DecoderPool(const VorbisHeaders& headers) : headers_(headers) {}
  std::unique_ptr<BlockDecoder> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return BlockDecoder::make(headers_);
  }
  void give(std::unique_ptr<BlockDecoder> d) {
    if (!d) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(d));
  }

 private:
  const VorbisHeaders& headers_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<BlockDecoder>> free_;
};

// The packets of one range, copied into one run of bytes.
class OggRun {
 public:
  void clear() {
    bytes_.clear();
    packets_.clear();
  }
  std::size_t size() const { return packets_.size(); }
  void append(const ogg_packet& p) {
    Record r{bytes_.size(), static_cast<std::size_t>(std::max(p.bytes, 0L)), p.granulepos, p.packetno, p.b_o_s,
             p.e_o_s};
    bytes_.insert(bytes_.end(), p.packet, p.packet + r.size);
    packets_.push_back(r);
  }
  void append(const OggRun& from, std::size_t i) {
    ogg_packet p = from.packet(i);
    append(p);
  }
  ogg_packet packet(std::size_t i) const {
    const Record& r = packets_[i];
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(bytes_.data()) + r.offset;
    p.bytes = static_cast<long>(r.size);
    p.granulepos = r.granulepos;
    p.packetno = r.packetno;
    p.b_o_s = r.bos;
    p.e_o_s = r.eos;
    return p;
  }
  std::int64_t number(std::size_t i) const { return packets_[i].packetno; }

 private:
  struct Record {
    std::size_t offset;
    std::size_t size;
    std::int64_t granulepos;
    std::int64_t packetno;
    long bos, eos;
  };
  std::vector<unsigned char> bytes_;
  std::vector<Record> packets_;
};

using OggRunPool = BufferPool<OggRun>;

// Whether libvorbis can take a packet's position into its count of the
// stream's position without ever counting into "no position" (-1) or
// past the largest one. From such a count on, decoders that began at
// other packets part (each counts what it decoded since it began, and
// trims by it where the position is unknown), however alike they were over
// an overlap.
bool plausible_position(std::int64_t granulepos) {
  constexpr std::int64_t kFarthest = std::int64_t{1} << 62;
  return granulepos >= -1 && granulepos <= kFarthest;
}

// Interleaves `frames` frames of planar Vorbis channels in the decoding
// library's channel order.
void interleave(float* const* planes, std::size_t ch, std::size_t from, std::size_t frames, float* out) {
  const unsigned char* order = vorbis_channel_order(ch);
  for (std::size_t c = 0; c < ch; ++c) {
    const float* src = planes[order != nullptr ? order[c] : c] + from;
    for (std::size_t i = 0; i < frames; ++i) out[i * ch + c] = src[i];
  }
}

// The libvorbisfile reader of the one-thread decode, reading straight from
// the start, with the block it read past the packets asked for last.
class ReferenceReader {
 public:
  explicit ReferenceReader(VorbisStream& vs) : vs_(vs) {}

  // Reads the blocks of the packets numbered below `limit` into `out`.
  void read_until(std::int64_t limit, RangeOutput& out, const RangeScheduler& scheduler) {
    const std::size_t ch = vs_.channels();
    for (;;) {
      if (carry_frames_ > 0) {
        if (carry_packet_ >= limit) return;
        std::memcpy(out.extend_frames(carry_packet_, carry_frames_, ch, vs_.rate()), carry_.data(),
                    carry_frames_ * ch * sizeof(float));
        carry_frames_ = 0;
      }
      if (ended_ || scheduler.cancelled()) return;
      float** planes = nullptr;
      const long n = vs_.read(planes);
      if (n == -1) continue;  // a hole
      if (n <= 0) {
        // An error ends the track, as the end of the file does; the end
        // before the packets asked for too.
        ended_ = true;
        if (n < 0 || limit != kToTheEnd) out.note(limit, DecodeEvent::ended);
        return;
      }
      const auto frames = static_cast<std::size_t>(n);
      const std::int64_t packet = vs_.last_packet();
      if (packet >= limit) {
        carry_.resize(frames * ch);
        for (std::size_t c = 0; c < ch; ++c)
          for (std::size_t i = 0; i < frames; ++i) carry_[i * ch + c] = planes[c][i];
        carry_frames_ = frames;
        carry_packet_ = packet;
        return;
      }
      float* at = out.extend_frames(packet, frames, ch, vs_.rate());
      for (std::size_t c = 0; c < ch; ++c)
        for (std::size_t i = 0; i < frames; ++i) at[i * ch + c] = planes[c][i];
    }
  }

 private:
  VorbisStream& vs_;
  std::vector<float> carry_;
  std::size_t carry_frames_ = 0;
  std::int64_t carry_packet_ = 0;
  bool ended_ = false;
};

struct Range {
  // Set by the reading thread before the range is queued, read-only after.
  OggRun packets;           // its preroll, its own packets, then its overlap
  std::size_t preroll = 0;  // packets before its own
  std::size_t own = 0;
  std::size_t overlap = 0;  // the next range's packets after them
  std::int64_t own_end = kToTheEnd;  // the number of the next range's first packet
  std::int64_t limit = kToTheEnd;    // the number of the first packet after its overlap
  bool first = false;                // read by the reference reader
  bool last = false;
  double frames = 0.0;  // of its own packets, as their block sizes say
  std::size_t region = RangePlacer::none;  // where its region begins in the track

  // Written by its work (or by its commit, when its start did not prove
  // itself), then read by its commit and the commit of the range after.
  RangeOutput out;
  RangeOutput next;
  std::unique_ptr<BlockDecoder> decoder;  // at the end of its overlap; none: the reference reader's
  bool unsure = false;  // its fresh decoder could not start after its preroll
  // The number of the packet its own last block came from; none: -1.
  std::int64_t last_given = -1;
};

// Whether the decoder that ends a range gave a block for each packet of its
// overlap, the first `overlap` own packets of the next range `r`. Only then
// did it take them in: a decoder that libvorbis refuses further blocks (a
// page stating an absurd position can leave it so) gives nothing, as may a
// fresh one for other reasons, and two decoders in other states would agree
// over an overlap of nothing.
bool gave_blocks(const RangeOutput& continued, const Range& r, std::size_t overlap) {
  if (continued.events.size() != overlap) return false;
  for (std::size_t i = 0; i < overlap; ++i) {
    const DecodeEvent& e = continued.events[i];
    if (e.kind != DecodeEvent::frames || e.count <= 0 || e.packet != r.packets.number(r.preroll + i)) return false;
  }
  return true;
}

class VorbisRangeDecode {
 public:
  VorbisRangeDecode(VorbisStream& first, const AudioFile& file, const DecodeStop& should_stop,
                    const DecodeWatch& watch, const RangePlan& plan, const VorbisHeaders& headers,
                    DecodeReport* report)
      : first_(first),
        file_(file),
        should_stop_(should_stop),
        plan_(plan),
        threads_(range_threads(plan)),
        ch_(first.channels()),
        rate_(first.rate()),
        range_frames_(static_cast<double>(std::max<std::size_t>(range_samples(plan) / first.channels(), 1))),
        preroll_(plan.preroll >= 0 ? static_cast<std::size_t>(plan.preroll) : kPrerollPackets),
        overlap_(plan.overlap >= 0 ? plan.overlap : kOverlapPackets),
        report_(report),
        decoders_(headers),
        reference_(first),
        sink_(track_.samples, watch) {}

  // Fails when the stream's own decoders cannot be set up as libvorbisfile
  // set up its reader; then the track decodes on one thread.
  bool prepare() {
    reader_decoder_ = decoders_.take();
    return reader_decoder_ && reader_decoder_->channels() == ch_ && reader_decoder_->rate() == static_cast<long>(rate_);
  }
  Result<DecodedTrack> run(std::optional<std::uint32_t> bits);

 private:
  // ---- the reading thread (the caller) ----
  // False when the caller asked to stop.
  bool read_pages(RangeScheduler& scheduler);
  void submit(RangeScheduler& scheduler, std::unique_ptr<Range> range);

  // ---- any thread: the work of ranges ----
  void work(Range& r, const RangeScheduler& scheduler);
  // Decodes packets [from, to) of the range's run with `d` into `out` (none:
  // the preroll, whose frames are dropped). True when the last packet was
  // taken as audio.
  bool decode(BlockDecoder& d, const Range& r, std::size_t from, std::size_t to, RangeOutput* out,
              const RangeScheduler& scheduler) const;

  // ---- the commits: one at a time, in the order of the ranges ----
  bool commit(Range& r, const RangeScheduler& scheduler);

  // Set before the threads start, read-only after.
  VorbisStream& first_;
  const AudioFile& file_;
  const DecodeStop& should_stop_;
  const RangePlan plan_;
  const unsigned threads_;
  const std::size_t ch_;
  const std::uint32_t rate_;
  const double range_frames_;
  const std::size_t preroll_;
  const int overlap_;
  DecodeReport* report_;

  // Shared by the threads, each with a lock of its own.
  DecoderPool decoders_;
  FloatsPool floats_;    // for the ranges' own samples, about a range long
  FloatsPool overlaps_;  // for their overlaps, a few packets long
  OggRunPool runs_;

  // The first range's work, then the commits only.
  ReferenceReader reference_;

  // The reading thread only.
  std::unique_ptr<BlockDecoder> reader_decoder_;  // for block sizes only
  std::deque<std::unique_ptr<Range>> ranges_;      // every range queued: they outlive the scheduler
  std::unique_ptr<Range> cur_;
  std::unique_ptr<Range> pending_;  // cut, taking the packets of its overlap
  // What follows cannot be decoded in ranges (a page began another stream,
  // or stated a position no stream can): the ranges end before it.
  bool rest_from_start_ = false;

  // The commits only (read by the caller once the scheduler has finished).
  DecodedTrack track_;
  SampleSink sink_;
  std::optional<RangePlacer> placer_;  // once the track's buffer is reserved
  Range* committed_ = nullptr;
  bool stopped_ = false;  // the track ended before the stream did
  bool too_large_ = false;
  std::size_t redecoded_ = 0;
};

void VorbisRangeDecode::submit(RangeScheduler& scheduler, std::unique_ptr<Range> range) {
  Range* r = range.get();
  r->region = placer_->assign(static_cast<std::size_t>(std::llround(r->frames)) * ch_, r->out.samples);
  // A spill of its own that rarely grows: room for the whole range, or, past
  // a region, for what a range runs long by.
  r->out.expected = r->region != RangePlacer::none ? 16384 : static_cast<std::size_t>(range_frames_) * ch_ + 16384;
  ranges_.push_back(std::move(range));
  if (report_ != nullptr) ++report_->ranges;
  scheduler.add([this, r, &scheduler] { work(*r, scheduler); }, [this, r, &scheduler] { return commit(*r, scheduler); });
}

bool VorbisRangeDecode::read_pages(RangeScheduler& scheduler) {
  OggPacketReader reader(file_, first_.data_offset(), first_.serial());
  cur_ = std::make_unique<Range>();
  cur_->packets = runs_.take();
  cur_->first = true;
  long before = -1;        // block size of the last audio packet
  bool may_cut = false;    // the last packet of cur_ states a position and is audio
  // The first packet that states a position may give no block at all
  // (libvorbis drops what lies before the position it states): the first
  // range ends after the second.
  int positions = 0;
  ogg_packet p;
  for (;;) {
    if (scheduler.stop_requested()) return false;
    if (scheduler.ended()) break;  // the track ended in a range before
    const auto got = reader.next(p);
    if (got == OggPacketReader::Got::hole) continue;  // the packet numbers go on past it
    if (got == OggPacketReader::Got::end) break;
    if (got == OggPacketReader::Got::other_start || !plausible_position(p.granulepos)) {
      rest_from_start_ = true;
      break;
    }
    const long block = reader_decoder_->block_size(p);
    // A range is cut after a packet that states a position, once the range
    // is long enough and the one before has its overlap.
    if (may_cut && pending_ == nullptr && cur_->frames >= range_frames_ && preroll_ <= cur_->packets.size()) {
      cur_->own = cur_->packets.size() - cur_->preroll;
      cur_->own_end = p.packetno;
      auto next = std::make_unique<Range>();
      next->packets = runs_.take();
      next->preroll = preroll_;
      for (std::size_t i = cur_->packets.size() - preroll_; i < cur_->packets.size(); ++i)
        next->packets.append(cur_->packets, i);
      pending_ = std::move(cur_);
      cur_ = std::move(next);
      if (overlap_ == 0) {
        pending_->limit = p.packetno;
        submit(scheduler, std::move(pending_));
      }
    }
    if (pending_ != nullptr) {
      pending_->packets.append(p);
      if (static_cast<int>(++pending_->overlap) >= overlap_) {
        pending_->limit = p.packetno + 1;
        submit(scheduler, std::move(pending_));
      }
    }
    if (block >= 0) {
      if (before >= 0) cur_->frames += static_cast<double>(before + block) / 4.0;
      before = block;
    }
    cur_->packets.append(p);
    if (block >= 0 && p.granulepos != -1) ++positions;
    may_cut = block >= 0 && p.granulepos != -1 && p.e_o_s == 0 && positions >= 2;
  }
  if (pending_ != nullptr) submit(scheduler, std::move(pending_));  // its overlap runs to the end
  if (rest_from_start_) {
    // What follows is not what libvorbisfile reads on: the ranges end
    // before it, and the reader from the start goes on.
    runs_.give(std::move(cur_->packets));
    cur_.reset();
    return true;
  }
  cur_->own = cur_->packets.size() - cur_->preroll;
  cur_->last = true;
  submit(scheduler, std::move(cur_));
  return true;
}

bool VorbisRangeDecode::decode(BlockDecoder& d, const Range& r, std::size_t from, std::size_t to,
                               RangeOutput* out, const RangeScheduler& scheduler) const {
  bool audio = false;
  for (std::size_t i = from; i < to; ++i) {
    if (scheduler.cancelled()) return false;  // never committed
    ogg_packet p = r.packets.packet(i);
    float** planes = nullptr;
    const int n = d.decode(p, planes);
    audio = n >= 0;
    if (n <= 0) continue;
    if (out != nullptr) {
      const auto frames = static_cast<std::size_t>(n);
      interleave(planes, ch_, 0, frames, out->add_frames(p.packetno, frames, ch_, rate_));
    }
    d.done(n);
  }
  return audio;
}

void VorbisRangeDecode::work(Range& r, const RangeScheduler& scheduler) {
  if (r.region == RangePlacer::none) r.out.samples.spill = floats_.take();
  r.next.samples.spill = overlaps_.take();
  if (r.first) {
    reference_.read_until(r.own_end, r.out, scheduler);
    r.last_given = r.out.events.empty() ? -1 : r.out.events.back().packet;
    if (!r.last) reference_.read_until(r.limit, r.next, scheduler);
    return;
  }
  std::unique_ptr<BlockDecoder> d = decoders_.take();
  if (!d) {
    r.unsure = true;
    return;
  }
  d->restart();
  // Its first block only laps: it must be one, or the range's first block
  // would give nothing.
  r.unsure = !decode(*d, r, 0, r.preroll, nullptr, scheduler) && r.preroll > 0;
  const std::size_t own_end = r.preroll + r.own;
  decode(*d, r, r.preroll, own_end, &r.out, scheduler);
  if (!r.last) decode(*d, r, own_end, own_end + r.overlap, &r.next, scheduler);
  r.decoder = std::move(d);
}

bool VorbisRangeDecode::commit(Range& r, const RangeScheduler& scheduler) {
  if (Range* before = committed_) {
    // libvorbisfile may pass over packets at the start of a stream: its
    // reader must have given a block for the packet the range's decoder
    // took as its preroll, or the two hold other blocks to lap into.
    const bool lapped_alike =
        !before->first || r.preroll == 0 || before->last_given == r.packets.number(r.preroll - 1);
    if (r.unsure || !lapped_alike || !gave_blocks(before->next, r, before->overlap) ||
        !same_start(before->next, r.out, before->limit)) {
      // The decoder of the range before is right to the end of its
      // overlap: it decodes this range again, going on from there.
      ++redecoded_;
      r.out.recycle(floats_);
      r.next.clear();
      r.out = std::move(before->next);
      before->next = RangeOutput{};
      r.out.expected = static_cast<std::size_t>(range_frames_) * ch_;
      decoders_.give(std::move(r.decoder));
      r.first = before->first;
      if (r.first) {
        reference_.read_until(r.own_end, r.out, scheduler);
        r.last_given = r.out.events.empty() ? -1 : r.out.events.back().packet;
        if (!r.last) reference_.read_until(r.limit, r.next, scheduler);
      } else {
        r.decoder = std::move(before->decoder);
        const std::size_t own_end = r.preroll + r.own;
        decode(*r.decoder, r, r.preroll + before->overlap, own_end, &r.out, scheduler);
        if (!r.last) decode(*r.decoder, r, own_end, own_end + r.overlap, &r.next, scheduler);
      }
      if (scheduler.cancelled()) return false;  // cut short: the decode ended meanwhile
    }
    decoders_.give(std::move(before->decoder));
    before->next.recycle(overlaps_);
  }
  committed_ = &r;
  const Committed done = placer_->commit(r.out, r.region, floats_, ch_, rate_);
  if (done == Committed::too_large) too_large_ = true;
  if (done == Committed::ended) stopped_ = true;
  runs_.give(std::move(r.packets));
  return done == Committed::go_on;
}

Result<DecodedTrack> VorbisRangeDecode::run(std::optional<std::uint32_t> bits) {
  using R = Result<DecodedTrack>;
  track_.bits_per_sample = bits;
  if (report_ != nullptr) report_->ranges = 0;
  if (!reserve_for_vorbis(sink_, first_)) return R::failure(sink_.error());
  placer_.emplace(sink_);
  {
    RangeScheduler scheduler(std::size_t{threads_} + 2, threads_ - 1, should_stop_);
    try {
      if (!read_pages(scheduler) || !scheduler.finish()) {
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
  if (!too_large_ && !placer_->finish(ch_, rate_)) too_large_ = true;
  placer_->tell(report_);
  if (too_large_) return R::failure(sink_.error());
  if (rest_from_start_ && !stopped_) {
    // The rest as on one thread, by a reader that reads on from the start
    // (the frames appended so far are the ones it gives first).
    if (report_ != nullptr) report_->resumed_from_start = true;
    if (auto vs = VorbisStream::open(file_)) {
      switch (read_vorbis(*vs, sink_, track_.samples.size() / ch_, should_stop_)) {
        case VorbisRead::stopped: return R::failure(tr("abgebrochen", "stopped"));
        case VorbisRead::too_large: return R::failure(sink_.error());
        case VorbisRead::ended: break;
      }
    }
  }
  if (track_.samples.empty()) return R::failure(tr("keine Audiodaten", "no audio data"));
  track_.channels = ch_;
  track_.sample_rate = rate_;
  return R(std::move(track_));
}

}  // namespace

Result<DecodedTrack> decode_vorbis_ranges(std::unique_ptr<VorbisStream> first, const AudioFile& file,
                                          std::optional<std::uint32_t> bits, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan, DecodeReport* report) {
  VorbisHeaders headers;
  if (read_vorbis_headers(file, first->serial(), headers)) {
    VorbisRangeDecode decode(*first, file, should_stop, watch, plan, headers, report);
    if (decode.prepare()) return decode.run(bits);
  }
  // The stream's own decoders cannot be set up as libvorbisfile set up its
  // reader: on one thread.
  if (report != nullptr) report->ranges = 0;
  return decode_vorbis(*first, bits, should_stop, watch);
}

}  // namespace qd::detail
