// The browser side panel: the folder tree over the drives, the history of
// loaded files and the favourites. Rows only record what was clicked; the
// requests are carried out after the rows are drawn, in a fixed order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace qd {

struct App;
struct FolderTree;

// The drive roots that can be read. Here the one drive is the root "/".
std::vector<std::filesystem::path> drive_roots();

// The folder's sub-folders (real directories, not links) whose names pass
// is_visible_folder_name, as full paths in listing order. Unreadable entries
// are skipped; an unlistable folder gives nothing.
std::vector<std::filesystem::path> list_subfolders(const std::filesystem::path& folder);

// Strict order of two paths by their lower-cased file names (invalid bytes
// replaced), byte-wise; a path without a file name comes first.
bool folder_name_order(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes every entry equal to `p` (component-wise path equality), keeping
// the order of the rest.
void remove_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& p);

// The last component of a path when it is a normal name (trailing
// separators ignored; not a root, "." or ".."), and the path without it.
struct PathParts {
  std::optional<std::filesystem::path> name;
  std::optional<std::filesystem::path> parent;
};
PathParts path_parts(const std::filesystem::path& p);

// The form in which the tree holds folders: absolute (relative paths are
// taken from the current folder), lexically normal, without a trailing
// separator.
std::filesystem::path tree_path(const std::filesystem::path& p);

// Adds every ancestor of `folder` (its parent up to the root) to the
// expanded set; the folder itself is not expanded.
void expand_ancestors(FolderTree& tree, const std::filesystem::path& folder);

struct TreeRow {
  std::filesystem::path path;
  int depth = 0;  // 0 for a drive root
};

// The visible rows, depth first: each expanded folder is followed by its
// sub-folders in folder_name_order. Sub-folder lists are read once per
// folder and kept in the tree's cache (an unlistable folder keeps an empty
// list).
std::vector<TreeRow> visible_tree_rows(FolderTree& tree, const std::vector<std::filesystem::path>& roots);

// Favourites split by is_folder_path / is_file_path, each in its order.
struct FavoriteSplit {
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> songs;
};
FavoriteSplit split_favorites(const std::vector<std::filesystem::path>& favorites);

// The Browser tab's body over the given roots (the panel passes
// drive_roots()): consumes App::reveal_folder, draws the rows in view and
// carries out their requests.
void folder_tree_tab(App& app, const std::vector<std::filesystem::path>& roots);

// What the rows of one frame asked for; at most one request of each kind.
struct BrowserRequests {
  std::optional<std::filesystem::path> toggle;       // expand or collapse in the tree
  std::optional<std::filesystem::path> open;         // show a folder
  std::optional<std::filesystem::path> show_folder;  // show a folder and switch to the tree
  std::optional<std::filesystem::path> load;         // show and load a file
  std::optional<std::filesystem::path> remove;       // remove from the history
  std::optional<std::filesystem::path> favorite;     // toggle a favourite
};

// Carries out the requests of each tab in that tab's order.
// Tree: toggle, open, favourite.
void apply_tree_requests(App& app, const BrowserRequests& r);
// History: remove, show folder (opens it, reveals it, selects the tree), load.
void apply_history_requests(App& app, const BrowserRequests& r);
// Favourites: favourite, open (opens it, reveals it, selects the tree), load.
void apply_favorite_requests(App& app, const BrowserRequests& r);

}  // namespace qd
