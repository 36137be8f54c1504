// The windows over the panels: change log and package list parsing, the
// About logo choice, the update window's texts, the licence files, and the
// shells driven headlessly with mouse clicks (Info, update, what's new,
// convert dialog).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/convert_dialog.h"
#include "app/export_options.h"
#include "app/panels.h"
#include "app/update_windows.h"
#include "app/window.h"
#include "fakes/test_support.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing_support::ScopedEnv;
using qd::testing::HeadlessImGui;
using qd::testing::ItemFinder;
using qd::testing_support::TempDir;

namespace {

// Changes the process-wide UI language for one block. The destructor puts the old value back even
// when a failing ASSERT returns early, so a failed test does not leave its language to the next
// one.
class LanguageScope {
 public:
  // old_ must be read before the body sets the new language; the initialiser list guarantees that
  // order.
  explicit LanguageScope(Language l) : old_(ui_language()) { set_ui_language(l); }
  ~LanguageScope() { set_ui_language(old_); }

 private:
  Language old_;
};

// Flattens the parsed sections into plain pairs, so that a whole parse result can be compared with
// a brace-written expectation in one EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> sections_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : parse_changelog(text)) out.emplace_back(s.version, s.notes);
  return out;
}

using Sections = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// ---- change log -------------------------------------------------------------

TEST(Changelog, ParsesHeadersAndNotes) {
  struct Case {
    const char* name;
    std::string text;
    Sections want;
  };
  // Each text isolates one parsing rule. In the CRLF case "• x \r\n\r\n• y\r\n" becomes "• x\n\n•
  // y": line ends lose their space and carriage return, while the blank line between two notes
  // stays. In "== ==" the opening "== " and the closing " ==" would have to share one space, so
  // the line is kept as a note of version 1.
  const std::vector<Case> cases = {
      {"text before the first header is ignored", "intro\n\n== 1.0 ==\n• a\n", {{"1.0", "• a"}}},
      {"header surrounded by spaces, CRLF line ends", "  == 0.9.7 ==  \r\n• x \r\n\r\n• y\r\n",
       {{"0.9.7", "• x\n\n• y"}}},
      {"leading blank lines vanish, indentation stays, trailing blanks go", "== 2 ==\n\n  \n  • i\n\n\n",
       {{"2", "  • i"}}},
      {"\"== ==\" is too short to be a header", "== 1 ==\n== ==\n", {{"1", "== =="}}},
      {"equals signs without the spaces are no header", "== 1 ==\n==1.1==\n", {{"1", "==1.1=="}}},
      {"version trimmed; empty sections kept", "==  3.0  ==\n== 2.0 ==\n• b", {{"3.0", ""}, {"2.0", "• b"}}},
      {"no header at all", "• a\n• b\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sections_of(c.text), c.want) << c.name;
}

// The running version has to be the first section in both logs, so raising the version without
// adding an entry in either language fails here.
TEST(Changelog, EmbeddedLogsHaveTheRunningVersionInBothLanguages) {
  for (Language l : {Language::German, Language::English}) {
    std::vector<ChangelogSection> s = parse_changelog(embedded_text(EmbeddedText::Changelog, l));
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front().version, kRunningVersion);
    // rfind with start 0 can match at position 0 alone, which makes it a "starts with" test: the
    // notes must begin with a bullet, with no blank line left in front.
    EXPECT_EQ(s.front().notes.rfind("• ", 0), 0u) << s.front().notes;
    filter_changelog(s, "");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].version, kRunningVersion);
  }
}

// ---- package list and embedded texts ------------------------------------------

TEST(PackageList, SplitsAtTheFirstTabAndSkipsLinesWithout) {
  const auto rows = package_list("a 1.0\tMIT\r\nno tab here\n\nb 2\tMIT OR Apache-2.0\textra\nc\t");
  // The carriage return is gone from the first row. The second tab of "b 2" stays inside the
  // licence text, and "c\t" still counts as a row although its licence is empty and no newline
  // ends it.
  const std::vector<PackageRow> want = {{"a 1.0", "MIT"}, {"b 2", "MIT OR Apache-2.0\textra"}, {"c", ""}};
  EXPECT_EQ(rows, want);
}

TEST(PackageList, EmbeddedListNamesLibrariesWithLicencesAndTheDisplayFontLast) {
  const auto rows = package_list(embedded_package_list());
  // Has to be an ASSERT: rows.back() below is undefined on an empty list.
  ASSERT_GE(rows.size(), 5u);
  for (const auto& [name, licence] : rows) {
    EXPECT_FALSE(name.empty());
    EXPECT_FALSE(licence.empty()) << name;
  }
  EXPECT_EQ(rows.back().first.rfind("Lobster", 0), 0u) << rows.back().first;
  EXPECT_EQ(rows.back().second, "OFL-1.1");
}

