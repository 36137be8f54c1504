// The file table driven through a headless ImGui context (no renderer):
// clicks on rows, stars and headers, modifier selection, resizing and the
// context menus.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/file_list_model.h"
#include "app/file_list_table.h"
#include "app/folder_model.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::FakeWorkers;
using qd::testing::TempDir;

namespace {

class Gui : public qd::testing::HeadlessImGui {
 public:
  Gui() : HeadlessImGui(ImVec2(1400, 700)) {}

  void move(App& app, ImVec2 p) {
    ImGui::GetIO().MousePos = p;
    frame(app);
  }
  void press(App& app, int button, bool down) {
    ImGui::GetIO().MouseDown[button] = down;
    frame(app);
  }
  void click(App& app, ImVec2 p, int button = 0) {
    move(app, p);
    press(app, button, true);
    press(app, button, false);
    frame(app);  // the frame after, as the window would draw it
  }
  void modifiers(bool shift, bool ctrl) {
    ImGui::GetIO().KeyShift = shift;
    ImGui::GetIO().KeyCtrl = ctrl;
  }

  // The scrolling row area of the folder shown last: its top-left is the
  // first row's.
  ImGuiWindow* rows_window() const {
    ImGuiWindow* found = nullptr;
    for (ImGuiWindow* w : context()->Windows) {
      if (std::string_view(w->Name).find("/rows_") == std::string_view::npos) continue;
      if (found == nullptr || w->LastFrameActive > found->LastFrameActive) found = w;
    }
    return found;
  }
  ImVec2 row_point(std::size_t position, float x = 120.0f) const {
    const ImVec2 o = rows_window()->Pos;
    return ImVec2(o.x + x, o.y + kRowHeight * (static_cast<float>(position) + 0.5f));
  }
  ImVec2 star_point(std::size_t position) const { return row_point(position, 14.0f); }
  // A point in the header of the k-th visible column (left edges given).
  ImVec2 header_point(float x) const {
    const ImVec2 o = rows_window()->Pos;
    return ImVec2(o.x + x, o.y - kHeaderHeight * 0.5f);
  }
  ImGuiWindow* open_popup() const {
    for (ImGuiWindow* w : context()->Windows) {
      if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active) return w;
    }
    return nullptr;
  }

};

struct Fixture {
  TempDir dir;
  FakeWorkers workers;
  std::unique_ptr<App> app = qd::testing::make_test_app();
  Gui gui;

  explicit Fixture(std::size_t n) {
    set_ui_language(Language::English);
    for (std::size_t i = 0; i < n; ++i) {
      qd::testing::write_bytes(dir.file(fmt::format("take {}.wav", i + 1)), std::string(i + 1, 'x'));
    }
    open_folder(*app, dir.path(), nullptr);
    gui.frame(*app);
    gui.frame(*app);
  }
  std::vector<LoadJob>& loads() { return workers.jobs().loads; }
};

}  // namespace

TEST(FileTable, ClickOnARowLoadsIt) {
  Fixture f(3);
  ASSERT_NE(f.gui.rows_window(), nullptr);
  f.gui.click(*f.app, f.gui.row_point(1));
  ASSERT_EQ(f.loads().size(), 1u);
  EXPECT_EQ(f.loads()[0].path, f.dir.path() / "take 2.wav");
  EXPECT_EQ(f.app->selected, (std::set<std::size_t>{1}));
  EXPECT_EQ(f.app->cursor, 1u);
  EXPECT_EQ(f.app->loading_path, f.dir.path() / "take 2.wav");
}

TEST(FileTable, StarTogglesFavouriteWithoutLoading) {
  Fixture f(3);
  f.app->selected = {0};
  f.gui.click(*f.app, f.gui.star_point(2));
  EXPECT_TRUE(f.loads().empty());
  EXPECT_EQ(f.app->selected, (std::set<std::size_t>{0}));
  ASSERT_EQ(f.app->config.favorites.size(), 1u);
  EXPECT_EQ(f.app->config.favorites[0], f.dir.path() / "take 3.wav");
  f.gui.click(*f.app, f.gui.star_point(2));
  EXPECT_TRUE(f.app->config.favorites.empty());
  EXPECT_TRUE(f.loads().empty());
}

