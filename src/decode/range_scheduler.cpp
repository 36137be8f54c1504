#include "decode/range_scheduler.h"

#include <utility>

namespace qd::detail {

RangeScheduler::RangeScheduler(std::size_t in_flight, unsigned helpers, std::function<bool()> stop)
    : in_flight_(in_flight < 1 ? 1 : in_flight), helpers_(helpers), stop_(std::move(stop)) {}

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
  caller_queue_.clear();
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

bool RangeScheduler::stop_asked(std::unique_lock<std::mutex>& lock) {
  if (!stop_ || ended_) return false;
  lock.unlock();
  const bool stop = stop_();
  lock.lock();
  if (stop) {
    stopped_ = true;
    end_locked();
  }
  return stop;
}

bool RangeScheduler::stop_requested() {
  if (stopped_) return true;
  if (!stop_ || !stop_()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  end_locked();
  return true;
}

void RangeScheduler::queue_locked(std::size_t index, bool on_caller, bool first) {
  std::deque<std::size_t>& q = on_caller ? caller_queue_ : queue_;
  if (first) {
    q.push_front(index);
  } else {
    q.push_back(index);
  }
  if (on_caller) {
    moved_.notify_all();  // the calling thread may be waiting
  } else {
    lend_locked();
  }
}

void RangeScheduler::add(Work work, Commit commit, bool on_caller) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto full = [&] { return !ended_ && ranges_.size() >= in_flight_; };
  while (full()) {
    if (stop_asked(lock)) return;
    if (run_one(lock, true)) continue;
    // Only ranges that run on other threads are waited for. Asking `stop`
    // let go of the lock: what ended meanwhile has been told already.
    if (full()) moved_.wait(lock);
  }
  if (ended_) return;
  ranges_.push_back(Range{std::move(work), std::move(commit), false, nullptr});
  queue_locked(first_ + ranges_.size() - 1, on_caller, false);
}

void RangeScheduler::lend_locked() {
  if (lent_ >= helpers_) return;
  ++lent_;
  try {
    batch_.post([this] { help(); });
  } catch (...) {
    --lent_;  // the calling thread does the work
  }
}

void RangeScheduler::help() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  --lent_;
  // One range per turn: a newer load's tasks, which come first, get in
  // between the ranges of this one.
  if (run_one(lock, false) && !queue_.empty()) lend_locked();
  moved_.notify_all();
}

bool RangeScheduler::finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto pending = [&] { return (!ended_ && !ranges_.empty()) || committing_; };
    while (pending()) {
      if (stop_asked(lock) || run_one(lock, true)) continue;
      // Asking `stop` let go of the lock: what ended meanwhile has been
      // told already.
      if (pending()) moved_.wait(lock);
    }
    end_locked();
  }
  release_threads();
  if (error_) std::rethrow_exception(error_);
  return !stopped_;
}

void RangeScheduler::release_threads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end_locked();
  }
  // What has not begun is dropped; what runs sees cancelled() and ends. A
  // commit runs only in a range's turn, on the thread that ran the range:
  // here or in one of these.
  batch_.cancel();
}

bool RangeScheduler::run_one(std::unique_lock<std::mutex>& lock, bool caller) {
  if (ended_) return false;
  std::deque<std::size_t>& q = caller && !caller_queue_.empty() ? caller_queue_ : queue_;
  if (q.empty()) return false;
  const std::size_t index = q.front();
  q.pop_front();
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
    Step step(false);
    std::exception_ptr error;
    try {
      step = r.commit();
    } catch (...) {
      error = std::current_exception();
    }
    if (error || step.kind != Step::again) r.commit = nullptr;  // its captures go without the lock
    lock.lock();
    if (error) {
      fail_locked(std::move(error));
    } else if (step.kind == Step::end) {
      end_locked();
    } else if (step.kind == Step::again && !ended_) {
      // Back at the front, with the work it needs first.
      r.work = std::move(step.work);
      r.done = false;
      ranges_.push_front(std::move(r));
      --first_;
      queue_locked(first_, step.on_caller, true);
    }
    moved_.notify_all();
  }
  committing_ = false;
  moved_.notify_all();
}

}  // namespace qd::detail
