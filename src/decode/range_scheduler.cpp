#include "decode/range_scheduler.h"

#include <utility>

namespace qd::detail {

RangeScheduler::RangeScheduler(std::size_t in_flight) : in_flight_(in_flight < 1 ? 1 : in_flight) {}

RangeScheduler::~RangeScheduler() { release_threads(); }

bool RangeScheduler::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void RangeScheduler::end_locked() {
  ended_ = true;
  // After `ended_`: work that sees the flag finds the decode ended when it
  // returns, and its range is not committed.
  cancelled_.store(true, std::memory_order_release);
  queue_.clear();
  moved_.notify_all();
}

void RangeScheduler::fail_locked(std::exception_ptr e) {
  if (!error_) error_ = std::move(e);
  end_locked();
}

void RangeScheduler::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  end_locked();
}

void RangeScheduler::add(Work work, Commit commit) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ended_ && ranges_.size() >= in_flight_) {
    if (!run_one(lock)) moved_.wait(lock);
  }
  if (ended_) return;
  ranges_.push_back(Range{std::move(work), std::move(commit), false, nullptr});
  queue_.push_back(first_ + ranges_.size() - 1);
  lock.unlock();
  wake_.notify_one();
}

void RangeScheduler::finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while ((!ended_ && !ranges_.empty()) || committing_) {
      if (!run_one(lock)) moved_.wait(lock);
    }
    end_locked();
  }
  release_threads();
  if (error_) std::rethrow_exception(error_);
}

void RangeScheduler::release_threads() {
  std::unique_lock<std::mutex> lock(mutex_);
  end_locked();
  closing_ = true;
  wake_.notify_all();
  moved_.wait(lock, [this] { return serving_ == 0 && !committing_; });
}

void RangeScheduler::serve() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_) return;
  ++serving_;
  for (;;) {
    if (run_one(lock)) continue;
    if (closing_) break;
    wake_.wait(lock);
  }
  --serving_;
  moved_.notify_all();
}

bool RangeScheduler::run_one(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty() || ended_) return false;
  const std::size_t index = queue_.front();
  queue_.pop_front();
  Work work = std::move(ranges_[index - first_].work);
  lock.unlock();
  std::exception_ptr error;
  try {
    work();
  } catch (...) {
    error = std::current_exception();
  }
  work = nullptr;
  lock.lock();
  if (ended_) return true;  // its range is never committed, whatever it did
  Range& r = ranges_[index - first_];
  r.done = true;
  r.error = std::move(error);
  commit_ready(lock);
  moved_.notify_all();
  return true;
}

void RangeScheduler::commit_ready(std::unique_lock<std::mutex>& lock) {
  // Whoever completes the range the prefix waits for commits it and those
  // after it that are done; the others go back to work meanwhile.
  if (committing_) return;
  committing_ = true;
  while (!ended_ && !ranges_.empty() && ranges_.front().done) {
    Range r = std::move(ranges_.front());
    ranges_.pop_front();
    ++first_;
    if (r.error) {
      fail_locked(std::move(r.error));
      break;
    }
    lock.unlock();
    bool go_on = false;
    std::exception_ptr error;
    try {
      go_on = r.commit();
    } catch (...) {
      error = std::current_exception();
    }
    r.commit = nullptr;
    lock.lock();
    if (error) {
      fail_locked(std::move(error));
    } else if (!go_on) {
      end_locked();
    }
    moved_.notify_all();
  }
  committing_ = false;
  moved_.notify_all();
}

RangeThreads::RangeThreads(RangeScheduler& scheduler, unsigned count) : scheduler_(scheduler) {
  try {
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { scheduler_.serve(); });
  } catch (...) {
    // Fewer threads: those there are share the work, the caller included.
  }
}

RangeThreads::~RangeThreads() {
  scheduler_.release_threads();
  for (std::thread& t : threads_) t.join();
}

}  // namespace qd::detail
