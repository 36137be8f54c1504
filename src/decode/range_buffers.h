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
};

// Buffers of finished ranges, for the next ranges: their pages are mapped
// already.
class FloatsPool {
 public:
  Floats take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    Floats f = std::move(free_.back());
    free_.pop_back();
    f.size = 0;
    return f;
  }
  void give(Floats f) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(f));
  }

 private:
  std::mutex mutex_;
  std::vector<Floats> free_;
};

}  // namespace qd::detail
