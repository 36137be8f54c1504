/*
 * Draws the central panel: a strip of tabs and, below it, the chosen tab's body. In the file list
 * tab the filter row comes first, then the rows in a scrolling child window, then the header,
 * placed above them by the scroll position they have just reported. While drawing, rows, header
 * and menus write what was clicked or dragged into one TableActions, and apply_table_actions
 * changes the App only afterwards. That order keeps the row indices and the reference to the
 * cached filtered rows valid for the whole drawing pass.
 */
#include "app/file_list_table.h"

#include <algorithm>
#include <cfloat>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.h"
#include "app/convert_dialog.h"
#include "app/file_list_model.h"
#include "app/fonts.h"
#include "app/glyphs.h"
#include "app/icons.h"
#include "app/panels.h"
#include "config/paths.h"
#include "filelist/file_list.h"
#include "i18n/i18n.h"
#include "shell/shell.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace qd {

namespace {

constexpr float kTabStrip = 26.0f;
constexpr float kHandle = 6.0f;
constexpr float kStarBox = 18.0f;
constexpr float kStarRadius = 6.0f;

// Falls back to ImGui's current font when there is none for this family and size, so that
// measuring and drawing in this file still agree on one font.
ImFont* font_at(float size) {
  if (ImFont* f = font(FontFamily::Proportional, size)) return f;
  return ImGui::GetFont();
}

// Text at a given size, vertically centred in [y0, y0 + h], cut at clip_x.
// Only what reaches into the cell is drawn (and has its glyphs collected),
// so a tag of megabytes costs no more than a short one.
void draw_text(ImDrawList* dl, float size, float x, float y0, float h, ImU32 col,
               std::string_view s, float clip_x) {
  // Leaving early here also keeps the width handed to fitting_prefix above zero.
  if (s.empty() || clip_x <= x) return;
  ImFont* f = font_at(size);
  const std::string_view shown = fitting_prefix(f, size, s, clip_x - x);
  note_glyphs(shown, f);
  // Half of the spare height goes above the text: 14 point text in a 22 point row starts 4 points
  // down.
  const ImVec2 pos(x, y0 + (h - size) * 0.5f);
  const ImVec4 clip(x, y0, clip_x, y0 + h);
  dl->AddText(f, size, pos, col, shown.data(), shown.data() + shown.size(), 0.0f, &clip);
}

// A cell's text: the row's own name or tag where it has one (not copied),
// else the text built for the column in `scratch`.
std::string_view cell_view(const FileEntry& e, Column c, std::string& scratch) {
  if (c == Column::Name) return e.name;
  // Key and Bpm count as tag columns too, but their text is built by cell_text. A built text lives
  // in `scratch`, so the returned view holds only until the next call with the same string;
  // file_row draws each cell before it asks for the next.
  if (is_tag_column(c) && c != Column::Key && c != Column::Bpm) return tag_text(e, c);
  scratch = cell_text(e, c);
  return scratch;
}

float text_width(float size, std::string_view s) {
  return font_at(size)->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
}

bool is_favorite(const std::vector<fs::path>& favorites, const fs::path& p) {
  return std::any_of(favorites.begin(), favorites.end(),
                     [&](const fs::path& f) { return paths_equal(f, p); });
}

struct TableView {
  std::vector<Column> columns;
  std::vector<float> widths;
  std::vector<float> lefts;  // relative to the table's left edge
  float width = 0.0f;        // the columns plus 16 points
};

// Lays the visible columns side by side. The three vectors run in parallel, so one k names the
// same column in each. Two columns 200 and 80 wide get the left edges 0 and 200, and the table
// becomes 296 wide.
TableView table_view(const App& app) {
  TableView v;
  float x = 0.0f;
  const auto& visible = visible_columns_cached(app);
  for (Column c : kAllColumns) {
    if (!visible[column_index(c)]) continue;
    const float w = column_width(c, app.config);
    v.columns.push_back(c);
    v.widths.push_back(w);
    v.lefts.push_back(x);
    x += w;
  }
  v.width = x + 16.0f;
  return v;
}

void filter_row(App& app, ImU32 dim) {
  ImGui::Dummy(ImVec2(4.0f, 0.0f));
  ImGui::SameLine(0.0f, 0.0f);
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, dim);
  ImGui::TextUnformatted("Filter");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  ImGui::SetNextItemWidth(180.0f);
  // ImGui draws the input field itself, without passing through draw_text, so its characters are
  // handed to the glyph collector here.
  note_glyphs(app.filter);
  ImGui::InputText("##filter", &app.filter);
  ImGui::SameLine();
  const std::string folder = text::utf8_lossy(app.folder.native());
  FontScope small(FontFamily::Proportional, 13.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, dim);
  const ShownText shown(folder);
  ImGui::TextUnformatted(shown.begin(), shown.end());
  ImGui::PopStyleColor();
}

