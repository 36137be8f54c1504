// Which folder the file list shows: opening a folder (rows, cached
// analyses, the metadata scan and the background analysis), going to a file,
// and finding rows by path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "filelist/file_entry.h"
#include "filelist/folder.h"
#include "workers/workers.h"

namespace qd {

struct App;

// How the folder model and the file list start their workers. Process-wide;
// tests replace the functions to see the jobs instead of running them.
struct WorkerStarters {
  std::function<bool(LoadJob)> load = start_load_worker;
  std::function<bool(MetadataJob)> metadata = start_metadata_worker;
  std::function<bool(AnalysisJob)> analysis = start_analysis_worker;
};
WorkerStarters& worker_starters();

// The background analysis starts only for this many uncached files or fewer.
inline constexpr std::size_t kMaxFolderAnalysis = 400;

// Shows the folder: lists its audio files into App::entries (sorted for
// display), clears the selection and the cursor, moves the folder
// generation on, fills cached analyses and starts the metadata scan and,
// for 1 to 400 uncached files with analyze_folder on, the background
// analysis. An unreadable folder shows no rows; nothing is reported.
void open_folder(App& app, const std::filesystem::path& folder, const RepaintHandlePtr& repaint);

// Shows the folder of an existing file (listing it only when it is not the
// shown one, and revealing it in the tree) and loads the file. A missing
// file only sets the status line.
void navigate_to_file(App& app, const std::filesystem::path& file, const RepaintHandlePtr& repaint);

// The first row whose path equals `path` (component-wise path equality).
std::optional<std::size_t> find_entry_by_path(const App& app, const std::filesystem::path& path);

// The row at an index, or nullptr when out of range.
const FileEntry* entry_at(const App& app, std::size_t index);
FileEntry* entry_at(App& app, std::size_t index);

}  // namespace qd
