// The program's threads for work spread over its CPUs: the decoding of a
// track in ranges and the loudness filters that follow it. Only work that
// computes: a task never opens or reads a file, since a file system that
// stops answering would keep the thread for good, and every load needs
// these threads (what reads files runs on threads of its own, see
// own_thread.h).
//
// One pool for the process (WorkPool::shared()), of one thread fewer than
// the CPUs the process may use (at least one): the thread that waits for a
// batch, a load's reading thread, makes up the last. Started at its first
// use and kept for the process's lifetime: a load never starts threads for its work. Starting a thread maps
// its stack under the process's memory-map lock, and so waits behind
// whatever holds that lock (other threads' mappings, page-populating calls);
// a load that started a dozen threads could begin a tenth of a second late.
// The pool's threads run below the UI's and the audio thread's priority
// (see set_worker_priority), and there are no more of them than usable CPUs,
// so whatever the loads do, the UI thread finds a CPU for its frames.
//
// Work is queued in batches (WorkBatch), each with a priority. A free thread
// takes the queued task of the highest priority, and among equal ones the
// one queued first: the newest load's work comes before that of an older
// load that has not yet noticed that nobody wants it any more, and the
// background analysis comes last. Whoever waits for a batch runs its queued
// tasks itself and waits only for tasks that have begun on another thread;
// so a task that waits for a batch of its own never waits for a pool thread
// that may itself be waiting, and work gets done even when every pool
// thread is busy (or the pool has none).
#pragma once

#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qd {

struct WorkPriority {
  // Higher first. Each file load takes a rank above every earlier one
  // (WorkPool::newest_rank()).
  std::uint64_t rank = 0;
  // Within a rank, work that the end of the job waits for in any case (the
  // loudness filters, which follow the decoded samples in order) comes
  // before work that others could share (ranges of a decode).
  bool urgent = false;
  auto operator<=>(const WorkPriority&) const = default;
};

class WorkBatch;

class WorkPool {
 public:
  // Work nobody waits for: the folder's background analysis, conversions.
  static constexpr std::uint64_t kBackgroundRank = 0;
  // Work a thread waits for at once (the UI thread's own measurements, tests):
  // before every load.
  static constexpr std::uint64_t kWaitedForRank = UINT64_MAX;

  // The program's pool: usable_cpus() - 1 threads, at least one. Never
  // destroyed: workers may still use it while the process ends.
  static WorkPool& shared();

  // A pool of its own, for tests; joins its threads when it goes.
  explicit WorkPool(unsigned threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Threads it has (fewer than asked for when the system refused some).
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // The rank of a new file load: above that of every earlier one.
  static std::uint64_t newest_rank();

  // The priority of the work the calling thread does: batches made on it
  // take it by default. A pool thread has its task's priority while it runs
  // it; every other thread kWaitedForRank unless a Scope says otherwise.
  static WorkPriority current();
  class Scope {
   public:
    explicit Scope(WorkPriority priority);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WorkPriority saved_;
  };

  // Queues a task that nobody waits for. False (and nothing queued) when the
  // pool has no thread to run it.
  bool post(WorkPriority priority, std::function<void()> task);

 private:
  friend class WorkBatch;
  struct Entry {
    WorkPriority priority;
    std::uint64_t seq = 0;
    WorkBatch* batch = nullptr;  // none: posted on its own
    std::function<void()> task;
  };

  void serve() noexcept;
  // The index of the entry to run next; the queue is not empty. Lock held.
  std::size_t best_locked() const;
  void push_locked(WorkPriority priority, WorkBatch* batch, std::function<void()> task);
  // Runs a task taken from the queue with its priority; finishes its batch's
  // count. Called without the lock.
  void run(Entry& e) noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;  // short: a few tasks per job in flight
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Tasks queued together and waited for together. Any thread may post (a
// task may queue more of its batch); waiting and cancelling are for the
// batch's owner.
class WorkBatch {
 public:
  explicit WorkBatch(WorkPriority priority = WorkPool::current(), WorkPool& pool = WorkPool::shared());
  // Cancels what has not begun and waits for what has.
  ~WorkBatch();
  WorkBatch(const WorkBatch&) = delete;
  WorkBatch& operator=(const WorkBatch&) = delete;

  // Queues a task. Tasks must not throw (one that does is dropped).
  void post(std::function<void()> task);
  // Takes the first queued task of the batch and runs it on the calling
  // thread; false when none is queued.
  bool run_one();
  // Drops the queued tasks and waits until none runs.
  void cancel() noexcept;
  // Runs the queued tasks on the calling thread, then waits until none runs.
  void wait() noexcept;

  WorkPriority priority() const { return priority_; }
  WorkPool& pool() const { return pool_; }

 private:
  friend class WorkPool;
  WorkPool& pool_;
  const WorkPriority priority_;
  // Under the pool's lock.
  unsigned queued_ = 0;
  unsigned running_ = 0;
  std::condition_variable settled_;  // a task of the batch ended
};

// Runs task(i) for every i in [0, count) on up to `threads` threads, the
// calling one among them, and returns once all are done. Each thread takes
// the next index in order; pool threads that have not begun when the caller
// runs out of indices are not waited for. Tasks must not throw.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

// Lowers the calling thread's scheduling priority to that of the program's
// workers: below the UI and audio threads, which then find a CPU when they
// wake even while every worker thread is busy.
void set_worker_priority() noexcept;

}  // namespace qd
