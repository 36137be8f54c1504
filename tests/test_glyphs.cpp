// Glyphs on demand and the shown form of outside text: names in every script
// get their glyphs after one step, the atlas keeps within its region, and
// long texts are cut before they are drawn.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/analysis_tabs.h"
#include "app/app.h"
#include "app/folder_model.h"
#include "app/fonts.h"
#include "app/glyphs.h"
#include "decode/metadata.h"
#include "fakes/test_support.h"
#include "support/app_fixture.h"
#include "support/busy_pool.h"
#include "support/fake_audio.h"
#include "support/headless_imgui.h"
#include "support/program.h"
#include "support/run_program.h"

namespace {

using namespace qd;

// The code points of a text as ImGui decodes it for drawing.
std::vector<ImWchar> code_points(std::string_view s) {
  std::vector<ImWchar> out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    unsigned int c = 0;
    p += std::max(1, ImTextCharFromUtf8(&c, p, end));
    out.push_back(static_cast<ImWchar>(c));
  }
  return out;
}

// An ImGui context with the program's fonts, the atlas built.
class GlyphAtlas : public ::testing::Test {
 protected:
  void SetUp() override { make(1024); }
  void TearDown() override {
    imgui_.reset();
    set_spare_atlas_rows(1024);
  }
  void make(int spare_rows) {
    imgui_.reset();
    set_spare_atlas_rows(spare_rows);
    imgui_.emplace(ImVec2(1600, 900), true);
  }
  static ImFont* body() { return font(FontFamily::Proportional, 14); }
  static bool has(ImFont* f, ImWchar c) { return f->FindGlyphNoFallback(c) != nullptr; }
  // Steps until nothing is left (a bounded number of times).
  static GlyphStep add_all() {
    GlyphStep last;
    for (int i = 0; i < 20 && glyphs_pending(); ++i) last = add_pending_glyphs();
    return last;
  }

  std::optional<qd::testing::HeadlessImGui> imgui_;
};

struct Name {
  const char* script;
  const char* text;
  bool cjk;  // needs an installed fallback font
};

