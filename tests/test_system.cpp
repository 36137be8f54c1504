#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/cgroup.h"
#include "system/cpus.h"
#include "system/own_thread.h"
#include "system/scan_turns.h"
#include "system/work_pool.h"
#include "support/busy_pool.h"

using namespace qd;

namespace {

std::vector<std::string> paths(const std::vector<cgroup::Dir>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) out.push_back(d.path + (d.v2 ? " v2" : ""));
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(ControlGroups, FoundFromMountsAndMembership) {
  // A machine with the v1 controllers and the unified hierarchy side by side.
  const std::string hybrid_mounts =
      "30 25 0:26 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "31 30 0:27 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
      "32 30 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:4 - cgroup cgroup rw,cpu,cpuacct\n"
      "33 30 0:29 / /sys/fs/cgroup/memory rw,relatime shared:5 - cgroup cgroup rw,memory\n";
  // A container: only its own group is mounted, as the root of the hierarchy.
  const std::string container_mounts =
      "600 500 0:40 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw,nsdelegate\n"
      "601 500 0:41 / /proc rw - proc proc rw\n";
  // Docker without a cgroup namespace: the mount's root is the container's group.
  const std::string docker_v1_mounts =
      "700 690 0:50 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"
      "701 690 0:51 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n";
  struct Case {
    const char* what;
    std::string mounts, membership;
    V cpu, memory;
  } cases[] = {
      {"hybrid, nested groups", hybrid_mounts,
       "4:memory:/user.slice/app\n2:cpu,cpuacct:/user.slice\n0::/user.slice/app\n",
       {"/sys/fs/cgroup/cpu,cpuacct/user.slice", "/sys/fs/cgroup/cpu,cpuacct"},
       {"/sys/fs/cgroup/memory/user.slice/app", "/sys/fs/cgroup/memory/user.slice", "/sys/fs/cgroup/memory"}},
      {"hybrid, root groups", hybrid_mounts, "4:memory:/\n2:cpu,cpuacct:/\n0::/\n",
       {"/sys/fs/cgroup/cpu,cpuacct"}, {"/sys/fs/cgroup/memory"}},
      {"unified only", container_mounts, "0::/\n", {"/sys/fs/cgroup v2"}, {"/sys/fs/cgroup v2"}},
      {"unified, a slice", container_mounts, "0::/system.slice/x.service\n",
       {"/sys/fs/cgroup/system.slice/x.service v2", "/sys/fs/cgroup/system.slice v2", "/sys/fs/cgroup v2"},
       {"/sys/fs/cgroup/system.slice/x.service v2", "/sys/fs/cgroup/system.slice v2", "/sys/fs/cgroup v2"}},
      {"mount root is the group", docker_v1_mounts, "5:memory:/docker/abc\n3:cpu:/docker/abc/inner\n",
       {"/sys/fs/cgroup/cpu/inner", "/sys/fs/cgroup/cpu"}, {"/sys/fs/cgroup/memory"}},
      {"a group outside the mount", docker_v1_mounts, "5:memory:/other\n", {}, {"/sys/fs/cgroup/memory"}},
      {"escaped mount point", "40 30 0:60 / /mnt/my\\040groups rw - cgroup2 cgroup2 rw\n", "0::/a\n",
       {"/mnt/my groups/a v2", "/mnt/my groups v2"}, {"/mnt/my groups/a v2", "/mnt/my groups v2"}},
      {"no walk out of the mount", container_mounts, "0::/../../etc\n", {}, {}},
      {"nothing mounted", "601 500 0:41 / /proc rw - proc proc rw\n", "0::/\n4:memory:/\n", {}, {}},
      {"garbage", "x\n\n - \n", "::::\nno colon\n", {}, {}},
  };
  for (const auto& c : cases) {
    const cgroup::Groups g = cgroup::find_groups(c.mounts, c.membership);
    EXPECT_EQ(paths(g.cpu), c.cpu) << c.what;
    EXPECT_EQ(paths(g.memory), c.memory) << c.what;
  }
}

TEST(ControlGroups, CpuQuota) {
  EXPECT_EQ(cgroup::cpu_max_quota("max 100000\n"), std::nullopt);
  EXPECT_EQ(cgroup::cpu_max_quota("50000 100000\n"), 0.5);
  EXPECT_EQ(cgroup::cpu_max_quota("250000 100000"), 2.5);
  EXPECT_EQ(cgroup::cpu_max_quota(""), std::nullopt);
  EXPECT_EQ(cgroup::cpu_max_quota("100000 0"), std::nullopt);
  EXPECT_EQ(cgroup::cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cgroup::cfs_quota("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(cgroup::cfs_quota("", "100000"), std::nullopt);

  struct Case {
    unsigned affinity;
    std::optional<double> quota;
    unsigned expect;
  } cases[] = {
      {8, std::nullopt, 8}, {1, std::nullopt, 1}, {8, 0.5, 1}, {8, 1.0, 1}, {8, 1.5, 2},
      {8, 2.0, 2},          {2, 4.0, 2},          {8, 100.0, 8}, {4, 0.0, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usable_cpus(c.affinity, c.quota), c.expect) << c.affinity << " " << c.quota.value_or(-1);
  EXPECT_GE(usable_cpus(0, std::nullopt), 1u);  // unreadable mask: the machine's count
}

TEST(ControlGroups, MemoryRoom) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  const std::string v1_stat = "cache 100\nrss 5\ntotal_cache 100\ntotal_inactive_file 104857600\n";
  const std::string v2_stat = "anon 5\nfile 100\ninactive_file 104857600\nactive_file 0\n";
  struct Case {
    const char* what;
    std::string limit, usage, stat;
    bool v2;
    std::optional<std::uint64_t> expect;
  } cases[] = {
      {"v2 unlimited", "max\n", "1000\n", "", true, std::nullopt},
      {"v2 limit", "419430400\n", "104857600\n", "", true, 300 * MiB},
      {"v2 droppable pages", "419430400\n", "314572800\n", v2_stat, true, 200 * MiB},
      {"v2 over the limit", "104857600\n", "209715200\n", "", true, 0},
      {"v1 unlimited", "9223372036854771712\n", "1000\n", "", false, std::nullopt},
      {"v1 limit", "419430400\n", "314572800\n", v1_stat, false, 200 * MiB},
      {"v1 ignores v2 names", "419430400\n", "314572800\n", v2_stat, false, 100 * MiB},
      {"unreadable", "", "", "", false, std::nullopt},
      {"usage unreadable", "419430400", "", "", true, 400 * MiB},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup::memory_room(c.limit, c.usage, c.stat, c.v2), c.expect) << c.what;
}

// The counts this machine gives a process pinned to one CPU, and one whose
// control group allows one CPU's worth of time, where the test may make
// such a group.
TEST(UsableCpus, FollowAffinityAndQuota) {
  EXPECT_GE(usable_cpus(), 1u);
  EXPECT_LE(usable_cpus(), std::max(1u, std::thread::hardware_concurrency()));

  const auto in_child = [](const std::function<void()>& before) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      before();
      const unsigned n = usable_cpus(affinity_cpus(), cgroup::cpu_quota(cgroup::process_groups()));
      ::_exit(static_cast<int>(std::min(n, 100u)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(in_child([] {
              cpu_set_t one;
              CPU_ZERO(&one);
              CPU_SET(sched_getcpu(), &one);
              ::sched_setaffinity(0, sizeof one, &one);
            }),
            1);

  const auto groups = cgroup::process_groups();
  if (groups.cpu.empty()) GTEST_SKIP() << "no CPU control group here";
  const cgroup::Dir own = groups.cpu.front();
  const std::string folder = own.path + "/qd-cpu-test-" + std::to_string(::getpid());
  if (::mkdir(folder.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a control group under " << own.path;
  const auto put = [](const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  };
  const bool limited = own.v2 ? put(folder + "/cpu.max", "100000 100000")
                              : put(folder + "/cpu.cfs_period_us", "100000") && put(folder + "/cpu.cfs_quota_us", "100000");
  if (limited) {
    EXPECT_EQ(in_child([&] { put(folder + "/cgroup.procs", std::to_string(::getpid())); }), 1);
  }
  ::rmdir(folder.c_str());
  if (!limited) GTEST_SKIP() << "cannot set a CPU quota";
}

// --- The work pool ---------------------------------------------------------------

namespace {

using qd::pool_test::Gate;
using qd::pool_test::occupy;
using qd::pool_test::returns_in_time;

}  // namespace

// The pool's threads take the queued task of the highest priority first: a
// higher rank (the newer load) before a lower one, urgent work before the
// rest of its rank, and tasks of equal priority in the order queued.
TEST(WorkPool, HighestPriorityFirstThenInOrder) {
  Gate gate;
  WorkPool pool(1);
  occupy(pool, gate);
  std::mutex mutex;
  std::vector<int> order;
  auto note = [&](int id) {
    return [&, id] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(id);
    };
  };
  WorkBatch older(WorkPriority{1, false}, pool);
  WorkBatch newer(WorkPriority{2, false}, pool);
  WorkBatch newer_urgent(WorkPriority{2, true}, pool);
  ASSERT_TRUE(pool.post(WorkPriority{WorkPool::kBackgroundRank, false}, note(7)));
  ASSERT_TRUE(pool.post(WorkPriority{2, false}, note(4)));
  older.post(note(6));
  newer.post(note(5));
  newer_urgent.post(note(1));
  newer_urgent.post(note(2));
  ASSERT_TRUE(pool.post(WorkPriority{3, false}, note(0)));
  newer_urgent.post(note(3));
  gate.open();
  for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < std::chrono::minutes(1);) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (order.size() == 8) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Whoever waits for a batch runs its queued tasks itself: a batch gets done
// while every pool thread is busy, and in a pool without threads. Tasks may
// queue more of their own batch; the wait covers those too.
TEST(WorkPool, WaitersRunTheirOwnQueuedTasks) {
  for (unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    Gate gate;
    WorkPool pool(threads);
    occupy(pool, gate);
    std::atomic<int> ran{0};
    EXPECT_TRUE(returns_in_time([&] {
      WorkBatch batch(WorkPriority{5, false}, pool);
      for (int i = 0; i < 10; ++i) {
        batch.post([&] {
          if (++ran == 3) batch.post([&] { ran += 100; });
        });
      }
      batch.wait();
    }));
    EXPECT_EQ(ran.load(), 110);
    gate.open();
  }
}

// The same for the work spread by parallel_for on the program's pool: the
// calling thread does it all while the pool's threads are busy.
TEST(WorkPool, ParallelForNeedsNoFreeThread) {
  std::vector<std::atomic<int>> seen(50);
  {
    qd::pool_test::BusyPool busy;
    EXPECT_TRUE(returns_in_time([&] { parallel_for(seen.size(), 8, [&](std::size_t i) { ++seen[i]; }); }));
  }
  for (const auto& n : seen) EXPECT_EQ(n.load(), 1);
  // With free threads, each index still runs once.
  std::vector<std::atomic<int>> again(1000);
  parallel_for(again.size(), 8, [&](std::size_t i) { ++again[i]; });
  for (const auto& n : again) EXPECT_EQ(n.load(), 1);
}

// Cancelling drops what has not begun and waits for what runs.
TEST(WorkPool, CancelDropsQueuedTasksAndWaitsForRunningOnes) {
  Gate running_gate, higher;
  std::atomic<bool> running_began{false}, running_ended{false}, higher_began{false};
  std::atomic<int> queued_ran{0};
  WorkPool pool(2);
  {
    WorkBatch batch(WorkPriority{1, false}, pool);
    batch.post([&] {
      running_began = true;
      running_gate.pass();
      running_ended = true;
    });
    while (!running_began.load()) std::this_thread::yield();
    // The other thread is held by a task of a higher rank: what the batch
    // queues now stays queued.
    ASSERT_TRUE(pool.post(WorkPriority{9, false}, [&] {
      higher_began = true;
      higher.pass();
    }));
    while (!higher_began.load()) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) batch.post([&] { ++queued_ran; });
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      running_gate.open();
    });
    batch.cancel();
    EXPECT_TRUE(running_ended.load());
    opener.join();
    higher.open();
  }
  EXPECT_EQ(queued_ran.load(), 0);
}

// A task runs with its batch's priority, which batches made inside it take
// by default, on a thread of the workers' scheduling policy; a scope sets
// the priority of a thread's own work.
TEST(WorkPool, TasksRunWithTheirPriorityAndPassItOn) {
  WorkPool pool(2);
  EXPECT_EQ(WorkPool::current().rank, WorkPool::kWaitedForRank);
  const std::uint64_t a = WorkPool::newest_rank();
  const std::uint64_t b = WorkPool::newest_rank();
  EXPECT_GT(b, a);
  EXPECT_GT(a, WorkPool::kBackgroundRank);
  WorkPriority seen{}, nested{};
  std::atomic<int> policy{-1};
  {
    WorkBatch batch(WorkPriority{b, true}, pool);
    batch.post([&] {
      seen = WorkPool::current();
      nested = WorkBatch(WorkPool::current(), pool).priority();
      policy = ::sched_getscheduler(0);
    });
    // Left to a pool thread, to see its policy.
    while (policy.load() == -1) std::this_thread::yield();
    batch.wait();
  }
  EXPECT_EQ(seen, (WorkPriority{b, true}));
  EXPECT_EQ(nested, (WorkPriority{b, true}));
  EXPECT_EQ(policy.load(), SCHED_BATCH);
  {
    WorkPool::Scope scope(WorkPriority{WorkPool::kBackgroundRank, false});
    EXPECT_EQ(WorkBatch(WorkPool::current(), pool).priority().rank, WorkPool::kBackgroundRank);
  }
  EXPECT_EQ(WorkPool::current().rank, WorkPool::kWaitedForRank);
}

// --- Threads of their own and scans in turns ---------------------------------------

namespace {

bool wait_until_true(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the work of a scan saw, shared with its threads (which may outlive
// the scan).
struct ScanLog {
  std::mutex mutex;
  std::vector<std::size_t> done;          // files in the order their work ended
  std::vector<std::thread::id> threads;  // the thread of each, in that order
  std::vector<bool> left;                // whether it was left behind by then
  std::atomic<int> begun{0};
  Gate gate;
  void note(std::size_t i, const ScanTurn& turn) {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(i);
    threads.push_back(std::this_thread::get_id());
    left.push_back(turn.left_behind());
  }
  std::vector<std::size_t> files() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
};

// Short enough for quick tests, long enough that a thread a busy machine
// leaves waiting for a CPU is not taken for stuck.
constexpr ScanLimits kQuickLimits{std::chrono::milliseconds(600), 4};

}  // namespace

// Every task gets a thread at once, however many others never return (as a
// file on a share that went away keeps its reader for good), at the
// workers' scheduling policy; and once a task runs, a thread waits parked
// for the next one, so that handing it over starts no thread.
TEST(OwnThreads, EachTaskRunsAtOnceWhileOthersNeverReturn) {
  auto& gate = *new Gate;  // never freed: blocked threads may pass it late
  std::atomic<int> blocked{0};
  const int hung = 3 * static_cast<int>(usable_cpus()) + 2;
  for (int i = 0; i < hung; ++i) {
    ASSERT_TRUE(run_on_own_thread([&blocked, &gate] {
      ++blocked;
      gate.pass();
    }));
  }
  EXPECT_TRUE(wait_until_true([&] { return blocked.load() == hung; }));
  EXPECT_TRUE(wait_until_true([] { return parked_own_threads() >= 1; }));
  std::promise<int> policy;
  auto seen = policy.get_future();
  ASSERT_TRUE(run_on_own_thread([&policy] { policy.set_value(::sched_getscheduler(0)); }));
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(seen.get(), SCHED_BATCH);
  gate.open();
  // Those that come back wait for more work, a few at most.
  EXPECT_TRUE(wait_until_true([] { return parked_own_threads() >= 1; }));
  EXPECT_LE(parked_own_threads(), 2u);
}

// A file whose work never comes back is left to its thread after the limit;
// the files after it are worked on, in order, on another thread. Once it
// comes back it finishes its own file (knowing it was left behind) and takes
// no other.
TEST(ScanTurns, AFileThatNeverAnswersIsLeftAndTheRestGoOn) {
  auto log = std::make_shared<ScanLog>();
  bool all = false;
  EXPECT_TRUE(returns_in_time([&] {
    all = scan_in_turns(
        6,
        [log](std::size_t i, ScanTurn& turn) {
          if (i == 2) log->gate.pass();
          log->note(i, turn);
          return true;
        },
        {}, kQuickLimits);
  }));
  EXPECT_TRUE(all);
  EXPECT_EQ(log->files(), (std::vector<std::size_t>{0, 1, 3, 4, 5}));
  log->gate.open();
  ASSERT_TRUE(wait_until_true([&] { return log->files().size() == 6; }));
  std::this_thread::sleep_for(kQuickLimits.stuck_after);  // nothing more comes
  std::lock_guard<std::mutex> lock(log->mutex);
  EXPECT_EQ(log->done, (std::vector<std::size_t>{0, 1, 3, 4, 5, 2}));
  EXPECT_EQ(log->left, (std::vector<bool>{false, false, false, false, false, true}));
  EXPECT_EQ(log->threads[0], log->threads[1]);
  EXPECT_NE(log->threads[1], log->threads[2]);
  EXPECT_EQ(log->threads[2], log->threads[4]);
}

// Work that keeps making progress on a slow file, or that waits or computes
// away from its file, is never taken for stuck, however long it takes.
TEST(ScanTurns, ProgressAndWorkAwayFromTheFileAreNoHang) {
  for (const bool off_file : {false, true}) {
    SCOPED_TRACE(off_file ? "away from the file" : "beats");
    auto log = std::make_shared<ScanLog>();
    EXPECT_TRUE(scan_in_turns(
        3,
        [log, off_file](std::size_t i, ScanTurn& turn) {
          if (i == 1) {
            if (off_file) {
              ScanTurn::OffFile away(turn);
              std::this_thread::sleep_for(kQuickLimits.stuck_after * 3);
            } else {
              for (int k = 0; k < 30; ++k) {
                std::this_thread::sleep_for(kQuickLimits.stuck_after / 10);
                turn.beat();
              }
            }
          }
          log->note(i, turn);
          return true;
        },
        {}, kQuickLimits));
    std::lock_guard<std::mutex> lock(log->mutex);
    EXPECT_EQ(log->done, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(log->left, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(log->threads[0], log->threads[2]);
  }
}

// The scan ends when its work says so, and when the caller gives up, also
// while it waits: with as many files left behind as the limits allow, it
// starts no further thread until one comes back.
TEST(ScanTurns, EndsWhenTheWorkOrTheCallerSaysSo) {
  auto log = std::make_shared<ScanLog>();
  EXPECT_FALSE(scan_in_turns(
      4,
      [log](std::size_t i, ScanTurn& turn) {
        log->note(i, turn);
        return i != 1;
      },
      {}, kQuickLimits));
  EXPECT_EQ(log->files(), (std::vector<std::size_t>{0, 1}));

  auto stuck = std::make_shared<ScanLog>();
  std::atomic<bool> give_up{false};
  std::thread caller_gives_up([&] {
    // Once two files are left behind and the scan has waited a while.
    wait_until_true([&] { return stuck->begun.load() == 2; });
    std::this_thread::sleep_for(kQuickLimits.stuck_after * 3);
    give_up = true;
  });
  EXPECT_FALSE(scan_in_turns(
      6,
      [stuck](std::size_t i, ScanTurn& turn) {
        ++stuck->begun;
        stuck->gate.pass();
        stuck->note(i, turn);
        return true;
      },
      [&] { return give_up.load(); }, ScanLimits{kQuickLimits.stuck_after, 2}));
  caller_gives_up.join();
  EXPECT_EQ(stuck->begun.load(), 2);
  stuck->gate.open();
  ASSERT_TRUE(wait_until_true([&] { return stuck->files().size() == 2; }));
  std::this_thread::sleep_for(kQuickLimits.stuck_after);  // nothing more comes
  std::vector<std::size_t> came_back = stuck->files();  // in either order
  std::sort(came_back.begin(), came_back.end());
  EXPECT_EQ(came_back, (std::vector<std::size_t>{0, 1}));
}
