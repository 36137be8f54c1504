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

// Creates the file exclusively. Returns 1 when it was created, 0 when a
// file of that name exists, -1 when the folder cannot take it.
int reserve(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EEXIST) return 0;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? 0 : -1;
  }
}

}  // namespace

std::string unique_output_path(const std::string& folder, std::string_view stem, std::string_view extension) {
  std::string candidate = join(folder, fmt::format("{}.{}", stem, extension));
  for (unsigned long long n = 2;; ++n) {
    if (reserve(candidate) != 0) return candidate;
    candidate = join(folder, fmt::format("{}_{}.{}", stem, n, extension));
  }
}

void discard_empty_output(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

}  // namespace qd