const Name kNames[] = {
    {"Romanian", "Bucure\u0219ti \u0219i \u021Aar\u0103", false},
    {"Vietnamese", "Ti\u1EBFng Vi\u1EC7t \u2013 Ng\u01B0\u1EDDi \u0111\u1EB9p", false},
    {"Greek", "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u1F00\u03C1\u03C7\u03AE", false},
    {"Cyrillic", "\u041C\u043E\u0441\u043A\u0432\u0430 \u0451\u0401 \u0524\u0525", false},
    {"Hebrew", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", false},
    {"Arabic", "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645", false},
    {"symbols", "\u266A \u2605 \u2713 \u2211", false},
    {"invalid UTF-8", "bad \xFF\xFE name \xC3", false},
    {"Chinese", "\u4F60\u597D\u4E16\u754C \u9F13 \u8D1D\u65AF", true},
    {"Japanese", "\u3053\u3093\u306B\u3061\u306F \u30AB\u30BF\u30AB\u30CA \u65E5\u672C\u8A9E", true},
    {"Korean", "\uC548\uB155\uD558\uC138\uC694 \uB4DC\uB7FC", true},
};

void expect_every_glyph(ImFont* f, const Name& n) {
  for (ImWchar c : code_points(n.text)) {
    if (c == IM_UNICODE_CODEPOINT_INVALID) continue;  // bytes that are not UTF-8 stay "�"
    EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << n.script << ": U+" << std::hex << c;
  }
}

TEST_F(GlyphAtlas, NamesInEveryScriptHaveTheirGlyphsAfterOneStep) {
  ImFont* row = body();
  ImFont* header = font(FontFamily::Proportional, 20);
  ASSERT_NE(row, nullptr);
  ASSERT_FALSE(has(row, 0x0219)) << "ș is not among the interface's own characters";
  for (const Name& n : kNames) {
    if (n.cjk) continue;
    note_glyphs(n.text, row);
    note_glyphs(n.text, header);
  }
  ASSERT_TRUE(glyphs_pending());
  const GlyphStep step = add_pending_glyphs();
  EXPECT_GT(step.added, 0u);
  EXPECT_FALSE(step.more);
  EXPECT_FALSE(glyphs_pending());
  for (const Name& n : kNames) {
    if (n.cjk) continue;
    expect_every_glyph(row, n);
    expect_every_glyph(header, n);
  }
  // Noting them again finds nothing to do.
  note_glyphs(kNames[0].text, row);
  EXPECT_FALSE(glyphs_pending());
}

TEST_F(GlyphAtlas, ChineseJapaneseAndKoreanComeFromTheInstalledFallbackFont) {
  if (!fallback_font_has(0x4F60) || !fallback_font_has(0xC548) || !fallback_font_has(0x3053)) {
    GTEST_SKIP() << "no installed font for Chinese, Japanese and Korean (scripts/setup installs fonts-wqy-microhei)";
  }
  ImFont* row = body();
  for (const Name& n : kNames) note_glyphs(n.text, row);
  add_pending_glyphs();
  EXPECT_FALSE(glyphs_pending());
  for (const Name& n : kNames) expect_every_glyph(row, n);
}

TEST_F(GlyphAtlas, AddedGlyphsAreDrawnIntoTheSpareRegionAndLeaveTheRestAlone) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImFont* row = body();
  const int height = atlas->TexHeight;
  const ImFontGlyph before = *row->FindGlyphNoFallback('A');
  note_glyphs("\u1EBF", row);  // ế
  const GlyphStep step = add_pending_glyphs();
  ASSERT_EQ(step.added, 1u);
  const ImFontGlyph* g = row->FindGlyphNoFallback(0x1EBF);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(atlas->TexHeight, height);
  const ImFontGlyph* a = row->FindGlyphNoFallback('A');
  EXPECT_EQ(a->U0, before.U0);
  EXPECT_EQ(a->V0, before.V0);
  EXPECT_EQ(a->AdvanceX, before.AdvanceX);
  // Its pixels are in the RGBA copy the renderer uploads, within the rows reported.
  const int x0 = static_cast<int>(g->U0 * atlas->TexWidth), x1 = static_cast<int>(g->U1 * atlas->TexWidth);
  const int y0 = static_cast<int>(g->V0 * atlas->TexHeight), y1 = static_cast<int>(g->V1 * atlas->TexHeight);
  EXPECT_GE(y0, step.rows_begin);
  EXPECT_LE(y1, step.rows_end);
  int ink = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) ink += (atlas->TexPixelsRGBA32[y * atlas->TexWidth + x] >> 24) > 128 ? 1 : 0;
  }
  EXPECT_GT(ink, 5);
  // Drawn like a baked glyph: on the same baseline as its neighbours.
  EXPECT_NEAR(g->Y1, row->FindGlyphNoFallback('e')->Y1, 1.0f);
}

TEST_F(GlyphAtlas, NotesMadeBeforeTheAtlasIsBuiltWaitForIt) {
  imgui_.reset();
  ImGuiContext* ctx = ImGui::CreateContext();
  install_fonts(ImGui::GetIO().Fonts);
  ImFont* row = body();
  note_glyphs_ahead("Ti\u1EBFng Vi\u1EC7t", row);
  EXPECT_TRUE(glyphs_pending());
  EXPECT_EQ(add_pending_glyphs().added, 0u);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  EXPECT_EQ(add_pending_glyphs().added, 2u) << "only ế and ệ; the Latin-1 letters are baked";
  EXPECT_TRUE(has(row, 0x1EBF));
  ImGui::DestroyContext(ctx);
}

