// The browser side panel: the folder tree's listing, order, reveal and
// cache; the path helpers of history and favourites; and the three tabs
// driven through a headless ImGui context (no renderer).
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

#include <fmt/format.h>

#include "app/browser_panel.h"
#include "app/folder_model.h"
#include "app/panel_widgets.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing::FakeWorkers;
using qd::testing::TempDir;

namespace {

std::vector<fs::path> row_paths(const std::vector<TreeRow>& rows) {
  std::vector<fs::path> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

std::vector<int> row_depths(const std::vector<TreeRow>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.depth);
  return out;
}

}  // namespace

// Each excluded kind has one example here: a dot folder, $RECYCLE.BIN, a symlink to a real folder,
// and a plain file. None of them may get a row.
TEST(FolderTree, ShowsVisibleRealSubfoldersInCaseFreeOrder) {
  TempDir d;
  const fs::path r = d.path();
  for (const char* n : {"b", "A2", "a1", ".git", "$RECYCLE.BIN", "a1/inner"}) fs::create_directories(r / n);
  fs::create_directory_symlink(r / "b", r / "link");
  qd::testing::write_bytes((r / "x.wav").string(), "x");

  FolderTree tree;
  EXPECT_EQ(row_paths(visible_tree_rows(tree, {r})), std::vector<fs::path>{r});
  EXPECT_TRUE(tree.children.empty()) << "a collapsed folder is not listed";

  // Both levels must be in the set for inner to show. The walk is depth first, so a1 at depth 1 is
  // followed by inner at depth 2 before A2 is reached.
  tree.expanded = {r, r / "a1"};
  const auto rows = visible_tree_rows(tree, {r});
  EXPECT_EQ(row_paths(rows), (std::vector<fs::path>{r, r / "a1", r / "a1" / "inner", r / "A2", r / "b"}));
  EXPECT_EQ(row_depths(rows), (std::vector<int>{0, 1, 2, 1, 1}));
}

TEST(FolderTree, SubfolderListsAreReadOnceAndKeptWhenCollapsed) {
  TempDir d;
  const fs::path r = d.path();
  fs::create_directories(r / "one");
  FolderTree tree;
  tree.expanded = {r};
  visible_tree_rows(tree, {r});
  // Created after the root's list was cached. A second read of the disk would bring it up as a
  // row, so its absence below proves that collapsing and expanding reuse the cache.
  fs::create_directories(r / "two");
  tree.expanded.clear();
  visible_tree_rows(tree, {r});
  tree.expanded = {r};
  EXPECT_EQ(row_paths(visible_tree_rows(tree, {r})), (std::vector<fs::path>{r, r / "one"}));

  // A folder that cannot be listed is cached with no sub-folders.
  const fs::path gone = r / "gone";
  tree.expanded.insert(gone);
  EXPECT_EQ(row_paths(visible_tree_rows(tree, {gone})), std::vector<fs::path>{gone});
  // Checked before the lookup below, since operator[] would insert an empty list for a missing key
  // and let that check pass for nothing.
  ASSERT_EQ(tree.children.count(gone), 1u);
  EXPECT_TRUE(tree.children[gone].empty());
}

TEST(FolderTree, RootsComeFirstInTheirOrder) {
  TempDir d;
  const fs::path a = d.path() / "a", b = d.path() / "b";
  fs::create_directories(a / "sub");
  fs::create_directories(b);
  FolderTree tree;
  tree.expanded = {a};
  // The roots stay as b, a although name order would swap them. Only the folders below a root are
  // sorted.
  EXPECT_EQ(row_paths(visible_tree_rows(tree, {b, a})), (std::vector<fs::path>{b, a, a / "sub"}));
  EXPECT_EQ(drive_roots(), std::vector<fs::path>{"/"});
}