// The list matches what the executable is made of: the shared libraries its
// dynamic section names (less the system's own runtime), the code built in,
// and the embedded fonts, each row of the list once.
TEST(PackageList, NamesExactlyWhatTheExecutableIsMadeOf) {
  // One row of packages.in. Of its five tab-separated columns the first, third, fourth and fifth
  // are used here; the fifth is split at white space into the parts that the row accounts for.
  struct Source {
    std::string where, name, licence;
    std::vector<std::string> parts;
  };
  std::vector<Source> sources;
  for (const std::string& line :
       qd::testing_support::read_lines(std::string(QD_SOURCE_DIR) + "/assets/texts/packages.in")) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream fields(line);
    // getline keeps empty fields in the middle of a line but yields nothing after a final tab. A
    // row with an empty fifth column therefore gives four fields and fails the count below.
    for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
    ASSERT_EQ(cols.size(), 5u) << line;
    Source src{cols[0], cols[2], cols[3], {}};
    std::stringstream parts(cols[4]);
    for (std::string part; parts >> part;) src.parts.push_back(part);
    sources.push_back(src);
  }

  // Reads the built program itself, so the quillendrift binary must already exist in the build
  // directory and readelf must be installed; either one missing fails the test rather than
  // skipping it.
  auto dynamic = run_captured({"readelf", {"-d", std::string(QD_BINARY_DIR) + "/quillendrift"}});
  ASSERT_TRUE(dynamic.ok()) << "readelf (binutils): " << dynamic.error();
  ASSERT_EQ(dynamic->exit_code, 0) << dynamic->err;
  std::set<std::string> needed;
  std::stringstream out(dynamic->out);
  for (std::string line; std::getline(out, line);) {
    const auto open = line.find("(NEEDED)");
    // Takes the text between the brackets: with '[' at 40 and ']' at 50, substr(41, 9) gives a
    // nine-character name such as "libz.so.1". On other lines open is npos, both searches then
    // return npos too, and the condition below drops the line.
    const auto lb = line.find('[', open), rb = line.find(']', open);
    if (open != std::string::npos && lb != std::string::npos && rb != std::string::npos) {
      needed.insert(line.substr(lb + 1, rb - lb - 1));
    }
  }
  // With an empty set the loop over the needed libraries further down would pass without checking
  // anything.
  ASSERT_FALSE(needed.empty()) << dynamic->out;
  const std::set<std::string> fonts = {QD_EMBEDDED_FONTS};

  // The comparison runs both ways. Each library part of a row must be in needed, and each needed
  // library must end up in covered; fonts are collected apart and compared as whole sets.
  std::set<std::string> covered, covered_fonts;
  std::vector<std::pair<std::string, std::string>> listed;
  for (const Source& src : sources) {
    // Rows with another value in the first column do not appear in the shown list, yet their parts
    // are still processed below. That is how a linked library can be accounted for without being
    // listed.
    if (src.where == "list") listed.emplace_back(src.name, src.licence);
    for (const std::string& part : src.parts) {
      // Code compiled into the program leaves no NEEDED entry, so there is nothing to compare it
      // with.
      if (part == "built-in") continue;
      if (fonts.count(part)) {
        covered_fonts.insert(part);
      } else if (src.where != "text") {  // LAME is loaded at run time, never linked
        EXPECT_TRUE(needed.count(part)) << src.name << ": the executable is not linked with " << part;
        covered.insert(part);
      }
    }
  }
  // The reverse direction: a newly linked library fails here until some row of packages.in names
  // it.
  for (const std::string& lib : needed) EXPECT_TRUE(covered.count(lib)) << lib << " is linked but not listed";
  EXPECT_EQ(covered_fonts, fonts);

  // The embedded list holds the listed rows, in order, with the installed
  // versions after the names.
  const auto rows = package_list(embedded_package_list());
  // The loop indexes both vectors with the same i, so differing lengths must stop the test first.
  ASSERT_EQ(rows.size(), listed.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The added space keeps a name from matching a longer one: "foo" accepts "foo" and "foo 1.2"
    // but not "foobar 1.2".
    EXPECT_TRUE(rows[i].first == listed[i].first || rows[i].first.rfind(listed[i].first + " ", 0) == 0)
        << rows[i].first;
    EXPECT_EQ(rows[i].second, listed[i].second);
  }
}