// The table lays out its header and rows without padding or spacing; its
// menus take the style's own (the themes change colours only), or their
// entries touch each other and the last one is cut off at the menu's edge.
bool begin_menu(const char* id) {
  // A freshly constructed ImGuiStyle holds the library's default spacing, whatever file_table has
  // pushed. On true the two style variables stay pushed until end_menu pops them, so end_menu must
  // follow exactly then; on false they are popped here.
  const ImGuiStyle plain;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, plain.WindowPadding);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, plain.ItemSpacing);
  if (ImGui::BeginPopup(id)) return true;
  ImGui::PopStyleVar(2);
  return false;
}

void end_menu() {
  ImGui::EndPopup();
  ImGui::PopStyleVar(2);
}

void columns_menu(const Config& config, TableActions& actions) {
  if (!begin_menu("columns")) return;
  ImGui::TextUnformatted(tr("Spalten", "Columns"));
  ImGui::Separator();
  // Counting starts at 1, so the column with index 0 gets no checkbox and cannot be hidden from
  // this menu.
  for (std::size_t i = 1; i < kColumnCount; ++i) {
    const Column c = static_cast<Column>(i);
    const std::string_view id = column_id(c);
    bool ticked = std::find(config.col_hidden.begin(), config.col_hidden.end(), id) ==
                  config.col_hidden.end();
    std::string label = is_tag_column(c)
                            ? fmt::format(fmt::runtime(tr("{} (aus Datei)", "{} (from file)")), column_label(c))
                            : std::string(column_label(c));
    // ImGui shows nothing from "###" on and builds the widget's identity from that part alone, so
    // the checkbox stays the same one when the language changes its visible label.
    label += "###col_";
    label += id;
    // The checkbox flips a local copy. The list of hidden columns changes in apply_table_actions,
    // once the table has been drawn with the old set.
    if (ImGui::Checkbox(label.c_str(), &ticked)) {
      if (ticked) {
        actions.show = c;
      } else {
        actions.hide = c;
      }
    }
  }
  end_menu();
}

