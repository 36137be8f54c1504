#include "system/own_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "system/work_pool.h"

namespace qd {

namespace {

// Threads kept waiting for a next task at most; more that finish end.
constexpr unsigned kMaxParked = 2;

class OwnThreads {
 public:
  bool run(std::function<void()>& task) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parked_ > handed_.size()) {
        try {
          handed_.push_back(std::move(task));
        } catch (...) {
          return false;
        }
        wake_.notify_one();
        return true;
      }
    }
    return start(std::move(task));
  }

  unsigned free_parked() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_ - static_cast<unsigned>(handed_.size());
  }

 private:
  bool start(std::function<void()> task) noexcept {
    try {
      std::thread([this, t = std::move(task)]() mutable noexcept { serve(std::move(t)); }).detach();
      return true;
    } catch (...) {
      return false;
    }
  }

  void serve(std::function<void()> task) noexcept {
    set_worker_priority();
    for (;;) {
      if (task) {
        // Whoever hands over the next task finds a thread waiting for it.
        if (free_parked() == 0) (void)start(nullptr);
        try {
          task();
        } catch (...) {
        }
        task = nullptr;  // what it holds goes before the thread waits
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (parked_ >= kMaxParked) return;
      ++parked_;
      wake_.wait(lock, [this] { return !handed_.empty(); });
      task = std::move(handed_.front());
      handed_.pop_front();
      --parked_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned parked_ = 0;                       // threads waiting for a task
  std::deque<std::function<void()>> handed_;  // tasks not yet taken by one
};

OwnThreads& own_threads() {
  // Never destroyed: its threads may run while the process ends.
  static OwnThreads* const threads = new OwnThreads;
  return *threads;
}

}  // namespace

bool run_on_own_thread(std::function<void()> task) noexcept { return own_threads().run(task); }

unsigned parked_own_threads() noexcept { return own_threads().free_parked(); }

}  // namespace qd