TEST(EmbeddedTexts, HelpShowsTheVersionAndLicenceTextsDifferByLanguage) {
  for (Language l : {Language::German, Language::English}) {
    LanguageScope lang(l);
    // Makes sure the raw text holds the placeholder. Without this, the check that it is gone from
    // the displayed text would also pass if nothing had been replaced.
    ASSERT_NE(embedded_text(EmbeddedText::Help, l).find("{VERSION}"), std::string_view::npos);
    const std::string help = help_text_for_display();
    EXPECT_EQ(help.find("{VERSION}"), std::string::npos);
    EXPECT_NE(help.find("quillendrift 0.9.7"), std::string::npos);
    EXPECT_FALSE(embedded_text(EmbeddedText::LicenceAgreement, l).empty());
  }
  EXPECT_NE(embedded_text(EmbeddedText::LicenceAgreement, Language::German),
            embedded_text(EmbeddedText::LicenceAgreement, Language::English));
  EXPECT_NE(embedded_text(EmbeddedText::ThirdPartyLicences, Language::German),
            embedded_text(EmbeddedText::ThirdPartyLicences, Language::English));
  // Every listed library has its licence text.
  const std::string_view licences = embedded_text(EmbeddedText::ThirdPartyLicences, Language::English);
  // The search uses the full row name, including any version after it, so the headings in the
  // licence text have to carry the same version as the list.
  for (const auto& [name, licence] : package_list(embedded_package_list())) {
    EXPECT_NE(licences.find(name), std::string_view::npos) << name;
  }
}

// The colour scheme is switched by the sun or moon icon in the status bar,
// not in the Settings tab: the help must send the user there.
TEST(EmbeddedTexts, HelpNamesTheStatusBarIconForTheColourScheme) {
  struct Case {
    Language lang;
    const char* scheme;
    const char* status_bar;
    const char* icon;
    const char* settings_tab;
  } cases[] = {
      {Language::German, "Farbschema", "Statusleiste", "Sonnen- bzw. Mondsymbol", "Reiter \u201EEinstellungen\u201C"},
      {Language::English, "colour scheme", "status bar", "sun or moon icon", "\"Settings\" tab"},
  };
  for (const Case& c : cases) {
    const std::string_view help = embedded_text(EmbeddedText::Help, c.lang);
    // Paragraphs are separated by blank lines.
    std::vector<std::string_view> paragraphs;
    // Without a further blank line find returns npos, and min turns that into the end of the text.
    // For "a\n\nb" the first round takes [0,1) and moves to 3, the second takes [3,4) and moves to
    // 6, which ends the loop.
    for (std::size_t at = 0; at < help.size();) {
      const std::size_t end = std::min(help.find("\n\n", at), help.size());
      paragraphs.push_back(help.substr(at, end - at));
      at = end + 2;
    }
    // Counts the paragraphs that were really checked; if the help stopped mentioning the colour
    // scheme, the loop would skip everything and the final EXPECT_GE would fail.
    int naming_scheme = 0;
    for (std::string_view p : paragraphs) {
      // Lines are wrapped: compare with single spaces.
      std::string flat(p);
      // A phrase such as "status bar" may be broken across two lines; without this replacement the
      // search would miss it.
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      const auto has = [&](const char* what) { return flat.find(what) != std::string::npos; };
      if (!has(c.scheme)) continue;
      ++naming_scheme;
      EXPECT_TRUE(has(c.status_bar) && has(c.icon)) << flat;
      // Where it names the Settings tab, the colour scheme is not in a list
      // of what the tab holds.
      if (has(c.settings_tab)) {
        // The sentence naming the tab must end before the colour scheme is first mentioned in the
        // paragraph. If no ". " follows the tab's name, sentence_end is npos, the largest value,
        // and the comparison fails.
        const std::size_t sentence_end = flat.find(". ", flat.find(c.settings_tab));
        EXPECT_LT(sentence_end, flat.find(c.scheme)) << flat;
      }
    }
    EXPECT_GE(naming_scheme, 1);
  }
}

// ---- About logo ------------------------------------------------------------------

TEST(AboutLogo, FirstImageLargeEnoughForTheDisplayElseTheLargest) {
  std::vector<StartImage> images;
  for (float s : {32.f, 48.f, 64.f, 96.f, 128.f, 192.f}) images.push_back(StartImage{nullptr, {s, s}});
  struct Case {
    float ppp;
    float want;
  };
  // The expected sizes fit a needed width of 96 * ppp. 1.0 needs 96 and gets exactly that, 1.5
  // needs 144 and gets 192, 0.5 needs 48. 1.3334 needs just over 128, so the 128 image is passed
  // over. 3.0 needs 288, which no image has, so the largest is taken.
  for (const Case c : {Case{1.0f, 96}, Case{1.5f, 192}, Case{3.0f, 192}, Case{0.5f, 48}, Case{1.3334f, 192}}) {
    const auto i = about_logo_index(images, c.ppp);
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(images[*i].size[0], c.want) << c.ppp;
  }
  // No images gives no index, so a caller must test the result before using it.
  EXPECT_FALSE(about_logo_index({}, 1.0f).has_value());
}

// ---- update window texts --------------------------------------------------------