void table_header(const App& app, const TableView& v, const ThemePalette& pal, TableActions& actions) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const Column sort_col = column_from_id(app.config.sort_col);
  const float mid = origin.y + kHeaderHeight * 0.5f;
  for (std::size_t k = 0; k < v.columns.size(); ++k) {
    const Column c = v.columns[k];
    const std::string id(column_id(c));
    const float x0 = origin.x + v.lefts[k];
    const float x1 = x0 + v.widths[k];

    ImGui::SetCursorScreenPos(ImVec2(x0, origin.y));
    // The sort button ends kHandle points before the column's right edge, which leaves that strip
    // to the resize handle below. The lower bound of 1 keeps the width from reaching zero, which
    // ImGui does not accept for an invisible button.
    const bool clicked =
        ImGui::InvisibleButton(("hdr" + id).c_str(), ImVec2(std::max(1.0f, v.widths[k] - kHandle), kHeaderHeight));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) {
      dl->AddRectFilled(ImVec2(x0, origin.y), ImVec2(x1, origin.y + kHeaderHeight), pal[12]);
      ImGui::SetTooltip("%s", tr("Klick: sortieren · Rechtsklick: Spalten ein-/ausblenden",
                                 "Click: sort · Right-click: show/hide columns"));
    }
    if (clicked) actions.sort = c;
    // The popup is opened and begun under the same ID stack: columns_menu is called in this window
    // after the loop, with no ID pushed in between. Pushing an ID around the header cells would
    // part the two, and the menu would not appear.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("columns");

    draw_text(dl, 13.0f, x0 + 8.0f, origin.y, kHeaderHeight, c == sort_col ? pal[8] : pal[7],
              column_label(c), x1 - kHandle);
    if (c == sort_col) {
      const float cx = x1 - 16.0f;
      // The y axis points down, so the tip at mid + 3 points downwards for descending order and
      // the one at mid - 3 upwards for ascending.
      if (app.config.sort_desc) {
        dl->AddTriangleFilled(ImVec2(cx - 4.0f, mid - 2.0f), ImVec2(cx + 4.0f, mid - 2.0f),
                              ImVec2(cx, mid + 3.0f), pal[8]);
      } else {
        dl->AddTriangleFilled(ImVec2(cx - 4.0f, mid + 2.0f), ImVec2(cx, mid - 3.0f),
                              ImVec2(cx + 4.0f, mid + 2.0f), pal[8]);
      }
    }

    ImGui::SetCursorScreenPos(ImVec2(x1 - kHandle, origin.y));
    ImGui::InvisibleButton(("hdl" + id).c_str(), ImVec2(kHandle, kHeaderHeight));
    // An item stays active while the mouse button is held, even when the pointer leaves it, so a
    // fast drag does not lose the narrow handle.
    const bool active = ImGui::IsItemActive();
    if (active || ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
      dl->AddRectFilled(ImVec2(x1 - 3.0f, origin.y + 4.0f), ImVec2(x1 - 2.0f, origin.y + kHeaderHeight - 4.0f),
                        pal[7]);
    }
    if (active) {
      const float dx = ImGui::GetIO().MouseDelta.x;
      // The width drawn this frame plus this frame's mouse movement becomes the next width: 120
      // and a move of 5 give 125. Limits are applied later, in apply_table_actions.
      if (dx != 0.0f) actions.widths.emplace_back(c, v.widths[k] + dx);
    }
  }
  columns_menu(app.config, actions);
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + kHeaderHeight));
  ImGui::Dummy(ImVec2(v.width, 0.0f));
}

void file_row_menu(const App& app, std::size_t index, bool favorite, TableActions& actions) {
  if (!begin_menu("rowmenu")) return;
  const fs::path& path = app.entries[index].path;
  if (ImGui::MenuItem(tr("Konvertieren …", "Convert …"))) {
    // A right-click does not change the selection. With rows 2, 5 and 7 selected, the menu of row
    // 5 converts all three, while the menu of row 9 converts row 9 alone.
    if (app.selected.size() >= 2 && app.selected.count(index) != 0) {
      actions.convert = selected_entries(app.entries, app.selected);
    } else {
      actions.convert = std::vector<fs::path>{path};
    }
  }
  const char* fav = favorite ? tr("Aus Favoriten entfernen", "Remove from favorites")
                             : tr("Zu Favoriten hinzufügen", "Add to favorites");
  if (ImGui::MenuItem(fav)) actions.favorite = path;
  if (ImGui::MenuItem(tr("Im Dateimanager zeigen", "Show in file manager"))) actions.reveal = path;
  end_menu();
}

