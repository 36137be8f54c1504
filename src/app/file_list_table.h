// The central panel's file list: the filter row, the table header (sort,
// resize, columns menu) and the rows (star, selection, clicks, row menu).
// What the user does while the table is drawn is gathered into
// TableActions and applied after drawing, in a fixed order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "filelist/columns.h"
#include "filelist/file_entry.h"
#include "workers/workers.h"

namespace qd {

struct App;
struct Config;

inline constexpr float kHeaderHeight = 24.0f;
inline constexpr float kRowHeight = 22.0f;
inline constexpr float kRowTextSize = 14.0f;
// How many characters of a cell are collected ahead: more than the widest
// column holds of the narrowest letters.
inline constexpr std::size_t kCellScanChars = 300;

struct TableActions {
  struct RowClick {
    std::size_t row = 0;  // index into App::entries
    bool shift = false;
    bool ctrl = false;
  };
  std::optional<Column> sort;
  std::vector<std::pair<Column, float>> widths;
  std::optional<Column> hide;
  std::optional<Column> show;
  std::optional<std::filesystem::path> favorite;
  std::optional<std::vector<std::filesystem::path>> convert;
  std::optional<std::filesystem::path> reveal;
  std::optional<RowClick> click;
};

// Carries the actions out: widths, hide, show, sort, favourite, convert,
// reveal, row click.
void apply_table_actions(App& app, const TableActions& actions, const RepaintHandlePtr& repaint);

// Hands the texts a row shows (name and tags) to the glyph collector before
// they are drawn, for the rows' font: called once for each row when a folder
// is listed and when a row's tags arrive, not every frame.
void collect_row_glyphs(const FileEntry& e);

// Removes every occurrence of the column's id from the hidden list.
void show_column(std::vector<std::string>& col_hidden, Column c);

// The file-list tab: filter row and table, then the actions.
void file_list_tab(App& app, const RepaintHandlePtr& repaint);

}  // namespace qd
