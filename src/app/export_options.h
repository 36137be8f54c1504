// The export settings row and the target-folder row, shown by the
// "Export / Slicing" tab and by the convert dialog, and the query for the
// folder that exports go into.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app.h"
#include "config/config.h"
#include "platform/folder_picker.h"
#include "settings/settings.h"

namespace qd {


// The folder dialog: shows the dialog described, waits until it closes and
// gives the chosen folder, nothing when cancelled, or that no dialog program
// is installed; when `stop` becomes true it closes the dialog and gives
// nothing. It runs on a worker (App::ask_for_folder), never on the UI
// thread. The default runs the desktop's dialog (platform/folder_picker.h);
// tests replace it.
using FolderPicker = std::function<PickedFolder(const FolderDialog& dialog, const std::atomic<bool>& stop)>;
FolderPicker& folder_picker();

// "Zielordner wählen" / "Choose target folder": the folder dialog's title.
std::string folder_dialog_title();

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

// The target-folder button. Gives whether it was clicked: the host then
// opens the folder dialog (App::ask_for_folder with
// FolderRequest::TargetFolder).
bool target_folder_row(const std::optional<std::filesystem::path>& export_dir);

// The folder to export into: `export_dir` when it is set (the settings are
// then saved at once, so that the next start knows where an export cut short
// may have left a part). When it is not set yet, the folder dialog opens for
// `request` and nothing is given: the request is carried out again once the
// dialog's answer comes (App::poll_folder_dialog). The folder's existence is
// not checked.
std::optional<std::filesystem::path> export_target_dir(App& app, FolderRequest request);

// Stores what the folder dialog gave: a chosen folder becomes `export_dir`;
// without a dialog program `status` becomes no_folder_dialog_text(). Gives
// whether a folder was chosen.
bool take_picked_folder(PickedFolder picked, std::optional<std::filesystem::path>& export_dir, std::string& status);

// "Ordner im Dialog wählen …" / "Choose a folder in the dialog …".
std::string folder_dialog_notice_text();
// While the folder dialog is open: a small modal notice over the window,
// which takes the input of every other window meanwhile. Draw once per
// frame, after the other windows. Gives whether it wants the next frame at
// once (the window behind is still dimming).
bool folder_dialog_notice(bool dialog_open);

}  // namespace qd