// Only the last component counts, without regard to case: a1 sorts before A2, and A2 does not sort
// before a1 although /x comes before /y. Names that differ in case alone are less in neither
// direction, as a strict ordering for sorting needs. A root has no last component and sorts before
// named folders.
TEST(FolderTree, FolderNameOrder) {
  struct Case {
    fs::path a, b;
    bool less;
  } cases[] = {
      {"/x/a1", "/y/A2", true},   {"/x/A2", "/y/a1", false},  {"/x/B", "/x/b", false},
      {"/x/b", "/x/B", false},    {"/", "/x/a", true},        {"/x/a", "/", false},
      {"/", "/", false},          {"/x/Äb", "/x/äc", true},   {"/x/a", "/x/ab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name_order(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(FolderTree, RevealExpandsAncestorsOnly) {
  // The three spellings name one folder. The trailing slash matters because parent_path() of
  // "/r/Music/Samples/Kicks/" is the target itself, which must not end up expanded.
  for (const char* target : {"/r/Music/Samples/Kicks", "/r/Music/Samples/Kicks/", "/r/Music/./Samples//Kicks"}) {
    FolderTree tree;
    expand_ancestors(tree, target);
    EXPECT_EQ(tree.expanded, (std::set<fs::path>{"/", "/r", "/r/Music", "/r/Music/Samples"})) << target;
  }
  FolderTree tree;
  expand_ancestors(tree, "/");
  EXPECT_TRUE(tree.expanded.empty());
}

TEST(PathHelpers, RemovePathRemovesEveryEqualEntry) {
  // Three of the five entries are equal by component, including the one with a doubled and a
  // trailing slash. B.wav stays because the comparison keeps case.
  std::vector<fs::path> list{"/a/b.wav", "/c.wav", "/a//b.wav/", "/a/B.wav", "/a/b.wav"};
  remove_path(list, "/a/b.wav");
  EXPECT_EQ(list, (std::vector<fs::path>{"/c.wav", "/a/B.wav"}));
}

// Either part can be absent on its own: "/a/.." has a parent but no usable name, "b.wav" has a
// name but no parent, and "/" has neither.
TEST(PathHelpers, NameAndParent) {
  struct Case {
    fs::path p;
    std::optional<fs::path> name, parent;
  } cases[] = {
      {"/a/b.wav", "b.wav", "/a"}, {"/a/b/", "b", "/a"},        {"/", std::nullopt, std::nullopt},
      {"/a/..", std::nullopt, "/a"}, {"b.wav", "b.wav", std::nullopt}, {"/x", "x", "/"},
  };
  for (const auto& c : cases) {
    const PathParts parts = path_parts(c.p);
    EXPECT_EQ(parts.name, c.name) << c.p;
    EXPECT_EQ(parts.parent, c.parent) << c.p;
  }
}

// What is on disk decides first, so My.Folder is a folder despite its dot and noext is a song
// without an extension. The two entries under Old do not exist, so there the extension decides.
// Each result keeps the order of the input.
TEST(PathHelpers, FavouritesSplitByWhatExistsElseByExtension) {
  TempDir d;
  const fs::path r = d.path();
  fs::create_directories(r / "My.Folder");
  qd::testing::write_bytes((r / "noext").string(), "x");
  const std::vector<fs::path> favs{r / "Old" / "Take 1.wav", r / "Old" / "Stems", r / "My.Folder", r / "noext"};
  const FavoriteSplit s = split_favorites(favs);
  EXPECT_EQ(s.folders, (std::vector<fs::path>{r / "Old" / "Stems", r / "My.Folder"}));
  EXPECT_EQ(s.songs, (std::vector<fs::path>{r / "Old" / "Take 1.wav", r / "noext"}));
}

namespace {

constexpr float kPanelW = 360.0f;

// Draws `body` in a panel-like window (no padding) kPanelW wide.
class Gui {
 public:
  std::function<void()> body;
  float height = 900.0f;  // of the panel

  // Draws one complete ImGui frame. Position and size are set anew each time, so a changed height
  // applies from the next frame on. The padding is zero so that positions in the tests count from
  // the panel's corner.
  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kPanelW, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##browser", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    body();
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
  }
  // The frame after the move lets ImGui work out what is hovered before a button goes down.
  void move(ImVec2 p) {
    ImGui::GetIO().MousePos = p;
    frame();
  }
  // Each change of the button gets a frame of its own, because ImGui finds clicks by comparing the
  // button with its state in the frame before. Down and up within one frame would go unseen.
  void press(int button, bool down) {
    ImGui::GetIO().MouseDown[button] = down;
    frame();
  }
  // The last frame, after the release, lets the panel be drawn once more with whatever the click
  // changed.
  void click(ImVec2 p, int button = 0) {
    move(p);
    press(button, true);
    press(button, false);
    frame();
  }
  // The pointer stays put between the presses, since ImGui pairs two clicks only when they are
  // close in both time and place.
  void double_click(ImVec2 p) {
    move(p);
    for (int i = 0; i < 2; ++i) {
      press(0, true);
      press(0, false);
    }
    frame();
  }

  // The child window whose name holds "/<name>_" (ImGui names children
  // "parent/name_id").
  ImGuiWindow* child(std::string_view name) const {
    const std::string key = "/" + std::string(name) + "_";
    for (ImGuiWindow* w : ctx_->Windows) {
      // ImGui keeps windows it no longer draws, so the Active check is what makes a child of a
      // hidden tab come back as null.
      if (w->Active && std::string_view(w->Name).find(key) != std::string_view::npos) return w;
    }
    return nullptr;
  }
  // Returns null once the menu has closed, which the tests use to check that choosing an item
  // closes it.
  ImGuiWindow* open_popup() const {
    for (ImGuiWindow* w : ctx_->Windows) {
      if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active) return w;
    }
    return nullptr;
  }
  // Clicks the n-th item of the open popup menu.
  void choose(int n) {
    // ASSERT_NE leaves only this helper; the calling test runs on after the failure.
    ImGuiWindow* w = open_popup();
    ASSERT_NE(w, nullptr);
    // Items are taken to be one text line plus spacing apart, and the click aims at the middle of
    // the n-th. With a line of 17, item 1 is hit 25.5 below the start of the contents.
    const float line = ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y;
    click(ImVec2(w->DC.CursorStartPos.x + 10.0f, w->DC.CursorStartPos.y + line * (static_cast<float>(n) + 0.5f)));
  }
  // Moves the pointer along a line until the item with this id is hovered.
  std::optional<ImVec2> find_item(ImGuiID id, float y) {
    // Draws a frame for each step, at most 120 of them, and can miss an item narrower than 3
    // pixels. On success the pointer is left on the item.
    for (float x = 1.0f; x < kPanelW; x += 3.0f) {
      move(ImVec2(x, y));
      if (ctx_->HoveredId == id) return ImVec2(x, y);
    }
    return std::nullopt;
  }
  // The id is hashed from the panel window's own id, so it matches only items placed directly in
  // the panel. The window must have been drawn once, or there is none to find.
  ImGuiID panel_id(const char* str) const { return ImGui::FindWindowByName("##browser")->GetID(str); }

 private:
  // Declared before ctx_, whose initialiser reads it; members are initialised in the order of
  // declaration.
  qd::testing::HeadlessImGui imgui_{ImVec2(1000, 900)};
  ImGuiContext* ctx_ = imgui_.context();
};

float spacing() { return ImGui::GetStyle().ItemSpacing.y; }

// Joins an App, its own temporary folder and the headless window. The constructor draws nothing,
// so a test can set the tab, history or favourites before the first frame. The body captures this,
// so a fixture must stay where it was built.
struct PanelFixture {
  TempDir dir;
  FakeWorkers workers;
  std::unique_ptr<App> app = qd::testing::make_test_app();
  Gui gui;

  PanelFixture() {
    // Tests compare English status text and measure English tab labels, so the language must not
    // depend on the machine.
    set_ui_language(Language::English);
    gui.body = [this] { browser_panel(*app); };
  }
  fs::path path(const std::string& rel) const { return dir.path() / rel; }
  // Creates the missing parent folders as well. The contents are no audio; the tests only need the
  // file to exist and look at the load that was asked for.
  void file(const std::string& rel) {
    fs::create_directories(path(rel).parent_path());
    qd::testing::write_bytes(path(rel).string(), "not really audio");
  }
  std::vector<LoadJob>& loads() { return workers.jobs().loads; }
};

// The tree over one root of the test's own.
struct TreeFixture : PanelFixture {
  // Replaces the whole panel with the tree tab alone, so row numbers do not depend on the real
  // file system below "/". The frame at the end creates the "tree" child, which row()
  // dereferences. The root starts collapsed and is row 0.
  TreeFixture() {
    fs::create_directories(path("one/deep"));
    fs::create_directories(path("two"));
    gui.body = [this] { folder_tree_tab(*app, {dir.path()}); };
    gui.frame();
  }
  // The middle of a row 22 high, counted from the child's top without regard to scrolling, so it
  // fits only an unscrolled tree. With a spacing of 4, row 2 lies at 26 * 2 + 11 = 63.
  ImVec2 row(std::size_t i, float x) const {
    const ImVec2 o = gui.child("tree")->Pos;
    return ImVec2(o.x + x, o.y + (22.0f + spacing()) * static_cast<float>(i) + 11.0f);
  }
  // Just right of the triangle of a row at this depth, and on its label.
  ImVec2 triangle(std::size_t i, int depth) const { return row(i, 8.0f + 14.0f * static_cast<float>(depth) + 10.0f); }
  // At depth 1 the label is hit at x = 8 + 14 + 30 = 52 and the triangle at 32.
  ImVec2 label(std::size_t i, int depth) const { return row(i, 8.0f + 14.0f * static_cast<float>(depth) + 30.0f); }
};

}  // namespace

