// An allocator for large sample buffers: allocations of 2 MiB and more are
// aligned to 2 MiB and advised for transparent huge pages, which saves most
// of the page-fault cost of filling a fresh buffer of hundreds of
// megabytes. From 32 MiB on (where the C library would map them anyway)
// they are mappings of their own, and such a buffer grows by moving its
// pages to a larger mapping (mremap), never by copying: old and new buffer
// never live side by side. Smaller ones come from the heap, which reuses
// them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qd {

namespace big_buffer {

inline constexpr std::size_t kHuge = std::size_t{2} << 20;
inline constexpr std::size_t kMapped = std::size_t{32} << 20;

// Whether an allocation of `bytes` is a mapping of its own.
inline bool is_mapping(std::size_t bytes) { return bytes >= kMapped; }

inline std::size_t mapped_length(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

// A mapping of `length` bytes aligned to kHuge (one of kHuge more is made
// and its ends cut off); nullptr when there is none.
inline void* map_aligned(std::size_t length, int prot, int flags) {
  void* p = ::mmap(nullptr, length + kHuge, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (at + kHuge - 1) / kHuge * kHuge;
  if (aligned > at) ::munmap(p, aligned - at);
  if (const std::uintptr_t tail = at + length + kHuge - (aligned + length); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  return reinterpret_cast<void*>(aligned);
}

inline void* map_buffer(std::size_t length) {
  void* p = map_aligned(length, PROT_READ | PROT_WRITE, 0);
  if (p != nullptr) ::madvise(p, length, MADV_HUGEPAGE);
  return p;
}

// Moves the pages of the mapping at `old` to a mapping of `length` bytes,
// aligned when the address space allows; MAP_FAILED when it cannot.
inline void* remap(void* old, std::size_t old_length, std::size_t length) {
  if (void* target = map_aligned(length, PROT_NONE, MAP_NORESERVE); target != nullptr) {
    void* moved = ::mremap(old, old_length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved != MAP_FAILED) return moved;
    ::munmap(target, length);
  }
  // Under a tight address-space limit only the growth itself may be added.
  return ::mremap(old, old_length, length, MREMAP_MAYMOVE);
}

// Hand-over between grow() and the allocator, on the growing thread only:
// the next allocation takes `adopt`, and the next release of `detach`
// leaves it mapped.
struct Handover {
  void* adopt = nullptr;
  std::size_t adopt_length = 0;
  void* detach = nullptr;
};
inline thread_local Handover handover;

}  // namespace big_buffer

template <typename T>
struct BigBufferAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = big_buffer::kHuge;

  BigBufferAllocator() noexcept = default;
  template <typename U>
  BigBufferAllocator(const BigBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) - 2 * kHuge) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
    const std::size_t length = big_buffer::mapped_length(bytes);
    if (!big_buffer::is_mapping(bytes)) {
      void* p = std::aligned_alloc(kHuge, length);
      if (p == nullptr) throw std::bad_alloc();
      ::madvise(p, length, MADV_HUGEPAGE);
      return static_cast<T*>(p);
    }
    big_buffer::Handover& h = big_buffer::handover;
    if (h.adopt != nullptr && h.adopt_length == length) {
      void* p = std::exchange(h.adopt, nullptr);
      return static_cast<T*>(p);
    }
    void* p = big_buffer::map_buffer(length);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) {
      ::operator delete(p);
      return;
    }
    if (!big_buffer::is_mapping(bytes)) {
      std::free(p);
      return;
    }
    big_buffer::Handover& h = big_buffer::handover;
    if (h.detach == p) {
      h.detach = nullptr;
      return;
    }
    ::munmap(p, big_buffer::mapped_length(bytes));
  }

  // resize() and the sized constructor default-initialise what they add:
  // floats are left as they are until the decoder writes them, instead of
  // being zeroed first and so written twice. Whoever needs zeros says so
  // (assign, or resize with a value).
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const BigBufferAllocator<U>&) const noexcept { return true; }
};

using SampleVector = std::vector<float, BigBufferAllocator<float>>;

namespace big_buffer {

// Grows `v` to `capacity` elements by moving its pages, keeping its
// elements where they are in the buffer. False (and `v` unchanged) when its
// buffer is not a mapping of its own or the system refuses: then only
// reserve() can grow it, which copies.
template <typename T>
bool grow(std::vector<T, BigBufferAllocator<T>>& v, std::size_t capacity) {
  const std::size_t old_bytes = v.capacity() * sizeof(T);
  if (!is_mapping(old_bytes) || capacity <= v.capacity() ||
      capacity > (static_cast<std::size_t>(-1) - 2 * kHuge) / sizeof(T))
    return false;
  const std::size_t old_length = mapped_length(old_bytes), length = mapped_length(capacity * sizeof(T));
  T* const old = v.data();
  void* moved = remap(old, old_length, length);
  if (moved == MAP_FAILED) return false;
  ::madvise(moved, length, MADV_HUGEPAGE);
  const std::size_t size = v.size();
  // The vector lets go of its old buffer without unmapping it (its pages
  // are at `moved` now), then takes the new one and its elements as they
  // lie there.
  handover.detach = old;
  std::vector<T, BigBufferAllocator<T>>().swap(v);
  handover.detach = nullptr;
  handover.adopt = moved;
  handover.adopt_length = length;
  v.reserve(capacity);
  handover.adopt = nullptr;
  // The elements are already in place: each is copied onto itself.
  const T* const first = static_cast<const T*>(moved);
  v.insert(v.end(), first, first + size);
  return true;
}

}  // namespace big_buffer

}  // namespace qd
