/*
 * Derives a stem from a loaded file's path and builds numbered output names from it.
 * unique_output_path walks the candidates of output_candidate from n = 1 and stops at the first
 * that reserve_output_name does not report as taken. The file system is the only shared state:
 * creating the file is both the test and the claim, so no other caller can slip in between.
 */
#include "export/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "text/text.h"

namespace qd {

std::string split_loaded_file_name(std::string_view path) {
  // The last component; trailing separators do not count.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  // A leading dot stays: ".profile" is kept whole, while "take.one.wav" gives "take.one".
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return text::utf8_lossy(name);
}

namespace {

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

Reservation reserve_output_name(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return Reservation::Reserved;
    }
    if (errno == EINTR) continue;
    if (errno == EEXIST) return Reservation::Taken;
    const int err = errno;
    struct stat st;
    // open may fail for another reason although the name exists; Taken then sends
    // unique_output_path on to the next number. The first error is put back below because lstat
    // may overwrite errno.
    if (::lstat(path.c_str(), &st) == 0) return Reservation::Taken;
    errno = err;
    return Reservation::Refused;
  }
}

std::string fit_stem(std::string_view stem, std::size_t room, std::size_t kept_tail) {
  if (stem.size() + room <= kMaxFileNameBytes) return std::string(stem);
  kept_tail = std::min(kept_tail, stem.size());
  const std::string_view head = stem.substr(0, stem.size() - kept_tail);
  const std::string_view tail = stem.substr(stem.size() - kept_tail);
  const std::size_t fixed = room + tail.size();
  // 300 ASCII bytes with room 4 and kept_tail 4: fixed is 8, cut 247, and 247 + 4 + 4 = 255. The
  // comparison keeps the unsigned subtraction from wrapping.
  std::size_t cut = std::min(head.size(), fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0);
  // Back to the first byte of a character: a continuation byte (10xxxxxx)
  // never begins what is cut off.
  while (cut > 0 && cut < head.size() && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
  std::string out(head.substr(0, cut));
  out += tail;
  return out;
}

std::string output_candidate(const std::string& folder, std::string_view stem, std::string_view extension,
                             unsigned long long n, std::size_t kept_tail) {
  // Built before the stem is fitted, since a longer number leaves the stem less room.
  const std::string suffix = n <= 1 ? fmt::format(".{}", extension) : fmt::format("_{}.{}", n, extension);
  return join(folder, fit_stem(stem, suffix.size(), kept_tail) + suffix);
}

std::string unique_output_path(const std::string& folder, std::string_view stem, std::string_view extension,
                               std::size_t kept_tail) {
  for (unsigned long long n = 1;; ++n) {
    const std::string candidate = output_candidate(folder, stem, extension, n, kept_tail);
    if (reserve_output_name(candidate) != Reservation::Taken) return candidate;
  }
}

void discard_empty_output(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails S_ISREG and stays.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

}  // namespace qd
