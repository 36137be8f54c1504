// Test and benchmark support: the folder listing done the plain way, one
// entry after the other on the calling thread, each lower-cased name
// looked up again by the sort. It is the yardstick that list_folder_rows
// must match row for row and field for field, and the one it is timed
// against.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "filelist/file_entry.h"
#include "filelist/file_list.h"
#include "filelist/folder.h"
#include "text/text.h"

namespace qd::testing {

inline std::string sequential_local_time_text(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &tm);
  return std::string(buf, n);
}

inline std::vector<FileEntry> sequential_folder_rows(const std::filesystem::path& folder) {
  std::vector<FileEntry> rows;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return rows;
  const int fd = ::dirfd(dir.get());
  std::string name;
  while (const dirent* d = ::readdir(dir.get())) {
    if (d->d_type != DT_REG) {
      if (d->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    name.assign(d->d_name);
    if (!is_supported_audio_file(name)) continue;
    FileEntry& e = rows.emplace_back();
    e.path = folder / name;
    e.name = text::utf8_lossy(file_stem_bytes(name));
    e.type = text::to_lower(text::utf8_lossy(file_extension_bytes(name)));
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, 0) != 0) continue;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = st.st_mtim.tv_sec >= 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    e.modified = sequential_local_time_text(st.st_mtim.tv_sec);
  }
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return row_lower_name(rows[a]) < row_lower_name(rows[b]);
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

}  // namespace qd::testing
