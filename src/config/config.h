// The program's settings record, stored as config.json in the settings
// folder, with the history and favourites operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/atomic_file.h"
#include "settings/settings.h"
#include "text/result.h"

namespace qd {

inline constexpr std::size_t kHistoryLimit = 300;
inline constexpr std::string_view kConfigFileName = "config.json";

struct Config {
  bool dark = true;
  std::optional<std::filesystem::path> last_dir;
  std::optional<std::filesystem::path> last_file;
  float volume = 0.8f;
  bool autoplay = true;
  bool looping = false;
  Settings export_settings;  // JSON key "export"
  std::optional<std::filesystem::path> export_dir;
  std::vector<std::filesystem::path> history;    // newest first, at most kHistoryLimit
  std::vector<std::filesystem::path> favorites;  // in the order added
  std::map<std::string, float> col_widths;       // column id -> width (byte order of ids)
  std::vector<std::string> col_hidden;
  std::string sort_col = "name";
  bool sort_desc = false;
  std::uint8_t meter_view = 0;
  std::optional<std::array<float, 2>> window_size;  // width, height
  bool window_maximized = false;
  std::optional<std::array<float, 2>> window_pos;   // x, y
  std::uint32_t layout_version = 0;
  bool analyze_folder = true;
  bool check_updates = true;
  std::string language = "auto";
  std::string last_seen_version;
  std::string skip_version;

  bool operator==(const Config&) const = default;

  // Reads config.json from the settings folder, taking over the former
  // program's file once when there is none yet. Never fails: a missing or
  // unreadable file gives the defaults. When an existing file could not be
  // read, the next write_config_json first keeps it as "config.json.bad".
  static Config load();

  // The reading rules alone, for a whole text.
  static Result<Config> parse(std::string_view text);

  // The text written to config.json (two-space indented, keys in field
  // order). Never empty. Non-finite floats are replaced by their defaults (a
  // window geometry by "absent") and paths that are not valid UTF-8 are left
  // out, so the text always reads back.
  std::string to_json() const;

  // Moves `p` to the front of the history (removing entries equal to it) and
  // keeps the newest kHistoryLimit entries.
  void push_history(const std::filesystem::path& p);

  // Removes the first favourite equal to `p` and gives false, or appends `p`
  // and gives true.
  bool toggle_favorite(const std::filesystem::path& p);
};

// "<base>/quillendrift/config.json" where base is the first set of APPDATA,
// XDG_CONFIG_HOME and HOME + "/.config"; nothing when none is set.
std::optional<std::filesystem::path> config_path();
// The settings folder: the folder of config_path().
std::optional<std::filesystem::path> config_dir();

// Writes the text as config.json (creating the settings folder), replacing
// the old file in one step. Errors are ignored. An empty text is never
// written.
void write_config_json(std::string_view bytes);

// Several windows may run at once on one settings folder, each with its own
// copy of the record. A window's changes are what differs between `before`
// (its record as it last read or wrote the file) and `now`:
// - history entries pushed since (in their order) and entries removed
//   (when the history is not full, so an entry that merely fell off the end
//   does not count as removed);
// - favourites added and favourites removed;
// - each setting whose value differs: every scalar key, each field of the
//   export settings, each column width and each hidden column on its own.
// merge_config_changes applies only those to `file`, the record as it is in
// the file now; whatever else `file` holds stays as it is there.
// A path loaded again that was already the newest in this window's history
// leaves the lists as they were: `loaded` names the files this window
// loaded since (oldest first), pushed again after what the lists show, so
// that such a path comes to the front of the file's history too; when there
// are any, this window's `last_file` counts as set.
Config merge_config_changes(const Config& before, const Config& now, Config file,
                            std::span<const std::filesystem::path> loaded = {});

// One window's changes as merge_config_changes takes them.
struct ConfigChanges {
  Config before;
  Config now;
  std::vector<std::filesystem::path> loaded;
};

// Keeps a closing window's changes that could not be saved in time beside
// `file` (keep_pending), for the next save of any window to fold in.
Status keep_config_changes(const std::filesystem::path& file, const ConfigChanges& changes);
// The changes of a pending file, or the reason it cannot be read.
Result<ConfigChanges> parse_config_changes(std::string_view text);
// `file` with the changes of the pending files merged in, oldest first;
// those that cannot be read change nothing.
Config fold_pending_config(Config file, std::span<const PendingFile> pending);

// Saves one window's changes (as above) into config.json: holding the lock
// beside the file (FileLock, waited for within `limits`), reads the file as
// it is now, folds in the changes of closed windows kept beside it
// (pending files, removed once written), merges, and replaces it in one
// step. A file that exists but
// cannot be read is kept as "config.json.bad" first and the changes are
// applied to `before` instead; so is a missing file. A file that already
// holds the result is not written again. Busy when the lock stayed with
// another instance: nothing was read or written; SavedUnlocked when no lock
// file could be opened beside the file. It waits for the disk: a worker's
// job, never the UI thread's.
SaveOutcome save_config_changes(const Config& before, const Config& now,
                                std::span<const std::filesystem::path> loaded = {}, const SaveLimits& limits = {});
// The same into `file` instead of config_path() (no look at the
// environment, which another thread may change meanwhile).
SaveOutcome save_config_changes_to(const std::filesystem::path& file, const Config& before, const Config& now,
                                   std::span<const std::filesystem::path> loaded = {},
                                   const SaveLimits& limits = {});

}  // namespace qd