TEST(FileTable, HeaderClicksToggleAndChangeTheSort) {
  Fixture f(3);
  f.gui.click(*f.app, f.gui.header_point(100));  // the name column
  EXPECT_EQ(f.app->config.sort_col, "name");
  EXPECT_TRUE(f.app->config.sort_desc);
  EXPECT_EQ(f.app->entries[0].name, "take 3");
  f.gui.click(*f.app, f.gui.header_point(100));
  EXPECT_FALSE(f.app->config.sort_desc);
  EXPECT_EQ(f.app->entries[0].name, "take 1");

  // Name 300, type 54, size 92: the size header is another column, sorted
  // ascending first.
  f.app->config.sort_desc = true;
  f.gui.click(*f.app, f.gui.header_point(300 + 54 + 40));
  EXPECT_EQ(f.app->config.sort_col, "size");
  EXPECT_FALSE(f.app->config.sort_desc);
  f.gui.click(*f.app, f.gui.header_point(300 + 54 + 40));
  EXPECT_TRUE(f.app->config.sort_desc);
  EXPECT_EQ(f.app->entries[0].name, "take 3");
  EXPECT_TRUE(f.loads().empty());
}

TEST(FileTable, CtrlAndShiftSelectWithoutLoading) {
  Fixture f(8);
  f.gui.modifiers(false, true);
  for (std::size_t p : {1u, 3u, 5u}) f.gui.click(*f.app, f.gui.row_point(p));
  EXPECT_EQ(f.app->selected, (std::set<std::size_t>{1, 3, 5}));
  EXPECT_EQ(f.app->cursor, 5u);
  f.gui.click(*f.app, f.gui.row_point(3));  // Ctrl again removes
  EXPECT_EQ(f.app->selected, (std::set<std::size_t>{1, 5}));
  EXPECT_EQ(f.app->cursor, 3u);

  // Shift: every index between the cursor and the row; the cursor stays.
  // Shift wins over Ctrl.
  f.gui.modifiers(true, true);
  f.gui.click(*f.app, f.gui.row_point(6));
  EXPECT_EQ(f.app->selected, (std::set<std::size_t>{3, 4, 5, 6}));
  EXPECT_EQ(f.app->cursor, 3u);
  f.gui.modifiers(false, false);
  EXPECT_TRUE(f.loads().empty());
}

TEST(FileTable, ShiftRangeAcrossAFilterAndAfterASmallerFolder) {
  Fixture f(8);
  f.app->filter = "take 2";
  f.gui.frame(*f.app);
  f.app->cursor = 6;
  f.gui.modifiers(true, false);
  f.gui.click(*f.app, f.gui.row_point(0));  // the only shown row: index 1
  EXPECT_EQ(f.app->selected, (std::set<std::size_t>{1, 2, 3, 4, 5, 6}));

  // A cursor from a longer list never selects rows past the end.
  f.app->filter.clear();
  f.app->entries.resize(3);
  f.app->cursor = 6;
  f.gui.frame(*f.app);
  f.gui.click(*f.app, f.gui.row_point(1));
  EXPECT_EQ(f.app->selected, (std::set<std::size_t>{1, 2}));
  f.gui.modifiers(false, false);
}

TEST(FileTable, ResizeHandleFollowsThePointerWithinLimits) {
  Fixture f(2);
  const ImVec2 handle = f.gui.header_point(300 - 3);  // the name column's right edge
  f.gui.move(*f.app, handle);
  f.gui.press(*f.app, 0, true);
  f.gui.move(*f.app, ImVec2(handle.x - 40, handle.y));
  EXPECT_FLOAT_EQ(f.app->config.col_widths.at("name"), 260.0f);
  f.gui.move(*f.app, ImVec2(handle.x - 1000, handle.y));
  EXPECT_FLOAT_EQ(f.app->config.col_widths.at("name"), 36.0f);
  f.gui.press(*f.app, 0, false);

  const ImVec2 h2 = f.gui.header_point(36 - 3);
  f.gui.move(*f.app, h2);
  f.gui.press(*f.app, 0, true);
  f.gui.move(*f.app, ImVec2(h2.x + 2000, h2.y));
  EXPECT_FLOAT_EQ(f.app->config.col_widths.at("name"), 900.0f);
  f.gui.press(*f.app, 0, false);
  EXPECT_EQ(f.app->config.sort_col, "name");
  EXPECT_FALSE(f.app->config.sort_desc);
}

