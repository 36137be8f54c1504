#include "export/file_out.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "i18n/i18n.h"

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
      // Held until the file has its final name or is removed. Best effort:
      // where the file system has no locks, the age test of the clean-up
      // still spares a file that is being written.
      ::flock(fd_, LOCK_EX | LOCK_NB);
      return ok_status();
    }
    if (errno == EINTR || errno == EEXIST) continue;
    return Status::failure(system_error_text(errno));
  }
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
  if (fd_ < 0) return Status::failure(system_error_text(EBADF));
  // A failure leaves the temporary file to discard() or the destructor, so
  // that a caller can give back a reserved name first.
  if (auto s = flush(); !s) return s;
  if (cancelled()) return Status::failure(export_cancelled_text());
  // On the disk before it takes the target's name: after a power cut the
  // target holds the whole file or the empty reservation, never a part.
  if (::fsync(fd_) != 0) return Status::failure(system_error_text(errno));
  // Renamed while still open and locked, so the clean-up of another
  // instance cannot take it away in between.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return Status::failure(system_error_text(errno));
  temp_.clear();
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Status::failure(system_error_text(errno));
  const int dfd = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable; a failure changes nothing visible
    ::close(dfd);
  }
  return ok_status();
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
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed < min_age) continue;  // perhaps an export that is just starting
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // Unlocked, and still the file that was looked at: no writer holds it.
    if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The name its export reserved, when nothing has filled it since; it
      // goes first, so that it never stays without the temporary file that
      // tells whose it is.
      if (!target->empty() && target->find('/') == std::string::npos) {
        const std::string reserved = (folder / *target).native();
        struct stat rs {};
        if (::lstat(reserved.c_str(), &rs) == 0 && S_ISREG(rs.st_mode) && rs.st_size == 0) ::unlink(reserved.c_str());
      }
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

}  // namespace qd
