// The export settings row and the target-folder row, shown by the
// "Export / Slicing" tab and by the convert dialog, and the query for the
// folder that exports go into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "platform/folder_picker.h"
#include "settings/settings.h"

namespace qd {

struct App;

// The folder dialog used by the rows below: takes the dialog's title, gives
// the chosen folder, nothing when cancelled, or that no dialog program is
// installed. The default runs the desktop's dialog
// (platform/folder_picker.h); tests replace it.
using FolderPicker = std::function<PickedFolder(const std::string& title)>;
FolderPicker& folder_picker();

// The status line's text when no folder dialog program is installed: it
// names the packages that give one.
std::string no_folder_dialog_text();

// The bit rates offered for MP3 and the target rates (0 = the source rate).
inline constexpr std::uint32_t kMp3KbpsChoices[] = {128, 160, 192, 224, 256, 320};
inline constexpr std::uint32_t kRateChoices[] = {0, 22050, 32000, 44100, 48000, 88200, 96000, 192000};

// "{} Hz", or "Rate: Original" / "Rate: original" for 0 (the closed rate box).
std::string rate_label(std::uint32_t rate);
// "Zielordner: {}" / "Target folder: {}", or "Zielordner: wählen …" /
// "Target folder: choose …" without a folder.
std::string target_folder_label(const std::optional<std::filesystem::path>& export_dir);

// Keeps the depth valid for the format: 32-bit float only in WAV (it
// becomes 24 bit otherwise).
void fit_depth_to_format(Settings& settings);

// One row: format, depth / bit rate / quality, rate, mono and fade, edited
// in place. Opening the format list loads the MP3 library once. Gives
// whether something changed in this frame.
bool export_options_ui(Settings& settings, bool dark);

// The target-folder button; a click opens the folder dialog and a chosen
// folder replaces `export_dir`. Gives whether it changed. When there is no
// folder dialog, `status` becomes no_folder_dialog_text().
bool target_folder_row(std::optional<std::filesystem::path>& export_dir, std::string& status);

// The folder to export into: `export_dir`, asked for once through the folder
// dialog when it is not set yet (then stored). Nothing when cancelled, or
// when there is no folder dialog (`status` then becomes
// no_folder_dialog_text()). The folder's existence is not checked.
std::optional<std::filesystem::path> export_target_dir(Config& config, std::string& status);
// The same with the application's settings and status line.
std::optional<std::filesystem::path> export_target_dir(App& app);

}  // namespace qd
