// What a decoder gave for a run of packets, packet by packet: the samples
// and what it said of each packet. A range's start proves itself by these:
// the decoder of the range before decodes on over the first packets of the
// range, and its output must equal the range's own, event for event and
// bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/range_buffers.h"

namespace qd::detail {

struct DecodeEvent {
  enum Kind : std::int32_t {
    sent,     // a packet went to the decoder: `code` is what it answered
    frames,   // a block of `count` frames of `channels` at `rate`
    refused,  // the decoder refused a block (`code`)
    ended,    // decoding ends here: a hard error, a change of layout
  };
  std::int64_t packet = 0;  // the packet's number in the track
  Kind kind = sent;
  std::int32_t code = 0;
  std::int64_t count = 0;
  std::int64_t channels = 0;
  std::int64_t rate = 0;
  std::size_t samples_end = 0;  // samples given with it and before it
  bool operator==(const DecodeEvent&) const = default;
};

class RangeOutput {
 public:
  RangeSamples samples;
  std::vector<DecodeEvent> events;
  // Expected samples in the spill, for sizing a fresh one.
  std::size_t expected = 0;
  // A block found no room: the claim on memory could not grow for it. What
  // came before it stands; the decode in ranges hands over to one thread.
  bool out_of_room = false;

  bool has_ended() const { return !events.empty() && events.back().kind == DecodeEvent::ended; }

  void note(std::int64_t packet, DecodeEvent::Kind kind, std::int32_t code = 0) {
    events.push_back(DecodeEvent{packet, kind, code, 0, 0, 0, samples.size()});
  }
  // Room for a block of `count` frames, noted as given for `packet`;
  // nullptr when there is none (out_of_room is set, nothing noted).
  float* add_frames(std::int64_t packet, std::size_t count, std::size_t channels, std::int64_t rate) {
    float* at = samples.grow(count * channels, expected);
    if (at == nullptr) {
      out_of_room = true;
      return nullptr;
    }
    events.push_back(DecodeEvent{packet, DecodeEvent::frames, 0, static_cast<std::int64_t>(count),
                                 static_cast<std::int64_t>(channels), rate, samples.size()});
    return at;
  }
  // Takes back the block just added (its samples could not be converted).
  void drop_last_frames() {
    const DecodeEvent& e = events.back();
    samples.shrink(static_cast<std::size_t>(e.count * e.channels));
    events.pop_back();
  }
  // Adds to the block of the last event when it is `packet`'s (a reader
  // that hands out one packet's block in pieces).
  float* extend_frames(std::int64_t packet, std::size_t count, std::size_t channels, std::int64_t rate) {
    if (events.empty() || events.back().kind != DecodeEvent::frames || events.back().packet != packet)
      return add_frames(packet, count, channels, rate);
    float* at = samples.grow(count * channels, expected);
    if (at == nullptr) {
      out_of_room = true;
      return nullptr;
    }
    events.back().count += static_cast<std::int64_t>(count);
    events.back().samples_end = samples.size();
    return at;
  }

  void clear() {
    samples.clear();
    events.clear();
    out_of_room = false;
  }
  // Gives its spill back to `pool`, forgets its samples and events, and
  // hands its region back, for the placer (RangePlacer::close).
  [[nodiscard]] Region recycle(FloatsPool& pool) {
    Region region = std::move(samples.region);
    pool.give(std::move(samples.spill));
    samples = RangeSamples{};
    events.clear();
    out_of_room = false;
    return region;
  }
};

// Whether `continued` (the decoder of the range before, decoding on over the
// packets of the next range numbered below `limit`) gave exactly what
// `fresh` (the next range's own decoder) gave for those packets: the same
// events in the same order, and the same samples bit for bit.
inline bool same_start(const RangeOutput& continued, const RangeOutput& fresh, std::int64_t limit) {
  std::size_t n = 0;
  while (n < fresh.events.size() && fresh.events[n].packet < limit) ++n;
  if (n != continued.events.size()) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(fresh.events[i] == continued.events[i])) return false;
  const std::size_t samples = n == 0 ? 0 : continued.events[n - 1].samples_end;
  return same_samples(continued.samples, fresh.samples, samples);
}

}  // namespace qd::detail
