// Runs the ranges of one decode on several threads and hands their results
// over in order. Each range is queued with two steps: `work`, which runs on
// whichever thread serves the scheduler (the ranges decode at the same
// time, in any order), and `commit`, which runs once the range and every
// range before it have done their work: one commit at a time, in the order
// of the ranges, on the thread that completed the last missing range. So
// whatever follows the commits (the sample buffer, the watchers of the
// decode) sees one contiguous prefix of the track grow, as on one thread.
//
// The scheduler owns no threads: the calling thread helps while it queues
// and finishes, and any thread may lend itself through serve() (RangeThreads
// starts a few for one decode).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qd::detail {

class RangeScheduler {
 public:
  using Work = std::function<void()>;
  // Returns false to end the decode there: no later range is committed.
  using Commit = std::function<bool()>;

  // At most `in_flight` ranges are queued, working or waiting for their
  // commit at once (their results are held in memory until then).
  explicit RangeScheduler(std::size_t in_flight);
  // Ends the decode and waits until no thread serves it any more.
  ~RangeScheduler();
  RangeScheduler(const RangeScheduler&) = delete;
  RangeScheduler& operator=(const RangeScheduler&) = delete;

  // Queues the next range. Waits (doing queued work meanwhile) while
  // `in_flight` ranges are pending. Once ended, the range is dropped.
  void add(Work work, Commit commit);
  // Works along until every range added is committed or the decode ended,
  // then lets the serving threads go. Passes on the exception of the first
  // range, in the order of the ranges, whose work or commit threw before
  // the decode ended; a range that throws after its end changes nothing.
  void finish();
  // Ends the decode: nothing more starts, nothing more is committed. Work
  // that runs goes on until it notices cancelled().
  void end();
  bool ended() const;
  // For work that runs, cheap to ask often: true once the decode ended. A
  // range whose work saw it is never committed.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Runs queued work until the scheduler lets its threads go: the body of
  // a thread lent to this decode. Returns at once when that has happened.
  void serve() noexcept;
  // Ends the decode, lets the serving threads go and waits until they have
  // left serve().
  void release_threads();

 private:
  struct Range {
    Work work;
    Commit commit;
    bool done = false;
    std::exception_ptr error;  // of its work, raised at its turn to commit
  };

  // Pops and runs one queued range; false when there is none. Called with
  // the lock held, returns with it held.
  bool run_one(std::unique_lock<std::mutex>& lock);
  // Commits the ranges at the front that are done. Lock held.
  void commit_ready(std::unique_lock<std::mutex>& lock);
  void end_locked();
  void fail_locked(std::exception_ptr e);

  mutable std::mutex mutex_;
  std::condition_variable wake_;   // work queued, or closing
  std::condition_variable moved_;  // a range done or committed, ended, a server left
  std::deque<Range> ranges_;       // from the first not yet committed
  std::size_t first_ = 0;          // index of ranges_.front()
  std::deque<std::size_t> queue_;  // ranges whose work has not started
  bool committing_ = false;
  bool ended_ = false;
  bool closing_ = false;
  unsigned serving_ = 0;  // threads inside serve()
  std::atomic<bool> cancelled_{false};
  std::exception_ptr error_;
  std::size_t in_flight_;
};

// Threads that serve one scheduler for one decode; they leave when it lets
// them go, and are joined when this goes away.
class RangeThreads {
 public:
  // Starts up to `count` threads; fewer when the system refuses more.
  RangeThreads(RangeScheduler& scheduler, unsigned count);
  ~RangeThreads();
  RangeThreads(const RangeThreads&) = delete;
  RangeThreads& operator=(const RangeThreads&) = delete;

 private:
  RangeScheduler& scheduler_;
  std::vector<std::thread> threads_;
};

}  // namespace qd::detail