void file_row(const App& app, const TableView& v, const ThemePalette& pal, std::size_t index,
              const std::optional<fs::path>& loaded_path, TableActions& actions) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const FileEntry& e = app.entries[index];
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + v.width, p0.y + kRowHeight);
  // All rows use the same widget names, so the index into App::entries keeps their stars, buttons
  // and menus apart.
  ImGui::PushID(static_cast<int>(index));

  // The window test keeps a row from lighting up when the pointer is over a menu covering it. The
  // flag lets the highlight follow the pointer while a mouse button is held on some item.
  const bool row_hover = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                         ImGui::IsMouseHoveringRect(p0, p1);
  if (app.selected.count(index) != 0) {
    dl->AddRectFilled(p0, p1, pal[11]);
  } else if (row_hover) {
    dl->AddRectFilled(p0, p1, pal[12]);
  }
  const bool playing = loaded_path && paths_equal(e.path, *loaded_path);
  const ImU32 text_col = playing ? pal[4] : pal[8];

  // The star is submitted before the row, so that it takes the click.
  const float scx = p0.x + 14.0f, scy = p0.y + kRowHeight * 0.5f;
  ImGui::SetCursorScreenPos(ImVec2(scx - kStarBox * 0.5f, scy - kStarBox * 0.5f));
  const bool star_clicked = ImGui::InvisibleButton("favstar", ImVec2(kStarBox, kStarBox));
  const bool star_hover = ImGui::IsItemHovered();
  const bool favorite = is_favorite(app.config.favorites, e.path);
  if (star_clicked) actions.favorite = e.path;

  ImGui::SetCursorScreenPos(p0);
  const bool row_clicked = ImGui::InvisibleButton("row", ImVec2(v.width, kRowHeight));
  if (row_clicked && !star_clicked) {
    const ImGuiIO& io = ImGui::GetIO();
    actions.click = TableActions::RowClick{index, io.KeyShift, io.KeyCtrl};
  }
  // IsItemClicked asks about the last item submitted, which is the row button, so no other widget
  // may come between the two. Over the star the row button does not get the mouse, hence the
  // second test, which opens the same menu there.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right) ||
      (star_hover && ImGui::IsMouseClicked(ImGuiMouseButton_Right))) {
    ImGui::OpenPopup("rowmenu");
  }

  if (favorite) {
    paint_star(dl, scx, scy, kStarRadius, pal[4], true);
  } else if (row_hover || star_hover) {
    paint_star(dl, scx, scy, kStarRadius, pal[7], false);
  }

  std::string scratch;
  for (std::size_t k = 0; k < v.columns.size(); ++k) {
    const Column c = v.columns[k];
    const float x0 = p0.x + v.lefts[k];
    const float x1 = x0 + v.widths[k];
    // The star's click box is centred 14 points from the row's left edge and 18 wide, so it covers
    // 5 to 23; the larger indent of the name keeps clear of it when that column comes first.
    const float left = c == Column::Name ? x0 + 28.0f : x0 + 8.0f;
    draw_text(dl, kRowTextSize, left, p0.y, kRowHeight, text_col, cell_view(e, c, scratch), x1 - 4.0f);
  }
  file_row_menu(app, index, favorite, actions);
  ImGui::PopID();
  // The star and the row button have moved the cursor. It is set to exactly one row height below
  // the start, the distance the clipper in file_table counts with.
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p1.y));
}

// The header and the rows share one horizontal scroll position. The rows
// area is as wide as the panel and scrolls both ways (its scroll bars stay
// inside the panel, the horizontal one below the last row); the header
// strip above it is as wide as the rows' visible part and is drawn after
// them, shifted by the rows' scroll position of this very frame, so that
// header and cells never part, whatever moved the rows (wheel, Shift+wheel,
// scroll bar).
void file_table(const App& app, const TableView& v, const std::vector<std::size_t>& rows, float rows_height,
                const ThemePalette& pal, TableActions& actions) {
  std::optional<fs::path> loaded_path;
  if (app.loaded) loaded_path = app.loaded->path;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // Without spacing the rows lie exactly kRowHeight apart, as the clipper assumes; a gap between
  // them would make its computed positions drift from the drawn ones.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));

  float scroll_x = 0.0f;
  float visible_w = width;
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + kHeaderHeight));
  // The rows area of each folder is a window of its own, so a folder opened
  // anew starts at its top instead of at the scroll position of the folder
  // shown before; coming back to a folder finds it where it was left.
  ImGui::PushID(app.folder.native().data(), app.folder.native().data() + app.folder.native().size());
  if (ImGui::BeginChild("rows", ImVec2(width, rows_height), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    scroll_x = ImGui::GetScrollX();
    // The inner rectangle leaves out the vertical scroll bar, so the header ends where the visible
    // cells end.
    visible_w = ImGui::GetCurrentWindow()->InnerRect.GetWidth();
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), kRowHeight);
    while (clipper.Step()) {
      for (int p = clipper.DisplayStart; p < clipper.DisplayEnd; ++p) {
        // The clipper counts positions in the filtered list, while file_row needs an index into
        // App::entries; `rows` translates one into the other.
        file_row(app, v, pal, rows[static_cast<std::size_t>(p)], loaded_path, actions);
      }
    }
    clipper.End();
    // The table's full width, also without rows, so the header can scroll.
    ImGui::Dummy(ImVec2(v.width, 0.0f));
  }
  // ImGui wants EndChild after BeginChild even when that returned false, so it stands outside the
  // condition, here and for the header.
  ImGui::EndChild();
  ImGui::PopID();

  ImGui::SetCursorScreenPos(top);
  if (ImGui::BeginChild("header", ImVec2(std::max(visible_w, 1.0f), kHeaderHeight), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    // With the rows scrolled 40 points to the right, the header starts 40 points left of the
    // panel, and a column at 100 shows at 60, just above its cells.
    ImGui::SetCursorScreenPos(ImVec2(top.x - scroll_x, top.y));
    table_header(app, v, pal, actions);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + kHeaderHeight + rows_height));
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

}  // namespace

