// The browser side panel: folder tree, favourites and history.
#include "app/browser_panel.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/folder_model.h"
#include "app/icons.h"
#include "app/panel_widgets.h"
#include "app/panels.h"
#include "config/paths.h"
#include "filelist/folder.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace qd {

namespace {

// tree_row draws with this height and folder_tree_tab derives its clipping and scroll offsets from
// it, so rows of differing heights would break both.
constexpr float kTreeRowHeight = 22.0f;
// In a narrower panel the rows keep this width and the tree's child window scrolls sideways
// instead.
constexpr float kTreeMinWidth = 260.0f;
constexpr float kListRowHeight = 34.0f;

std::string display(const fs::path& p) { return text::utf8_lossy(p.native()); }

bool contains_path(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return paths_equal(q, p); });
}

// Shows a folder from the history or the favourites in the list and in the
// tree.
void show_folder_in_tree(App& app, const fs::path& folder) {
  // Opens the folder and leaves reveal_folder for folder_tree_tab, which consumes it the next time
  // the tree is drawn. The tab has to change as well, since the tree is drawn only on the Browser
  // tab.
  open_folder(app, folder, app.repaint);
  app.reveal_folder = folder;
  app.browser_tab = BrowserTab::Browser;
}

// The second click of a double click (ImGui counts clicks at the press and
// keeps the count until the next one).
bool is_double_click_release() { return ImGui::GetIO().MouseClickedLastCount[ImGuiMouseButton_Left] == 2; }

// One clickable row at the cursor, `height` high: a right click opens the
// popup `menu`; the background shows the marked row (entry 11) or the
// hovered one (entry 12).
struct RowHit {
  ImVec2 p0, p1;
  bool clicked = false;
  bool hovered = false;
};
RowHit clickable_row(float width, float height, const char* menu) {
  RowHit r;
  r.p0 = ImGui::GetCursorScreenPos();
  r.p1 = ImVec2(r.p0.x + width, r.p0.y + height);
  // The width is what the panel has left, none in a window without room.
  r.clicked = ImGui::InvisibleButton("row", ImVec2(std::max(width, 1.0f), height));
  r.hovered = ImGui::IsItemHovered();
  // Tests the button just submitted, so no other item may come between. OpenPopup combines the
  // name with the current ID stack; the matching BeginPopup must therefore run under the same
  // pushed IDs, before the caller pops them.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup(menu);
  return r;
}
// Must run before the row's text and symbols are painted, as the draw list paints in call order
// and the fill would cover them. A marked row keeps its colour while hovered.
void row_background(ImDrawList* dl, ImVec2 p0, ImVec2 p1, const ThemePalette& pal, bool marked, bool hovered) {
  if (marked) {
    dl->AddRectFilled(p0, p1, pal[11], 2.0f);
  } else if (hovered) {
    dl->AddRectFilled(p0, p1, pal[12], 2.0f);
  }
}

// Called for each drawn row and returns at once unless that row's popup is open. Adding and
// removing share one request field, because applying it toggles the favourite.
void tree_row_menu(bool favorite, const fs::path& path, BrowserRequests& req) {
  if (!ImGui::BeginPopup("treemenu")) return;
  const char* label =
      favorite ? tr("Aus Favoriten entfernen", "Remove from favorites") : tr("Zu Favoriten hinzufügen", "Add to favorites");
  if (ImGui::MenuItem(label)) req.favorite = path;
  ImGui::EndPopup();
}

