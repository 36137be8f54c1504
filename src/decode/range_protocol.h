// Decoding a track in ranges on several threads, whatever the codec: the
// protocol, written once. The codec's part (RangeCodec: how its packets are
// read and kept, how a decoder is made and fed, how far its state reaches
// back, and what of its overlap proves a start) is a type given to
// RangeDecode.
//
// The calling thread reads the track's packets once, in order, and cuts
// them into ranges of about the same length. Each range gets a decoder,
// which first decodes a few packets before the range (its preroll) and
// drops what they give, then its own packets, then goes on over the first
// packets of the next range (the overlap). The ranges decode at the same
// time; their samples are appended to the track in order (the commits), as
// one decoder would append them, with the same stops and errors.
//
// A range's start is never trusted: what the decoder of the range before
// gave over the overlap must equal what the range's own decoder gave for the
// same packets, event for event and bit for bit (the proof). Over the overlap
// both decoders see the same packets for as long as the codec's state
// reaches back, so where they agree there, they are in the same state from
// there on. Where they do not (a damaged frame before the range left a bit
// reservoir that the preroll did not rebuild, a decoder that refused the
// preroll), the decoder of the range before, which is known to be right,
// decodes the range again, going on (the redo).
//
// Who writes what, and when:
//   RangeInput  - the reading thread, before the range is queued; read-only
//                 after (by its work, its commit and the next range's commit).
//   RangeResult - its work (or, after a redo, the work the commit asked for),
//                 then its commit and the commit of the range after; its
//                 output's region is put there by the reading thread before
//                 the range is queued (RangePlacer::assign) and handed back
//                 by its commit.
//   the track   - the commits, one at a time, in order (RangeScheduler).
// Work that reads the file (the reader that decodes the first Ogg Vorbis
// range) runs on the calling thread alone; the rest on any thread.
//
// Where the decode's claim on memory cannot grow for a range's samples
// (ranges that run far longer than their packets state), the ranges end
// there, their buffers are freed, and the rest is decoded on one thread
// (handed_over; the codec's rest_on_one_thread).
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "decode/decode_paths.h"
#include "decode/range_buffers.h"
#include "decode/range_output.h"
#include "decode/range_placer.h"
#include "decode/range_plan.h"
#include "decode/range_scheduler.h"
#include "decode/sample_sink.h"
#include "decode/track_layout.h"

namespace qd::detail {

// What the reading thread hands over for one range.
template <typename Packets>
struct RangeInput {
  Packets packets;          // its preroll, its own packets, then its overlap
  std::size_t preroll = 0;  // packets before its own
  std::size_t own = 0;      // its own packets
  std::size_t overlap = 0;  // the next range's packets after them
  std::int64_t first = 0;   // the number of its first own packet
  // The number of the first packet after its own (the next range's first),
  // and of the first packet after its overlap; kToTheEnd: the track's end.
  std::int64_t own_end = kToTheEnd;
  std::int64_t limit = kToTheEnd;
  bool first_range = false;  // the track's first: decoded from the start
  bool last = false;         // the track's last: its decoder is drained
  double frames = 0.0;       // estimated, of its own packets
  std::int64_t expected = 0;  // frames its own packets should give, as they state

