// The samples of ranges decoded apart, held until their turn to be
// appended to the track.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace qd::detail {

// A growing run of floats that is not zeroed first.
struct Floats {
  std::unique_ptr<float[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  // `expected` sizes a fresh buffer: a range is about as long as planned.
  float* grow(std::size_t n, std::size_t expected) {
    if (size + n > capacity) {
      const std::size_t cap = std::max({size + n, capacity + capacity / 2, expected});
      std::unique_ptr<float[]> bigger(new float[cap]);
      if (size > 0) std::memcpy(bigger.get(), data.get(), size * sizeof(float));
      data = std::move(bigger);
      capacity = cap;
    }
    float* at = data.get() + size;
    size += n;
    return at;
  }
  void clear() { size = 0; }
};

// Buffers of finished ranges, for the next ranges: their pages are mapped
// already. A buffer is cleared when taken.
template <typename Buffer>
class BufferPool {
 public:
  Buffer take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    Buffer b = std::move(free_.back());
    free_.pop_back();
    b.clear();
    return b;
  }
  void give(Buffer b) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

using FloatsPool = BufferPool<Floats>;

// A range's samples, in order: first those in its region, a stretch of the
// track's own buffer where they are expected to lie once the ranges before
// them are in the track, then those that did not fit there, in a buffer of
// their own (the spill). A range without a region has only the spill. A
// block is always in one piece: one that does not fit what is left of the
// region goes to the spill, and so does everything after it.
struct RangeSamples {
  float* region = nullptr;
  std::size_t room = 0;       // samples the region holds
  std::size_t in_region = 0;  // samples written there
  Floats spill;

  std::size_t size() const { return in_region + spill.size; }

  float* grow(std::size_t n, std::size_t expected) {
    if (spill.size == 0 && n <= room - in_region) {
      float* at = region + in_region;
      in_region += n;
      return at;
    }
    return spill.grow(n, expected);
  }
  // Takes back the last `n` samples.
  void shrink(std::size_t n) {
    const std::size_t from_spill = std::min(n, spill.size);
    spill.size -= from_spill;
    in_region -= n - from_spill;
  }
  void clear() {
    in_region = 0;
    spill.clear();
  }
  // Leaves the region (its samples are forgotten; the caller writes there
  // no more).
  void leave_region() {
    region = nullptr;
    room = 0;
    in_region = 0;
  }

  // Calls `f(pointer, count)` for the first `n` samples, piece by piece, in
  // order, until it returns false; false then.
  template <typename F>
  bool each_piece(std::size_t n, F&& f) const {
    const std::size_t a = std::min(n, in_region);
    if (a > 0 && !f(static_cast<const float*>(region), a)) return false;
    const std::size_t b = std::min(n - a, spill.size);
    return b == 0 || f(static_cast<const float*>(spill.data.get()), b);
  }
};

// Whether the first `n` samples of `a` and of `b` are the same, bit for bit.
inline bool same_samples(const RangeSamples& a, const RangeSamples& b, std::size_t n) {
  if (n > a.size() || n > b.size()) return false;
  // Walks `a` piece by piece against `b` at the same position.
  std::size_t at = 0;
  return a.each_piece(n, [&](const float* p, std::size_t count) {
    std::size_t done = 0;
    const bool same = b.each_piece(at + count, [&](const float* q, std::size_t qcount) {
      // The piece of `b` overlapping [at, at + count) of `a`.
      const std::size_t q_begin = done;
      done += qcount;
      const std::size_t from = std::max(q_begin, at);
      const std::size_t to = std::min(done, at + count);
      if (from >= to) return true;
      return std::memcmp(p + (from - at), q + (from - q_begin), (to - from) * sizeof(float)) == 0;
    });
    at += count;
    return same;
  });
}

}  // namespace qd::detail
