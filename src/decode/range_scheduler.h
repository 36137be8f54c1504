// Runs the ranges of one decode on several threads and hands their results
// over in order. Each range is queued with two steps: `work`, which runs on
// whichever thread takes it (the ranges decode at the same time, in any
// order), and `commit`, which runs once the range and every range before it
// have done their work: one commit at a time, in the order of the ranges, on
// the thread that completed the last missing range. So whatever follows the
// commits (the sample buffer, the watchers of the decode) sees one
// contiguous prefix of the track grow, as on one thread.
//
// The scheduler owns no threads. The calling thread works along while it
// queues and finishes, and threads of the program's pool (WorkPool) help,
// with the priority of the work the calling thread does: they take one
// range at a time, so that a newer load's work gets in between. Work that
// reads the file is queued for the calling thread alone: a file on a
// network share whose server went away blocks a read for good, and the
// pool's threads are needed by every other load. Such work runs when the
// calling thread waits for room or for the last ranges, before any other.
//
// A commit may find that its range needs more work first (its start did not
// prove itself, and the range before decodes it again): it gives that work,
// which is queued ahead of every other, and the commit runs again once it
// is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "system/work_pool.h"

namespace qd::detail {

class RangeScheduler {
 public:
  using Work = std::function<void()>;
  // What a commit did: the decode goes on (true), ends there (false: no
  // later range is committed), or the range needs `work` first, after which
  // the commit runs again; `on_caller` when that work reads the file.
  struct Step {
    enum Kind { go_on, end, again } kind = go_on;
    Work work;
    bool on_caller = false;
    Step(bool go_on = true) : kind(go_on ? Kind::go_on : Kind::end) {}  // NOLINT: a commit may return a bool
    static Step work_first(Work w, bool on_caller) {
      Step s;
      s.kind = again;
      s.work = std::move(w);
      s.on_caller = on_caller;
      return s;
    }
  };
  using Commit = std::function<Step()>;

  // At most `in_flight` ranges are queued, working or waiting for their
  // commit at once (their results are held in memory until then); up to
  // `helpers` pool threads work beside the calling thread. `stop`, when
  // given, is asked on the calling thread between ranges while it works
  // along or waits; once it says yes, the decode ends.
  RangeScheduler(std::size_t in_flight, unsigned helpers, std::function<bool()> stop = {});
  // Ends the decode and waits until no pool thread works for it any more.
  ~RangeScheduler();
  RangeScheduler(const RangeScheduler&) = delete;
  RangeScheduler& operator=(const RangeScheduler&) = delete;

  // Queues the next range. Waits (doing queued work meanwhile) while
  // `in_flight` ranges are pending. Once ended, the range is dropped.
  // `on_caller`: its work reads the file, and only the calling thread runs
  // it.
  void add(Work work, Commit commit, bool on_caller = false);
  // Works along until every range added is committed or the decode ended,
  // then lets the pool's threads go. Passes on the exception of the first
  // range, in the order of the ranges, whose work or commit threw before
  // the decode ended; a range that throws after its end changes nothing.
  // False when `stop` ended the decode.
  bool finish();
  // Ends the decode: nothing more starts, nothing more is committed. Work
  // that runs goes on until it notices cancelled().
  void end();
  bool ended() const;
  // The calling thread's `stop`, asked now unless it said yes before (then
  // the decode has ended).
  bool stop_requested();
  // For work that runs, cheap to ask often: true once the decode ended. A
  // range whose work saw it is never committed.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Ends the decode and waits until no pool thread works for it any more.
  void release_threads();

 private:
  struct Range {
    Work work;
    Commit commit;
    bool done = false;
    std::exception_ptr error;  // of its work, raised at its turn to commit
  };

  // Pops and runs one queued range (the calling thread's own first, when
  // `caller`); false when there is none. Called with the lock held, returns
  // with it held.
  bool run_one(std::unique_lock<std::mutex>& lock, bool caller);
  // Queues range `index` for its work. Lock held.
  void queue_locked(std::size_t index, bool on_caller, bool first);
  // Commits the ranges at the front that are done. Lock held.
  void commit_ready(std::unique_lock<std::mutex>& lock);
  // Asks `stop` without the lock; ends the decode when it says yes. Lock held.
  bool stop_asked(std::unique_lock<std::mutex>& lock);
  // Queues one more pool task for the ranges while fewer than `helpers`
  // are out. Lock held.
  void lend_locked();
  // A pool thread's turn: one range, then again while more are queued.
  void help() noexcept;
  void end_locked();
  void fail_locked(std::exception_ptr e);

  mutable std::mutex mutex_;
  std::condition_variable moved_;  // a range done or committed, ended, a helper left
  std::deque<Range> ranges_;       // from the first not yet committed
  std::size_t first_ = 0;          // index of ranges_.front()
  std::deque<std::size_t> queue_;         // ranges whose work has not started: any thread's
  std::deque<std::size_t> caller_queue_;  // the same, for the calling thread alone
  bool committing_ = false;
  bool ended_ = false;
  bool stopped_ = false;  // `stop` ended it (written by the calling thread only)
  std::atomic<bool> cancelled_{false};
  std::exception_ptr error_;
  std::size_t in_flight_;
  const unsigned helpers_;
  unsigned lent_ = 0;  // pool tasks queued or running
  std::function<bool()> stop_;
  WorkBatch batch_;  // last: cancelled before anything else goes
};

}  // namespace qd::detail