TEST(UpdateTexts, InstalledLineAndNotesFollowTheLanguage) {
  Release r;
  r.version = "1.0.0";
  {
    LanguageScope lang(Language::English);
    // r.released is still empty here, and the line then ends after the version, without a
    // separator or an empty date.
    EXPECT_EQ(update_installed_line(r), "Installed: 0.9.7");
    r.released = "2025-04-01";
    EXPECT_EQ(update_installed_line(r), "Installed: 0.9.7   ·   Released: 2025-04-01");
  }
  {
    LanguageScope lang(Language::German);
    EXPECT_EQ(update_installed_line(r), "Installiert: 0.9.7   ·   Veröffentlicht: 2025-04-01");
  }
  struct Case {
    Language lang;
    const char* de;
    const char* en;
    const char* want;
  };
  // The fallback goes one way: English without its own notes shows the German ones, but German
  // without notes stays empty instead of showing English.
  for (const Case& c : {Case{Language::English, "deutsch", "english", "english"},
                        Case{Language::English, "deutsch", "", "deutsch"},
                        Case{Language::German, "deutsch", "english", "deutsch"},
                        Case{Language::German, "", "english", ""}}) {
    LanguageScope lang(c.lang);
    r.notes = c.de;
    r.notes_en = c.en;
    EXPECT_EQ(update_notes_text(r), c.want) << c.de << "/" << c.en;
  }
}

// ---- licence files ------------------------------------------------------------------

namespace {

// A settings folder of the test's own and recorded side effects instead of
// threads and programs.
class WindowsTest : public ::testing::Test {
 protected:
  WindowsTest()
      : xdg_("XDG_CONFIG_HOME", dir_.path().string()),
        appdata_("APPDATA", nullptr),
        saved_(window_hooks()),
        saved_picker_(folder_picker()) {
    // Runs on the dialog's worker; read here once its answer was taken.
    folder_picker() = [this](const FolderDialog&, const std::atomic<bool>&) {
      ++picker_asked_;
      return picked_;
    };
    // Stores a copy as std::string, so the later checks do not depend on how long the text behind
    // the view lives.
    window_hooks().open = [this](std::string_view t) { opened_.emplace_back(t); };
    // Returning true reports the work as started, but the job is merely recorded. No result ever
    // arrives, so the state stays at Checking or Downloading until a test changes it; the two
    // hooks below work the same way.
    window_hooks().start_update_check = [this](UpdateCheckJob j) { checks_.push_back(std::move(j)); return true; };
    window_hooks().start_download = [this](DownloadJob j) { downloads_.push_back(std::move(j)); return true; };
    window_hooks().start_convert = [this](ConvertJob j) { converts_.push_back(std::move(j)); return true; };
    window_hooks().per_user_install = [this] { return per_user_; };
    set_update_base_url("https://updates.example.org");
  }
  // The hooks are global and their lambdas capture this. They must be put back before the fixture
  // goes away, or a later test would call into a destroyed object.
  ~WindowsTest() override {
    window_hooks() = saved_;
    folder_picker() = saved_picker_;
    set_update_base_url(std::nullopt);
  }

  // Follows from XDG_CONFIG_HOME pointing at the temporary folder; the file tests compare against
  // paths built from it.
  fs::path settings() const { return dir_.path() / "quillendrift"; }

  // Runs one complete ImGui frame with the program's windows. The fixed time step keeps results
  // independent of the machine's speed, and the returned FrameIo shows what the windows asked for,
  // such as a repaint.
  FrameIo frame() {
    FrameIo io;
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    draw_windows(*app_, io);
    ImGui::Render();
    return io;
  }

  // Sets the input state and nothing else; ImGui notices it at the next NewFrame, so a frame() has
  // to follow each call.
  void mouse(ImVec2 p, bool down) {
    ImGui::GetIO().MousePos = p;
    ImGui::GetIO().MouseDown[0] = down;
  }

  // Three frames are needed: one to hover the item, one for the press and one for the release,
  // because an ordinary ImGui button fires when the mouse is released over it.
  void click_at(ImVec2 p) {
    mouse(p, false);
    frame();
    mouse(p, true);
    frame();
    mouse(p, false);
    frame();
  }

  // ImGui derives a window's ID from the part starting at "###", so "###update" finds the same
  // window as the full title in any language.
  ImGuiWindow* window(const char* name) const { return ImGui::FindWindowByName(name); }
  // ImGui keeps a window's record after it is no longer drawn, so finding it is not enough. Active
  // tells whether the latest frame submitted it, which is why tests draw a frame after changing a
  // flag.
  bool shown(const char* name) const {
    ImGuiWindow* w = window(name);
    return w != nullptr && w->Active;
  }

