// The file list operations over the application object: sorting with the
// selection kept, loading a row, and stepping through the filtered rows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "filelist/columns.h"
#include "filelist/file_list.h"
#include "workers/workers.h"

namespace qd {

struct App;

// Re-sorts App::entries by the configured column and direction; the same
// files stay selected and the cursor stays on its file.
void sort_files(App& app);

// Makes row i the only selected one and the cursor, stops playback and
// starts loading it under a new load generation. `i` must be a row index.
void load_file(App& app, std::size_t i, const RepaintHandlePtr& repaint);

// Loads the row `step` (-1/+1) places from the current one in the filtered
// order (from the loaded file first with `prefer_loaded`, else from the
// smallest selected row); the first filtered row when neither is among them.
// Nothing happens at either end.
void select_step(App& app, int step, bool prefer_loaded, const RepaintHandlePtr& repaint);

// Moves the selection by each step in turn (-1 up, +1 down), as that many
// separate presses of the arrow keys would (a step past either end is lost),
// and loads the row it ends on: only that one load starts.
void select_steps(App& app, std::span<const int> steps, const RepaintHandlePtr& repaint);

// The filtered rows for the current App::filter.
std::vector<std::size_t> filtered_rows(const App& app);
// The same, kept between frames until the rows or the filter text change.
const std::vector<std::size_t>& filtered_rows_cached(const App& app);
// Which columns show, kept between frames until the rows or the hidden
// columns change.
const std::array<bool, kColumnCount>& visible_columns_cached(const App& app);

// The row of the loaded file, if it is listed.
std::optional<std::size_t> loaded_row(const App& app);

}  // namespace qd