TEST_F(GlyphAtlas, OnScreenTextComesFirstAndAFullRegionIsEmptiedForIt) {
  if (!fallback_font_has(0x4E00)) GTEST_SKIP() << "needs an installed CJK font";
  make(40);  // room for about two hundred 14-point CJK glyphs
  ImFont* row = body();
  auto han = [](int from, int count) {
    std::string s;
    char buf[5] = {};
    for (int c = from; c < from + count; ++c) s += ImTextCharToUtf8(buf, static_cast<unsigned>(c));
    return s;
  };
  // A whole folder noted ahead, and one name on screen.
  note_glyphs_ahead(han(0x4E00, 3000), row);
  note_glyphs(han(0x6000, 20), row);
  GlyphStep step = add_pending_glyphs();
  for (int c = 0x6000; c < 0x6014; ++c) EXPECT_TRUE(has(row, static_cast<ImWchar>(c)));
  EXPECT_FALSE(step.flushed);
  step = add_all();
  EXPECT_FALSE(glyphs_pending()) << "what does not fit ahead is dropped, not retried every frame";
  int ahead = 0;
  for (int c = 0x4E00; c < 0x4E00 + 3000; ++c) ahead += has(row, static_cast<ImWchar>(c)) ? 1 : 0;
  EXPECT_GT(ahead, 0);
  EXPECT_LT(ahead, 3000);

  // A screen of new text that the region cannot hold beside the old: the
  // region is emptied and refilled with what is on screen.
  note_glyphs(han(0x7000, 120), row);
  step = add_pending_glyphs();
  EXPECT_TRUE(step.flushed);
  for (int c = 0x7000; c < 0x7000 + 120; ++c) EXPECT_TRUE(has(row, static_cast<ImWchar>(c))) << c;
  EXPECT_FALSE(has(row, 0x6000)) << "emptied";
  EXPECT_TRUE(has(row, 'A')) << "the interface's own glyphs stay";

  // More than the region holds at all: what fits shows, the rest stays "�",
  // and nothing is retried until it is drawn again.
  note_glyphs(han(0x8000, 2000), row);
  step = add_pending_glyphs();
  EXPECT_GT(step.added, 0u);
  EXPECT_LT(step.added, 2000u);
  EXPECT_FALSE(glyphs_pending());
  EXPECT_LE(ImGui::GetIO().Fonts->TexHeight, max_texture_size());
}