  // The two frames first let a window that was just switched on appear and settle its size before
  // its items are located. The result is false when the click could not be made, so callers assert
  // on it.
  bool click(const char* window_name, std::initializer_list<const char*> path) {
    frame();
    frame();
    return items_.click(window_name, path);
  }

  // Desktop work runs on a worker: its result is taken by a later frame.
  void settle_desktop_work() {
    // Waits for the queue as well as the running job, since queued work still has to start. The
    // count limits the wait to 10000 rounds of at least 1 ms, about ten seconds or more.
    for (int i = 0; i < 10000 && (app_->desktop_work.running() || !app_->desktop_queue.empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app_->poll_desktop_work();
    }
    // An ASSERT inside a helper leaves just the helper. The calling test carries on with the
    // failure recorded, so it must still check sizes before indexing.
    ASSERT_FALSE(app_->desktop_work.running());
  }

  // The folder dialog answers on its worker: its answer is taken by a later
  // frame.
  void settle_folder_dialog() {
    // folder_request stays set until poll_folder_dialog takes the answer, so it serves as the loop
    // condition; the deadline keeps a lost answer from hanging the test run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_->folder_request && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app_->poll_folder_dialog();
    }
    ASSERT_FALSE(app_->folder_request) << "the folder dialog never answered";
  }

  // The title bar's close button.
  void close_window(const char* name) {
    frame();
    frame();
    ImGuiWindow* w = window(name);
    ASSERT_NE(w, nullptr);
    const ImRect t = w->TitleBarRect();
    // The middle of the close button, worked out from ImGui's title bar layout. With a right edge
    // at 500, padding 4 and font size 13 the x is 500 - 4 - 6.5 = 489.5.
    const ImVec2 p(t.Max.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() * 0.5f,
                   t.Min.y + t.GetHeight() * 0.5f);
    mouse(p, false);
    frame();
    // Proves that the computed point lies on the close button. Otherwise a missed click would look
    // the same as a window that refuses to close, which the convert test relies on telling apart.
    ASSERT_EQ(GImGui->HoveredId, ItemFinder::item_id(name, {"#CLOSE"})) << name;
    click_at(p);
    // Moves the mouse off the display, so that the next steps do not start with something hovered.
    mouse(ImVec2(-100, -100), false);
    frame();
  }

  // The order of these members matters. dir_ comes first because the constructor passes its path
  // to xdg_, and the environment and the ImGui context are in place before app_ is made.
  // Destruction runs backwards, so app_ goes first and the folder last.
  TempDir dir_;
  ScopedEnv xdg_, appdata_;
  WindowHooks saved_;
  FolderPicker saved_picker_;
  std::optional<fs::path> picked_;
  int picker_asked_ = 0;
  std::vector<std::string> opened_;
  std::vector<UpdateCheckJob> checks_;
  std::vector<DownloadJob> downloads_;
  std::vector<ConvertJob> converts_;
  bool per_user_ = true;
  HeadlessImGui gui_{ImVec2(1600, 1000)};
  ItemFinder items_{[this] { frame(); }};
  std::unique_ptr<App> app_ = qd::testing::make_test_app();
};

// A complete release for the update window: a setup address under the reserved .invalid domain, a
// checksum of 64 characters, the length of a SHA-256 in hex, and notes that differ by language.
Release release(const std::string& version) {
  Release r;
  r.version = version;
  r.setup_url = "https://example.invalid/setup.exe";
  r.sha256 = std::string(64, 'a');
  r.notes = "Neu";
  r.notes_en = "New";
  return r;
}

}  // namespace

TEST_F(WindowsTest, LicenceFileIsRewrittenEachTime) {
  EXPECT_EQ(write_licence_file("EULA.txt", "eins"), settings() / "EULA.txt");
  EXPECT_EQ(testing_support::read_file((settings() / "EULA.txt").string()), "eins");
  EXPECT_EQ(write_licence_file("EULA.txt", "zwei"), settings() / "EULA.txt");
  EXPECT_EQ(testing_support::read_file((settings() / "EULA.txt").string()), "zwei");
}

TEST_F(WindowsTest, LicenceFileWithoutSettingsFolderOrUnwritableIsNotWritten) {
  {
    // Both variables have to go: without XDG_CONFIG_HOME the settings folder would otherwise be
    // looked for under HOME.
    ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr), no_home("HOME", nullptr);
    EXPECT_EQ(write_licence_file("EULA.txt", "x"), std::nullopt);
  }
  // A folder where the file should be: the write fails, nothing to open.
  fs::create_directories(settings() / "EULA.en.txt");
  EXPECT_EQ(write_licence_file("EULA.en.txt", "x"), std::nullopt);
  EXPECT_TRUE(opened_.empty());
}

// ---- Info and help ---------------------------------------------------------------------

