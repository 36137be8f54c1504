#include "filelist/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "config/config.h"
#include "decode/decoder.h"
#include "filelist/file_list.h"
#include "filelist/parallel.h"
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

// Whether a directory entry is a regular file (the entry itself, links not
// followed).
bool is_regular_entry(int dir_fd, const dirent* d) {
  if (d->d_type == DT_REG) return true;
  if (d->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Calls fn(name, dir fd) for each regular file with a supported audio
// extension, in listing order.
template <typename Fn>
void for_each_audio_file(const fs::path& folder, Fn fn) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  std::string name;
  while (const dirent* d = ::readdir(dir.get())) {
    if (!is_regular_entry(fd, d)) continue;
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

// Below this many rows a listing stays on the calling thread; above it,
// each further thread gets at least this many.
constexpr std::size_t kRowsPerThread = 1024;
constexpr std::size_t kBlock = 64;

// Advises the whole huge pages inside a fresh allocation for transparent
// huge pages, before its first write: a big folder's rows take tens of
// megabytes, and faulting them in 4 KiB at a time costs more than listing
// the folder.
void advise_huge_pages(const void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The names of a folder's listed files in listing order, in one buffer,
// each followed by a NUL.
struct Names {
  std::string bytes;
  std::vector<std::size_t> starts;

  std::size_t size() const { return starts.size(); }
  const char* c_str(std::size_t i) const { return bytes.data() + starts[i]; }
  std::string_view view(std::size_t i) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : bytes.size() - 1;
    return std::string_view(bytes).substr(starts[i], end - starts[i]);
  }
};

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

namespace {

// On `threads` threads when given, else on as many as the number of names
// asks for.
std::vector<FileEntry> list_rows(const fs::path& folder, std::vector<fs::path>* paths,
                                 std::optional<unsigned> threads_given) {
  if (paths != nullptr) paths->clear();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return {};
  // The directory stays open: the metadata queries are made relative to it.
  const int fd = ::dirfd(dir.get());
  Names names;
  std::string entry_name;
  while (const dirent* d = ::readdir(dir.get())) {
    if (!is_regular_entry(fd, d)) continue;
    entry_name.assign(d->d_name);
    if (!is_supported_audio_file(entry_name)) continue;
    names.starts.push_back(names.bytes.size());
    names.bytes.append(entry_name);
    names.bytes.push_back('\0');
  }
  const std::size_t listed = names.size();
  const unsigned threads = threads_given ? *threads_given : parallel::threads_for(listed, kRowsPerThread);

  // The sort keys: each lower-cased name is computed once, here. Meanwhile
  // the calling thread makes the rows (tens of megabytes for a big folder).
  std::vector<std::string> lower(listed);
  std::vector<FileEntry> rows;
  const auto make_rows = [&] {
    rows.reserve(listed);
    advise_huge_pages(rows.data(), listed * sizeof(FileEntry));
    rows.resize(listed);
    if (paths != nullptr) paths->resize(listed);
  };
  parallel::for_each_block(
      listed, threads, kBlock,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          lower[i] = text::to_lower(text::utf8_lossy(file_stem_bytes(std::string(names.view(i)))));
        }
      },
      make_rows);

  // Stable: names equal in lower case keep the listing order.
  struct Key {
    std::string_view lower;
    std::size_t index;
  };
  std::vector<Key> keys(listed);
  for (std::size_t i = 0; i < listed; ++i) keys[i] = {lower[i], i};
  parallel::stable_sort(keys, threads, [](const Key& a, const Key& b) { return a.lower < b.lower; });

  // The rows in their final places, each filled where it lies.
  parallel::for_each_block(listed, threads, kBlock, [&](std::size_t begin, std::size_t end) {
    std::string file_name;
    // Files written together share their modification time: the text of
    // the last one is reused.
    std::optional<std::time_t> shown_time;
    std::string shown;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = keys[k].index;
      file_name.assign(names.view(i));
      FileEntry& e = rows[k];
      e.path = folder / file_name;
      if (paths != nullptr) (*paths)[k] = e.path;
      e.name = text::utf8_lossy(file_stem_bytes(file_name));
      e.type = text::to_lower(text::utf8_lossy(file_extension_bytes(file_name)));
      // The sort key stays with the row, where the filter looks for it.
      e.derived.lower_src = e.name;
      e.derived.lower_name = std::move(lower[i]);
      e.derived.lower_valid = true;
      struct stat st {};
      if (::fstatat(fd, names.c_str(i), &st, 0) != 0) continue;
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.mtime = st.st_mtim.tv_sec >= 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
      // Before 1970 the date is still shown, although mtime is 0.
      if (shown_time != st.st_mtim.tv_sec) {
        shown = local_time_text(st.st_mtim.tv_sec);
        shown_time = st.st_mtim.tv_sec;
      }
      e.modified = shown;
    }
  });
  return rows;
}

}  // namespace

std::vector<FileEntry> list_folder_rows(const fs::path& folder, std::vector<fs::path>* paths) {
  return list_rows(folder, paths, std::nullopt);
}

std::vector<FileEntry> list_folder_rows(const fs::path& folder, std::vector<fs::path>* paths,
                                        unsigned threads) {
  return list_rows(folder, paths, std::max(1u, threads));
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
