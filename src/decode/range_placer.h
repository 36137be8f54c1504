// Where the samples of ranges decoded apart go in the track.
//
// A range expected to give a known number of samples gets a region of the
// track's buffer (a Region handle), where they lie once the ranges before it
// are in the track as expected: its decoder writes them there, and its
// commit has nothing to copy. The regions follow each other as the ranges
// do, within the buffer as reserved before decoding, so the buffer never
// moves while a range writes in it. A range that came out shorter than
// expected is moved down to the end of the track; what did not fit its
// region comes from its spill.
//
// Nothing is written where a range may still write: a commit writes below
// the region of the next range that has one, and holds back (the carry)
// what would reach it; the next commit places it, before its own samples.
// Once anything is held back, or the buffer has to grow, no further range
// gets a region, so a file whose ranges run longer than expected costs at
// most the ranges in flight a copy more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "decode/range_buffers.h"
#include "decode/range_output.h"
#include "decode/sample_sink.h"

namespace qd::detail {

struct DecodeReport;

// What committing a range's output did to the track.
enum class Committed { go_on, too_large, ended };

// The part of a range's output that goes into the track, where not all of
// it does in order (a block of another layout held back from the range
// before, or left out): `first` (samples held from before) and then the
// spans [begin, end) of the output's samples, in order.
struct KeptSamples {
  std::vector<std::span<const float>> first;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // Whether that is all of an output of `size` samples, as it lies.
  bool whole(std::size_t size) const {
    return first.empty() && ((size == 0 && spans.empty()) ||
                             (spans.size() == 1 && spans[0].first == 0 && spans[0].second == size));
  }
};

class RangePlacer {
 public:
  // Regions lie within `sink`'s buffer as it is reserved when constructed.
  // Samples held back are kept in buffers counted against the sink's claim.
  explicit RangePlacer(SampleSink& sink);
  RangePlacer(const RangePlacer&) = delete;
  RangePlacer& operator=(const RangePlacer&) = delete;

  // ---- the reading thread, in the order of the ranges ----
  // The region for the next range, expected to give `samples` samples:
  // none (an empty handle) where it gets none.
  Region assign(std::size_t samples);

  // ---- the commits, one at a time, in the order of the ranges ----
  // Appends `out` (or of it what `kept` says) after what the ranges before
  // it gave, as far as it can now, gives its spill back to `pool` and takes
  // its region back. `ended`: the track ends after it.
  Committed commit(RangeOutput& out, FloatsPool& pool, std::size_t channels, std::uint32_t rate,
                   const KeptSamples* kept = nullptr, bool ended = false);
  // Takes back a region whose range will place no samples from it (it was
  // decoded again into a buffer of its own).
  void close(Region region);

  // Once no range works any more: appends what was held back. False when it
  // does not fit the budget (the sink's error text set).
  bool finish(std::size_t channels, std::uint32_t rate);
  // Once no range works any more: forgets what was held back and frees it.
  void drop_held_back();

  // What the commits did so far (the commits' own thread, or once they ended).
  std::size_t in_place() const { return in_place_; }
  std::size_t moved() const { return moved_; }
  std::size_t held_back() const { return held_back_; }
  // Counts them into `report`, when given.
  void tell(DecodeReport* report) const;

 private:
  // Appends the first `n` samples of the carry.
  bool place_carry(std::size_t n, std::size_t channels, std::uint32_t rate);
  // Removes a region from those still open. Lock held.
  void close_locked(const Region& region);

  SampleSink& sink_;
  float* const base_;        // the buffer where regions lie
  const std::size_t limit_;  // regions end at or below this sample

  std::mutex mutex_;
  // The reading thread's and the commits', under mutex_.
  std::deque<std::size_t> open_;  // where the regions of ranges not committed begin, in order
  std::size_t claimed_ = 0;       // commits have written below this
  bool closed_ = false;           // no more regions

  // The reading thread's.
  std::size_t next_ = 0;  // where the next range's samples are expected to begin

  // The commits'.
  Floats carry_;
  std::size_t carry_from_ = 0;  // the carry's samples begin here in it
  std::size_t in_place_ = 0, moved_ = 0, held_back_ = 0;
};

}  // namespace qd::detail