TEST_F(WindowsTest, InfoWindowWritesTheLicenceTextOfTheLanguageAndOpensHelp) {
  LanguageScope lang(Language::English);
  fs::create_directories(settings());
  // Each language has its own file name. This content must survive the click, which shows that the
  // English text went to EULA.en.txt and did not overwrite the other file.
  testing_support::write_file((settings() / "EULA.txt").string(), "earlier German file");
  app_->show_info = true;
  ASSERT_TRUE(click("Info###info", {"about_buttons", "###eula"}));
  // Written on a worker, opened by the frame that takes its result.
  EXPECT_TRUE(opened_.empty());
  settle_desktop_work();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(fs::path(opened_[0]), settings() / "EULA.en.txt");
  EXPECT_EQ(testing_support::read_file(opened_[0]), embedded_text(EmbeddedText::LicenceAgreement, Language::English));
  EXPECT_EQ(testing_support::read_file((settings() / "EULA.txt").string()), "earlier German file");

  ASSERT_TRUE(click("Info###info", {"about_buttons", "###third_party"}));
  settle_desktop_work();
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(fs::path(opened_[1]), settings() / "THIRD_PARTY_LICENSES.en.txt");

  ASSERT_TRUE(click("Info###info", {"about_buttons", "###help"}));
  EXPECT_TRUE(app_->show_readme);
  frame();
  EXPECT_TRUE(shown("Help / README###readme"));

  // Help was opened from Info but has its own flag, so closing it must leave Info open.
  close_window("Help / README###readme");
  EXPECT_FALSE(app_->show_readme);
  EXPECT_TRUE(app_->show_info);
  close_window("Info###info");
  EXPECT_FALSE(app_->show_info);
}

// The maker's website is a build setting; a build without one shows no
// link (one that leads nowhere helps nobody), a build with one opens it.
TEST_F(WindowsTest, InfoWindowLinksTheWebsiteOnlyWhereTheBuildNamesOne) {
  LanguageScope lang(Language::English);
  EXPECT_EQ(website_url(), QD_TEST_WEBSITE_URL);
  EXPECT_EQ(website_url().find(".invalid"), std::string_view::npos);

  std::string website;
  // Draws the body of the About window alone, with the address taken from the local variable.
  // website is captured by reference, so changing it below changes the next frame, and both cases
  // are tested whatever address the build has.
  ItemFinder about([&] {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::Begin("about_body", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    AboutRequests requests;
    draw_about_window(true, {}, IM_COL32_WHITE, IM_COL32_WHITE, {}, website, requests);
    ImGui::End();
    ImGui::Render();
  });
  website = "https://www.example.org/quillendrift";
  ASSERT_TRUE(about.click("about_body", {"###website"}));
  EXPECT_EQ(opened_, std::vector<std::string>{website});

  website.clear();
  opened_.clear();
  EXPECT_FALSE(about.rect("about_body", {"###website"})) << "a link without an address";
  EXPECT_TRUE(opened_.empty());

  // The program's own Info window follows the build.
  app_->show_info = true;
  frame();
  frame();
  // Comparing the two conditions, instead of expecting a link, lets the test hold for builds with
  // and without a website.
  EXPECT_EQ(items_.rect("Info###info", {"###website"}).has_value(), !website_url().empty());
}

// ---- update window --------------------------------------------------------------------

TEST_F(WindowsTest, LaterClosesButKeepsTheReleaseForTheStatusBar) {
  app_->update_release = release("1.0.0");
  app_->show_update = true;
  ASSERT_TRUE(click("Update available###update", {"update_window_buttons", "###later"}));
  EXPECT_FALSE(app_->show_update);
  ASSERT_TRUE(app_->update_release);
  EXPECT_EQ(app_->update_release->version, "1.0.0");
  // An empty skip_version is what separates "later" from "skip": the release is put off, not
  // refused.
  EXPECT_TRUE(app_->config.skip_version.empty());
  // The status bar's notice opens the same release again.
  app_->show_update = true;
  frame();
  EXPECT_TRUE(shown("Update available###update"));
  close_window("Update available###update");
  EXPECT_FALSE(app_->show_update);
  EXPECT_TRUE(app_->update_release);
}

TEST_F(WindowsTest, SkipStoresTheVersionAndCloses) {
  app_->update_release = release("1.2.0");
  app_->show_update = true;
  ASSERT_TRUE(click("Update available###update", {"update_window_buttons", "###skip"}));
  EXPECT_EQ(app_->config.skip_version, "1.2.0");
  EXPECT_FALSE(app_->show_update);
}

TEST_F(WindowsTest, InstallStartsOneDownloadAndKeepsTheWindowOpen) {
  app_->update_release = release("1.0.0");
  app_->show_update = true;
  ASSERT_TRUE(click("Update available###update", {"update_window_buttons", "###install"}));
  ASSERT_EQ(downloads_.size(), 1u);
  EXPECT_EQ(downloads_[0].release, *app_->update_release);
  EXPECT_EQ(app_->update_state.kind, UpdateState::Kind::Downloading);
  EXPECT_TRUE(app_->show_update);
  // The spinner keeps frames coming; the install button is disabled.
  EXPECT_TRUE(frame().repaint_after.has_value());
  // A disabled button is still drawn and can be found, so the click itself succeeds; the unchanged
  // number of downloads is the real check.
  ASSERT_TRUE(click("Update available###update", {"update_window_buttons", "###install"}));
  EXPECT_EQ(downloads_.size(), 1u);
  // "Later" still closes while the download goes on.
  ASSERT_TRUE(click("Update available###update", {"update_window_buttons", "###later"}));
  EXPECT_FALSE(app_->show_update);
  EXPECT_EQ(app_->update_state.kind, UpdateState::Kind::Downloading);
}

TEST_F(WindowsTest, OutsideThePerUserInstallTheDownloadPageOpens) {
  // The hook reads per_user_ at each call, so setting it before the first frame is enough to get
  // the page button.
  per_user_ = false;
  app_->update_release = release("1.0.0");
  app_->show_update = true;
  ASSERT_TRUE(click("Update available###update", {"update_window_buttons", "###page"}));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], download_page_url());
  EXPECT_EQ(app_->update_state.kind, UpdateState::Kind::Idle);
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(app_->show_update);
}

