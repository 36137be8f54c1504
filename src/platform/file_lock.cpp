#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace qd {

LockResult try_lock_whole_file(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return LockResult::Locked;
    if (errno == EINTR) continue;
    // EAGAIN and EACCES: a conflicting lock. Everything else (ENOLCK where
    // the file system or its server has no locking, EINVAL where it knows
    // no open-file-description locks, EBADF for a descriptor not open for
    // writing) means no lock can be had here at all.
    return errno == EAGAIN || errno == EACCES ? LockResult::Busy : LockResult::Unsupported;
  }
}

}  // namespace qd