  static constexpr std::int64_t kToTheEnd = INT64_MAX;
  std::size_t own_end_index() const { return preroll + own; }
};

// What a range's decoder gives back.
template <typename Decoder>
struct RangeResult {
  RangeOutput out;   // its own packets
  RangeOutput next;  // the overlap, by the same decoder going on
  std::unique_ptr<Decoder> decoder;  // at the end of the overlap
  // Its start cannot be trusted whatever the overlap says: its decoder could
  // not be made, or did not take its preroll in.
  bool unsure = false;
  bool redone = false;  // decoded again by the decoder of the range before
  // The packet its own last block came from; -1: none.
  std::int64_t last_given = -1;
};

// What the reading thread learns of a packet.
struct PacketFacts {
  std::int64_t number = 0;    // in the track, increasing
  double frames = 0.0;        // estimated, for cutting ranges of about the same length
  std::int64_t expected = 0;  // as the packet states, for placing the range's samples
  bool cut_before = true;     // a range may begin with it
  int bytes = 0;              // of payload, for the reach of the preroll rule
};

// What a codec gives the protocol. Every member is called on the reading
// (calling) thread unless it says "any thread".
template <typename C>
concept RangeCodec = requires(C& c, const C& cc, typename C::Decoder& d, const typename C::Packet& p,
                              const typename C::Packets& run, const RangeInput<typename C::Packets>& in,
                              const RangeResult<typename C::Decoder>& res, RangeOutput* out,
                              const RangeScheduler& s, std::unique_ptr<typename C::Decoder> owned) {
  // Reading: the next packet of the track (`packet` valid until the next
  // call), the end, or `stop`: what follows cannot be decoded in ranges.
  { c.read() } -> std::same_as<typename C::Read>;
  { cc.packet() } -> std::same_as<const typename C::Packet&>;
  // What the protocol needs of a packet just read.
  { c.facts(p) } -> std::same_as<PacketFacts>;
  // A run of packets: append(packet, number), append(run, i), number(i),
  // bytes_of(i), size(), clear().
  { run.number(std::size_t{0}) } -> std::same_as<std::int64_t>;
  // How far a decoder's state reaches back (preroll and overlap).
  { cc.rule() } -> std::same_as<PrerollRule>;
  // Channels as the stream states them, for sizing.
  { cc.channels() } -> std::same_as<std::size_t>;
  // Decoders (any thread): the first range's; a fresh one (null: cannot);
  // whether work with it reads the file; decoding packets [from, to) of a
  // range into `out` (null: the preroll, dropped), draining at the end when
  // asked; false when the last packet was not taken in. Done with one.
  { c.first_decoder() } -> std::same_as<std::unique_ptr<typename C::Decoder>>;
  { c.make_decoder() } -> std::same_as<std::unique_ptr<typename C::Decoder>>;
  { cc.reads_file(d) } -> std::same_as<bool>;
  { cc.decode(d, in, std::size_t{0}, std::size_t{0}, out, false, s) } -> std::same_as<bool>;
  { c.recycle(std::move(owned)) };
  // Whether the first range's decoder reads the file (its work then runs
  // on the calling thread).
  { cc.first_reads_file() } -> std::same_as<bool>;
  // The codec's part of the proof (any thread): whether the decoder that
  // ended the range before (`in`, `res`) took its overlap in, the first
  // packets of the next range (the second `in`), so that agreeing over it
  // means agreeing from there on.
  { cc.took_in(in, res, in) } -> std::same_as<bool>;
};

// How the ranges ended.
struct RangesEnd {
  bool stopped = false;      // the caller asked to stop
  bool ended = false;        // the track ended in a range (an error, a change of layout)
  bool handed_over = false;  // the rest is to be decoded on one thread
  bool rest_elsewhere = false;  // the reader stopped before the end (Codec::Read::stop)
};

template <typename Codec>
  requires RangeCodec<Codec>
class RangeDecode {
 public:
  using Packets = typename Codec::Packets;
  using Decoder = typename Codec::Decoder;
  using Input = RangeInput<Packets>;
  using Result = RangeResult<Decoder>;

  // `sink`'s buffer is reserved for the track already.
  RangeDecode(Codec& codec, SampleSink& sink, const DecodeStop& should_stop, const RangePlan& plan,
              DecodeReport* report)
      : codec_(codec),
        sink_(sink),
        should_stop_(should_stop),
        plan_(plan),
        threads_(range_threads(plan)),
        range_samples_(range_samples(plan)),
        channels_(std::max<std::size_t>(codec.channels(), 1)),
        rule_(codec.rule()),
        report_(report),
        floats_(&sink.claim()),
        overlaps_(&sink.claim()),
        placer_(sink) {
    range_frames_ = static_cast<double>(range_samples_) / static_cast<double>(channels_);
    keep_recent_ = plan_.preroll >= 0 ? static_cast<std::size_t>(plan_.preroll)
                                      : (rule_.packets > 0 || rule_.reach_bytes > 0 ? kMaxPreroll : 0);
  }
  RangeDecode(const RangeDecode&) = delete;
  RangeDecode& operator=(const RangeDecode&) = delete;

