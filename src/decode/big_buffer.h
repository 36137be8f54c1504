// Memory for large sample buffers: allocations of 2 MiB and more are
// aligned to 2 MiB and advised for transparent huge pages, which saves most
// of the page-fault cost of filling a fresh buffer of hundreds of
// megabytes. From 32 MiB on (where the C library would map them anyway)
// they are mappings of their own, which a SampleBuffer grows by moving
// their pages to a larger mapping (remap), never by copying. Smaller ones
// come from the heap, which reuses them. BigBufferAllocator gives the same
// memory to standard containers.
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

// Allocates `bytes` by the rules above: from the heap below kHuge, aligned
// and advised for huge pages up to kMapped, a mapping of its own from
// there. Throws std::bad_alloc.
inline void* allocate(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(-1) - 2 * kHuge) throw std::bad_array_new_length();
  if (bytes < kHuge) return ::operator new(bytes);
  const std::size_t length = mapped_length(bytes);
  if (!is_mapping(bytes)) {
    void* p = std::aligned_alloc(kHuge, length);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, length, MADV_HUGEPAGE);
    return p;
  }
  void* p = map_buffer(length);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Gives back what allocate(bytes) gave.
inline void release(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHuge) {
    ::operator delete(p);
  } else if (!is_mapping(bytes)) {
    std::free(p);
  } else {
    ::munmap(p, mapped_length(bytes));
  }
}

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
    return static_cast<T*>(big_buffer::allocate(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept { big_buffer::release(p, n * sizeof(T)); }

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

}  // namespace qd