TEST(FileTable, RowMenuConvertsTheSelectionOrTheRow) {
  Fixture f(4);
  f.app->selected = {0, 2};
  f.gui.click(*f.app, f.gui.row_point(2), 1);
  ImGuiWindow* menu = f.gui.open_popup();
  ASSERT_NE(menu, nullptr);
  const ImVec2 first_item(menu->Pos.x + 30, menu->Pos.y + menu->WindowPadding.y + 6);
  f.gui.click(*f.app, first_item);
  ASSERT_TRUE(f.app->convert.files);
  EXPECT_EQ(*f.app->convert.files,
            (std::vector<fs::path>{f.dir.path() / "take 1.wav", f.dir.path() / "take 3.wav"}));

  f.app->convert = {};
  f.gui.click(*f.app, f.gui.row_point(1), 1);
  menu = f.gui.open_popup();
  ASSERT_NE(menu, nullptr);
  f.gui.click(*f.app, ImVec2(menu->Pos.x + 30, menu->Pos.y + menu->WindowPadding.y + 6));
  ASSERT_TRUE(f.app->convert.files);
  EXPECT_EQ(*f.app->convert.files, (std::vector<fs::path>{f.dir.path() / "take 2.wav"}));
  EXPECT_TRUE(f.loads().empty());
}

// The row menu's entry that shows the file in the file manager says so in
// both languages; no entry names a program of another system.
TEST(FileTable, RowMenuShowsTheFileInTheFileManager) {
  Fixture f(2);
  const struct {
    Language lang;
    const char* label;
    const char* old_label;
  } cases[] = {
      {Language::English, "Show in file manager", "Show in Explorer"},
      {Language::German, "Im Dateimanager zeigen", "Im Explorer öffnen"},
  };
  for (const auto& c : cases) {
    set_ui_language(c.lang);
    f.gui.click(*f.app, f.gui.row_point(1), 1);
    // A menu still open from before takes the first click away.
    if (f.gui.open_popup() == nullptr) f.gui.click(*f.app, f.gui.row_point(1), 1);
    ImGuiWindow* menu = f.gui.open_popup();
    ASSERT_NE(menu, nullptr);
    const std::string name = menu->Name;
    qd::testing::ItemFinder items([&] { f.gui.frame(*f.app); });
    EXPECT_TRUE(items.rect(name.c_str(), {c.label})) << c.label;
    EXPECT_FALSE(items.rect(name.c_str(), {c.old_label})) << c.old_label;
  }
  set_ui_language(Language::English);
}

// The table lays out its rows and header without padding or spacing; its
// menus have the style's own, so that their entries do not touch and the
// last one is not cut off at the menu's edge.
TEST(FileTable, MenusHaveTheStylesPaddingAndSpacing) {
  Fixture f(3);
  const ImGuiStyle plain;
  for (const bool header : {false, true}) {
    SCOPED_TRACE(header ? "columns menu" : "row menu");
    const ImVec2 at = header ? f.gui.header_point(100) : f.gui.row_point(1);
    f.gui.click(*f.app, at, 1);
    // A menu still open from before takes the first click away.
    if (f.gui.open_popup() == nullptr) f.gui.click(*f.app, at, 1);
    const ImGuiWindow* menu = f.gui.open_popup();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->WindowPadding.x, plain.WindowPadding.x);
    EXPECT_EQ(menu->WindowPadding.y, plain.WindowPadding.y);
    // Three entries or more, each a line apart with spacing between.
    EXPECT_GE(menu->ContentSize.y, 3 * ImGui::GetFontSize() + 2 * plain.ItemSpacing.y);
  }
}

