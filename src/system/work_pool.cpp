#include "system/work_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "system/cpus.h"

namespace qd {

namespace {

thread_local WorkPriority t_current{WorkPool::kWaitedForRank, false};

std::atomic<std::uint64_t> g_last_rank{WorkPool::kBackgroundRank};

}  // namespace

void set_worker_priority() noexcept {
  // SCHED_BATCH: the same share of the CPUs as any other thread under load
  // (a lower one, a positive nice, made loads on a busy machine slower than
  // on one thread at normal priority), but a worker that wakes never
  // preempts a running thread, and a thread of normal policy that wakes
  // (the UI, the audio) is preferred to it.
  sched_param param{};
  param.sched_priority = 0;
  (void)::sched_setscheduler(static_cast<pid_t>(::syscall(SYS_gettid)), SCHED_BATCH, &param);
}

WorkPool& WorkPool::shared() {
  // One CPU fewer than usable: a load reads its file on a thread of its own
  // and runs its share of its ranges there while it waits, so that its
  // decode keeps one thread per CPU; one more made the reading thread share
  // a CPU with the ranges it feeds (FLAC and MP3 loads took 6-9 % longer).
  static WorkPool* const pool = new WorkPool(std::max(1u, usable_cpus() - 1));
  return *pool;
}

WorkPool::WorkPool(unsigned threads) {
  try {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  } catch (...) {
    // Fewer threads: those there are (or the waiters) do the work.
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::uint64_t WorkPool::newest_rank() { return g_last_rank.fetch_add(1, std::memory_order_relaxed) + 1; }

WorkPriority WorkPool::current() { return t_current; }

WorkPool::Scope::Scope(WorkPriority priority) : saved_(t_current) { t_current = priority; }

WorkPool::Scope::~Scope() { t_current = saved_; }

bool WorkPool::post(WorkPriority priority, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (threads_.empty() || stopping_) return false;
    push_locked(priority, nullptr, std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkPool::push_locked(WorkPriority priority, WorkBatch* batch, std::function<void()> task) {
  queue_.push_back(Entry{priority, seq_++, batch, std::move(task)});
}

std::size_t WorkPool::best_locked() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < queue_.size(); ++i) {
    const Entry& a = queue_[i];
    const Entry& b = queue_[best];
    if (a.priority > b.priority || (a.priority == b.priority && a.seq < b.seq)) best = i;
  }
  return best;
}

void WorkPool::run(Entry& e) noexcept {
  {
    Scope scope(e.priority);
    try {
      e.task();
    } catch (...) {
      // Tasks report their own failures; one that escapes is dropped.
    }
  }
  e.task = nullptr;  // whatever it holds goes before its batch may
  if (e.batch == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  --e.batch->running_;
  e.batch->settled_.notify_all();
}

void WorkPool::serve() noexcept {
  set_worker_priority();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    const std::size_t i = best_locked();
    Entry e = std::move(queue_[i]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    if (e.batch != nullptr) {
      --e.batch->queued_;
      ++e.batch->running_;
    }
    lock.unlock();
    run(e);
    lock.lock();
  }
}

WorkBatch::WorkBatch(WorkPriority priority, WorkPool& pool) : pool_(pool), priority_(priority) {}

WorkBatch::~WorkBatch() { cancel(); }

void WorkBatch::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.push_locked(priority_, this, std::move(task));
    ++queued_;
    settled_.notify_all();  // a waiter runs it rather than wait for a pool thread
  }
  pool_.wake_.notify_one();
}

bool WorkBatch::run_one() {
  WorkPool::Entry e;
  {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    if (queued_ == 0) return false;
    auto& q = pool_.queue_;
    // The first of its own, in the order queued.
    auto it = std::find_if(q.begin(), q.end(), [this](const WorkPool::Entry& x) { return x.batch == this; });
    if (it == q.end()) return false;
    e = std::move(*it);
    q.erase(it);
    --queued_;
    ++running_;
  }
  pool_.run(e);
  return true;
}

void WorkBatch::cancel() noexcept {
  std::vector<std::function<void()>> dropped;  // destroyed without the lock
  std::unique_lock<std::mutex> lock(pool_.mutex_);
  for (;;) {
    // Running tasks may still queue more: those go as well.
    if (queued_ > 0) {
      auto& q = pool_.queue_;
      for (auto it = q.begin(); it != q.end();) {
        if (it->batch != this) {
          ++it;
          continue;
        }
        try {
          dropped.push_back(std::move(it->task));
        } catch (...) {
          it->task = nullptr;
        }
        it = q.erase(it);
      }
      queued_ = 0;
    }
    if (running_ == 0) break;
    settled_.wait(lock);
  }
  lock.unlock();
}

void WorkBatch::wait() noexcept {
  for (;;) {
    while (run_one()) {
    }
    std::unique_lock<std::mutex> lock(pool_.mutex_);
    if (queued_ > 0) continue;
    if (running_ == 0) return;
    settled_.wait(lock);
  }
}

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  const std::size_t helpers = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, count > 0 ? count - 1 : 0);
  WorkBatch batch;
  try {
    for (std::size_t h = 0; h < helpers; ++h) batch.post(work);
  } catch (...) {
    // Fewer helpers: the calling thread does the rest.
  }
  work();
  // Helpers that have not begun find nothing left; those that have finish
  // the index they took.
  batch.cancel();
}

}  // namespace qd
