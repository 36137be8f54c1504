/*
 * Grows, moves and frees the float buffer behind a decode. Growing goes through reserve(), which
 * either moves pages or copies, depending on the size the buffer has already. How the memory was
 * obtained is worked out again from capacity_ alone, so capacity_ must match the allocation at all
 * times.
 */
#include "decode/sample_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

#include "decode/big_buffer.h"

namespace qd {

namespace {

// Keeps n * sizeof(float) from wrapping, with two huge pages of headroom below the top of
// std::size_t.
constexpr std::size_t kMaxSamples = (static_cast<std::size_t>(-1) - 2 * big_buffer::kHuge) / sizeof(float);

}  // namespace

SampleBuffer::SampleBuffer(SampleBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

SampleBuffer& SampleBuffer::operator=(const SampleBuffer& o) {
  if (this != &o) assign(o.begin(), o.end());
  return *this;
}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& o) noexcept {
  // Moving onto itself would free the samples and then keep the dangling pointer.
  if (this != &o) {
    big_buffer::release(data_, capacity_ * sizeof(float));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

SampleBuffer& SampleBuffer::operator=(std::initializer_list<float> values) {
  assign(values.begin(), values.end());
  return *this;
}

SampleBuffer::~SampleBuffer() { big_buffer::release(data_, capacity_ * sizeof(float)); }

bool SampleBuffer::grows_in_place(std::size_t n) { return big_buffer::is_mapping(n * sizeof(float)); }

void SampleBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (n > kMaxSamples) throw std::bad_array_new_length();
  const std::size_t old_bytes = capacity_ * sizeof(float), bytes = n * sizeof(float);
  if (big_buffer::is_mapping(old_bytes)) {
    // The pages move to a larger mapping with the samples in them.
    const std::size_t length = big_buffer::mapped_length(bytes);
    // Lengths are compared as mapped, so a small step may cost nothing but a new capacity_.
    if (length == big_buffer::mapped_length(old_bytes)) {
      capacity_ = n;  // the mapping has room already
      return;
    }
    void* moved = big_buffer::remap(data_, big_buffer::mapped_length(old_bytes), length);
    // Thrown before any member changes, so the buffer still describes its old mapping.
    if (moved == MAP_FAILED) throw std::bad_alloc();
    ::madvise(moved, length, MADV_HUGEPAGE);
    data_ = static_cast<float*>(moved);
    capacity_ = n;
    return;
  }
  auto* grown = static_cast<float*>(big_buffer::allocate(bytes));
  // Only size_ samples are copied; the rest of the old capacity was never part of the contents.
  if (size_ > 0) std::memcpy(grown, data_, size_ * sizeof(float));
  big_buffer::release(data_, old_bytes);
  data_ = grown;
  capacity_ = n;
}

void SampleBuffer::resize(std::size_t n) {
  reserve(n);
  size_ = n;
}

void SampleBuffer::resize(std::size_t n, float value) {
  reserve(n);
  // Cutting back writes nothing: from 10 samples to 4 only the count changes, while from 4 to 10
  // samples 4 to 9 get `value`.
  if (n > size_) std::fill(data_ + size_, data_ + n, value);
  size_ = n;
}

void SampleBuffer::assign(std::size_t n, float value) {
  // Emptied first so that resize() fills all `n` samples, and a growth by copying has no old ones
  // to carry over.
  size_ = 0;
  resize(n, value);
}

}  // namespace qd
