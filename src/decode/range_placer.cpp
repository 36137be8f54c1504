#include "decode/range_placer.h"

#include <algorithm>
#include <cstring>

#include "decode/decode_paths.h"

namespace qd::detail {

RangePlacer::RangePlacer(SampleSink& sink)
    : sink_(sink), base_(sink.buffer()), limit_(sink.capacity()), claimed_(sink.size()), next_(sink.size()) {}

std::size_t RangePlacer::assign(std::size_t samples, RangeSamples& out) {
  const std::size_t at = next_;
  next_ = samples > none - next_ ? none : next_ + samples;
  std::lock_guard<std::mutex> lock(mutex_);
  // A region only where no commit has written and within the buffer as
  // reserved; none of no length (the range then has nothing to place).
  if (closed_ || samples == 0 || at < claimed_ || at > limit_ || samples > limit_ - at) return none;
  open_.push_back(at);
  out.region = base_ + at;
  out.room = samples;
  out.in_region = 0;
  return at;
}

Committed RangePlacer::commit(RangeOutput& out, std::size_t region, FloatsPool& pool, std::size_t channels,
                              std::uint32_t rate) {
  RangeSamples& s = out.samples;
  const std::size_t end = sink_.size();
  const std::size_t carried = carry_.size - carry_from_;
  const std::size_t m = s.region != nullptr ? s.in_region : 0;
  const std::size_t o = s.spill.size;
  // In place: nothing held back, and the region's samples lie at or past
  // the end of the track, so moving them there moves them down.
  const bool in_place = carried == 0 && (m == 0 || region >= end);
  std::size_t placed = 0;  // of the spill (in place) or of the carry
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (region != none && !open_.empty() && open_.front() == region) open_.pop_front();
    // Commits write below the next region, where a range may still write.
    const std::size_t stop = open_.empty() ? none : open_.front();
    const std::size_t from = in_place ? end + m : end;
    const std::size_t want = in_place ? o : carried + m + o;
    placed = stop == none ? want : std::min(want, stop - from);
    const std::size_t written = from + placed;
    claimed_ = std::max(claimed_, written);
    // Held back, or past the reserved buffer, which then grows: the ranges
    // still to come decode into buffers of their own.
    if (placed < want || written > limit_) closed_ = true;
  }
  if (in_place) {
    if (m > 0) ++(region == end ? in_place_ : moved_);
    if (m > 0 && !sink_.append_within(region, m, channels, rate)) return Committed::too_large;
    if (placed > 0 && !sink_.append(s.spill.data.get(), placed, channels, rate)) return Committed::too_large;
    if (placed < o) {
      float* to = carry_.grow(o - placed, o - placed);
      std::memcpy(to, s.spill.data.get() + placed, (o - placed) * sizeof(float));
    }
  } else {
    ++held_back_;
    // Through the carry: the region's samples are copied out before
    // anything is written over them.
    if (m > 0) std::memcpy(carry_.grow(m, m), s.region, m * sizeof(float));
    if (o > 0) std::memcpy(carry_.grow(o, o), s.spill.data.get(), o * sizeof(float));
    if (!place_carry(placed, channels, rate)) return Committed::too_large;
  }
  const bool ended = out.has_ended();
  out.recycle(pool);
  return ended ? Committed::ended : Committed::go_on;
}

bool RangePlacer::place_carry(std::size_t n, std::size_t channels, std::uint32_t rate) {
  if (n > 0 && !sink_.append(carry_.data.get() + carry_from_, n, channels, rate)) return false;
  carry_from_ += n;
  if (carry_from_ == carry_.size) {
    carry_.clear();
    carry_from_ = 0;
  }
  return true;
}

void RangePlacer::tell(DecodeReport* report) const {
  if (report == nullptr) return;
  report->in_place = in_place_;
  report->moved = moved_;
  report->held_back = held_back_;
}

bool RangePlacer::finish(std::size_t channels, std::uint32_t rate) {
  return place_carry(carry_.size - carry_from_, channels, rate);
}

}  // namespace qd::detail