TEST(BrowserTree, TriangleTogglesLabelOpensDoubleClickDoesBoth) {
  TreeFixture f;
  ASSERT_NE(f.gui.child("tree"), nullptr);

  f.gui.click(f.triangle(0, 0));
  EXPECT_TRUE(f.app->tree.expanded.count(f.dir.path()));
  EXPECT_EQ(f.app->folder_gen, 0u) << "the triangle does not open the folder";
  f.gui.click(f.triangle(0, 0));
  EXPECT_FALSE(f.app->tree.expanded.count(f.dir.path()));
  // Expands the root a third time, since the rows for one and two exist only while it is open.
  f.gui.click(f.triangle(0, 0));

  // Rows now: root, one, two.
  f.gui.click(f.label(1, 1));
  EXPECT_EQ(f.app->folder, f.path("one"));
  EXPECT_EQ(f.app->folder_gen, 1u);
  EXPECT_EQ(f.workers.jobs().metadata.size(), 1u);
  EXPECT_FALSE(f.app->tree.expanded.count(f.path("one")));

  // The first click opens the folder and raises folder_gen from 1 to 2; the second expands it
  // without opening it again.
  f.gui.double_click(f.label(2, 1));
  EXPECT_EQ(f.app->folder, f.path("two"));
  EXPECT_EQ(f.app->folder_gen, 2u) << "the second click only toggles";
  EXPECT_TRUE(f.app->tree.expanded.count(f.path("two")));
}