  // Reads, decodes and commits the ranges; then, unless handed over or
  // stopped, places what the commits held back.
  RangesEnd run();
  // The track's layout as the commits found it.
  const TrackLayout& layout() const { return layout_; }

 private:
  struct Range {
    Input in;
    Result res;
  };
  // Packets kept for the next range's preroll, at most.
  static constexpr std::size_t kMaxPreroll = 64;

  // ---- the reading thread (the caller) ----
  // False when the caller asked to stop.
  bool read(RangeScheduler& scheduler);
  std::unique_ptr<Range> start_range(std::int64_t first);
  std::size_t preroll_for() const;
  void remember(const typename Codec::Packet& p, std::int64_t number);
  void cut(RangeScheduler& scheduler, std::int64_t first);
  bool overlap_complete(int payload_bytes);
  void submit(RangeScheduler& scheduler, std::unique_ptr<Range> range);

  // ---- the work of ranges (any thread; the calling thread's where it reads the file) ----
  void work(Range& r, const RangeScheduler& scheduler);
  // Decodes the range on from packet `from` with the decoder it holds: the
  // rest of its own packets, then its overlap.
  void decode_on(Range& r, std::size_t from, const RangeScheduler& scheduler);

  // ---- the commits: one at a time, in the order of the ranges ----
  RangeScheduler::Step commit(Range& r, const RangeScheduler& scheduler);
  bool proven(const Range& before, const Range& r) const;
  // Runs the track's layout over the blocks of `out` (the overlap `after`
  // shows the block that follows): fills `kept` with what of it goes into
  // the track, sets `ends` when the track ends with it, and keeps the blocks
  // the layout still holds after it in `held`. False when they find no room.
  bool keep_by_layout(const RangeOutput& out, const RangeOutput* after, bool at_end, KeptSamples& kept,
                      bool& ends, Floats& held, std::vector<std::size_t>& held_begin);

  // Set before the threads start, read-only after.
  Codec& codec_;
  SampleSink& sink_;
  const DecodeStop& should_stop_;
  const RangePlan plan_;
  const unsigned threads_;
  const std::size_t range_samples_;
  const std::size_t channels_;
  const PrerollRule rule_;
  double range_frames_ = 0.0;
  std::size_t keep_recent_ = 0;
  DecodeReport* report_;

  // Shared by the threads, each with a lock of its own.
  FloatsPool floats_;    // for the ranges' own samples, about a range long
  FloatsPool overlaps_;  // for their overlaps, a few packets long
  BufferPool<Packets> runs_;
  RangePlacer placer_;  // the reading thread assigns, the commits place

  // The reading thread only.
  std::deque<std::unique_ptr<Range>> ranges_;  // every range queued: they outlive the scheduler
  std::unique_ptr<Range> cur_;                 // taking packets as its own
  std::unique_ptr<Range> pending_;             // cut, taking the packets of its overlap
  int overlap_reach_ = 0;                      // payload bytes its overlap still has to reach
  int overlap_met_at_ = -1;                    // its packets when the rule was met
  Packets recent_, recent_spare_;              // the last packets read, for prerolls
  bool rest_elsewhere_ = false;

