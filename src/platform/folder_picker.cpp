// The folder dialog through zenity or kdialog.
#include "platform/folder_picker.h"

namespace qd {

std::vector<ProcessCommand> folder_picker_commands(const FolderDialog& dialog) {
  // zenity's folder dialog takes no parent window (its --attach does not
  // reach the file chooser, and newer versions may refuse the option).
  ProcessCommand zenity{"zenity", {"--file-selection", "--directory", "--title=" + dialog.title}};
  ProcessCommand kdialog{"kdialog", {}};
  if (!dialog.parent_window.empty()) kdialog.args = {"--attach", dialog.parent_window};
  kdialog.args.insert(kdialog.args.end(), {"--getexistingdirectory", "--title", dialog.title});
  return {std::move(zenity), std::move(kdialog)};
}

std::optional<std::filesystem::path> parse_picked_folder(const std::string& out) {
  std::string path = out;
  if (!path.empty() && path.back() == '\n') path.pop_back();
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

PickedFolder pick_folder_with(const std::vector<ProcessCommand>& commands, const std::atomic<bool>* stop) {
  for (const ProcessCommand& cmd : commands) {
    if (stop != nullptr && stop->load()) return std::nullopt;
    Result<ProcessOutput> r = run_captured(cmd, kNoOutputLimit, stop);
    if (!r) continue;  // not installed: try the next dialog
    if (r->stopped || r->exit_code != 0) return std::nullopt;
    return parse_picked_folder(r->out);
  }
  return PickedFolder::unavailable();
}

PickedFolder pick_folder(const FolderDialog& dialog, const std::atomic<bool>* stop) {
  return pick_folder_with(folder_picker_commands(dialog), stop);
}

}  // namespace qd
