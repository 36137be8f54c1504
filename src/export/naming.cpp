#include "export/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (::lstat(path.c_str(), &st) == 0) return Reservation::Taken;
    errno = err;
    return Reservation::Refused;
  }
}

std::string output_candidate(const std::string& folder, std::string_view stem, std::string_view extension,
                             unsigned long long n) {
  if (n <= 1) return join(folder, fmt::format("{}.{}", stem, extension));
  return join(folder, fmt::format("{}_{}.{}", stem, n, extension));
}

std::string unique_output_path(const std::string& folder, std::string_view stem, std::string_view extension) {
  for (unsigned long long n = 1;; ++n) {
    const std::string candidate = output_candidate(folder, stem, extension, n);
    if (reserve_output_name(candidate) != Reservation::Taken) return candidate;
  }
}

void discard_empty_output(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

}  // namespace qd
