// Work over a list of files, one after another, that goes on when one file
// blocks its reader for good (a dead network share, a dropped remote
// mount): the work runs on a thread of its own (run_on_own_thread); when it
// makes no progress on one file for a while, that thread is left to it and
// the list goes on from the next file on another thread. A thread left
// behind that comes back finishes its file (or notices that it was left
// and drops it) and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qd {

struct ScanLimits;

// One thread's part of a scan, as its work sees it.
class ScanTurn {
 public:
  // Progress (a packet read, a step done): the file counts as stuck only
  // once no progress was made for the scan's limit.
  void beat() noexcept;
  // Whether the scan went on without this turn: whatever the work still
  // does for its file comes late, and no further file is given to it.
  bool left_behind() const noexcept { return left_.load(std::memory_order_relaxed); }

  // While an OffFile lives, the work does not touch its file (it computes,
  // or waits for something else, such as a load under way) and never counts
  // as stuck.
  class OffFile {
   public:
    explicit OffFile(ScanTurn& turn) noexcept;
    ~OffFile();
    OffFile(const OffFile&) = delete;
    OffFile& operator=(const OffFile&) = delete;

   private:
    ScanTurn& turn_;
  };

 private:
  friend struct ScanShared;
  friend bool scan_in_turns(std::size_t, std::function<bool(std::size_t, ScanTurn&)>, const std::function<bool()>&,
                            ScanLimits);
  std::atomic<std::int64_t> beat_{0};  // steady clock, nanoseconds
  std::atomic<bool> left_{false};
  std::atomic<int> off_file_{0};
  // Under the scan's lock:
  bool begun_ = false;    // its thread has taken its first file
  std::size_t item_ = 0;  // the file being worked on
  bool over_ = false;     // the thread is done with the list (or was told to end)
  bool ended_ = false;    // the work asked to end the scan
};

struct ScanLimits {
  // No progress on one file for this long: it is left behind.
  std::chrono::milliseconds stuck_after{2000};
  // Threads left behind that are still stuck, at most: with as many, the
  // scan waits until one comes back (a share that is gone altogether would
  // otherwise take a thread for every file of the folder).
  unsigned max_left = 4;
};

// Calls work(i, turn) for i = 0 .. count - 1, in order, one at a time on
// threads of their own; returns once every file was worked on or left
// behind (true), or when the work returned false or `give_up` (asked every
// 100 ms while waiting, may be empty) said yes (false). The work and what it
// holds may outlive the call (a thread left behind still runs it): it must
// hold its inputs by value. Where no thread can be had, the files are
// worked on by the calling thread, unwatched.
bool scan_in_turns(std::size_t count, std::function<bool(std::size_t, ScanTurn&)> work,
                   const std::function<bool()>& give_up = {}, ScanLimits limits = {});

}  // namespace qd
