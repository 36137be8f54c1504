// The file list model without the application object: row comparison for
// every column, cell texts, filtering, sorting with the selection carried
// over, and the derived key and tempo of a row.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filelist/columns.h"
#include "filelist/file_entry.h"

namespace qd {

struct Config;

// Natural order of two texts: ASCII digit runs compare by value (length
// after leading zeros, then digits; never parsed into integers), other
// characters after case folding. "track007" equals "track7".
std::weak_ordering natural_cmp(std::string_view a, std::string_view b);

// Order of two texts by their Unicode lower-case forms, byte-wise.
std::weak_ordering name_order(std::string_view a, std::string_view b);

// Ordering of two rows for one column, ascending sense; rows without a
// value sort after rows with one.
std::weak_ordering compare_entries(const FileEntry& a, const FileEntry& b, Column c);

// Derived values of a row (cached in the row, recomputed when its inputs
// change). The key: the key tag, else a key in the name, else the analysis.
// The tempo: a positive bpm tag, else a tempo in the name, else the analysis.
const std::optional<RowKey>& row_key(const FileEntry& e);
const std::optional<RowTempo>& row_tempo(const FileEntry& e);
// The name lower-cased with the Unicode mapping.
const std::string& row_lower_name(const FileEntry& e);

// The tag text behind a tag column (1 to 13); empty while `meta` is absent.
std::string_view tag_text(const FileEntry& e, Column c);
// Seconds from the container's frame count and rate, when both are known.
std::optional<double> entry_duration(const FileEntry& e);
std::optional<std::uint32_t> entry_kbps(const FileEntry& e);

// The text of one cell (empty when the row has no value).
std::string cell_text(const FileEntry& e, Column c);
// Same as !cell_text(e, c).empty(), without building the text.
bool has_cell_text(const FileEntry& e, Column c);

// Whether a column is shown: name always; a hidden id never; a tag column
// only when some row has a value for it.
bool column_visible(Column c, const Config& config, const std::vector<FileEntry>& entries);
// column_visible of every column, with one pass over the rows.
std::array<bool, kColumnCount> visible_columns(const Config& config,
                                               const std::vector<FileEntry>& entries);

// The indices of the rows whose lower-cased name contains the lower-cased
// query, in list order (all rows for an empty query).
std::vector<std::size_t> filtered_indices(const std::vector<FileEntry>& entries,
                                          std::string_view lower_query);

// Paths of the selected rows in row order; indices past the end skipped.
std::vector<std::filesystem::path> selected_entries(const std::vector<FileEntry>& entries,
                                                    const std::set<std::size_t>& selected);
// For each path, the first row whose path equals it; paths without a row skipped.
std::vector<std::size_t> indices_of_paths(const std::vector<FileEntry>& entries,
                                          const std::vector<std::filesystem::path>& paths);
// The first row whose path equals `path` (component-wise path equality).
std::optional<std::size_t> find_row(const std::vector<FileEntry>& entries,
                                    const std::filesystem::path& path);

// Stable sort by the column, ties by natural name order; descending swaps
// the comparison (rows equal in both keep their order). The selected rows
// and the cursor move with their files; a cursor past the end stays as is.
void sort_rows(std::vector<FileEntry>& entries, Column c, bool descending,
               std::set<std::size_t>& selected, std::optional<std::size_t>& cursor);

// A Shift-click: every index from min(anchor, row) to max(anchor, row).
// The anchor is first limited to the list, so that no index past its end is
// ever selected; without an anchor only the row.
std::set<std::size_t> range_selection(std::optional<std::size_t> anchor, std::size_t row,
                                      std::size_t row_count);

// The row that a step of -1/+1 in the filtered order leads to, or none.
// `loaded_row` is the row of the loaded file, if listed.
std::optional<std::size_t> step_target(const std::vector<std::size_t>& filtered,
                                       const std::set<std::size_t>& selected,
                                       std::optional<std::size_t> loaded_row, int step,
                                       bool prefer_loaded);

}  // namespace qd
