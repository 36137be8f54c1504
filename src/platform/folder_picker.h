// Asking the user for a folder through the desktop's own folder dialog.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qd {

// What the folder dialog shows: its title, and the X11 id (decimal) of the
// window it belongs to ("" when unknown), for a dialog program that can stay
// in front of it.
struct FolderDialog {
  std::string title;
  std::string parent_window;
};

// The dialog programs tried in this order: "zenity --file-selection
// --directory --title=<title>", then "kdialog --getexistingdirectory
// --title <title>"; with a parent window, kdialog gets "--attach <id>"
// first, which keeps its dialog in front of that window.
std::vector<ProcessCommand> folder_picker_commands(const FolderDialog& dialog);

// The chosen folder from a dialog program's standard output: the text up to
// one trailing line break (the path's bytes as they are); nothing when that
// is empty.
std::optional<std::filesystem::path> parse_picked_folder(const std::string& out);

// What the folder dialog gave: the chosen folder, or nothing when the user
// cancelled it or when no dialog program could be started (`no_dialog`).
// Converts from a plain optional folder (chosen or cancelled).
struct PickedFolder {
  std::optional<std::filesystem::path> folder;
  bool no_dialog = false;

  PickedFolder() = default;
  PickedFolder(std::nullopt_t) {}
  PickedFolder(std::optional<std::filesystem::path> f) : folder(std::move(f)) {}
  static PickedFolder unavailable() {
    PickedFolder p;
    p.no_dialog = true;
    return p;
  }
};

// Shows the folder dialog and waits until it closes (it blocks the calling
// thread: never the UI thread). The next program is tried only when one
// cannot be started; a dialog that ends with a non-zero code was cancelled.
// Gives the chosen folder; nothing when cancelled; `no_dialog` when no
// dialog program could be started. When `stop` becomes true the dialog is
// closed (its program killed) and counts as cancelled.
PickedFolder pick_folder(const FolderDialog& dialog, const std::atomic<bool>* stop = nullptr);

// The same with the given commands, tried in order.
PickedFolder pick_folder_with(const std::vector<ProcessCommand>& commands, const std::atomic<bool>* stop = nullptr);

}  // namespace qd