void tree_row(const TreeRow& row, float width, const ThemePalette& pal, bool current, bool expanded, bool favorite,
              BrowserRequests& req) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::string& id = row.path.native();
  // The full path is the ID, so folders of the same name in different places stay apart and a row
  // keeps its identity when rows above it expand or collapse.
  ImGui::PushID(id.data(), id.data() + id.size());
  const RowHit hit = clickable_row(width, kTreeRowHeight, "treemenu");
  const ImVec2 p0 = hit.p0, p1 = hit.p1;
  row_background(dl, p0, p1, pal, current, hit.hovered);
  // Each level indents by 14: a row at depth 2 has its arrow 36 to the right of the row's left
  // edge.
  const float L = p0.x + 8.0f + 14.0f * static_cast<float>(row.depth);
  const float C = p0.y + kTreeRowHeight * 0.5f;
  if (expanded) {
    dl->AddTriangleFilled(ImVec2(L, C - 2.5f), ImVec2(L + 7.0f, C - 2.5f), ImVec2(L + 3.5f, C + 3.0f), pal[7]);
  } else {
    dl->AddTriangleFilled(ImVec2(L + 1.0f, C - 4.0f), ImVec2(L + 1.0f, C + 4.0f), ImVec2(L + 6.0f, C), pal[7]);
  }
  // A root such as "/" has no file name, so it is shown by its whole path.
  const std::string label = row.depth == 0 ? display(row.path) : display(row.path.filename());
  paint_text(dl, 14.0f, ImVec2(L + 16.0f, C - 7.0f), pal[8], label);
  if (favorite) paint_star(dl, p1.x - 14.0f, C, 5.0f, pal[4], true);

  if (hit.clicked) {
    // The arrow's click zone reaches from the row's left edge, indent included, to 12 past L. The
    // button reports a click on release, so a double click opens the folder with its first release
    // and toggles it with the second.
    if (is_double_click_release() || ImGui::GetIO().MousePos.x < L + 12.0f) {
      req.toggle = row.path;
    } else {
      req.open = row.path;
    }
  }
  tree_row_menu(favorite, row.path, req);
  ImGui::PopID();
}

// The two text lines of a history or favourites row, clipped 2 points
// inside the row's edges.
void two_lines(ImDrawList* dl, ImVec2 p0, ImVec2 p1, float x, std::string_view first, ImU32 first_col,
               std::string_view second, ImU32 second_col) {
  // Keeps long names and paths from running out of the row. The lines fill the 34-high row as 4 to
  // 18 for the 14 size and 20 to 31 for the 11 size.
  const ImVec4 clip(p0.x + 2.0f, p0.y, p1.x - 2.0f, p1.y);
  paint_text(dl, 14.0f, ImVec2(x, p0.y + 4.0f), first_col, first, &clip);
  paint_text(dl, 11.0f, ImVec2(x, p0.y + 20.0f), second_col, second, &clip);
}

void history_row_menu(const fs::path& entry, BrowserRequests& req) {
  if (!ImGui::BeginPopup("histmenu")) return;
  if (ImGui::MenuItem(tr("Ordner anzeigen", "Show folder"))) {
    // An entry without a parent part leaves the request empty, so the menu item then does nothing.
    if (auto parent = path_parts(entry).parent) req.show_folder = *parent;
  }
  if (ImGui::MenuItem(tr("Aus Verlauf entfernen", "Remove from history"))) req.remove = entry;
  ImGui::EndPopup();
}

void path_list_row(const fs::path& entry, std::size_t index, float width, const ThemePalette& pal, bool loaded,
                   BrowserRequests& req) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::PushID(static_cast<int>(index));
  const RowHit hit = clickable_row(width, kListRowHeight, "histmenu");
  const ImVec2 p0 = hit.p0, p1 = hit.p1;
  row_background(dl, p0, p1, pal, loaded, hit.hovered);
  const PathParts parts = path_parts(entry);
  two_lines(dl, p0, p1, p0.x + 8.0f, parts.name ? display(*parts.name) : std::string(), loaded ? pal[4] : pal[8],
            parts.parent ? display(*parts.parent) : std::string(), pal[7]);
  if (hit.clicked) req.load = entry;
  history_row_menu(entry, req);
  ImGui::PopID();
}

void favorite_row_menu(const fs::path& path, BrowserRequests& req) {
  if (!ImGui::BeginPopup("favmenu")) return;
  if (ImGui::MenuItem(tr("Aus Favoriten entfernen", "Remove from favorites"))) req.favorite = path;
  ImGui::EndPopup();
}