TEST_F(WindowsTest, UpdateCheckStartsOnceAndClearsAnError) {
  app_->update_state = UpdateState::failed("boom");
  start_update_check(*app_, true);
  EXPECT_EQ(app_->update_state.kind, UpdateState::Kind::Checking);
  EXPECT_TRUE(app_->update_state.error.empty());
  // A check is already under way, so this call is ignored. That the one recorded job is the manual
  // one shows that the first request was kept and not replaced.
  start_update_check(*app_, false);
  ASSERT_EQ(checks_.size(), 1u);
  EXPECT_TRUE(checks_[0].manual);
  // A running download blocks a check too, even a manual one; otherwise its state would be
  // overwritten with Checking.
  app_->update_state = UpdateState{UpdateState::Kind::Downloading, {}};
  start_update_check(*app_, true);
  EXPECT_EQ(checks_.size(), 1u);
  EXPECT_EQ(app_->update_state.kind, UpdateState::Kind::Downloading);
  // A refused thread does not leave the state stuck at Checking.
  app_->update_state = UpdateState::failed("old");
  // This hook refuses the job. The state must return to what it was before the call, including the
  // old error text that a successful start would have cleared. The fixture's destructor removes
  // the replacement.
  window_hooks().start_update_check = [](UpdateCheckJob) { return false; };
  start_update_check(*app_, true);
  EXPECT_EQ(app_->update_state.kind, UpdateState::Kind::Failed);
  EXPECT_EQ(app_->update_state.error, "old");
}

TEST_F(WindowsTest, WithoutUpdateServerNoCheckStarts) {
  LanguageScope lang(Language::English);
  set_update_base_url("");
  app_->status = "before";
  start_update_check(*app_, false);  // at start: silent
  EXPECT_EQ(app_->status, "before");
  start_update_check(*app_, true);   // asked for: one line says why nothing happens
  EXPECT_EQ(app_->status, "This build has no update server.");
  EXPECT_TRUE(checks_.empty());
  EXPECT_EQ(app_->update_state.kind, UpdateState::Kind::Idle);
}

// ---- what's new ----------------------------------------------------------------------------

TEST_F(WindowsTest, WhatsNewWithNothingNewerIsClearedInTheFirstFrame) {
  // No section is newer than the running version, so drawing resets the optional instead of
  // showing an empty window.
  app_->whats_new_since = std::string(kRunningVersion);
  frame();
  EXPECT_FALSE(app_->whats_new_since);
  EXPECT_FALSE(shown("What's new in quillendrift 0.9.7###whats_new"));
}

TEST_F(WindowsTest, WhatsNewShowsUntilClosedAndNeverReturns) {
  LanguageScope lang(Language::English);
  // 0.9.5 is older than the running 0.9.7, so there is something to show. The value also keeps the
  // window open: closing resets it, and the window stays away.
  app_->whats_new_since = "0.9.5";
  frame();
  EXPECT_TRUE(shown("What's new in quillendrift 0.9.7###whats_new"));
  ASSERT_TRUE(click("What's new in quillendrift 0.9.7###whats_new", {"###close"}));
  EXPECT_FALSE(app_->whats_new_since);
  frame();
  EXPECT_FALSE(shown("What's new in quillendrift 0.9.7###whats_new"));
}

// ---- convert dialog -----------------------------------------------------------------------

