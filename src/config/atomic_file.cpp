#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "platform/stale_file.h"
#include "text/text.h"

namespace qd {

namespace {

std::string errno_text(int err) { return text::utf8_lossy(std::system_category().message(err)); }

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; gives the close error (0 when none).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void keep() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// The process umask, read without changing it (umask() itself would race
// with other threads creating files).
mode_t current_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned int mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        std::fclose(f);
        return static_cast<mode_t>(mask & 0777);
      }
    }
    std::fclose(f);
  }
  return 022;
}

Status failure(std::string_view what, int err) {
  std::string msg = text::utf8_lossy(what);
  msg += ": ";
  msg += errno_text(err);
  return Status::failure(std::move(msg));
}

// "." + name + "." + the six letters or digits that mkstemp fills in.
constexpr std::size_t kUniqueChars = 6;

std::string temp_prefix(std::string_view name) {
  std::string p = ".";
  p.append(name);
  p += '.';
  return p;
}

bool is_temp_name_of(std::string_view file, std::string_view name) {
  const std::string prefix = temp_prefix(name);
  if (file.size() != prefix.size() + kUniqueChars || file.substr(0, prefix.size()) != prefix) return false;
  for (char c : file.substr(prefix.size())) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

namespace {

// Writes `bytes` to a fresh temporary file for `target` (see
// write_file_atomic), flushes it and hands its path to `name`, which gives
// it its final name (while the file is still open and locked); then flushes
// the folder. The new file takes the permissions of `target` where it exists.
Status write_and_name(const std::filesystem::path& target, std::string_view bytes,
                      const std::function<Status(const std::string& temp)>& name) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::string templ = (folder / (temp_prefix(target.filename().native()) + std::string(kUniqueChars, 'X'))).native();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return failure(templ, errno);
  TempFile tmp(fd, templ);
  // Held until the file has its final name. Where the file system cannot
  // lock, the clean-up of another instance removes nothing (see
  // lock_stale_file).
  (void)try_lock_whole_file(tmp.fd());

  struct stat old {};
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~current_umask());
  ::fchmod(tmp.fd(), mode);  // best effort: mkstemp's 0600 is a safe fallback

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(tmp.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(tmp.path(), errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) return failure(tmp.path(), errno);
  // Named while still open and locked; the data is already on the disk,
  // so closing afterwards can no longer lose any of it.
  if (Status st = name(tmp.path()); !st) return st;
  tmp.keep();
  tmp.close();

  // Make the rename itself durable; a failure here changes nothing visible.
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_and_name(target, bytes, [&](const std::string& temp) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return failure(target.native(), errno);
    return ok_status();
  });
}

namespace {

constexpr std::string_view kPendingInfix = ".pending.";

}  // namespace

Result<std::filesystem::path> keep_pending(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path named;
  Status st = write_and_name(target, bytes, [&](const std::string& temp) {
    // The temporary file's six letters make the name unique; a name taken
    // all the same (left by an earlier run) is never replaced.
    std::filesystem::path name = target;
    name += std::string(kPendingInfix) + temp.substr(temp.size() - kUniqueChars);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      struct stat st {};
      // A file system without that rename: the name is checked first.
      const bool fallback = (err == EINVAL || err == ENOSYS) && ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
      if (!fallback || ::rename(temp.c_str(), name.c_str()) != 0) return failure(name.native(), fallback ? errno : err);
    }
    named = std::move(name);
    return ok_status();
  });
  if (!st) return Result<std::filesystem::path>::failure(st.error());
  return named;
}

std::vector<PendingFile> read_pending(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const std::string prefix = target.filename().native() + std::string(kPendingInfix);
  struct Found {
    PendingFile file;
    struct timespec changed;
  };
  std::vector<Found> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() != prefix.size() + kUniqueChars || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Result<std::string> bytes = read_file(it->path());
    if (!bytes) continue;  // taken away meanwhile by a save that folded it in
    found.push_back(Found{PendingFile{it->path(), std::move(*bytes)}, st.st_mtim});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.changed.tv_sec != b.changed.tv_sec) return a.changed.tv_sec < b.changed.tv_sec;
    if (a.changed.tv_nsec != b.changed.tv_nsec) return a.changed.tv_nsec < b.changed.tv_nsec;
    return a.file.path < b.file.path;
  });
  std::vector<PendingFile> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.file));
  return out;
}

void remove_pending(std::span<const PendingFile> files) {
  for (const PendingFile& f : files) ::unlink(f.path.c_str());
}

void remove_stale_temp_files(const std::filesystem::path& folder, std::initializer_list<std::string_view> names,
                             std::chrono::seconds min_age) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  const auto now = std::chrono::system_clock::now();
  for (; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    bool ours = false;
    for (std::string_view name : names) ours = ours || is_temp_name_of(file, name);
    if (!ours) continue;
    const std::string path = it->path().native();
    // Perhaps a save that is just starting, or one still running.
    const int fd = lock_stale_file(path, min_age, now);
    if (fd < 0) continue;
    ::unlink(path.c_str());
    ::close(fd);
  }
}

std::vector<std::filesystem::path> lock_file_names(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> names;
  for (const char* suffix : {".lock", ".lock.2", ".lock.3"}) {
    std::filesystem::path p = target;
    p += suffix;
    names.push_back(std::move(p));
  }
  return names;
}

namespace {

// Why a lock file name cannot serve, for as long as the folder stays as it
// is: owned by another user or not writable (EACCES, EPERM), a folder
// (EISDIR), a link (ELOOP: links are never followed), or something that
// cannot be written (ENXIO, ETXTBSY). A failure for a passing reason (no
// descriptors left, no memory) must not move one instance to another name
// than the others use.
bool spoils_the_name(int err) {
  return err == EACCES || err == EPERM || err == EISDIR || err == ELOOP || err == ENXIO || err == ETXTBSY;
}

// Opens the first name of lock_file_names(target) that is a regular file
// (or can be created as one) open for writing; -1 when none is, with
// `spoiled` set when each name failed for a lasting reason.
int open_lock_file(const std::filesystem::path& target, bool& spoiled) {
  spoiled = false;
  for (const std::filesystem::path& name : lock_file_names(target)) {
    // Non-blocking, so that a FIFO in the name's place cannot hold the open.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (!spoils_the_name(errno)) return -1;
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);  // a FIFO, a device: no lock for anyone
  }
  spoiled = true;
  return -1;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& target) : FileLock(target, std::chrono::steady_clock::time_point{}) {}

FileLock::FileLock(const std::filesystem::path& target, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>* stop) {
  const int fd = open_lock_file(target, no_lock_file_);
  if (fd < 0) return;
  // Short waits first (a save of another instance takes milliseconds), then
  // longer ones up to 50 ms, none past the deadline.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    const LockResult r = try_lock_whole_file(fd);
    if (r == LockResult::Locked) {
      fd_ = fd;
      return;
    }
    if (r == LockResult::Unsupported) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop != nullptr && stop->load(std::memory_order_relaxed))) {
      busy_ = true;
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::close(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using R = Result<std::string>;
  // Non-blocking, so that a FIFO in the file's place cannot hold the open
  // until some writer appears; for a regular file the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return R::failure(failure(path.native(), err).error());
  }
  auto fail_closing = [&](int err) {
    ::close(fd);
    return R::failure(failure(path.native(), err).error());
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_closing(errno);
  if (S_ISDIR(st.st_mode)) return fail_closing(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return R::failure(text::utf8_lossy(path.native()) + ": not a regular file");
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail_closing(EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_closing(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return fail_closing(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qd
