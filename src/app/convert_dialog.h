// The convert dialog's body: the files, the export options, the target
// folder, progress and result, and the buttons. Its window, the start of the
// conversion and the closing belong to the window shells (window_shells.cpp),
// which read the two requests after the body has drawn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/theme.h"
#include "config/config.h"

namespace qd {

struct App;

// What the body asks of its host in this frame.
struct ConvertDialogRequests {
  bool start = false;  // "Konvertieren" / "Convert"
  bool close = false;  // "Abbrechen" / "Cancel", or "Schließen" / "Close"
  bool choose_folder = false;  // the target-folder button
};

// Opens the dialog with `files` (the previous list is dropped, counts and
// flags reset). An empty list changes nothing; so does any list while a
// conversion runs, whose progress would otherwise be counted for the new
// files.
void open_convert_dialog(App& app, std::vector<std::filesystem::path> files);

// The file-name part of each path, invalid UTF-8 replaced; "" for a path
// without a file name.
std::vector<std::string> convert_file_names(std::span<const std::filesystem::path> files);

// Starts the conversion of the open dialog's files into the target folder,
// unless one runs or the dialog is closed. Without a target folder yet the
// folder dialog opens first, and the start follows its answer.
void start_conversion(App& app);

// "1 Datei" / "1 file", else "{} Dateien" / "{} files".
std::string convert_count_label(std::size_t count);
// done / max(count, 1) in 32-bit floats, at most 1.
float convert_progress(std::uint64_t done, std::size_t count);
// "Fertig: {} ok, {} Fehler" / "Done: {} ok, {} errors".
std::string convert_result_line(std::uint64_t done, std::uint64_t failed);

// The body, drawn into the current window, 460 points wide.
void draw_convert_dialog(std::span<const std::string> names, std::size_t count, bool running, bool finished,
                         std::uint64_t done, std::uint64_t failed, Config& config, const ThemePalette& palette,
                         ConvertDialogRequests& requests);

// The button row: "Schließen" / "Close" once finished, else "Konvertieren" /
// "Convert" and "Abbrechen" / "Cancel", both disabled while running.
void convert_dialog_buttons(bool finished, bool running, ConvertDialogRequests& requests);

}  // namespace qd