TEST_F(GlyphAtlas, WithoutAnyFallbackFontCjkStaysReplacementAndIsNotRetried) {
  qd::testing::TempDir dir;
  const std::string conf = dir.file("fonts.conf");
  qd::testing::write_bytes(conf, "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  const char* old = std::getenv("FONTCONFIG_FILE");
  const std::string saved = old != nullptr ? old : "";
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  make(1024);  // the fallback fonts are looked up afresh for a new atlas
  ImFont* row = body();
  note_glyphs("\u4F60\u597D \u1EC7", row);
  const GlyphStep step = add_pending_glyphs();
  EXPECT_EQ(step.added, 1u) << "ệ from DejaVu Sans";
  EXPECT_FALSE(has(row, 0x4F60));
  EXPECT_NE(row->FindGlyph(0x4F60), nullptr) << "drawn as the fallback glyph";
  note_glyphs("\u4F60\u597D", row);
  EXPECT_FALSE(glyphs_pending()) << "a character no font has is remembered";
  if (old != nullptr) {
    setenv("FONTCONFIG_FILE", saved.c_str(), 1);
  } else {
    unsetenv("FONTCONFIG_FILE");
  }
}

// The font lookup can hang (the configuration or a font cache on a network
// home whose server went away). A new atlas does not wait for the lookup it
// replaces: that one is left to end by itself, and the fonts are looked up
// afresh.
TEST_F(GlyphAtlas, AFontLookupThatHangsDoesNotHoldUpTheNextAtlas) {
  qd::testing::TempDir dir;
  const std::string fifo = dir.file("fonts.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const char* old = std::getenv("FONTCONFIG_FILE");
  const std::string saved = old != nullptr ? old : "";
  setenv("FONTCONFIG_FILE", fifo.c_str(), 1);
  make(1024);  // its lookup starts at once, and reads a configuration that never comes
  // Once the lookup has opened the configuration, it waits in its read.
  int writer = -1;
  for (int i = 0; i < 6000 && writer < 0; ++i) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "the lookup did not open its configuration";
  if (old != nullptr) {
    setenv("FONTCONFIG_FILE", saved.c_str(), 1);
  } else {
    unsetenv("FONTCONFIG_FILE");
  }
  EXPECT_TRUE(qd::pool_test::returns_in_time([&] { make(1024); })) << "the new atlas waited for the hanging lookup";
  // The hanging lookup ends; the new atlas has its fallback fonts.
  close(writer);
  note_glyphs("\u1EC7", body());
  EXPECT_EQ(add_pending_glyphs().added, 1u);
}

// ---------------------------------------------------------------------------
// The shown form of outside text.

TEST(ShownText, LongTextsAreCutToABoundedNumberOfCharacters) {
  std::string storage;
  const std::string short_text(999, 'a');
  EXPECT_EQ(bounded_text(short_text, storage).data(), short_text.data()) << "a short text is not copied";
  const std::string exact(1000, 'x');
  EXPECT_EQ(bounded_text(exact, storage), exact);
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "\u4F60";  // 4,500 bytes, 1,500 characters
  const std::string_view cut = bounded_text(wide, storage);
  EXPECT_EQ(cut.size(), 1000u * 3 + 3);
  EXPECT_TRUE(cut.ends_with("\u4F60\u2026"));
  const std::string megabyte(1 << 20, 'm');
  EXPECT_EQ(bounded_text(megabyte, storage, 10), "mmmmmmmmmm\u2026");
}

class ShownLayout : public GlyphAtlas {};

TEST_F(ShownLayout, AOneLineTextIsCutToWhatFitsItsColumn) {
  ImFont* f = body();
  const std::string megabyte(1 << 20, 'W');
  const std::string_view fit = fitting_prefix(f, 14, megabyte, 100);
  const float w = f->CalcTextSizeA(14, FLT_MAX, 0, fit.data(), fit.data() + fit.size()).x;
  EXPECT_GE(w, 100.0f) << "the last character is cut by the clip, not left out";
  EXPECT_LT(w - f->CalcTextSizeA(14, FLT_MAX, 0, "W").x, 100.0f);
  EXPECT_EQ(fitting_prefix(f, 14, "Kick", 500), "Kick");
  EXPECT_EQ(fitting_prefix(f, 14, "Kick", 0), "");
  // Multi-byte characters are never split.
  const std::string han = "\u4F60\u4F60\u4F60\u4F60\u4F60\u4F60";
  EXPECT_EQ(fitting_prefix(f, 14, han, 10).size() % 3, 0u);
}

TEST_F(ShownLayout, WrappedTextHasAtMostTheLinesAllowedAndEndsInAnEllipsis) {
  ImFont* f = body();
  std::string comment;
  for (int i = 0; i < 3000; ++i) comment += "word ";
  const std::string shown = wrapped_text(f, 13, comment, 200, 4);
  const std::vector<std::string_view> lines = wrap_lines(f, 13, shown, 200);
  ASSERT_EQ(lines.size(), 4u);
  for (std::string_view l : lines) EXPECT_LE(f->CalcTextSizeA(13, FLT_MAX, 0, l.data(), l.data() + l.size()).x, 200.0f);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  // A title without blanks is broken where it must.
  const std::string title(8000, 'T');
  EXPECT_EQ(wrap_lines(f, 16, wrapped_text(f, 16, title, 150, 3), 150).size(), 3u);
  // Short texts and line feeds stay as they are.
  EXPECT_EQ(wrapped_text(f, 13, "Drum loop", 200, 4), "Drum loop");
  EXPECT_EQ(wrapped_text(f, 13, "one\ntwo", 200, 4), "one\ntwo");
  EXPECT_EQ(wrapped_text(f, 13, "one\ntwo\nthree", 200, 2), "one\ntwo\u2026");
}

}  // namespace

// ---------------------------------------------------------------------------
// Files with tags of a megabyte, in the whole window.

namespace fs = std::filesystem;

// The application headless, with the program's fonts, a settings folder of
// its own and workers that only record their jobs.
class LongTexts : public ::testing::Test {
 protected:
  LongTexts()
      : xdg_("XDG_CONFIG_HOME", dir_.path().string()),
        appdata_("APPDATA", nullptr),
        profile_("USERPROFILE", (dir_.path() / "home").string()) {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "quillendrift");
    qd::testing::write_bytes((dir_.path() / "quillendrift" / "config.json").string(), R"({"check_updates": false})");
  }

  // One frame; every window's draw list must stay indexable with 16 bits
  // (ImGui asserts otherwise, which ends the program).
  void frame(App& app) {
    imgui_.app_frame(app);
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int i = 0; i < dd->CmdListsCount; ++i) {
      EXPECT_LT(dd->CmdLists[i]->VtxBuffer.Size, 65536) << dd->CmdLists[i]->_OwnerName;
    }
    while (glyphs_pending()) add_pending_glyphs();
  }

  // Every tab of the central, meter and browser panels.
  void every_tab(App& app) {
    for (CentralTab t : {CentralTab::FileList, CentralTab::ExportSlicing, CentralTab::Settings}) {
      app.central_tab = t;
      frame(app);
    }
    app.central_tab = CentralTab::FileList;
    for (std::uint8_t v = 0; v < kMeterViewCount; ++v) {
      app.config.meter_view = v;
      frame(app);
    }
    app.config.meter_view = 0;
    for (BrowserTab t : {BrowserTab::Browser, BrowserTab::Favorites, BrowserTab::History}) {
      app.browser_tab = t;
      frame(app);
    }
    app.browser_tab = BrowserTab::Browser;
  }

  qd::testing::TempDir dir_;
  qd::testing_support::ScopedEnv xdg_, appdata_, profile_;
  qd::testing::FakeAudioOutput audio_;
  qd::testing::FakeWorkers workers_;
  qd::testing::HeadlessImGui imgui_{ImVec2(2000, 990), true};
};

