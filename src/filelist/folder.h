// Listing a folder's audio files into rows, and the path tests of the
// folder browser.
#pragma once

#include <filesystem>
#include <vector>

#include "filelist/file_entry.h"

namespace qd {

struct Config;

// Paths of the regular files (not directories, not symbolic links) with a
// supported audio extension, in listing order. Unreadable entries are
// skipped; a folder that cannot be listed gives nothing.
std::vector<std::filesystem::path> list_audio_files(const std::filesystem::path& folder);

// The row of one listed file: stem, lower-cased extension, size, mtime and
// the local modification time as "%d.%m.%Y %H:%M" (links followed).
FileEntry file_entry_from_dir_entry(const std::filesystem::path& path);

// The rows of a folder's audio files, sorted stably by name_order. With
// `paths`, also a copy of every row's path, in the same order. A big folder
// is listed on several threads (at most 8); the rows are the same as on one.
std::vector<FileEntry> list_folder_rows(const std::filesystem::path& folder,
                                        std::vector<std::filesystem::path>* paths = nullptr);
// The same on `threads` threads, the calling one included, however few
// names the folder holds.
std::vector<FileEntry> list_folder_rows(const std::filesystem::path& folder,
                                        std::vector<std::filesystem::path>* paths, unsigned threads);

// A file name's stem and extension: the last dot splits them unless it is
// the first character. No UTF-8 check.
std::string file_stem_bytes(const std::string& file_name);
std::string file_extension_bytes(const std::string& file_name);

bool path_exists(const std::filesystem::path& p);
// An existing directory; for an unreadable path, a name without extension.
bool is_folder_path(const std::filesystem::path& p);
// The exact complement of is_folder_path.
bool is_file_path(const std::filesystem::path& p);
// The folder tree's rule: no name or invalid text hides, a leading "." or
// "$" hides.
bool is_visible_folder_name(const std::filesystem::path& p);

// The folder shown at start: last_dir if it is a folder, else USERPROFILE
// (or HOME when USERPROFILE is unset) if it exists, else ".".
std::filesystem::path choose_start_folder(const Config& config);

}  // namespace qd
