// Threads for work that may block on a file system: opening, probing and
// reading files. A file on a network share whose server went away, or on a
// dropped remote mount, blocks open() and read() for good, and no flag
// reaches a thread stuck there. Such work never runs on the work pool's
// threads (which every load needs); each task gets a thread of its own at
// once, and a task that hangs keeps only its own thread.
//
// Threads are kept parked for the next task when they finish (a few at
// most), and the thread that takes the last parked one starts another
// before its task: the caller (the UI thread, as a row is clicked) hands a
// task over without starting a thread itself. Starting a thread maps its
// stack under the process's memory-map lock, which a large mapping being
// freed or populated elsewhere may hold for a while.
#pragma once

#include <functional>

namespace qd {

// Runs `task` at once on a thread of its own, at the workers' scheduling
// priority (set_worker_priority). The task must not throw (an exception
// that escapes is dropped). False when no thread could be had; the task is
// then dropped unrun.
bool run_on_own_thread(std::function<void()> task) noexcept;

// Threads parked for the next task right now (for tests).
unsigned parked_own_threads() noexcept;

}  // namespace qd