TEST_F(LongTexts, MegabyteTagsInEveryTabAndTheFileList) {
  if (!qd::testing::have_program("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  const fs::path music = dir_.path() / "music";
  fs::create_directories(music);
  // A title of a megabyte without blanks, the others with words.
  std::string words;
  while (words.size() < (1u << 20)) words += "long comment words ";
  const std::string meta_file = (dir_.path() / "meta.txt").string();
  qd::testing::write_bytes(meta_file, ";FFMETADATA1\ntitle=" + std::string(1 << 20, 'T') + "\nartist=" + words +
                                          "\nalbum=" + words + "\ncomment=" + words + "\n");
  std::vector<fs::path> files;
  for (const char* ext : {"mp3", "flac", "wav"}) {
    files.push_back(music / (std::string("long.") + ext));
    ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-i", meta_file,
                                   "-map_metadata", "1", "-ac", "2", files.back().string()}),
              0);
  }
  ASSERT_EQ(qd::testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", "2",
                                 (music / "normal.wav").string()}),
            0);

  auto app = App::create_with(audio_, nullptr, nullptr, music);
  ASSERT_EQ(app->entries.size(), 4u);
  for (const FileEntry& e : app->entries) {
    Result<TrackMeta> meta = read_track_meta(e.path.string());
    ASSERT_TRUE(meta) << e.path;
    if (e.path.stem() == "long") {
      EXPECT_GE(meta->title.size(), 100000u) << e.path << ": the tag reaches the window whole";
      EXPECT_GE(meta->comment.size(), 100000u) << e.path;
    }
    ASSERT_FALSE(app->tx.send(msg::Metadata{app->folder_gen, e.path, *meta}));
  }
  // The long error texts and release notes of a failed update on top.
  app->status = words;
  Release release;
  release.version = "1.0";
  release.notes = words;
  release.notes_en = words;
  app->update_release = release;
  app->show_update = true;
  app->update_state = UpdateState::failed(words);
  frame(*app);

  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    const auto row = find_entry_by_path(*app, f);
    ASSERT_TRUE(row);
    msg::Loaded m = qd::testing::loaded_message(++app->load_gen, f, 0.5);
    m.result->meta = app->entries[*row].meta;
    ASSERT_FALSE(app->tx.send(std::move(m)));
    app->config.favorites.push_back(f);
    every_tab(*app);
    ASSERT_TRUE(app->loaded);
  }
}
