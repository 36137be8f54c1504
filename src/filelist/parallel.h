// Spreading the work of a big folder's rows over threads: an index loop and
// a stable sort. Both give exactly what the same work on one thread gives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "system/cpus.h"

namespace qd::parallel {

constexpr unsigned kMaxThreads = 8;

// Threads for `items` items: one below `per_thread` items, otherwise one more
// for each further `per_thread`, at most the CPUs the process may use and at most
// kMaxThreads.
inline unsigned threads_for(std::size_t items, std::size_t per_thread) {
  const std::size_t hw = usable_cpus();
  const std::size_t by_size = std::max<std::size_t>(1, items / std::max<std::size_t>(1, per_thread));
  return static_cast<unsigned>(std::min({hw, std::size_t{kMaxThreads}, by_size}));
}

// Runs task(begin, end) over [0, count) cut into blocks of `block` indices,
// on up to `threads` threads, the calling thread among them, each taking
// the next block in turn. The calling thread first runs `first()`, work of
// its own that the blocks do not need. A thread the system refuses leaves
// its share to the others. The first exception a task throws ends the run
// and is rethrown here once every thread has stopped.
template <typename Task, typename First>
void for_each_block(std::size_t count, unsigned threads, std::size_t block, const Task& task, const First& first) {
  block = std::max<std::size_t>(1, block);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto body = [&](bool calling) noexcept {
    try {
      if (calling) first();
      while (!failed.load(std::memory_order_relaxed)) {
        const std::size_t begin = next.fetch_add(block, std::memory_order_relaxed);
        if (begin >= count) return;
        task(begin, std::min(count, begin + block));
      }
    } catch (...) {
      const std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> pool;
  const std::size_t wanted = std::min<std::size_t>(threads, (count + block - 1) / block);
  if (wanted > 1) {
    try {
      pool.reserve(wanted - 1);
      for (std::size_t t = 1; t < wanted; ++t) pool.emplace_back(body, false);
    } catch (...) {
      // Fewer threads, or this one alone, do the same work.
    }
  }
  body(true);
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

template <typename Task>
void for_each_block(std::size_t count, unsigned threads, std::size_t block, const Task& task) {
  for_each_block(count, threads, block, task, [] {});
}

// std::stable_sort of v by `less` on up to `threads` threads: the pieces are
// sorted side by side, then merged pairwise, the earlier piece first among
// equals. A stable sort's result is fixed by the comparison alone, so it is
// the one std::stable_sort gives.
template <typename T, typename Less>
void stable_sort(std::vector<T>& v, unsigned threads, const Less& less) {
  const std::size_t n = v.size();
  std::size_t pieces = std::max(1u, threads);
  if (pieces <= 1 || n < 2 * pieces) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  std::vector<std::size_t> bounds(pieces + 1);
  for (std::size_t p = 0; p <= pieces; ++p) bounds[p] = n * p / pieces;
  for_each_block(pieces, threads, 1, [&](std::size_t p, std::size_t) {
    std::stable_sort(v.begin() + bounds[p], v.begin() + bounds[p + 1], less);
  });
  std::vector<T> other(n);
  std::vector<T>* from = &v;
  std::vector<T>* to = &other;
  while (pieces > 1) {
    const std::size_t merged = (pieces + 1) / 2;
    std::vector<std::size_t> next(merged + 1);
    for (std::size_t p = 0; p < merged; ++p) next[p] = bounds[2 * p];
    next[merged] = n;
    for_each_block(merged, threads, 1, [&](std::size_t p, std::size_t) {
      const std::size_t a = bounds[2 * p];
      const std::size_t mid = 2 * p + 1 < pieces ? bounds[2 * p + 1] : bounds[pieces];
      const std::size_t b = next[p + 1];
      std::merge(std::make_move_iterator(from->begin() + a), std::make_move_iterator(from->begin() + mid),
                 std::make_move_iterator(from->begin() + mid), std::make_move_iterator(from->begin() + b),
                 to->begin() + a, less);
    });
    bounds = std::move(next);
    pieces = merged;
    std::swap(from, to);
  }
  if (from != &v) v = std::move(*from);
}

}  // namespace qd::parallel
