// Runs the ranges of one decode on several threads and hands their results
// over in order. Each range is queued with two steps: `work`, which runs on
// whichever thread is free (the ranges decode at the same time, in any
// order), and `commit`, which runs once the range and every range before it
// have done their work: one commit at a time, in the order of the ranges,
// on the thread that completed the last missing range. So whatever follows
// the commits (the sample buffer, the watchers of the decode) sees one
// contiguous prefix of the track grow, as on one thread.
#pragma once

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

  // `threads` counts the calling thread, which queues the ranges and helps
  // with their work while the queue is full; at most `in_flight` ranges are
  // queued, working or waiting for their commit at once (their results are
  // held in memory until then). When the system gives fewer threads, the
  // work is shared by those there are.
  RangeScheduler(unsigned threads, std::size_t in_flight);
  // Cancels and waits for the threads.
  ~RangeScheduler();
  RangeScheduler(const RangeScheduler&) = delete;
  RangeScheduler& operator=(const RangeScheduler&) = delete;

  // Queues the next range. Waits (doing queued work meanwhile) while
  // `in_flight` ranges are pending. Once ended, the range is dropped.
  void add(Work work, Commit commit);
  // Works along until every range added is committed or the decode ended,
  // then lets the threads go. Passes on the first exception of any work or
  // commit.
  void finish();
  // Ends the decode: nothing more starts, nothing more is committed. Work
  // that runs goes on until it notices `ended()`.
  void end();
  bool ended() const;

 private:
  struct Range {
    Work work;
    Commit commit;
    bool done = false;
  };

  void worker() noexcept;
  // Pops and runs one queued range; false when there is none. Called with
  // the lock held, returns with it held.
  bool run_one(std::unique_lock<std::mutex>& lock);
  void end_locked();

  mutable std::mutex mutex_;
  std::condition_variable wake_;   // work queued, or closing
  std::condition_variable moved_;  // a range done or committed, or ended
  std::deque<Range> ranges_;       // from the first not yet committed
  std::size_t first_ = 0;          // index of ranges_.front()
  std::deque<std::size_t> queue_;  // ranges whose work has not started
  bool committing_ = false;
  bool ended_ = false;
  bool closing_ = false;
  std::exception_ptr error_;
  std::size_t in_flight_;
  std::vector<std::thread> threads_;
};

}  // namespace qd::detail
