// Asking the user for a folder through the desktop's own folder dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qd {

// The dialog programs tried in this order: "zenity --file-selection
// --directory --title=<title>", then "kdialog --getexistingdirectory
// --title <title>".
std::vector<ProcessCommand> folder_picker_commands(const std::string& title);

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

// Shows the folder dialog titled `title` and waits until it closes (it blocks
// the calling thread). The next program is tried only when one cannot be
// started; a dialog that ends with a non-zero code was cancelled. Gives the
// chosen folder; nothing when cancelled; `no_dialog` when no dialog program
// could be started.
PickedFolder pick_folder(const std::string& title);

// The same with the given commands, tried in order.
PickedFolder pick_folder_with(const std::vector<ProcessCommand>& commands);

}  // namespace qd