TEST(FileTable, ColumnActions) {
  auto app = qd::testing::make_test_app();
  app->config.col_hidden = {"title", "zzz"};
  TableActions a;
  a.hide = Column::Genre;
  a.widths = {{Column::Name, 10.0f}, {Column::Size, 2000.0f}};
  apply_table_actions(*app, a, nullptr);
  EXPECT_EQ(app->config.col_hidden, (std::vector<std::string>{"genre", "title", "zzz"}));
  EXPECT_EQ(app->config.col_widths.at("name"), 36.0f);
  EXPECT_EQ(app->config.col_widths.at("size"), 900.0f);

  TableActions again;
  again.hide = Column::Genre;
  apply_table_actions(*app, again, nullptr);
  EXPECT_EQ(app->config.col_hidden, (std::vector<std::string>{"genre", "title", "zzz"}));

  app->config.col_hidden = {"title", "genre", "title"};
  TableActions show;
  show.show = Column::Title;
  apply_table_actions(*app, show, nullptr);
  EXPECT_EQ(app->config.col_hidden, (std::vector<std::string>{"genre"}));
}

TEST(FileTable, ColumnsMenuUntickHidesATagColumn) {
  Fixture f(2);
  for (auto& e : f.app->entries) {
    e.meta = TrackMeta{};
    e.meta->title = "t";
  }
  f.gui.frame(*f.app);
  f.gui.click(*f.app, f.gui.header_point(100), 1);
  ImGuiWindow* menu = f.gui.open_popup();
  ASSERT_NE(menu, nullptr);
  // The heading, a separator, then "Title (from file)" as the first box.
  const float line = ImGui::GetFrameHeightWithSpacing();
  bool hidden = false;
  for (float dy = line; dy < 3 * line && !hidden; dy += 4.0f) {
    f.gui.click(*f.app, ImVec2(menu->Pos.x + menu->WindowPadding.x + 8, menu->Pos.y + dy));
    hidden = std::find(f.app->config.col_hidden.begin(), f.app->config.col_hidden.end(), "title") !=
             f.app->config.col_hidden.end();
  }
  EXPECT_TRUE(hidden);
  EXPECT_NE(f.gui.open_popup(), nullptr);  // the menu stays open
  EXPECT_FALSE(column_visible(Column::Title, f.app->config, f.app->entries));
}

// The export and settings tabs are drawn in a frame with margins of 10 points
// left and right and 4 points at the top; the file list uses the whole panel.
TEST(CentralPanel, ExportAndSettingsTabsKeepTheirMargins) {
  for (const CentralTab tab : {CentralTab::ExportSlicing, CentralTab::Settings}) {
    SCOPED_TRACE(static_cast<int>(tab));
    Fixture f(1);
    f.app->central_tab = tab;
    f.gui.frame(*f.app);
    f.gui.frame(*f.app);
    ImGuiWindow* central = ImGui::FindWindowByName("##central");
    ASSERT_NE(central, nullptr);
    ImGuiWindow* frame = nullptr;
    for (ImGuiWindow* w : f.gui.context()->Windows) {
      if (w->ParentWindow == central && w->Active && (w->Flags & ImGuiWindowFlags_ChildWindow)) frame = w;
    }
    ASSERT_NE(frame, nullptr);
    // The frame spans the panel's content width; its content is inset.
    EXPECT_FLOAT_EQ(frame->Pos.x, central->Pos.x + central->WindowPadding.x);
    EXPECT_FLOAT_EQ(frame->Size.x, central->Size.x - 2.0f * central->WindowPadding.x);
    EXPECT_FLOAT_EQ(frame->DC.CursorStartPos.x - frame->Pos.x, 10.0f);
    EXPECT_FLOAT_EQ(frame->DC.CursorStartPos.y - frame->Pos.y, 4.0f);
    EXPECT_FLOAT_EQ(frame->Pos.x + frame->Size.x - frame->ScrollbarSizes.x - frame->WorkRect.Max.x, 10.0f);
  }
}