TEST(BrowserTree, RowMenuAddsAndRemovesTheFavourite) {
  TreeFixture f;
  f.app->tree.expanded.insert(f.dir.path());
  f.gui.frame();
  f.gui.click(f.label(1, 1), 1);
  ASSERT_NE(f.gui.open_popup(), nullptr);
  f.gui.choose(0);
  EXPECT_EQ(f.app->config.favorites, std::vector<fs::path>{f.path("one")});
  EXPECT_EQ(f.gui.open_popup(), nullptr);
  EXPECT_EQ(f.app->folder_gen, 0u) << "the right click opens nothing";

  // The same item is chosen again: it adds a folder that is no favourite and removes one that is.
  f.gui.click(f.label(1, 1), 1);
  f.gui.choose(0);
  EXPECT_TRUE(f.app->config.favorites.empty());
}

// The request is taken by the tree when it is drawn. While another tab shows, it must stay set, or
// the reveal would be lost.
TEST(BrowserPanel, RevealWaitsForTheBrowserTab) {
  PanelFixture f;
  fs::create_directories(f.path("one/deep"));
  f.app->browser_tab = BrowserTab::History;
  f.app->reveal_folder = f.path("one/deep");
  f.gui.frame();
  EXPECT_TRUE(f.app->reveal_folder.has_value());

  f.app->browser_tab = BrowserTab::Browser;
  f.gui.frame();
  EXPECT_FALSE(f.app->reveal_folder.has_value());
  for (const fs::path& p : {fs::path("/"), f.dir.path(), f.path("one")}) {
    EXPECT_TRUE(f.app->tree.expanded.count(p)) << p;
  }
  EXPECT_FALSE(f.app->tree.expanded.count(f.path("one/deep")));
}

