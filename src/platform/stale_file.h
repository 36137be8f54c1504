// Leftovers of writers that were killed half-way: temporary files that no
// running writer holds.
#pragma once

#include <chrono>
#include <string>

namespace qd {

// Opens `path` and takes its lock when it is a regular file (not a link)
// unchanged for at least `min_age` before `now` and no writer holds its
// lock: the descriptor, locked, for the caller to remove the file and close
// it; -1 otherwise. A writer that is just starting is left alone by the age,
// one that is still running by its lock.
int lock_stale_file(const std::string& path, std::chrono::seconds min_age,
                    std::chrono::system_clock::time_point now);

}  // namespace qd