// Every folder opens at its top, whatever the folder shown before was
// scrolled to; a folder opened again (the shown one, or one come back to)
// keeps its own position.
TEST(FileTable, AFolderOpensAtItsTopAndKeepsItsOwnScrollPosition) {
  Fixture f(60);
  TempDir other;
  for (int i = 0; i < 60; ++i) qd::testing::write_bytes(other.file(fmt::format("other {}.wav", i)), "x");
  const auto scroll_y = [&] { return f.gui.rows_window()->Scroll.y; };
  const auto scroll_to_end = [&] {
    ImGui::SetScrollY(f.gui.rows_window(), 1e6f);
    f.gui.frame(*f.app);
    f.gui.frame(*f.app);
  };
  const auto open = [&](const fs::path& folder) {
    open_folder(*f.app, folder, nullptr);
    f.gui.frame(*f.app);
  };
  scroll_to_end();
  const float bottom = scroll_y();
  ASSERT_GT(bottom, 10 * kRowHeight);

  open(other.path());
  EXPECT_EQ(scroll_y(), 0.0f);
  // The first row is drawn at the top in the very frame the folder opened.
  f.gui.click(*f.app, f.gui.row_point(0));
  ASSERT_EQ(f.loads().size(), 1u);
  EXPECT_EQ(f.loads()[0].path.parent_path(), other.path());
  EXPECT_EQ(f.loads()[0].path.filename(), "other 0.wav");

  scroll_to_end();
  const float other_bottom = scroll_y();
  open(other.path());  // the shown folder again
  EXPECT_EQ(scroll_y(), other_bottom);
  open(f.dir.path());  // back to the first one
  EXPECT_EQ(scroll_y(), bottom);
}

// A table wider than the panel: the rows scroll both ways with both scroll
// bars inside the panel, the last row comes into view above the horizontal
// bar, and the header moves sideways with the cells, also under Shift+wheel.
TEST(FileTable, WideTableScrollsSidewaysWithItsHeader) {
  Fixture f(60);
  f.app->config.col_widths["name"] = 900.0f;
  f.app->config.col_widths["modified"] = 400.0f;
  for (int i = 0; i < 3; ++i) f.gui.frame(*f.app);
  ImGuiWindow* central = ImGui::FindWindowByName("##central");
  ImGuiWindow* rows = f.gui.rows_window();
  ASSERT_NE(rows, nullptr);
  EXPECT_TRUE(rows->ScrollbarX);
  EXPECT_TRUE(rows->ScrollbarY);
  EXPECT_LE(rows->Pos.x + rows->Size.x, central->InnerRect.Max.x);
  EXPECT_LE(rows->Pos.y + rows->Size.y, central->InnerRect.Max.y);

  ImGui::SetScrollY(rows, 1e6f);
  f.gui.frame(*f.app);
  f.gui.frame(*f.app);
  const float last_row_bottom = rows->Pos.y - rows->Scroll.y + 60 * kRowHeight;
  EXPECT_NEAR(last_row_bottom, rows->InnerRect.Max.y, 1.0f);  // above the horizontal bar

  f.gui.move(*f.app, f.gui.row_point(2, 40.0f));
  f.gui.modifiers(true, false);
  ImGui::GetIO().MouseWheel = -10.0f;
  f.gui.frame(*f.app);
  f.gui.modifiers(false, false);
  f.gui.frame(*f.app);
  ASSERT_GT(rows->Scroll.x, 100.0f);
  ImGuiWindow* header = nullptr;
  for (ImGuiWindow* w : f.gui.context()->Windows) {
    if (std::string_view(w->Name).find("/header_") != std::string_view::npos) header = w;
  }
  ASSERT_NE(header, nullptr);
  qd::testing::ItemFinder items([&] { f.gui.frame(*f.app); });
  const std::optional<ImRect> type_header = items.rect(header->Name, {"hdrtype"});
  ASSERT_TRUE(type_header);
  EXPECT_FLOAT_EQ(type_header->Min.x, rows->Pos.x - rows->Scroll.x + 900.0f);
  EXPECT_LE(header->Pos.x + header->Size.x, rows->InnerRect.Max.x);
}
