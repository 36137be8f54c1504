// Test support: every thread of a work pool kept busy, to show that work
// that waits for the pool gets done without a free thread (its waiter runs
// it), and a wait that is given a minute to return.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "system/work_pool.h"

namespace qd::pool_test {

// Holds tasks until opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Occupies every thread of `pool` with a task of the highest priority that
// waits at `gate`; returns once all of them have begun. The gate must
// outlive the pool's threads' passing it.
inline void occupy(WorkPool& pool, Gate& gate) {
  std::atomic<unsigned> begun{0};
  for (unsigned i = 0; i < pool.threads(); ++i) {
    if (!pool.post(WorkPriority{WorkPool::kWaitedForRank, true}, [&begun, &gate] {
          ++begun;
          gate.pass();
        }))
      std::abort();
  }
  while (begun.load() < pool.threads()) std::this_thread::yield();
}

// The program's pool busy for the lifetime of this object.
class BusyPool {
 public:
  BusyPool() { occupy(WorkPool::shared(), gate_); }
  ~BusyPool() { gate_.open(); }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;

 private:
  // Never freed: the pool's threads may still be passing it when the
  // object goes.
  Gate& gate_ = *new Gate;
};

// Runs `body` on a thread of its own; true when it returns within a minute.
// A waiter that waits for a pool thread that never comes hangs for good:
// then the test program ends at once with a failure instead of hanging.
inline bool returns_in_time(const std::function<void()>& body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([body, done] {
    body();
    done->set_value();
  }).detach();
  if (f.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return true;
  std::fprintf(stderr, "a wait did not return within a minute\n");
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace qd::pool_test
