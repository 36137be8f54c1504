// Replacing a file in one step, for every JSON file the program writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "text/result.h"

namespace qd {

// The largest settings file that is read (config.json, analysis_cache.json):
// a full analysis cache of 20,000 files with paths of a typical length takes
// about 6 MB, so this leaves room for paths of 3,000 bytes each.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{64} << 20;

// How a save of a file shared by several running instances went.
enum class SaveOutcome {
  Failed,  // the file could not be read or written (the value of SaveOutcome{})
  Saved,   // the file holds the changes
  Busy,    // another instance held the lock until the deadline: nothing written
  // The file holds the changes, but no lock file could be opened beside it
  // (FileLock::no_lock_file): written without excluding other instances.
  SavedUnlocked,
};

// Saved or SavedUnlocked.
inline bool was_saved(SaveOutcome o) { return o == SaveOutcome::Saved || o == SaveOutcome::SavedUnlocked; }

// How long a save may wait for the lock of another instance, and what makes
// it give up earlier (may be null).
struct SaveLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* stop = nullptr;
};

// Writes `bytes` to a fresh temporary file in the target's folder (a unique
// name from mkstemp, "." + the target's name + "." + six letters or digits,
// so two running instances never share one), flushes it with fsync and
// renames it over `target`. The temporary file is locked (an
// open-file-description lock, see platform/file_lock.h) from its creation
// until it has its final name, so that remove_stale_temp_files in another
// instance never takes it away. Readers see either the old or the new
// content, never a mixture. On failure the temporary file is removed and
// the old file stays as it was. The new file keeps the permission bits of the
// file it replaces; a new file gets 0666 minus the process umask. The folder
// must exist. The error text is the system's own. It waits for the disk:
// not for the UI thread.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// A window that closes with changes it could not write in time (another
// instance held the lock, the disk did not answer) keeps them beside the
// file they belong to, as a "pending" file: "<target>.pending.XXXXXX",
// written complete or not at all (a temporary file of write_file_atomic,
// flushed, then given the new name, which never replaces a file). The next
// save of any instance folds the pending files into the file under its
// lock and removes them; a start reads them too. What a pending file holds
// is up to the caller. Gives the file's path, or the system's error text.
Result<std::filesystem::path> keep_pending(const std::filesystem::path& target, std::string_view bytes);

struct PendingFile {
  std::filesystem::path path;
  std::string bytes;
};
// The pending files beside `target` that can be read, oldest first.
std::vector<PendingFile> read_pending(const std::filesystem::path& target);
// Removes them (once their content is in the file); errors are ignored.
void remove_pending(std::span<const PendingFile> files);

// Removes what saves that were cut short (a killed process, a power cut)
// left in `folder`: the temporary files of write_file_atomic for the given
// file names, when they are regular files, unchanged for at least `min_age`
// and not locked by a writer that is still at work. Nothing else is touched;
// errors are ignored.
void remove_stale_temp_files(const std::filesystem::path& folder, std::initializer_list<std::string_view> names,
                             std::chrono::seconds min_age = std::chrono::seconds(10));

// An exclusive lock beside a file that more than one running instance
// reads, merges and writes: held from construction to destruction, so that
// one instance's read-merge-write never interleaves with another's. It is an
// open-file-description lock (platform/file_lock.h), so it also holds
// between machines on a network file system, and it is never waited for in
// the kernel: a lock held by an instance that is stopped or hangs on its
// disk costs the caller no more than its own deadline.
//
// The lock file is "<target>.lock", created when missing; it stays. Where
// that name cannot be opened as a regular file for writing (it is owned by
// another user, is a folder, or is a link, which is never followed), the
// next name of lock_file_names is used, and so on: every instance walks the
// same list and stops at the same name, since what spoils a name lasts.
// When none can be opened, nothing is locked (no_lock_file()), and so it is
// where the file system cannot lock at all; the caller then goes on
// unguarded, as on any such file system.
class FileLock {
 public:
  // Tries once.
  explicit FileLock(const std::filesystem::path& target);
  // Tries again while another holds the lock, until it is taken, `deadline`
  // has passed or `stop` (may be null) is set.
  FileLock(const std::filesystem::path& target, std::chrono::steady_clock::time_point deadline,
           const std::atomic<bool>* stop = nullptr);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool locked() const { return fd_ >= 0; }
  // Another holds the lock: the caller must not write.
  bool busy() const { return busy_; }
  // No lock file beside the target could be opened: nothing is locked,
  // though the file system might lock.
  bool no_lock_file() const { return no_lock_file_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  bool no_lock_file_ = false;
};

// The names a FileLock for `target` tries, in order: "<target>.lock", then
// "<target>.lock.2" and "<target>.lock.3".
std::vector<std::filesystem::path> lock_file_names(const std::filesystem::path& target);

// The whole content of a regular file of at most `max_bytes` bytes. A file
// that is not a regular file (a FIFO, a device, a folder) is refused without
// waiting for it, and so is a larger file, before anything is read. The
// error text names the file and the reason.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxSettingsFileBytes);

}  // namespace qd
