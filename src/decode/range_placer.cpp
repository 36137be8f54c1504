#include "decode/range_placer.h"

#include <algorithm>
#include <cstring>

#include "decode/decode_paths.h"

namespace qd::detail {

RangePlacer::RangePlacer(SampleSink& sink)
    : sink_(sink),
      base_(sink.buffer()),
      limit_(sink.capacity()),
      claimed_(sink.size()),
      next_(sink.size()),
      carry_(&sink.claim()) {}

Region RangePlacer::assign(std::size_t samples) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  const std::size_t at = next_;
  next_ = samples > none - next_ ? none : next_ + samples;
  std::lock_guard<std::mutex> lock(mutex_);
  // A region only where no commit has written and within the buffer as
  // reserved; none of no length (the range then has nothing to place).
  if (closed_ || samples == 0 || at < claimed_ || at > limit_ || samples > limit_ - at) return {};
  open_.push_back(at);
  return Region(base_ + at, samples, at);
}

void RangePlacer::close_locked(const Region& region) {
  if (!region) return;
  const auto it = std::find(open_.begin(), open_.end(), region.begin_);
  if (it != open_.end()) open_.erase(it);
}

void RangePlacer::close(Region region) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_locked(region);
}

Committed RangePlacer::commit(RangeOutput& out, FloatsPool& pool, std::size_t channels, std::uint32_t rate,
                              const KeptSamples* kept, bool ended) {
  RangeSamples& s = out.samples;
  const bool whole = kept == nullptr || kept->whole(s.size());
  const std::size_t end = sink_.size();
  const std::size_t carried = carry_.size() - carry_from_;
  const std::size_t m = s.region ? s.in_region : 0;
  const std::size_t o = s.spill.size();
  std::size_t keep = m + o;
  if (!whole) {
    keep = 0;
    for (const auto& f : kept->first) keep += f.size();
    for (const auto& [b, e] : kept->spans) keep += e - b;
  }
  // In place: all of it, nothing held back, and the region's samples lie
  // at or past the end of the track, so moving them there moves them down.
  const bool in_place = whole && carried == 0 && (m == 0 || s.region.begin_ >= end);
  std::size_t placed = 0;  // of the spill (in place) or of the carry
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close_locked(s.region);
    // Commits write below the next region, where a range may still write.
    const std::size_t stop = open_.empty() ? static_cast<std::size_t>(-1) : open_.front();
    const std::size_t from = in_place ? end + m : end;
    const std::size_t want = in_place ? o : carried + keep;
    placed = stop == static_cast<std::size_t>(-1) ? want : std::min(want, stop - from);
    const std::size_t written = from + placed;
    claimed_ = std::max(claimed_, written);
    // Held back, or past the reserved buffer, which then grows: the ranges
    // still to come decode into buffers of their own.
    if (placed < want || written > limit_) closed_ = true;
  }
  Committed done = ended ? Committed::ended : Committed::go_on;
  if (in_place) {
    if (m > 0) ++(s.region.begin_ == end ? in_place_ : moved_);
    if (m > 0 && !sink_.append_within(s.region.begin_, m, channels, rate)) done = Committed::too_large;
    if (done != Committed::too_large && placed > 0 && !sink_.append(s.spill.data(), placed, channels, rate))
      done = Committed::too_large;
    if (done != Committed::too_large && placed < o) {
      float* to = carry_.grow(o - placed, o - placed);
      if (to == nullptr) {
        done = Committed::too_large;
      } else {
        std::memcpy(to, s.spill.data() + placed, (o - placed) * sizeof(float));
      }
    }
  } else {
    ++held_back_;
    // Through the carry: the region's samples are copied out before
    // anything is written over them.
    const auto copy = [&](const float* from, std::size_t n) {
      if (n == 0) return true;
      float* to = carry_.grow(n, n);
      if (to == nullptr) return false;
      std::memcpy(to, from, n * sizeof(float));
      return true;
    };
    const auto copy_span = [&](std::size_t b, std::size_t e) {
      while (b < e) {
        const auto [p, count] = s.piece_at(b);
        const std::size_t n = std::min(count, e - b);
        if (p == nullptr || !copy(p, n)) return false;
        b += n;
      }
      return true;
    };
    bool copied = true;
    if (whole) {
      copied = copy_span(0, m + o);
    } else {
      for (const auto& f : kept->first) copied = copied && copy(f.data(), f.size());
      for (const auto& [b, e] : kept->spans) copied = copied && copy_span(b, e);
    }
    if (!copied || !place_carry(placed, channels, rate)) done = Committed::too_large;
  }
  (void)out.recycle(pool);  // its region is closed above
  return done;
}

bool RangePlacer::place_carry(std::size_t n, std::size_t channels, std::uint32_t rate) {
  if (n > 0 && !sink_.append(carry_.data() + carry_from_, n, channels, rate)) return false;
  carry_from_ += n;
  if (carry_from_ == carry_.size()) {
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
  return place_carry(carry_.size() - carry_from_, channels, rate);
}

void RangePlacer::drop_held_back() {
  carry_ = Floats(&sink_.claim());
  carry_from_ = 0;
}

}  // namespace qd::detail