void favorite_row(const fs::path& path, bool is_folder, float width, const ThemePalette& pal, bool loaded,
                  BrowserRequests& req) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + width, p0.y + kListRowHeight);
  const bool exists = path_exists(path);

  // The star's square is submitted first, so that it takes the click.
  const float scx = p0.x + 16.0f, scy = p0.y + kListRowHeight * 0.5f;
  const std::string& id = path.native();
  // These IDs cover only the star and are popped before the row. The popup is thus opened and
  // drawn under the caller's index ID, whether the right click lands on the row or on the star.
  ImGui::PushID("favrow");
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::SetCursorScreenPos(ImVec2(scx - 10.0f, scy - 10.0f));
  const bool star_clicked = ImGui::InvisibleButton("star", ImVec2(20.0f, 20.0f));
  const bool star_hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImGui::PopID();

  // Back to the row's corner, so the row button overlaps the star's square and the layout
  // continues below the full row.
  ImGui::SetCursorScreenPos(p0);
  const RowHit hit = clickable_row(width, kListRowHeight, "favmenu");
  // The star holds the hover over its square, so clickable_row does not see a right click there;
  // this opens the same menu for it.
  if (star_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("favmenu");
  row_background(dl, p0, p1, pal, loaded, hit.hovered || star_hovered);
  if (star_hovered) {
    paint_star(dl, scx, scy, 6.0f, pal[7], false);
  } else {
    paint_star(dl, scx, scy, 6.0f, pal[4], true);
  }
  const PathParts parts = path_parts(path);
  // A path without a name part, such as "/", is shown whole so that the row does not stay blank.
  const std::string first = parts.name ? display(*parts.name) : display(path);
  std::string second = parts.parent ? display(*parts.parent) : std::string();
  if (!exists) second = fmt::format(fmt::runtime(tr("nicht gefunden — {}", "not found — {}")), second);
  const ImU32 first_col = !exists ? pal[7] : loaded ? pal[4] : pal[8];
  two_lines(dl, p0, p1, p0.x + 32.0f, first, first_col, second, pal[7]);

  // The star works for a path that no longer exists too, so a dead favourite can still be removed;
  // only opening and loading need the path to exist.
  if (star_clicked) {
    req.favorite = path;
  } else if (hit.clicked && exists) {
    if (is_folder) {
      req.open = path;
    } else {
      req.load = path;
    }
  }
  favorite_row_menu(path, req);
}