// A folder opened from elsewhere, far down a long tree, is scrolled into
// view in the frame that reveals it, and kept there while the panel changes
// its height (the window taking its size at start), until the user scrolls.
TEST(BrowserPanel, RevealedFolderIsScrolledIntoViewUntilTheUserScrolls) {
  TreeFixture f;
  // Made before the root is first expanded: sub-folder lists are cached when read, so folders
  // created later would get no rows.
  for (int i = 0; i < 120; ++i) fs::create_directories(f.path(fmt::format("many/f{:03}", i)));
  fs::create_directories(f.path("many/zz/target"));
  f.app->tree.expanded.insert(f.dir.path());
  f.gui.frame();
  f.app->reveal_folder = f.path("many/zz/target");
  // Rows: root, many, f000 … f119, zz, target, one, two.
  const std::size_t target = 2 + 120 + 1;
  const float pitch = 22.0f + spacing();
  // The target is row 123, so with a spacing of 4 its top is at 26 * 123 = 3198, far below a panel
  // 900 high.
  const float row_top = pitch * static_cast<float>(target);
  ImGuiWindow* tree = nullptr;
  // Holds when the whole row fits the visible part, not just an edge of it. It reads tree by
  // reference and may be called only after tree is set below.
  const auto in_view = [&] {
    return row_top >= tree->Scroll.y && row_top + 22.0f <= tree->Scroll.y + tree->InnerRect.GetHeight();
  };
  f.gui.frame();
  tree = f.gui.child("tree");
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(in_view());
  f.gui.frame();
  EXPECT_TRUE(in_view());
  // Visible where it is drawn: a click on its label opens it.
  f.gui.click(ImVec2(tree->Pos.x + 8.0f + 14.0f * 3.0f + 30.0f, tree->Pos.y + row_top - tree->Scroll.y + 11.0f));
  EXPECT_EQ(f.app->folder, f.path("many/zz/target"));

  // The click ended the keeping: scrolled away, the tree stays there.
  ImGui::SetScrollY(tree, 0.0f);
  // A change of height is what would pull the target back if it were still being kept in view. The
  // second frame gives a late scroll the chance to show.
  f.gui.height = 500.0f;
  f.gui.frame();
  f.gui.frame();
  EXPECT_EQ(tree->Scroll.y, 0.0f);

  // Revealed again, then the panel shrinks: still in view.
  f.app->reveal_folder = f.path("many/zz/target");
  f.gui.height = 900.0f;
  f.gui.frame();
  f.gui.height = 400.0f;
  f.gui.frame();
  f.gui.frame();
  EXPECT_TRUE(in_view());
  // A turn of the wheel over the tree ends it as well.
  f.gui.move(ImVec2(tree->Pos.x + 50.0f, tree->Pos.y + 50.0f));
  // The pointer was moved over the tree first because ImGui gives the wheel to the window under
  // it.
  ImGui::GetIO().MouseWheel = 1.0f;
  f.gui.frame();
  ImGui::GetIO().MouseWheel = 0.0f;
  ImGui::SetScrollY(tree, 0.0f);
  // Changes the height once more, so that keeping which had not ended would move the scroll away
  // from 0.
  f.gui.height = 900.0f;
  f.gui.frame();
  f.gui.frame();
  EXPECT_EQ(tree->Scroll.y, 0.0f);
}

