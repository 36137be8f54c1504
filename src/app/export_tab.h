// The "Export / Slicing" tab: its rows and what their buttons do. The tab
// body itself is export_slicing_tab (panels.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qd {

struct App;

// Clicks recorded while the rows draw, carried out after drawing in the
// order of the fields.
struct ExportTabActions {
  bool choose_folder = false;
  bool export_selection = false;
  bool export_slices = false;
  bool convert = false;
  bool auto_markers = false;
  bool marker_here = false;
  bool delete_markers = false;
};

// Export selection, export slices, convert files.
void export_buttons_row(App& app, ExportTabActions& actions);
// Sensitivity, auto markers, marker here, delete markers.
void markers_row(App& app, ExportTabActions& actions);
void apply_export_tab_actions(App& app, const ExportTabActions& actions);

// The stem of the loaded file's name ("" without a loaded file).
std::string loaded_file_stem(const App& app);

// The slice boundaries: 0, every distinct marker strictly inside the track
// in ascending order, then `frames`.
std::vector<std::uint64_t> slice_boundaries(std::vector<std::uint64_t> markers, std::uint64_t frames);

// "{stem}_{n:03}": slice numbers with at least three digits.
std::string slice_stem(const std::string& stem, std::size_t number);

// The convert button's count: the larger of the selected rows and 1 when a
// file is loaded.
std::size_t convert_count(const App& app);
// The files the convert button hands to the dialog: the selected rows in row
// order, else the loaded file alone, else none.
std::vector<std::filesystem::path> files_to_convert(const App& app);

// Each action on its own, as the buttons call them. Without a target folder
// yet, the exports open the folder dialog and are carried out once it
// answers.
void export_selection(App& app);
void export_slices(App& app);
void auto_markers(App& app);
void marker_here(App& app);

}  // namespace qd
