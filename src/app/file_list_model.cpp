/*
 * Carries out sorting, loading and stepping on the rows of App, which are named by their index
 * into App::entries. Sorting changes those indices, so it drops the path index and raises
 * entries_version; the cached row and column lists compare that version with their own and rebuild
 * when it differs. Stepping works on the filtered order and ends in load_file, which starts a
 * worker under a new generation number.
 */
#include "app/file_list_model.h"

#include "app/app.h"
#include "app/folder_model.h"
#include "text/text.h"

namespace qd {

void sort_files(App& app) {
  sort_rows(app.entries, column_from_id(app.config.sort_col), app.config.sort_desc, app.selected,
            app.cursor);
  app.row_index_valid = false;
  ++app.entries_version;
}

void load_file(App& app, std::size_t i, const RepaintHandlePtr& repaint) {
  app.selected.clear();
  app.selected.insert(i);
  app.cursor = i;
  if (app.engine) app.engine->pause();
  const std::uint64_t gen = ++app.load_gen;
  app.loading_path = app.entries.at(i).path;
  app.load_error.reset();
  // Earlier loaders see that they are stale and stop.
  app.load_tracker->begin(gen, app.entries[i].path);
  if (!worker_starters().load(LoadJob{app.entries[i].path, gen, app.tx, repaint, app.load_tracker})) {
    // When the starter returns false, the generation begun above is ended here; otherwise the
    // tracker would keep it as begun.
    app.load_tracker->finished(gen);
  }
}

std::vector<std::size_t> filtered_rows(const App& app) { return filtered_rows_cached(app); }

const std::vector<std::size_t>& filtered_rows_cached(const App& app) {
  App::ListCache& c = app.list_cache;
  // The filter is compared as typed and lowercased only for the rebuild, so changing "Ab" to "ab"
  // also rebuilds the list.
  if (c.version != app.entries_version || c.filter != app.filter) {
    c.rows = filtered_indices(app.entries, text::to_lower(app.filter));
    c.version = app.entries_version;
    c.filter = app.filter;
  }
  return c.rows;
}

const std::array<bool, kColumnCount>& visible_columns_cached(const App& app) {
  App::ListCache& c = app.list_cache;
  if (c.columns_version != app.entries_version || c.col_hidden != app.config.col_hidden) {
    c.visible = visible_columns(app.config, app.entries);
    c.columns_version = app.entries_version;
    c.col_hidden = app.config.col_hidden;
  }
  return c.visible;
}

std::optional<std::size_t> loaded_row(const App& app) {
  if (!app.loaded) return std::nullopt;
  return find_entry_by_path(app, app.loaded->path);
}

void select_step(App& app, int step, bool prefer_loaded, const RepaintHandlePtr& repaint) {
  const auto filtered = filtered_rows(app);
  if (filtered.empty()) return;
  if (const auto target = step_target(filtered, app.selected, loaded_row(app), step, prefer_loaded)) {
    load_file(app, *target, repaint);
  }
}

void select_steps(App& app, std::span<const int> steps, const RepaintHandlePtr& repaint) {
  const auto filtered = filtered_rows(app);
  if (filtered.empty()) return;
  const std::optional<std::size_t> loaded = loaded_row(app);
  // The steps run on a copy of the selection, each starting where the last one ended. A step
  // without a target leaves the copy as it is: from the last row, +1 then -1 ends one row above
  // it.
  std::set<std::size_t> selected = app.selected;
  std::optional<std::size_t> target;
  for (const int step : steps) {
    if (const auto t = step_target(filtered, selected, loaded, step, false)) {
      target = t;
      selected = {*t};
    }
  }
  if (target) load_file(app, *target, repaint);
}

}  // namespace qd