TEST_F(WindowsTest, ConvertDialogStartsWithATargetFolderAndCannotCloseWhileRunning) {
  app_->convert.files = std::vector<fs::path>{"/a/one.wav", "/a/two.flac"};
  // A leftover count from an earlier run; the check for 0 after the start shows that it was reset.
  app_->convert.done = 7;
  // The folder dialog is cancelled: nothing starts, the dialog stays.
  app_->config.export_dir.reset();
  // Without an export folder the start button first asks for one. picked_ is still empty, so the
  // fake picker answers as if the user had cancelled.
  ASSERT_TRUE(click("Convert files###convert", {"convert_dialog", "###convert_start"}));
  settle_folder_dialog();
  EXPECT_EQ(picker_asked_, 1);
  EXPECT_TRUE(converts_.empty());
  EXPECT_FALSE(app_->convert.running);
  EXPECT_TRUE(app_->convert.files);
  // A chosen folder is kept as the export folder and the job gets it.
  picked_ = dir_.path();
  app_->config.export_settings.mp3_kbps = 192;
  ASSERT_TRUE(click("Convert files###convert", {"convert_dialog", "###convert_start"}));
  settle_folder_dialog();
  EXPECT_EQ(picker_asked_, 2);
  EXPECT_EQ(app_->config.export_dir, dir_.path());
  ASSERT_EQ(converts_.size(), 1u);
  EXPECT_EQ(converts_[0].files, *app_->convert.files);
  EXPECT_EQ(converts_[0].target_dir, dir_.path());
  EXPECT_EQ(converts_[0].settings.mp3_kbps, 192u);
  EXPECT_TRUE(app_->convert.running);
  EXPECT_EQ(app_->convert.done, 0u);

  // The close button is there and gets clicked, but while running is set the file list, which
  // keeps the dialog open, must remain.
  close_window("Convert files###convert");
  EXPECT_TRUE(app_->convert.files);

  // The last progress message ends the run; now the close button works.
  app_->convert.running = false;
  app_->convert.finished = true;
  close_window("Convert files###convert");
  EXPECT_FALSE(app_->convert.files);
}

// Two dialogs that open in the same frame stand side by side; a dialog that
// the main window no longer holds after shrinking is moved back inside.
TEST_F(WindowsTest, DialogsStayApartAndInsideTheMainWindow) {
  ImGuiIO& io = ImGui::GetIO();
  // Reads io.DisplaySize through the reference at each call, so the same lambda also checks
  // against the shrunken window later.
  const auto inside = [&](const ImGuiWindow* w) {
    return w->Pos.x >= 0.0f && w->Pos.y >= 0.0f && w->Pos.x + w->Size.x <= io.DisplaySize.x &&
           w->Pos.y + w->Size.y <= io.DisplaySize.y;
  };
  for (const ImVec2 size : {ImVec2(1100, 650), ImVec2(2000, 990)}) {
    SCOPED_TRACE(size.x);
    io.DisplaySize = size;
    app_->update_release = release("1.2.0");
    app_->show_update = true;
    app_->whats_new_since = "0.9.5";
    // Several frames, because the dialogs' sizes and positions need to settle before they can be
    // compared.
    for (int i = 0; i < 4; ++i) frame();
    ImGuiWindow* update = window("###update");
    ImGuiWindow* notice = window("###whats_new");
    ASSERT_TRUE(update && notice && update->Active && notice->Active);
    EXPECT_FALSE(update->Rect().Overlaps(notice->Rect()));
    EXPECT_TRUE(inside(update));
    EXPECT_TRUE(inside(notice));
    // Both dialogs are closed and a frame is drawn without them, so that in the next round they
    // open again together at the new display size.
    app_->show_update = false;
    app_->whats_new_since.reset();
    frame();
  }

  // A convert dialog centred in the large window, which then shrinks.
  io.DisplaySize = ImVec2(2000, 990);
  open_convert_dialog(*app_, {"/music/a.wav", "/music/b.wav"});
  for (int i = 0; i < 3; ++i) frame();
  ImGuiWindow* convert = window("###convert");
  ASSERT_TRUE(convert && convert->Active);
  // Makes sure the shrink matters: centred at x = 1000, a dialog wider than 200 reaches past 1100.
  // Otherwise it would already fit the smaller window, and the check after shrinking would prove
  // nothing.
  EXPECT_GT(convert->Pos.x + convert->Size.x, 1100.0f);
  io.DisplaySize = ImVec2(1100, 650);
  frame();
  frame();
  EXPECT_TRUE(inside(convert));
  // It stays where it was put: the next frames do not move it again.
  const ImVec2 pos = convert->Pos;
  frame();
  EXPECT_EQ(convert->Pos.x, pos.x);
  EXPECT_EQ(convert->Pos.y, pos.y);
}