void collect_row_glyphs(const FileEntry& e) {
  ImFont* f = font(FontFamily::Proportional, kRowTextSize);
  // Without a font of the rows' size nothing is collected ahead; draw_text still notes the glyphs
  // it shows, using its fallback font.
  if (f == nullptr) return;
  note_glyphs_ahead(text::first_chars(e.name, kCellScanChars), f);
  if (!e.meta) return;
  for (Column c : kAllColumns) {
    if (is_tag_column(c)) note_glyphs_ahead(text::first_chars(tag_text(e, c), kCellScanChars), f);
  }
}

void show_column(std::vector<std::string>& col_hidden, Column c) {
  const std::string_view id = column_id(c);
  col_hidden.erase(std::remove(col_hidden.begin(), col_hidden.end(), id), col_hidden.end());
}

void apply_table_actions(App& app, const TableActions& a, const RepaintHandlePtr& repaint) {
  for (const auto& [c, w] : a.widths) {
    app.config.col_widths[std::string(column_id(c))] = clamp_column_width(w);
  }
  if (a.hide) {
    auto& h = app.config.col_hidden;
    h.emplace_back(column_id(*a.hide));
    // Sorting brings equal ids together so that unique can drop them; hiding a column that is
    // already hidden leaves a single entry.
    std::sort(h.begin(), h.end());
    h.erase(std::unique(h.begin(), h.end()), h.end());
  }
  if (a.show) show_column(app.config.col_hidden, *a.show);
  if (a.sort) {
    const std::string_view id = column_id(*a.sort);
    // A click on another column starts in ascending order, and a further click on the same one
    // reverses it.
    if (id != app.config.sort_col) {
      app.config.sort_col = std::string(id);
      app.config.sort_desc = false;
    } else {
      app.config.sort_desc = !app.config.sort_desc;
    }
    sort_files(app);
  }
  if (a.favorite) app.config.toggle_favorite(*a.favorite);
  if (a.convert) open_convert_dialog(app, *a.convert);
  if (a.reveal) reveal_in_explorer(a.reveal->native());
  if (a.click) {
    const std::size_t r = a.click->row;
    // The row click is the last action, so leaving here skips no other one.
    if (r >= app.entries.size()) return;
    if (a.click->shift) {
      // Shift is tested before Ctrl, so it wins when both are held. The cursor stays where it is,
      // so the next Shift-click spans its range from the same anchor.
      app.selected = range_selection(app.cursor, r, app.entries.size());
    } else if (a.click->ctrl) {
      // erase returns 0 when the row was not selected, and then it is added: a Ctrl-click toggles
      // the row. The cursor moves there in both cases, but nothing is loaded.
      if (app.selected.erase(r) == 0) app.selected.insert(r);
      app.cursor = r;
    } else {
      load_file(app, r, repaint);
    }
  }
}

