// The samples of ranges decoded apart, held until their turn to be
// appended to the track, and the pools that reuse their buffers. Every
// buffer of samples here counts against the decode's claim on memory
// (SampleClaim), as the track's own buffer does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "decode/big_buffer.h"
#include "decode/sample_claim.h"

namespace qd::detail {

// A growing run of floats that is not zeroed first. What it allocates is
// taken from its claim (when it has one) first and given back when freed.
// From 256 KiB on it is a mapping of its own, which grows by moving its
// pages and goes back to the system when freed: ranges that run far longer
// than their packets state, on several threads, would otherwise leave the
// buffers they outgrew in the heap of each thread.
class Floats {
 public:
  Floats() = default;
  explicit Floats(SampleClaim* claim) : claim_(claim) {}
  Floats(Floats&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        claim_(o.claim_) {}
  Floats& operator=(Floats&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      claim_ = o.claim_;
    }
    return *this;
  }
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;
  ~Floats() { release(); }

  // Room for `n` more samples at the end, where they are to be written; a
  // fresh buffer is sized for `expected` (a range is about as long as
  // planned). nullptr, and nothing changed, when the claim cannot grow.
  float* grow(std::size_t n, std::size_t expected) {
    if (size_ + n > capacity_ && !reserve(std::max({size_ + n, capacity_ + capacity_ / 2, expected}))) return nullptr;
    float* at = data_ + size_;
    size_ += n;
    return at;
  }
  // Takes back the last `n` samples.
  void shrink(std::size_t n) { size_ -= std::min(n, size_); }
  void clear() { size_ = 0; }

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kMapped = std::size_t{256} << 10;
  static constexpr std::size_t kPage = 4096;
  static bool mapped(std::size_t capacity) { return capacity * sizeof(float) >= kMapped; }
  static std::size_t length(std::size_t capacity) {
    const std::size_t bytes = capacity * sizeof(float);
    return bytes >= big_buffer::kHuge ? big_buffer::mapped_length(bytes) : (bytes + kPage - 1) / kPage * kPage;
  }

  bool reserve(std::size_t cap) {
    if (cap > (static_cast<std::size_t>(-1) - 2 * big_buffer::kHuge) / sizeof(float)) return false;
    // The old and the new buffer count together while the samples move.
    if (claim_ != nullptr && !claim_->take_extra(cap)) return false;
    float* to = nullptr;
    if (!mapped(cap)) {
      to = new (std::nothrow) float[cap];
    } else if (mapped(capacity_)) {
      void* moved = big_buffer::remap(data_, length(capacity_), length(cap));
      if (moved != MAP_FAILED) {
        data_ = nullptr;  // its pages are the new buffer's now
        to = static_cast<float*>(moved);
      }
    } else {
      to = static_cast<float*>(big_buffer::map_buffer(length(cap)));
    }
    if (to == nullptr) {
      if (claim_ != nullptr) claim_->give_extra(cap);
      return false;
    }
    if (data_ != nullptr && size_ > 0) std::memcpy(to, data_, size_ * sizeof(float));
    release();
    data_ = to;
    capacity_ = cap;
    return true;
  }
  void release() {
    if (claim_ != nullptr && capacity_ > 0) claim_->give_extra(capacity_);
    if (data_ != nullptr) {
      if (mapped(capacity_)) {
        ::munmap(data_, length(capacity_));
      } else {
        delete[] data_;
      }
    }
    data_ = nullptr;
    capacity_ = 0;
  }

  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  SampleClaim* claim_ = nullptr;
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
  // Frees every buffer kept.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

// Floats of one decode, each counted against its claim.
class FloatsPool {
 public:
  explicit FloatsPool(SampleClaim* claim = nullptr) : claim_(claim) {}
  Floats take() {
    Floats f = pool_.take();
    return f.capacity() > 0 ? std::move(f) : Floats(claim_);
  }
  void give(Floats f) {
    if (f.capacity() > 0) pool_.give(std::move(f));
  }
  void clear() { pool_.clear(); }

 private:
  SampleClaim* claim_;
  BufferPool<Floats> pool_;
};

// A stretch of the track's buffer where one range's samples are expected to
// lie once the ranges before it are in the track: its decoder writes them
// there, and its commit has nothing to copy. Issued by the placer
// (RangePlacer::assign) and handed back to it by the range's commit
// (RangePlacer::commit); only the range it was issued to writes in it, and
// only until then. The track's buffer does not move while any region is
// out. Move-only; an empty handle is no region.
class Region {
 public:
  Region() = default;
  Region(Region&& o) noexcept : at_(o.at_), room_(o.room_), begin_(o.begin_) { o.forget(); }
  Region& operator=(Region&& o) noexcept {
    at_ = o.at_;
    room_ = o.room_;
    begin_ = o.begin_;
    o.forget();
    return *this;
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  explicit operator bool() const { return at_ != nullptr; }
  // Samples it holds.
  std::size_t room() const { return room_; }

 private:
  friend class RangePlacer;
  friend struct RangeSamples;
  Region(float* at, std::size_t room, std::size_t begin) : at_(at), room_(room), begin_(begin) {}
  void forget() {
    at_ = nullptr;
    room_ = 0;
    begin_ = 0;
  }

  float* at_ = nullptr;
  std::size_t room_ = 0;
  std::size_t begin_ = 0;  // where it begins in the track
};

// A range's samples, in order: first those in its region, then those that
// did not fit there, in a buffer of its own (the spill). A range without a
// region has only the spill. A block is always in one piece: one that does
// not fit what is left of the region goes to the spill, and so does
// everything after it.
struct RangeSamples {
  Region region;
  std::size_t in_region = 0;  // samples written there
  Floats spill;

  std::size_t size() const { return in_region + spill.size(); }

  // Room for `n` more samples; nullptr when the spill would have to grow
  // and the claim cannot.
  float* grow(std::size_t n, std::size_t expected) {
    if (spill.size() == 0 && n <= region.room_ - in_region) {
      float* at = region.at_ + in_region;
      in_region += n;
      return at;
    }
    return spill.grow(n, expected);
  }
  // Takes back the last `n` samples.
  void shrink(std::size_t n) {
    const std::size_t from_spill = std::min(n, spill.size());
    spill.shrink(from_spill);
    in_region -= n - from_spill;
  }
  void clear() {
    in_region = 0;
    spill.clear();
  }
  // The samples from `at` on that lie in one piece: where they begin and
  // how many there are (none at or past the end).
  std::pair<const float*, std::size_t> piece_at(std::size_t at) const {
    if (at < in_region) return {region.at_ + at, in_region - at};
    at -= in_region;
    if (at >= spill.size()) return {nullptr, 0};
    return {spill.data() + at, spill.size() - at};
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
