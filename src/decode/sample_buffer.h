// The samples of a decoded track: a run of floats in large-buffer memory
// (see big_buffer.h) with the few operations its writers and readers use.
// A buffer that is a mapping of its own grows by moving its pages, so the
// old and the new buffer never live side by side; any other grows by
// copying. What resize() adds is left as it is until written: the decoder
// writes every sample once, not after zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace qd {

class SampleBuffer {
 public:
  using value_type = float;
  using size_type = std::size_t;
  using iterator = float*;
  using const_iterator = const float*;

  SampleBuffer() = default;
  SampleBuffer(std::initializer_list<float> values) { assign(values.begin(), values.end()); }
  SampleBuffer(const SampleBuffer& o) { assign(o.begin(), o.end()); }
  SampleBuffer(SampleBuffer&& o) noexcept;
  SampleBuffer& operator=(const SampleBuffer& o);
  SampleBuffer& operator=(SampleBuffer&& o) noexcept;
  SampleBuffer& operator=(std::initializer_list<float> values);
  ~SampleBuffer();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  float* data() { return data_; }
  const float* data() const { return data_; }
  float* begin() { return data_; }
  float* end() { return data_ + size_; }
  const float* begin() const { return data_; }
  const float* end() const { return data_ + size_; }
  float& operator[](std::size_t i) { return data_[i]; }
  const float& operator[](std::size_t i) const { return data_[i]; }
  float& front() { return data_[0]; }
  float& back() { return data_[size_ - 1]; }
  const float& front() const { return data_[0]; }
  const float& back() const { return data_[size_ - 1]; }

  // Room for `n` samples in all; the samples stay as they are (a mapping
  // keeps them where they lie in its pages). Never shrinks.
  void reserve(std::size_t n);
  // Grows to or cuts back to `n` samples; what is added is not written.
  void resize(std::size_t n);
  void resize(std::size_t n, float value);
  void assign(std::size_t n, float value);
  template <typename It>
  void assign(It first, It last) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    size_ = 0;
    reserve(n);
    std::copy(first, last, data_);
    size_ = n;
  }
  void push_back(float v) {
    if (size_ == capacity_) reserve(std::max<std::size_t>(16, capacity_ * 2));
    data_[size_++] = v;
  }
  void clear() { size_ = 0; }

  // Whether a buffer of `n` samples grows by moving its pages (without a
  // copy that would need the old and the new buffer at once).
  static bool grows_in_place(std::size_t n);

 private:
  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qd
