#include "system/scan_turns.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "system/own_thread.h"

namespace qd {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);

}  // namespace

void ScanTurn::beat() noexcept { beat_.store(now_ns(), std::memory_order_relaxed); }

ScanTurn::OffFile::OffFile(ScanTurn& turn) noexcept : turn_(turn) {
  turn_.off_file_.fetch_add(1, std::memory_order_relaxed);
}

ScanTurn::OffFile::~OffFile() {
  turn_.beat();  // the clock starts again once the work is back at its file
  turn_.off_file_.fetch_sub(1, std::memory_order_relaxed);
}

// What the caller and every thread of one scan share; lives as long as the
// last of them.
struct ScanShared {
  std::mutex mutex;
  std::condition_variable changed;  // a turn is over, a thread left behind came back
  std::function<bool(std::size_t, ScanTurn&)> work;
  std::size_t count = 0;
  unsigned left_stuck = 0;  // turns left behind that are not over yet

  // A turn's thread: the files from `from` on, until it is left behind.
  void run_turn(ScanTurn& turn, std::size_t from) noexcept {
    for (std::size_t i = from; i < count; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (turn.left_behind()) break;
        turn.begun_ = true;
        turn.item_ = i;
        turn.beat();  // with the file: the time of the one before never counts for it
      }
      bool go = true;
      try {
        go = work(i, turn);
      } catch (...) {
        // A file whose work failed is passed over.
      }
      if (!go) {
        std::lock_guard<std::mutex> lock(mutex);
        turn.ended_ = true;
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    turn.over_ = true;
    if (turn.left_behind()) --left_stuck;
    changed.notify_all();
  }

  // Leaves the turn to its thread. Lock held.
  void leave(ScanTurn& turn) {
    turn.left_.store(true, std::memory_order_relaxed);
    if (!turn.over_) ++left_stuck;
  }

  // A turn whose thread has not begun yet (a busy machine) is not stuck.
  // Lock held.
  static bool stuck(const ScanTurn& turn, const ScanLimits& limits, std::int64_t now) {
    if (!turn.begun_ || turn.off_file_.load(std::memory_order_relaxed) > 0) return false;
    const auto since = std::chrono::nanoseconds(now - turn.beat_.load(std::memory_order_relaxed));
    return since >= limits.stuck_after;
  }
};

bool scan_in_turns(std::size_t count, std::function<bool(std::size_t, ScanTurn&)> work,
                   const std::function<bool()>& give_up, ScanLimits limits) {
  auto shared = std::make_shared<ScanShared>();
  shared->work = std::move(work);
  shared->count = count;
  const auto giving_up = [&] { return give_up && give_up(); };

  std::size_t from = 0;
  while (from < count) {
    auto turn = std::make_shared<ScanTurn>();
    turn->item_ = from;
    const bool started = run_on_own_thread([shared, turn, from]() noexcept { shared->run_turn(*turn, from); });
    if (!started) {
      shared->run_turn(*turn, from);
      return !turn->ended_;
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
      if (turn->over_) return !turn->ended_;
      if (giving_up()) {
        shared->leave(*turn);
        return false;
      }
      const std::int64_t now = now_ns();
      if (ScanShared::stuck(*turn, limits, now)) {
        shared->leave(*turn);
        from = turn->item_ + 1;
        break;
      }
      std::chrono::nanoseconds wait = kGiveUpPoll;
      if (turn->begun_) {
        const auto since = std::chrono::nanoseconds(now - turn->beat_.load(std::memory_order_relaxed));
        wait = std::clamp<std::chrono::nanoseconds>(limits.stuck_after - since, std::chrono::milliseconds(1),
                                                    kGiveUpPoll);
      }
      shared->changed.wait_for(lock, wait);
    }
    while (shared->left_stuck >= std::max(limits.max_left, 1u)) {
      if (giving_up()) return false;
      shared->changed.wait_for(lock, kGiveUpPoll);
    }
  }
  return true;
}

}  // namespace qd