void favorites_section_header(const char* title, const ThemePalette& pal) {
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  ImGui::Dummy(ImVec2(10.0f, 0.0f));
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::PushFont(proportional_font(11.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, pal[7]);
  ImGui::TextUnformatted(title);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
}

void favorites_empty_hint() {
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  ImGui::TextDisabled("%s", tr("Noch keine Favoriten.\nStern in der Dateiliste oder neben dem Titel,\n"
                               "Rechtsklick auf einen Ordner im Browser.",
                               "No favorites yet.\nUse the star in the file list or next to the title,\n"
                               "or right-click a folder in the browser."));
}

void favorites_tab(App& app, const ThemePalette& pal) {
  if (app.config.favorites.empty()) {
    favorites_empty_hint();
    return;
  }
  const FavoriteSplit split = split_favorites(app.config.favorites);
  const fs::path* loaded = app.loaded ? &app.loaded->path : nullptr;
  BrowserRequests req;
  if (ImGui::BeginChild("favorites", ImVec2(0.0f, 0.0f), false)) {
    const float width = ImGui::GetContentRegionAvail().x;
    const struct {
      const char* title;
      const std::vector<fs::path>& list;
      bool folders;
    } sections[] = {{tr("ORDNER", "FOLDERS"), split.folders, true}, {"SONGS", split.songs, false}};
    for (const auto& s : sections) {
      if (s.list.empty()) continue;
      // Both sections count their rows from 0, so without this ID the first folder and the first
      // song would share one.
      ImGui::PushID(s.folders ? "folders" : "songs");
      favorites_section_header(s.title, pal);
      for (std::size_t i = 0; i < s.list.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        const bool is_loaded = loaded != nullptr && paths_equal(s.list[i], *loaded);
        favorite_row(s.list[i], s.folders, width, pal, is_loaded, req);
        ImGui::PopID();
      }
      ImGui::PopID();
    }
  }
  // ImGui requires EndChild even when BeginChild returned false, so it stands outside the
  // condition.
  ImGui::EndChild();
  // Applied only once the rows are drawn: loading a file can replace app.loaded, which the loaded
  // pointer refers into, and a favourite toggle edits the list the split was made from.
  apply_favorite_requests(app, req);
}

void history_tab(App& app, const ThemePalette& pal) {
  ImGui::Dummy(ImVec2(6.0f, 0.0f));
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::AlignTextToFramePadding();
  const std::string count =
      fmt::format(fmt::runtime(tr("{} Einträge", "{} entries")), app.config.history.size());
  ImGui::TextDisabled("%s", count.c_str());
  ImGui::SameLine();
  // The part after ### alone forms the ID, so the button stays the same item when the language
  // changes its label.
  if (ImGui::Button(fmt::format("{}###clear_history", tr("Leeren", "Clear")).c_str())) app.config.history.clear();

  // Copied after the Clear button, so a click empties the list in the same frame, although the
  // count above was already formatted with the old number.
  const std::vector<fs::path> history = app.config.history;
  const fs::path* loaded = app.loaded ? &app.loaded->path : nullptr;
  BrowserRequests req;
  if (ImGui::BeginChild("history", ImVec2(0.0f, 0.0f), false)) {
    const float width = ImGui::GetContentRegionAvail().x;
    ImGuiListClipper clipper;
    // The height given has to be what a row really advances the cursor by, the row plus the item
    // spacing; otherwise the clipper would pick the wrong rows as the list scrolls.
    clipper.Begin(static_cast<int>(history.size()), kListRowHeight + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const bool is_loaded = loaded != nullptr && paths_equal(history[k], *loaded);
        path_list_row(history[k], k, width, pal, is_loaded, req);
      }
    }
    clipper.End();
  }
  ImGui::EndChild();
  apply_history_requests(app, req);
}

}  // namespace

std::vector<fs::path> drive_roots() {
  std::vector<fs::path> roots;
  fs::path root("/");
  if (path_exists(root)) roots.push_back(std::move(root));
  return roots;
}

// Returns the direct subfolders in directory order; visible_tree_rows sorts them. A folder that
// cannot be read gives an empty list, not an error, and a failure part way keeps what was found so
// far.
std::vector<fs::path> list_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is left out and the tree cannot
    // run in circles through one.
    const fs::file_status st = it->symlink_status(sec);
    if (sec || st.type() != fs::file_type::directory) continue;
    if (is_visible_folder_name(it->path())) out.push_back(it->path());
  }
  return out;
}

bool folder_name_order(const fs::path& a, const fs::path& b) {
  const bool an = a.has_filename(), bn = b.has_filename();
  // Paths without a file name, such as roots, sort first. Two of them compare as equal, which
  // keeps this a valid strict ordering for the sort.
  if (!an || !bn) return !an && bn;
  // Compared in lower case, so "Jazz" and "jazz" are equal here and the stable sort leaves them in
  // the order they were read.
  return text::to_lower(display(a.filename())) < text::to_lower(display(b.filename()));
}

void remove_path(std::vector<fs::path>& list, const fs::path& p) {
  std::erase_if(list, [&](const fs::path& q) { return paths_equal(q, p); });
}

PathParts path_parts(const fs::path& p) {
  // Trailing separators are dropped first: "/music/jazz/" becomes "/music/jazz", giving the name
  // "jazz" and the parent "/music". Without that step the name would be empty.
  fs::path q = p;
  while (!q.has_filename() && q.has_relative_path()) q = q.parent_path();
  PathParts parts;
  const fs::path name = q.filename();
  if (!name.empty() && name != "." && name != "..") parts.name = name;
  // "/" has no relative part and yields neither name nor parent; a bare "song.ogg" has an empty
  // parent path, so only its name is set.
  if (q.has_relative_path()) {
    fs::path parent = q.parent_path();
    if (!parent.empty()) parts.parent = std::move(parent);
  }
  return parts;
}

