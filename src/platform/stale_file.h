// Leftovers of writers that were killed half-way: temporary files that no
// running writer holds.
#pragma once

#include <chrono>
#include <string>

namespace qd {

// Opens `path` for writing and takes its lock (try_lock_whole_file) when it
// is a regular file (not a link) unchanged for at least `min_age` before
// `now` and no writer holds its lock: the descriptor, locked, for the caller
// to remove the file and close it; -1 otherwise. A writer that is just
// starting is left alone by the age, one that is still running by its lock.
// Where the file cannot be opened for writing or the file system cannot
// lock it, nothing tells a leftover from a file still being written: -1,
// so such a file is never removed.
int lock_stale_file(const std::string& path, std::chrono::seconds min_age,
                    std::chrono::system_clock::time_point now);

}  // namespace qd
