#include "app/folder_model.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "app/file_list_model.h"
#include "app/file_list_table.h"
#include "config/paths.h"
#include "filelist/file_list.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace qd {

WorkerStarters& worker_starters() {
  static WorkerStarters starters;
  return starters;
}

namespace {

// From this many rows on, the rows of the folder shown before are freed on
// a thread of their own: tens of thousands of rows take tens of
// milliseconds to free, which the window need not wait for.
constexpr std::size_t kReleaseAsideRows = 4096;

void release_rows(std::vector<FileEntry> rows) {
  if (rows.size() < kReleaseAsideRows) return;
  try {
    std::thread([old = std::move(rows)]() mutable noexcept { old = {}; }).detach();
  } catch (...) {
    // Without a thread they are freed here.
  }
}

}  // namespace

void open_folder(App& app, const fs::path& folder, const RepaintHandlePtr& repaint) {
  app.folder = folder;
  app.config.last_dir = folder;
  app.selected.clear();
  // The cursor is an index into the old list; kept, it would anchor a
  // Shift-click range past the end of a smaller folder.
  app.cursor.reset();
  const std::uint64_t gen = ++app.folder_gen;

  std::vector<fs::path> work;
  std::vector<FileEntry> rows = list_folder_rows(folder, &work);

  for (const FileEntry& e : rows) collect_row_glyphs(e);
  release_rows(std::exchange(app.entries, std::move(rows)));
  app.row_index_valid = false;
  ++app.entries_version;
  sort_files(app);
  app.shared_folder_gen->store(gen);

  // Past kMaxFolderAnalysis misses nothing is analysed: the paths are
  // counted from there on, not copied.
  std::vector<fs::path> misses;
  std::size_t miss_count = 0;
  for (auto& e : app.entries) {
    if (auto hit = app.cache.lookup(e.path, e.size, e.mtime)) {
      e.analysis = std::move(hit);
    } else if (++miss_count <= kMaxFolderAnalysis) {
      misses.push_back(e.path);
    }
  }

  auto& start = worker_starters();
  if (app.config.analyze_folder && miss_count > 0 && miss_count <= kMaxFolderAnalysis) {
    start.analysis(
        AnalysisJob{std::move(misses), app.shared_folder_gen, gen, app.tx, repaint, app.load_tracker});
  }
  start.metadata(MetadataJob{std::move(work), gen, app.tx, repaint});
}

void navigate_to_file(App& app, const fs::path& file, const RepaintHandlePtr& repaint) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (ec || !fs::is_regular_file(st)) {
    app.status = fmt::format(fmt::runtime(tr("Nicht mehr vorhanden: {}", "No longer available: {}")),
                             text::utf8_lossy(file.native()));
    return;
  }
  const fs::path parent = file.parent_path();
  if (parent.empty()) return;
  if (!paths_equal(parent, app.folder)) {
    open_folder(app, parent, repaint);
    app.reveal_folder = parent;
  }
  if (const auto i = find_entry_by_path(app, file)) load_file(app, *i, repaint);
}

namespace {

void rebuild_row_index(const App& app) {
  app.row_index.clear();
  app.row_index.reserve(app.entries.size());
  for (std::size_t i = 0; i < app.entries.size(); ++i) app.row_index.emplace(app.entries[i].path.native(), i);
  app.row_index_valid = true;
}

}  // namespace

std::optional<std::size_t> find_entry_by_path(const App& app, const fs::path& path) {
  // Results name their file exactly as the row does: an index by path text
  // answers those at once. Anything else (a path written differently, a row
  // that is gone) takes the component-wise scan.
  if (!app.row_index_valid) rebuild_row_index(app);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto it = app.row_index.find(path.native());
    if (it == app.row_index.end()) break;
    if (it->second < app.entries.size() && app.entries[it->second].path.native() == path.native()) {
      return it->second;
    }
    rebuild_row_index(app);  // the list changed without a rebuild
  }
  return find_row(app.entries, path);
}

const FileEntry* entry_at(const App& app, std::size_t index) {
  return index < app.entries.size() ? &app.entries[index] : nullptr;
}

FileEntry* entry_at(App& app, std::size_t index) {
  return index < app.entries.size() ? &app.entries[index] : nullptr;
}

}  // namespace qd
