// Exclusive locks on whole files that every running instance sees, also on
// a network file system: open-file-description locks (fcntl F_OFD_SETLK).
// They belong to the open file, not to the process, so two descriptors of
// one process exclude each other too, and they are released when the last
// descriptor of that open file is closed. Unlike flock, they reach the
// server of an NFS mount; like every byte-range lock there, an exclusive one
// needs a descriptor open for writing.
#pragma once

namespace qd {

enum class LockResult {
  Locked,       // taken
  Busy,         // held by another open file (perhaps another process)
  Unsupported,  // this file system (or this descriptor) cannot be locked
};

// Takes an exclusive lock on the whole file without waiting. `fd` must be
// open for writing, or the result is Unsupported.
LockResult try_lock_whole_file(int fd);

}  // namespace qd
