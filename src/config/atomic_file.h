// Replacing a file in one step, for every JSON file the program writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "text/result.h"

namespace qd {

// The largest settings file that is read (config.json, analysis_cache.json):
// a full analysis cache of 20,000 files with paths of a typical length takes
// about 6 MB, so this leaves room for paths of 3,000 bytes each.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{64} << 20;

// Writes `bytes` to a fresh temporary file in the target's folder (a unique
// name from mkstemp, "." + the target's name + "." + six letters or digits,
// so two running instances never share one), flushes it with fsync and
// renames it over `target`. The temporary file is locked (flock) from its
// creation until it has its final name, so that remove_stale_temp_files in
// another instance never takes it away. Readers see either the old or the
// new content, never a mixture. On failure the temporary file is removed and
// the old file stays as it was. The new file keeps the permission bits of the
// file it replaces; a new file gets 0666 minus the process umask. The folder
// must exist. The error text is the system's own.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Removes what saves that were cut short (a killed process, a power cut)
// left in `folder`: the temporary files of write_file_atomic for the given
// file names, when they are regular files, unchanged for at least `min_age`
// and not locked by a writer that is still at work. Nothing else is touched;
// errors are ignored.
void remove_stale_temp_files(const std::filesystem::path& folder, std::initializer_list<std::string_view> names,
                             std::chrono::seconds min_age = std::chrono::seconds(10));

// An exclusive lock (flock) on "<target>.lock" beside a file that more than
// one running instance reads, merges and writes: held from construction to
// destruction, so that one instance's read-merge-write never interleaves with
// another's. The lock file is created when missing and stays. Where it
// cannot be opened (a read-only folder), nothing is locked and the caller
// goes on: its write will then fail on its own.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& target);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The whole content of a regular file of at most `max_bytes` bytes. A file
// that is not a regular file (a FIFO, a device, a folder) is refused without
// waiting for it, and so is a larger file, before anything is read. The
// error text names the file and the reason.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxSettingsFileBytes);

}  // namespace qd
