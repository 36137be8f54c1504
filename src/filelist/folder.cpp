#include "filelist/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <numeric>
#include <system_error>

#include "config/config.h"
#include "decode/decoder.h"
#include "filelist/file_list.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace qd {

namespace {

// Position of the dot that starts the extension, or npos.
std::size_t extension_dot(const std::string& name) {
  if (name == "..") return std::string::npos;
  const auto dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

std::string local_time_text(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &tm);
  return std::string(buf, n);
}

// The last name of a path, ignoring trailing separators; none for a path
// that ends in a root or "..".
std::optional<std::string> last_name(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  const auto slash = s.find_last_of('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::string file_stem_bytes(const std::string& file_name) {
  const auto dot = extension_dot(file_name);
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

std::string file_extension_bytes(const std::string& file_name) {
  const auto dot = extension_dot(file_name);
  return dot == std::string::npos ? std::string() : file_name.substr(dot + 1);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Calls fn(name, dir fd) for each regular file (the entry itself, links not
// followed) with a supported audio extension, in listing order.
template <typename Fn>
void for_each_audio_file(const fs::path& folder, Fn fn) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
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
    fn(name, fd);
  }
}

// Fills the row from the file name and its metadata (links followed).
void fill_entry(FileEntry& e, const std::string& file_name, const struct stat* st) {
  e.name = text::utf8_lossy(file_stem_bytes(file_name));
  e.type = text::to_lower(text::utf8_lossy(file_extension_bytes(file_name)));
  if (st == nullptr) return;
  e.size = static_cast<std::uint64_t>(st->st_size);
  e.mtime = st->st_mtim.tv_sec >= 0 ? static_cast<std::int64_t>(st->st_mtim.tv_sec) : 0;
  // Before 1970 the date is still shown, although mtime is 0.
  e.modified = local_time_text(st->st_mtim.tv_sec);
}

}  // namespace

std::vector<fs::path> list_audio_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for_each_audio_file(folder, [&](const std::string& name, int) { out.push_back(folder / name); });
  return out;
}

FileEntry file_entry_from_dir_entry(const fs::path& path) {
  FileEntry e;
  e.path = path;
  struct stat st {};
  const bool ok = ::stat(path.c_str(), &st) == 0;
  fill_entry(e, path.filename().native(), ok ? &st : nullptr);
  return e;
}

std::vector<FileEntry> list_folder_rows(const fs::path& folder) {
  std::vector<FileEntry> rows;
  for_each_audio_file(folder, [&](const std::string& name, int fd) {
    FileEntry& e = rows.emplace_back();
    e.path = folder / name;
    struct stat st {};
    const bool ok = ::fstatat(fd, name.c_str(), &st, 0) == 0;
    fill_entry(e, name, ok ? &st : nullptr);
  });
  // Stable by lower-cased name; the lower-cased names are kept in the rows.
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

bool path_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

bool is_folder_path(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (!ec) return fs::is_directory(st);
  const auto name = last_name(p);
  if (!name) return true;
  return extension_dot(*name) == std::string::npos;
}

bool is_file_path(const fs::path& p) { return !is_folder_path(p); }

bool is_visible_folder_name(const fs::path& p) {
  const auto name = last_name(p);
  if (!name || !text::is_valid_utf8(*name)) return false;
  if (name->empty()) return true;
  return name->front() != '.' && name->front() != '$';
}

fs::path choose_start_folder(const Config& config) {
  if (config.last_dir) {
    std::error_code ec;
    if (fs::is_directory(*config.last_dir, ec)) return *config.last_dir;
  }
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr) home = std::getenv("HOME");
  if (home != nullptr && path_exists(home)) return fs::path(home);
  return fs::path(".");
}

}  // namespace qd