  // The commits only (read by the caller once the scheduler has finished).
  Range* committed_ = nullptr;  // the range committed last
  TrackLayout layout_;
  // The blocks the layout holds from the commits before: their samples, one
  // after another, and where each begins.
  Floats held_;
  std::vector<std::size_t> held_begin_;
  bool ended_ = false;
  bool handed_over_ = false;
  std::size_t redecoded_ = 0;
};

// ---- the reading thread ----------------------------------------------------

template <typename Codec>
  requires RangeCodec<Codec>
std::size_t RangeDecode<Codec>::preroll_for() const {
  const std::size_t have = std::min(recent_.size(), keep_recent_);
  if (plan_.preroll >= 0) return std::min<std::size_t>(static_cast<std::size_t>(plan_.preroll), have);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(rule_.packets), have);
  for (long reach = rule_.reach_bytes; reach > 0 && n < have; ++n) {
    reach -= std::max(0, recent_.bytes_of(recent_.size() - 1 - n) - rule_.overhead_bytes);
  }
  return n;
}

template <typename Codec>
  requires RangeCodec<Codec>
bool RangeDecode<Codec>::overlap_complete(int payload_bytes) {
  const int count = static_cast<int>(++pending_->in.overlap);
  if (plan_.overlap >= 0) return count >= plan_.overlap;
  // The packets the preroll rule would take, counted forward from the
  // range's start, and one more.
  if (overlap_met_at_ < 0) {
    if (count > rule_.packets) overlap_reach_ -= std::max(0, payload_bytes - rule_.overhead_bytes);
    if (count >= rule_.packets && overlap_reach_ <= 0) overlap_met_at_ = count;
  }
  return overlap_met_at_ >= 0 && count > overlap_met_at_;
}

template <typename Codec>
  requires RangeCodec<Codec>
auto RangeDecode<Codec>::start_range(std::int64_t first) -> std::unique_ptr<Range> {
  auto r = std::make_unique<Range>();
  r->in.packets = runs_.take();
  r->in.first = first;
  r->in.preroll = preroll_for();
  for (std::size_t i = recent_.size() - r->in.preroll; i < recent_.size(); ++i) r->in.packets.append(recent_, i);
  return r;
}

// Keeps the last `keep_recent_` packets, copying them to the front now and
// then.
template <typename Codec>
  requires RangeCodec<Codec>
void RangeDecode<Codec>::remember(const typename Codec::Packet& p, std::int64_t number) {
  recent_.append(p, number);
  if (recent_.size() >= 2 * keep_recent_ + 32) {
    recent_spare_.clear();
    for (std::size_t i = recent_.size() - keep_recent_; i < recent_.size(); ++i) recent_spare_.append(recent_, i);
    std::swap(recent_, recent_spare_);
  }
}

template <typename Codec>
  requires RangeCodec<Codec>
void RangeDecode<Codec>::submit(RangeScheduler& scheduler, std::unique_ptr<Range> range) {
  Range* r = range.get();
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(r->in.expected, 0)) * codec_.channels();
  r->res.out.samples.region = placer_.assign(expected);
  // A spill of its own that rarely grows: room for the whole range, or, past
  // a region, for what a range runs long by.
  r->res.out.expected = r->res.out.samples.region ? 16384 : range_samples_ + range_samples_ / 16 + 16384;
  ranges_.push_back(std::move(range));
  if (report_ != nullptr) ++report_->ranges;
  // The first range's decoder is the codec's first: it may read the file.
  const bool on_caller = r->in.first_range && codec_.first_reads_file();
  scheduler.add([this, r, &scheduler] { work(*r, scheduler); },
                [this, r, &scheduler] { return commit(*r, scheduler); }, on_caller);
}

// Ends the current range before the packet numbered `first`: it waits for
// its overlap, the packets after it, and a new range begins.
template <typename Codec>
  requires RangeCodec<Codec>
void RangeDecode<Codec>::cut(RangeScheduler& scheduler, std::int64_t first) {
  cur_->in.own = cur_->in.packets.size() - cur_->in.preroll;
  cur_->in.own_end = first;
  pending_ = std::move(cur_);
  overlap_reach_ = rule_.reach_bytes;
  overlap_met_at_ = rule_.packets <= 0 && rule_.reach_bytes <= 0 ? 0 : -1;
  cur_ = start_range(first);
  if (plan_.overlap == 0) {
    pending_->in.limit = first;
    submit(scheduler, std::move(pending_));
  }
}