void file_list_tab(App& app, const RepaintHandlePtr& repaint) {
  const ThemePalette pal = app.palette;
  filter_row(app, pal[7]);
  ImGui::Dummy(ImVec2(0.0f, 2.0f));

  // Fetched after filter_row, so that text typed in this frame already counts. The reference
  // points into App's cache and must not be used once the actions below have changed the rows or
  // the filter.
  const std::vector<std::size_t>& rows = filtered_rows_cached(app);
  const TableView v = table_view(app);
  // The rows get what is left below the header, less 6 points: 400 available points give 370.
  // Under 90 points the height stays at 60.
  const float rows_height = std::max(60.0f, ImGui::GetContentRegionAvail().y - kHeaderHeight - 6.0f);

  TableActions actions;
  file_table(app, v, rows, rows_height, pal, actions);
  apply_table_actions(app, actions, repaint);
}

// The export and settings tabs sit in a frame with margins of 10 points left
// and right and 4 points top and bottom, which scrolls when they are taller
// than the panel. Widgets without their own width reach the right margin.
namespace {
template <typename Body>
void framed_tab(const char* id, Body body) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10.0f, 4.0f));
  const bool shown = ImGui::BeginChild(id, ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // BeginChild has already taken the padding over, so it is popped before the body runs and does
  // not spread to windows opened inside it.
  ImGui::PopStyleVar();
  if (shown) {
    ImGui::PushItemWidth(-FLT_MIN);
    body();
    ImGui::PopItemWidth();
  }
  ImGui::EndChild();
}
}  // namespace

void central_panel(App& app) {
  const ThemePalette pal = app.palette;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 strip = ImGui::GetCursorScreenPos();
  const struct {
    CentralTab tab;
    const char* label;
  } tabs[] = {
      {CentralTab::FileList, tr("Dateiliste", "File list")},
      {CentralTab::ExportSlicing, "Export / Slicing"},
      {CentralTab::Settings, tr("Einstellungen", "Settings")},
  };
  // Clicks go into a copy, so the whole strip is drawn with one current tab. The copy is stored
  // before the switch, so the new tab's body appears in the same frame and its underline in the
  // next.
  CentralTab chosen = app.central_tab;
  float x = strip.x + 8.0f;
  ImGui::PushID("tab");
  for (const auto& t : tabs) {
    // The 16 extra points leave 8 on each side of the centred label.
    const float w = text_width(14.0f, t.label) + 16.0f;
    ImGui::SetCursorScreenPos(ImVec2(x, strip.y));
    if (ImGui::InvisibleButton(t.label, ImVec2(w, kTabStrip))) chosen = t.tab;
    const bool current = app.central_tab == t.tab;
    const ImU32 col = current || ImGui::IsItemHovered() ? pal[8] : pal[7];
    const float tw = text_width(14.0f, t.label);
    dl->AddText(font_at(14.0f), 14.0f, ImVec2(x + (w - tw) * 0.5f, strip.y + (kTabStrip - 14.0f) * 0.5f - 1.0f), col,
                t.label);
    if (current) {
      dl->AddRectFilled(ImVec2(x + 6.0f, strip.y + kTabStrip - 3.0f), ImVec2(x + w - 6.0f, strip.y + kTabStrip - 1.0f),
                        pal[3]);
    }
    x += w;
  }
  ImGui::PopID();
  app.central_tab = chosen;
  ImGui::SetCursorScreenPos(ImVec2(strip.x, strip.y + kTabStrip));
  // ImGui takes a moved cursor into account for the window's content size when an item follows it,
  // which this empty one provides.
  ImGui::Dummy(ImVec2(0.0f, 0.0f));

  switch (app.central_tab) {
    case CentralTab::FileList: file_list_tab(app, app.repaint); break;
    case CentralTab::ExportSlicing: framed_tab("export_frame", [&] { export_slicing_tab(app); }); break;
    case CentralTab::Settings: framed_tab("settings_frame", [&] { settings_tab(app); }); break;
  }
}

}  // namespace qd
