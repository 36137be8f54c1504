#include "decode/range_scheduler.h"

#include <utility>

namespace qd::detail {

RangeScheduler::RangeScheduler(unsigned threads, std::size_t in_flight) : in_flight_(in_flight < 1 ? 1 : in_flight) {
  const unsigned extra = threads > 1 ? threads - 1 : 0;
  try {
    threads_.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) threads_.emplace_back([this] { worker(); });
  } catch (...) {
    // Fewer threads: those there are share the work, the caller included.
  }
}

RangeScheduler::~RangeScheduler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end_locked();
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool RangeScheduler::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void RangeScheduler::end_locked() {
  ended_ = true;
  queue_.clear();
  moved_.notify_all();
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
  ranges_.push_back(Range{std::move(work), std::move(commit), false});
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
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (error_) std::rethrow_exception(error_);
}

void RangeScheduler::worker() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (run_one(lock)) continue;
    if (closing_) return;
    wake_.wait(lock);
  }
}

bool RangeScheduler::run_one(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty() || ended_) return false;
  const std::size_t index = queue_.front();
  queue_.pop_front();
  Work work = std::move(ranges_[index - first_].work);
  lock.unlock();
  try {
    work();
  } catch (...) {
    lock.lock();
    if (!error_) error_ = std::current_exception();
    end_locked();
    return true;
  }
  work = nullptr;
  lock.lock();
  if (ended_) return true;
  ranges_[index - first_].done = true;
  // Whoever completes the range the prefix waits for commits it and those
  // after it that are done; the others go back to work meanwhile.
  if (!committing_) {
    committing_ = true;
    while (!ended_ && !ranges_.empty() && ranges_.front().done) {
      Commit commit = std::move(ranges_.front().commit);
      ranges_.pop_front();
      ++first_;
      lock.unlock();
      bool go_on = false;
      try {
        go_on = commit();
      } catch (...) {
        lock.lock();
        if (!error_) error_ = std::current_exception();
        end_locked();
        break;
      }
      commit = nullptr;
      lock.lock();
      if (!go_on) end_locked();
      moved_.notify_all();
    }
    committing_ = false;
  }
  moved_.notify_all();
  return true;
}

}  // namespace qd::detail