TEST(BrowserPanel, TabStripSelectsTheTab) {
  PanelFixture f;
  f.gui.frame();
  const float y = kTabStripHeight * 0.5f;
  const float browser_w = text_width_at(14.0f, "Browser") + 16.0f;
  const float fav_w = text_width_at(14.0f, "Favorites") + 16.0f;
  // Tabs start at x = 8 and are as wide as their text plus 16. Skipping the first two and going 5
  // further lands just inside the third.
  f.gui.click(ImVec2(8.0f + browser_w + fav_w + 5.0f, y));
  EXPECT_EQ(f.app->browser_tab, BrowserTab::History);
  f.gui.click(ImVec2(8.0f + browser_w + 5.0f, y));
  EXPECT_EQ(f.app->browser_tab, BrowserTab::Favorites);
  f.gui.click(ImVec2(10.0f, y));
  EXPECT_EQ(f.app->browser_tab, BrowserTab::Browser);
}

namespace {

struct HistoryFixture : PanelFixture {
  HistoryFixture() {
    file("sub/a.wav");
    app->browser_tab = BrowserTab::History;
    // Set directly because push_history would drop the repeated entry, and the removal test needs
    // two equal ones around a missing file.
    app->config.history = {path("sub/a.wav"), path("gone.wav"), path("sub/a.wav")};
    gui.frame();
  }
  // Rows are 34 high here. With a spacing of 4, row 1 is hit at 38 + 17 = 55 below the child's
  // top.
  ImVec2 row(std::size_t i) const {
    const ImVec2 o = gui.child("history")->Pos;
    return ImVec2(o.x + 60.0f, o.y + (34.0f + spacing()) * static_cast<float>(i) + 17.0f);
  }
};

}  // namespace

TEST(BrowserHistory, ClickLoadsTheFileInItsFolder) {
  HistoryFixture f;
  ASSERT_NE(f.gui.child("history"), nullptr);
  f.gui.click(f.row(0));
  EXPECT_EQ(f.app->folder, f.path("sub"));
  // Still pending, because the History tab stays in front and the tree has not been drawn.
  EXPECT_EQ(f.app->reveal_folder, f.path("sub"));
  ASSERT_EQ(f.loads().size(), 1u);
  EXPECT_EQ(f.loads()[0].path, f.path("sub/a.wav"));
  EXPECT_EQ(f.app->browser_tab, BrowserTab::History);
}

TEST(BrowserHistory, MissingFileOnlyReportsIt) {
  HistoryFixture f;
  f.gui.click(f.row(1));
  EXPECT_TRUE(f.loads().empty());
  EXPECT_EQ(f.app->folder_gen, 0u);
  EXPECT_EQ(f.app->status, "No longer available: " + f.path("gone.wav").string());
  // The missing file keeps its entry; a failed click does not tidy the list.
  EXPECT_EQ(f.app->config.history.size(), 3u);
}

TEST(BrowserHistory, MenuRemovesEveryEqualEntryOrShowsTheFolder) {
  HistoryFixture f;
  f.gui.click(f.row(0), 1);
  f.gui.choose(1);
  EXPECT_EQ(f.app->config.history, std::vector<fs::path>{f.path("gone.wav")});
  EXPECT_TRUE(f.loads().empty());

  // Both a.wav entries are gone, so gone.wav has moved up to row 0. Its folder can be shown
  // although the file itself is missing.
  f.gui.click(f.row(0), 1);
  f.gui.choose(0);
  EXPECT_EQ(f.app->folder, f.dir.path());
  EXPECT_EQ(f.app->reveal_folder, std::nullopt) << "the tree took the reveal on the next frame";
  EXPECT_EQ(f.app->browser_tab, BrowserTab::Browser);
  EXPECT_TRUE(f.app->tree.expanded.count(f.dir.path().parent_path()));
  EXPECT_TRUE(f.loads().empty());
}