template <typename Codec>
  requires RangeCodec<Codec>
bool RangeDecode<Codec>::read(RangeScheduler& scheduler) {
  cur_ = start_range(0);
  cur_->in.first_range = true;
  bool first = true;
  for (;;) {
    if (scheduler.stop_requested()) return false;
    if (scheduler.ended()) break;  // the track ended in a range before
    const typename Codec::Read got = codec_.read();
    if (got == Codec::Read::end) break;
    if (got == Codec::Read::stop) {
      rest_elsewhere_ = true;
      break;
    }
    const typename Codec::Packet& p = codec_.packet();
    const PacketFacts f = codec_.facts(p);
    if (first) {
      cur_->in.first = f.number;
      first = false;
    }
    // A range is cut once it is long enough and the one before has its
    // overlap: every overlap lies within the range after it.
    if (f.cut_before && pending_ == nullptr && cur_->in.frames >= range_frames_) cut(scheduler, f.number);
    if (pending_ != nullptr) {
      pending_->in.packets.append(p, f.number);
      if (overlap_complete(f.bytes)) {
        pending_->in.limit = f.number + 1;
        submit(scheduler, std::move(pending_));
      }
    }
    cur_->in.frames += f.frames;
    cur_->in.expected += f.expected;
    if (keep_recent_ > 0) remember(p, f.number);
    cur_->in.packets.append(p, f.number);
  }
  // The overlap of the range cut last runs to the end of what was read.
  if (pending_ != nullptr) submit(scheduler, std::move(pending_));
  if (rest_elsewhere_) {
    // What follows is not for ranges: they end before it, and the rest is
    // decoded on one thread.
    runs_.give(std::move(cur_->in.packets));
    cur_.reset();
    return true;
  }
  cur_->in.own = cur_->in.packets.size() - cur_->in.preroll;
  cur_->in.last = true;
  submit(scheduler, std::move(cur_));
  return true;
}

// ---- the work of ranges ------------------------------------------------------

template <typename Codec>
  requires RangeCodec<Codec>
void RangeDecode<Codec>::decode_on(Range& r, std::size_t from, const RangeScheduler& scheduler) {
  Result& res = r.res;
  const std::size_t own_end = r.in.own_end_index();
  if (from < own_end || r.in.last) codec_.decode(*res.decoder, r.in, from, own_end, &res.out, r.in.last, scheduler);
  if (!res.out.events.empty()) res.last_given = res.out.events.back().packet;
  if (!r.in.last && !res.out.has_ended() && !res.out.out_of_room)
    codec_.decode(*res.decoder, r.in, own_end, own_end + r.in.overlap, &res.next, false, scheduler);
}

template <typename Codec>
  requires RangeCodec<Codec>
void RangeDecode<Codec>::work(Range& r, const RangeScheduler& scheduler) {
  Result& res = r.res;
  if (!res.out.samples.region) res.out.samples.spill = floats_.take();
  res.next.samples.spill = overlaps_.take();
  if (r.in.first_range) {
    res.decoder = codec_.first_decoder();
  } else {
    res.decoder = codec_.make_decoder();
    if (!res.decoder) {
      res.unsure = true;
      return;
    }
    // Its first packets only bring it to the state of a decoder that ran
    // from the start: it must take the last of them in.
    res.unsure = !codec_.decode(*res.decoder, r.in, 0, r.in.preroll, nullptr, false, scheduler) && r.in.preroll > 0;
  }
  decode_on(r, r.in.preroll, scheduler);
}

// ---- the commits -------------------------------------------------------------

// Whether the start of `r` proved itself against the overlap of the range
// before: the codec's part (its decoder took the overlap in), and the same
// events in the same order, the same samples bit for bit.
template <typename Codec>
  requires RangeCodec<Codec>
bool RangeDecode<Codec>::proven(const Range& before, const Range& r) const {
  return !r.res.unsure && codec_.took_in(before.in, before.res, r.in) &&
         same_start(before.res.next, r.res.out, before.in.limit);
}