// Brings a path into the form the tree's rows have: "/music/./jazz/" becomes "/music/jazz". It
// works on the text alone after making the path absolute, so links are not resolved; if that step
// fails, the path is used as given.
fs::path tree_path(const fs::path& p) {
  std::error_code ec;
  fs::path r = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) r = p;
  r = r.lexically_normal();
  while (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

// Opens the folders above the target but not the target itself: for "/music/jazz" it inserts
// "/music" and "/". The entries must match the row paths exactly, hence tree_path first.
void expand_ancestors(FolderTree& tree, const fs::path& folder) {
  fs::path p = tree_path(folder);
  while (p.has_relative_path()) {
    p = p.parent_path();
    if (p.empty()) break;
    tree.expanded.insert(p);
  }
}

// Walks the tree depth first with its own stack. Roots and children are pushed in reverse so that
// the first is popped first: for children a and b, a and everything open below it come before b.
std::vector<TreeRow> visible_tree_rows(FolderTree& tree, const std::vector<fs::path>& roots) {
  std::vector<TreeRow> rows;
  std::vector<TreeRow> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(TreeRow{*it, 0});
  while (!stack.empty()) {
    TreeRow row = std::move(stack.back());
    stack.pop_back();
    if (tree.expanded.count(row.path) != 0) {
      auto cached = tree.children.find(row.path);
      // The disk is read only for an expanded folder without a cached listing, which keeps the
      // call on every frame cheap. An empty or unreadable folder is cached as well.
      if (cached == tree.children.end()) {
        std::vector<fs::path> subs = list_subfolders(row.path);
        std::stable_sort(subs.begin(), subs.end(), folder_name_order);
        cached = tree.children.emplace(row.path, std::move(subs)).first;
      }
      const auto& subs = cached->second;
      for (auto it = subs.rbegin(); it != subs.rend(); ++it) stack.push_back(TreeRow{*it, row.depth + 1});
    }
    // Moved only here, as the path and the depth are still needed above for the lookup and the
    // children.
    rows.push_back(std::move(row));
  }
  return rows;
}

FavoriteSplit split_favorites(const std::vector<fs::path>& favorites) {
  FavoriteSplit split;
  for (const fs::path& f : favorites) {
    if (is_folder_path(f)) {
      split.folders.push_back(f);
    } else {
      split.songs.push_back(f);
    }
  }
  return split;
}

void apply_tree_requests(App& app, const BrowserRequests& r) {
  // erase returns 0 when the folder was not expanded, and only then is it inserted, so one request
  // flips the state either way.
  if (r.toggle && app.tree.expanded.erase(*r.toggle) == 0) app.tree.expanded.insert(*r.toggle);
  if (r.open) open_folder(app, *r.open, app.repaint);
  if (r.favorite) app.config.toggle_favorite(*r.favorite);
}

void apply_history_requests(App& app, const BrowserRequests& r) {
  if (r.remove) remove_path(app.config.history, *r.remove);
  if (r.show_folder) show_folder_in_tree(app, *r.show_folder);
  if (r.load) navigate_to_file(app, *r.load, app.repaint);
}

void apply_favorite_requests(App& app, const BrowserRequests& r) {
  if (r.favorite) app.config.toggle_favorite(*r.favorite);
  // Unlike a click in the tree, where the row is already in sight, a favourite folder also
  // switches to the Browser tab and is revealed there.
  if (r.open) show_folder_in_tree(app, *r.open);
  if (r.load) navigate_to_file(app, *r.load, app.repaint);
}

void folder_tree_tab(App& app, const std::vector<fs::path>& roots) {
  // A folder opened from outside the tree (the command line, a favourite,
  // the history) is expanded to and scrolled into view, again whenever the
  // tree's height changes, until the user scrolls or clicks.
  FolderTree& tree = app.tree;
  if (app.reveal_folder) {
    expand_ancestors(tree, *app.reveal_folder);
    tree.keep_in_view = tree_path(*app.reveal_folder);
    // A negative height means the target has not been scrolled to yet. Until it has, the test
    // below ignores the mouse, so the very click that asked for the folder cannot cancel the
    // reveal.
    tree.kept_for_height = -1.0f;
    app.reveal_folder.reset();
  }
  const ImGuiIO& io = ImGui::GetIO();
  if (tree.keep_in_view && tree.kept_for_height >= 0.0f &&
      (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f || ImGui::IsAnyMouseDown())) {
    tree.keep_in_view.reset();
  }
  const std::vector<TreeRow> rows = visible_tree_rows(tree, roots);
  const float pitch = kTreeRowHeight + ImGui::GetStyle().ItemSpacing.y;
  const float view_h = ImGui::GetContentRegionAvail().y;
  if (tree.keep_in_view && view_h != tree.kept_for_height) {
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const TreeRow& r) { return paths_equal(r.path, *tree.keep_in_view); });
    // The target can lack a row, for instance when it is a hidden folder that list_subfolders
    // leaves out; the request is then dropped instead of being searched for on every frame.
    if (it == rows.end()) {
      tree.keep_in_view.reset();
    } else {
      // The row centred in the area when the rows around it allow; the
      // content height is given, as rows just expanded have not been laid
      // out yet and would otherwise limit the scroll range.
      const float row_top = static_cast<float>(it - rows.begin()) * pitch;
      ImGui::SetNextWindowContentSize(ImVec2(0.0f, static_cast<float>(rows.size()) * pitch));
      // The -1 leaves the horizontal scroll alone. With a pitch of 26 and a view 422 high, row 50
      // starts at 1300 and the scroll becomes 1100; row 3 would give a negative value and stays at
      // 0. Both settings apply to the next window begun, so the tree's BeginChild must be the one
      // that follows.
      ImGui::SetNextWindowScroll(ImVec2(-1.0f, std::max(0.0f, row_top - (view_h - kTreeRowHeight) * 0.5f)));
      tree.kept_for_height = view_h;
    }
  }
  const ThemePalette pal = app.palette;
  const fs::path current = app.folder.empty() ? fs::path() : tree_path(app.folder);
  std::vector<fs::path> favorites;
  favorites.reserve(app.config.favorites.size());
  // Brought to the same form as the row paths, so a favourite stored with a trailing separator
  // still marks its row.
  for (const fs::path& f : app.config.favorites) favorites.push_back(tree_path(f));

  BrowserRequests req;
  if (ImGui::BeginChild("tree", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, kTreeMinWidth);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), pitch);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const TreeRow& row = rows[static_cast<std::size_t>(i)];
        tree_row(row, width, pal, !current.empty() && paths_equal(row.path, current),
                 app.tree.expanded.count(row.path) != 0, contains_path(favorites, row.path), req);
      }
    }
    clipper.End();
  }
  ImGui::EndChild();
  // Expanding or collapsing changes the tree only after this frame's rows are drawn, so the new
  // rows appear with the next frame.
  apply_tree_requests(app, req);
}

void browser_panel(App& app) {
  const ThemePalette pal = app.palette;
  static constexpr std::array kTabs{BrowserTab::Browser, BrowserTab::Favorites, BrowserTab::History};
  // The labels follow the order of kTabs, as the index returned by the tab strip is used to look
  // up the tab there.
  const std::array<const char*, 3> labels{"Browser", tr("Favoriten", "Favorites"), tr("Verlauf", "History")};
  const std::size_t current =
      static_cast<std::size_t>(std::find(kTabs.begin(), kTabs.end(), app.browser_tab) - kTabs.begin());
  if (auto clicked = tab_strip(pal, labels, current, 2.0f)) app.browser_tab = kTabs[*clicked];

  // Reads the tab after a click has been stored, so the chosen tab's content is drawn in the same
  // frame.
  switch (app.browser_tab) {
    case BrowserTab::Browser: folder_tree_tab(app, drive_roots()); break;
    case BrowserTab::Favorites: favorites_tab(app, pal); break;
    case BrowserTab::History: history_tab(app, pal); break;
  }
}

}  // namespace qd
