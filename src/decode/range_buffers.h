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

}  // namespace qd::detail