template <typename Codec>
  requires RangeCodec<Codec>
bool RangeDecode<Codec>::keep_by_layout(const RangeOutput& out, const RangeOutput* after, bool at_end,
                                        KeptSamples& kept, bool& ends, Floats& held,
                                        std::vector<std::size_t>& held_begin) {
  // Blocks held by the layout lie in this output (`pending`: its spans) or,
  // held from before, in `held_`.
  struct Held {
    bool here;
    std::size_t b, e;
  };
  std::vector<Held> pending;
  for (std::size_t i = 0; i < held_begin_.size(); ++i) {
    const std::size_t e = i + 1 < held_begin_.size() ? held_begin_[i + 1] : held_.size();
    pending.push_back({false, held_begin_[i], e});
  }
  const auto keep = [&](const Held& h) {
    if (!h.here) {
      kept.first.push_back(std::span<const float>(held_.data() + h.b, h.e - h.b));
    } else if (!kept.spans.empty() && kept.spans.back().second == h.b) {
      kept.spans.back().second = h.e;
    } else {
      kept.spans.emplace_back(h.b, h.e);
    }
  };
  const auto settle = [&](const TrackLayout::Step& step) {
    for (std::size_t i = 0; i < 2 && step.held[i] != TrackLayout::Held::none; ++i)
      if (step.held[i] == TrackLayout::Held::keep) keep(pending[i]);
    if (step.held[0] != TrackLayout::Held::none) pending.clear();
  };
  ends = false;
  std::size_t begin = 0;
  for (const DecodeEvent& e : out.events) {
    if (e.kind != DecodeEvent::frames) continue;
    const Held block{true, begin, e.samples_end};
    begin = e.samples_end;
    if (block.e == block.b) continue;  // no samples: no layout
    const TrackLayout::Step step = layout_.next(
        Layout{static_cast<std::size_t>(e.channels), static_cast<std::uint32_t>(std::max<std::int64_t>(e.rate, 0))});
    settle(step);
    if (step.block == TrackLayout::Block::end) {
      ends = true;
      break;
    }
    if (step.block == TrackLayout::Block::keep) {
      keep(block);
    } else {
      pending.push_back(block);
    }
  }
  if (!ends && at_end) settle(layout_.at_end());
  // Blocks held at its end are settled by the block that follows, which
  // the overlap (`after`) shows already: the next range begins with it,
  // proven or decoded again from there.
  if (!ends && !at_end && !pending.empty() && after != nullptr) {
    std::size_t from = 0;
    for (const DecodeEvent& e : after->events) {
      if (e.kind != DecodeEvent::frames) continue;
      if (e.samples_end > from) {
        const TrackLayout::Step step = layout_.settle(Layout{
            static_cast<std::size_t>(e.channels), static_cast<std::uint32_t>(std::max<std::int64_t>(e.rate, 0))});
        settle(step);
        ends = step.block == TrackLayout::Block::end;
        break;
      }
      from = e.samples_end;
    }
  }
  // Blocks still held wait for the next commit: their samples are kept.
  for (const Held& h : pending) {
    held_begin.push_back(held.size());
    const std::size_t n = h.e - h.b;
    float* to = held.grow(n, n);
    if (to == nullptr) return false;
    if (h.here) {
      for (std::size_t at = h.b; at < h.e;) {
        const auto [p, count] = out.samples.piece_at(at);
        const std::size_t m = std::min(count, h.e - at);
        std::memcpy(to + (at - h.b), p, m * sizeof(float));
        at += m;
      }
    } else {
      std::memcpy(to, held_.data() + h.b, n * sizeof(float));
    }
  }
  return true;
}

template <typename Codec>
  requires RangeCodec<Codec>
