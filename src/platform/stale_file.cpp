#include "platform/stale_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_lock.h"

namespace qd {

int lock_stale_file(const std::string& path, std::chrono::seconds min_age,
                    std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now - changed < min_age) return -1;
  // Open for writing: an exclusive byte-range lock needs it (on NFS, where
  // a read-only descriptor could never take it, the leftover would stay for
  // ever). Opening changes nothing in the file; O_NONBLOCK keeps a FIFO put
  // in its place meanwhile from holding the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened {};
  // Still the file that was looked at, and unlocked.
  if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
      try_lock_whole_file(fd) == LockResult::Locked) {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace qd