TEST(BrowserHistory, ClearEmptiesAtOnce) {
  HistoryFixture f;
  // Found by id, so the test needs no knowledge of where along its line the button sits.
  const auto at = f.gui.find_item(f.gui.panel_id("###clear_history"), kTabStripHeight + spacing() + 10.0f);
  ASSERT_TRUE(at.has_value());
  f.gui.click(*at);
  EXPECT_TRUE(f.app->config.history.empty());
  EXPECT_TRUE(f.loads().empty());
}

namespace {

struct FavoritesFixture : PanelFixture {
  // Folders: Stems (deleted), sub. Songs: Take 1.wav (deleted), a.wav.
  FavoritesFixture() {
    file("sub/a.wav");
    app->browser_tab = BrowserTab::Favorites;
    // Folders and songs are mixed on purpose; the tab splits them, which gives each section two
    // rows.
    app->config.favorites = {path("Old/Take 1.wav"), path("Old/Stems"), path("sub"), path("sub/a.wav")};
    gui.frame();
  }
  // The row's vertical centre: each section has a gap of 8, its title line
  // and a gap of 2 before its rows.
  float row_y(int section, int i) const {
    // With a spacing of 4 and a font size of 13, head is 35 and row is 38, so the first song is at
    // 2 * 35 + 2 * 38 + 17 = 163. The factor 2 assumes two folders, so song positions no longer
    // fit once a folder is removed.
    const float s = spacing();
    const float title = ImGui::GetFontSize() + s;
    const float head = 8.0f + s + title + 2.0f + s;
    const float row = 34.0f + s;
    return gui.child("favorites")->Pos.y + head * static_cast<float>(section + 1) +
           row * static_cast<float>(2 * section + i) + 17.0f;
  }
};

}  // namespace

TEST(BrowserFavorites, MissingFavouriteIgnoresClicksButItsStarRemovesIt) {
  FavoritesFixture f;
  ASSERT_NE(f.gui.child("favorites"), nullptr);
  f.gui.click(ImVec2(120.0f, f.row_y(1, 0)));
  f.gui.click(ImVec2(120.0f, f.row_y(0, 0)));
  EXPECT_TRUE(f.loads().empty());
  EXPECT_EQ(f.app->folder_gen, 0u);
  // Unlike a missing file in the history, a missing favourite gives no message.
  EXPECT_TRUE(f.app->status.empty());

  // x = 16 lies on the star at the left of the row, while 120 lies on the row itself.
  f.gui.click(ImVec2(16.0f, f.row_y(0, 0)));
  EXPECT_EQ(f.app->config.favorites,
            (std::vector<fs::path>{f.path("Old/Take 1.wav"), f.path("sub"), f.path("sub/a.wav")}));
}

TEST(BrowserFavorites, FolderOpensInTheTreeAndSongLoads) {
  FavoritesFixture f;
  f.gui.click(ImVec2(120.0f, f.row_y(0, 1)));
  EXPECT_EQ(f.app->folder, f.path("sub"));
  EXPECT_EQ(f.app->browser_tab, BrowserTab::Browser);
  EXPECT_TRUE(f.app->tree.expanded.count(f.dir.path())) << "the tree revealed the folder";
  EXPECT_TRUE(f.loads().empty());

  f.app->browser_tab = BrowserTab::Favorites;
  // Draws the Favorites tab again before row_y() looks up its child window, which is not active
  // while the tree shows.
  f.gui.frame();
  f.gui.click(ImVec2(120.0f, f.row_y(1, 1)));
  ASSERT_EQ(f.loads().size(), 1u);
  EXPECT_EQ(f.loads()[0].path, f.path("sub/a.wav"));
  EXPECT_EQ(f.app->folder_gen, 1u) << "the shown folder is not listed again";
}

TEST(BrowserFavorites, MenuRemovesTheFavourite) {
  FavoritesFixture f;
  f.gui.click(ImVec2(120.0f, f.row_y(1, 1)), 1);
  f.gui.choose(0);
  EXPECT_EQ(f.app->config.favorites,
            (std::vector<fs::path>{f.path("Old/Take 1.wav"), f.path("Old/Stems"), f.path("sub")}));
  EXPECT_TRUE(f.loads().empty());
}