RangeScheduler::Step RangeDecode<Codec>::commit(Range& r, const RangeScheduler& scheduler) {
  Range* before = committed_;
  if (before != nullptr && !r.res.redone && !r.res.out.out_of_room && !r.res.next.out_of_room &&
      !proven(*before, r)) {
    // The decoder of the range before is right to the end of its overlap:
    // it decodes this range again, going on from there.
    ++redecoded_;
    placer_.close(r.res.out.recycle(floats_));
    (void)r.res.next.recycle(overlaps_);
    codec_.recycle(std::move(r.res.decoder));
    r.res.out = std::move(before->res.next);
    before->res.next = RangeOutput{};
    r.res.out.expected = range_samples_;
    r.res.next.samples.spill = overlaps_.take();
    r.res.decoder = std::move(before->res.decoder);
    r.res.unsure = false;
    r.res.redone = true;
    r.res.last_given = before->res.last_given;
    if (!r.res.out.has_ended()) {
      const std::size_t from = r.in.preroll + before->in.overlap;
      const bool on_caller = codec_.reads_file(*r.res.decoder);
      return RangeScheduler::Step::work_first([this, &r, from, &scheduler] { decode_on(r, from, scheduler); },
                                              on_caller);
    }
  }
  if (scheduler.cancelled()) return false;  // cut short: the decode ended meanwhile
  if (before != nullptr) {
    codec_.recycle(std::move(before->res.decoder));
    (void)before->res.next.recycle(overlaps_);
  }
  committed_ = &r;
  // Where the claim on memory could not grow, the rest is decoded on one
  // thread, from what the track holds now.
  if (r.res.out.out_of_room || r.res.next.out_of_room) {
    handed_over_ = true;
    return false;
  }
  KeptSamples kept;
  bool layout_ends = false;
  Floats held;  // a block or two, left aside by the claim as on one thread
  std::vector<std::size_t> held_begin;
  if (!keep_by_layout(r.res.out, &r.res.next, r.in.last || r.res.out.has_ended(), kept, layout_ends, held,
                      held_begin)) {
    handed_over_ = true;
    return false;
  }
  const Layout layout = layout_.track().value_or(Layout{});
  const Committed done = placer_.commit(r.res.out, floats_, layout.channels, layout.rate, &kept,
                                        r.res.out.has_ended() || layout_ends);
  // What was held from before is in the track or left out now.
  held_ = std::move(held);
  held_begin_ = std::move(held_begin);
  runs_.give(std::move(r.in.packets));
  if (done == Committed::too_large) {
    // The track's buffer could not grow beside the ranges' buffers.
    handed_over_ = true;
    return false;
  }
  if (done == Committed::ended) ended_ = true;
  return done == Committed::go_on;
}

template <typename Codec>
  requires RangeCodec<Codec>
RangesEnd RangeDecode<Codec>::run() {
  RangesEnd end;
  if (report_ != nullptr) report_->ranges = 0;
  {
    RangeScheduler scheduler(std::size_t{threads_} + 2, threads_ - 1, should_stop_);
    try {
      if (!read(scheduler) || !scheduler.finish()) {
        scheduler.end();
        end.stopped = true;
        return end;
      }
    } catch (...) {
      scheduler.end();
      throw;
    }
  }
  if (report_ != nullptr) report_->redecoded = redecoded_;
  // No range writes any more: what the commits held back goes in.
  if (!handed_over_ && !placer_.finish(layout_.track().value_or(Layout{}).channels,
                                       layout_.track().value_or(Layout{}).rate))
    handed_over_ = true;
  placer_.tell(report_);
  end.ended = ended_;
  end.handed_over = handed_over_;
  end.rest_elsewhere = rest_elsewhere_ && !ended_;
  if (handed_over_ || end.rest_elsewhere) {
    // The rest comes from one thread: the ranges' buffers go first.
    placer_.drop_held_back();
    ranges_.clear();
    cur_.reset();
    pending_.reset();
    floats_.clear();
    overlaps_.clear();
    runs_.clear();
    held_ = Floats();
    held_begin_.clear();
  }
  return end;
}

}  // namespace qd::detail
