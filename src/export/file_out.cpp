#include "export/file_out.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "i18n/i18n.h"
#include "platform/file_lock.h"
#include "platform/stale_file.h"

namespace qd {

namespace {

constexpr std::size_t kUniqueChars = 6;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Six letters or digits from the system's random source (a counter mixed
// with the clock when that fails, which the exclusive create still makes
// safe).
std::string unique_letters() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[kUniqueChars];
  if (getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    static std::atomic<unsigned> counter{0};
    const auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<unsigned long long>(counter.fetch_add(1)) << 40) ^ static_cast<unsigned>(getpid());
    for (std::size_t i = 0; i < kUniqueChars; ++i) raw[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  std::string out(kUniqueChars, 'x');
  for (std::size_t i = 0; i < kUniqueChars; ++i) out[i] = kAlphabet[raw[i] % 62];
  return out;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string export_cancelled_text() { return tr("abgebrochen", "cancelled"); }

FileOut::~FileOut() { discard(); }

void FileOut::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status FileOut::open(const std::string& target) {
  discard();
  open_errno_ = 0;
  target_ = target;
  const std::string folder = folder_of(target);
  const std::string name = name_of(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string file = std::string(kExportTempPrefix) + unique_letters();
    if (!name.empty() && file.size() + 1 + name.size() <= NAME_MAX) file += "." + name;
    const std::string path = (folder == "/" ? "/" : folder + "/") + file;
    // 0666 like any new file, so the finished export gets the usual
    // permissions of the user's umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = path;
      // Held until the file has its final name or is removed. Where the
      // file system cannot lock, the clean-up of another instance removes
      // nothing (see lock_stale_file).
      (void)try_lock_whole_file(fd_);
      return ok_status();
    }
    if (errno == EINTR || errno == EEXIST) continue;
    open_errno_ = errno;
    return Status::failure(system_error_text(open_errno_));
  }
  open_errno_ = EEXIST;
  return Status::failure(system_error_text(EEXIST));
}

Status FileOut::write_out(const unsigned char* p, std::size_t size) {
  while (size > 0) {
    if (cancelled()) return Status::failure(export_cancelled_text());
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::failure(system_error_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

Status FileOut::write(const void* data, std::size_t size) {
  if (fd_ < 0) return Status::failure(system_error_text(EBADF));
  if (cancelled()) return Status::failure(export_cancelled_text());
  const auto* p = static_cast<const unsigned char*>(data);
  if (buf_.size() + size <= cap_) {
    buf_.insert(buf_.end(), p, p + size);
    return ok_status();
  }
  if (auto s = flush(); !s) return s;
  if (size >= cap_) return write_out(p, size);
  buf_.insert(buf_.end(), p, p + size);
  return ok_status();
}

Status FileOut::flush() {
  if (buf_.empty()) return ok_status();
  auto s = write_out(buf_.data(), buf_.size());
  buf_.clear();
  return s;
}

Status FileOut::commit() {
  FileOut* self = this;
  return commit_all(std::span<FileOut* const>(&self, 1)).front();
}

namespace {

// fsync of every descriptor, side by side on up to 32 threads when there
// are several (they wait for the disk, not for a processor): each flush
// then finds the journal commit and the device's cache flush of the others
// under way and joins them, instead of paying for its own one after the
// other. One flush of the whole file system (syncfs) would cost as little,
// but would also wait for whatever else is unwritten on that disk. The
// errno of each (0 when it succeeded).
std::vector<int> fsync_together(const std::vector<int>& fds) {
  std::vector<int> errs(fds.size(), 0);
  auto sync_one = [&](std::size_t i) {
    while (::fsync(fds[i]) != 0) {
      if (errno != EINTR) {
        errs[i] = errno;
        break;
      }
    }
  };
  constexpr std::size_t kMaxThreads = 32;
  const std::size_t n_threads = std::min(fds.size(), kMaxThreads);
  if (n_threads <= 1) {
    for (std::size_t i = 0; i < fds.size(); ++i) sync_one(i);
    return errs;
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&]() noexcept {
    for (std::size_t i; (i = next.fetch_add(1)) < fds.size();) sync_one(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(n_threads);
  for (std::size_t t = 0; t < n_threads; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (...) {
      break;  // no more threads to be had: those running (or this one) do the rest
    }
  }
  worker();
  for (std::thread& t : threads) t.join();
  return errs;
}

}  // namespace

namespace {

// Gives the file `from` the name `to` unless something has that name
// already: 0, EEXIST when it is taken, else the system's error number.
// Where the file system knows no such rename (some network and FUSE file
// systems), a second name made with link(), which never replaces either,
// does it; where it has no hard links (FAT), the name is created
// exclusively and the file renamed over it, so that only in that instant
// an empty file has the name.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != ENOSYS && err != EOPNOTSUPP) return err;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  err = errno;
  ::unlink(to.c_str());  // the empty name made just now
  return err;
}

}  // namespace

int FileOut::take_name() {
  if (!names_) return ::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno;
  for (unsigned long long n = 1;; ++n) {
    std::string name = names_(n);
    const int err = rename_no_replace(temp_, name);
    if (err == EEXIST) continue;  // taken: the next name
    if (err == 0) target_ = std::move(name);
    return err;
  }
}

std::vector<Status> FileOut::commit_all(std::span<FileOut* const> parts) {
  std::vector<Status> result(parts.size(), ok_status());
  // 1. Every buffer written out. A failure leaves the temporary file to
  // discard() or the destructor, so that a caller can give back a reserved
  // name first.
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    FileOut& p = *parts[i];
    if (p.fd_ < 0) {
      result[i] = Status::failure(system_error_text(EBADF));
    } else if (auto s = p.flush(); !s) {
      result[i] = std::move(s);
    } else if (p.cancelled()) {
      result[i] = Status::failure(export_cancelled_text());
    } else {
      ready.push_back(i);
    }
  }
  // 2. On the disk before any takes its target's name: after a power cut a
  // target holds the whole file or nothing, never a part. The
  // writeback of all files starts before the first flush waits.
  std::vector<int> fds;
  fds.reserve(ready.size());
  for (std::size_t i : ready) fds.push_back(parts[i]->fd_);
  if (fds.size() > 1) {
    for (int fd : fds) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint; errors come with fsync
  }
  const std::vector<int> errs = fsync_together(fds);
  // 3. The names. Renamed while still open and locked, so the clean-up of
  // another instance cannot take a file away in between. A name is taken
  // only now, in one step with the whole file: up to here it stays free.
  std::vector<std::string> folders;
  for (std::size_t k = 0; k < ready.size(); ++k) {
    const std::size_t i = ready[k];
    FileOut& p = *parts[i];
    if (errs[k] != 0) {
      result[i] = Status::failure(system_error_text(errs[k]));
      continue;
    }
    if (const int err = p.take_name(); err != 0) {
      result[i] = Status::failure(system_error_text(err));
      continue;
    }
    p.temp_.clear();
    const int rc = ::close(p.fd_);
    p.fd_ = -1;
    if (rc != 0) result[i] = Status::failure(system_error_text(errno));
    std::string folder = folder_of(p.target_);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  // 4. The renames themselves made durable, once per folder; a failure here
  // changes nothing visible.
  for (const std::string& folder : folders) {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return result;
}

std::optional<std::string> export_temp_target(std::string_view name) {
  if (name.size() < kExportTempPrefix.size() + kUniqueChars || !name.starts_with(kExportTempPrefix)) {
    return std::nullopt;
  }
  const std::string_view unique = name.substr(kExportTempPrefix.size(), kUniqueChars);
  for (char c : unique)
    if (!is_alnum(c)) return std::nullopt;
  const std::string_view rest = name.substr(kExportTempPrefix.size() + kUniqueChars);
  if (rest.empty()) return std::string();
  if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
  return std::string(rest.substr(1));
}

void remove_stale_exports(const std::filesystem::path& folder, std::chrono::seconds min_age) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  const auto now = std::chrono::system_clock::now();
  for (; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    const std::optional<std::string> target = export_temp_target(file);
    if (!target) continue;
    const std::string path = it->path().native();
    // Perhaps an export that is just starting, or one still running.
    const int fd = lock_stale_file(path, min_age, now);
    if (fd < 0) continue;
    // The name its export reserved, when nothing has filled it since; it
    // goes first, so that it never stays without the temporary file that
    // tells whose it is.
    if (!target->empty() && target->find('/') == std::string::npos) {
      const std::string reserved = (folder / *target).native();
      struct stat rs {};
      if (::lstat(reserved.c_str(), &rs) == 0 && S_ISREG(rs.st_mode) && rs.st_size == 0) ::unlink(reserved.c_str());
    }
    ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace qd
