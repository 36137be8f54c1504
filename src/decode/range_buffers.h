// The samples of ranges decoded apart, held until their turn to be
// appended to the track.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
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
  // The samples from `at` on that lie in one piece: where they begin and
  // how many there are (none at or past the end).
  std::pair<const float*, std::size_t> piece_at(std::size_t at) const {
    if (at < in_region) return {region + at, in_region - at};
    at -= in_region;
    if (at >= spill.size) return {nullptr, 0};
    return {spill.data.get() + at, spill.size - at};
  }
};

// Whether the first `n` samples of `a` and of `b` are the same, bit for bit.
inline bool same_samples(const RangeSamples& a, const RangeSamples& b, std::size_t n) {
  if (n > a.size() || n > b.size()) return false;
  for (std::size_t at = 0; at < n;) {
    const auto [p, p_count] = a.piece_at(at);
    const auto [q, q_count] = b.piece_at(at);
    const std::size_t count = std::min({p_count, q_count, n - at});
    if (std::memcmp(p, q, count * sizeof(float)) != 0) return false;
    at += count;
  }
  return true;
}

}  // namespace qd::detail
