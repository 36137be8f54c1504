// The folder dialog through zenity or kdialog.
#include "platform/folder_picker.h"

namespace qd {

std::vector<ProcessCommand> folder_picker_commands(const std::string& title) {
  return {
      ProcessCommand{"zenity", {"--file-selection", "--directory", "--title=" + title}},
      ProcessCommand{"kdialog", {"--getexistingdirectory", "--title", title}},
  };
}

std::optional<std::filesystem::path> parse_picked_folder(const std::string& out) {
  std::string path = out;
  if (!path.empty() && path.back() == '\n') path.pop_back();
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

PickedFolder pick_folder_with(const std::vector<ProcessCommand>& commands) {
  for (const ProcessCommand& cmd : commands) {
    Result<ProcessOutput> r = run_captured(cmd);
    if (!r) continue;  // not installed: try the next dialog
    if (r->exit_code != 0) return std::nullopt;
    return parse_picked_folder(r->out);
  }
  return PickedFolder::unavailable();
}

PickedFolder pick_folder(const std::string& title) {
  return pick_folder_with(folder_picker_commands(title));
}

}  // namespace qd
