// A save that runs on a thread of its own, so that the UI thread never waits
// for another instance's lock or for the disk: the UI thread starts it, looks
// at it once per frame without waiting, and takes the result when it is
// there. Only the exit waits for it, with a limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qd {

// `T` is the result; a default-constructed T stands for a save that failed
// (the work threw, or no thread could be started).
template <typename T>
class BackgroundSave {
 public:
  using Work = std::function<T(const std::atomic<bool>& stop)>;

  BackgroundSave() = default;

  // Runs `work` on a new detached thread; `done` (may be empty) runs on that
  // thread once the result is there, to wake the UI. `work` gets a flag that
  // is set when the caller no longer wants to wait. Gives false when no
  // thread could be started: then nothing runs.
  bool start(Work work, std::function<void()> done) {
    auto state = std::make_shared<State>();
    try {
      std::thread([state, work = std::move(work), done = std::move(done)]() mutable {
        T result{};
        try {
          result = work(state->stop);
        } catch (...) {
          result = T{};
        }
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->result = std::move(result);
          state->done.store(true, std::memory_order_release);
        }
        state->cv.notify_all();
        try {
          if (done) done();
        } catch (...) {
        }
      }).detach();
    } catch (...) {
      return false;
    }
    state_ = std::move(state);
    return true;
  }

  // A save was started and its result not yet taken.
  bool running() const { return state_ != nullptr; }

  // Without waiting: the result once the work is done (then the save no
  // longer counts as running), else nothing.
  std::optional<T> take_if_done() {
    if (!state_ || !state_->done.load(std::memory_order_acquire)) return std::nullopt;
    // The worker has let go of the result: done is set under the mutex
    // after it, and nothing writes it again.
    std::optional<T> r = std::move(state_->result);
    state_.reset();
    return r;
  }

  // Sets the flag that asks the work to give up, without waiting.
  void request_stop() {
    if (state_) state_->stop.store(true);
  }

  // Waits until the work is done or `deadline` has passed: for the exit
  // only. Asks the work to give up when the deadline passes.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::nullopt;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (!state_->cv.wait_until(lock, deadline, [&] { return state_->done.load(std::memory_order_acquire); })) {
        state_->stop.store(true);
        return std::nullopt;
      }
    }
    return take_if_done();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::optional<T> result;
  };
  std::shared_ptr<State> state_;
};

// Jobs of one kind that run one after the other, each on a thread of its
// own (a BackgroundSave), in the order they were queued; the UI thread
// queues them and looks at them once per frame without waiting.
template <typename T>
class BackgroundQueue {
 public:
  using Work = typename BackgroundSave<T>::Work;

  void push(Work work) { queue_.push_back(std::move(work)); }

  // Without waiting: the result of the job that ended since (if any); then
  // starts the next job when none runs. `done` runs on the job's thread
  // once its result is there. A job for which no thread can be had stays
  // first in the queue for the next call.
  std::optional<T> poll(const std::function<void()>& done) {
    std::optional<T> r = current_.take_if_done();
    if (!current_.running() && !queue_.empty() && current_.start(queue_.front(), done)) queue_.pop_front();
    return r;
  }

  // A job runs or waits.
  bool busy() const { return current_.running() || !queue_.empty(); }

  // Runs every job queued, one after the other, until all are done or
  // `deadline` has passed: for the exit only. The results, in order.
  std::vector<T> finish(std::chrono::steady_clock::time_point deadline, const std::function<void()>& done) {
    std::vector<T> results;
    while (busy() && std::chrono::steady_clock::now() < deadline) {
      if (current_.running()) {
        if (std::optional<T> r = current_.wait_until(deadline)) results.push_back(std::move(*r));
      }
      if (std::optional<T> r = poll(done)) results.push_back(std::move(*r));
      if (!current_.running() && !queue_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return results;
  }

 private:
  BackgroundSave<T> current_;
  std::deque<Work> queue_;
};

}  // namespace qd
