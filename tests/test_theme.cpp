// Theme, icon and font behaviour in an ImGui context without a renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/assets.h"
#include "app/fonts.h"
#include "app/icons.h"
#include "app/theme.h"

namespace qd {
namespace {

// A headless ImGui context: input is fed through ImGuiIO, nothing is drawn.
struct Headless {
  ImGuiContext* ctx;
  // CreateContext makes the new context current only when there is none yet, so two of these must
  // not be alive at once: GetIO would configure the older one.
  explicit Headless(bool with_fonts = false) {
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither loads nor saves window settings, so no run depends on an
    // earlier one.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
    // Fonts have to be in the atlas before Build. With none added, Build puts in ImGui's default
    // font, which is enough for NewFrame.
    if (with_fonts) install_fonts(io.Fonts);
    io.Fonts->Build();
  }
  ~Headless() { ImGui::DestroyContext(ctx); }
  // Pairs with end_frame. The window covers the whole display, so any point inside 800 by 600 hits
  // it.
  void begin_frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
  }
  void end_frame() {
    ImGui::End();
    // Render completes the draw data, which can be read until the next NewFrame.
    ImGui::Render();
  }
};

// Takes 0xRRGGBB. The casts keep the low eight bits after each shift: 0x6ebef0 gives 0x6e, 0xbe
// and 0xf0.
Rgba hex(std::uint32_t v, std::uint8_t a = 255) {
  return Rgba{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), a};
}

// Brings a float colour to eight bits per channel, so that rounding in the floats does not decide
// a comparison.
Rgba rgba_of(const ImVec4& c) { return to_rgba(ImGui::ColorConvertFloat4ToU32(c)); }

TEST(Palette, BothSchemesEntryByEntry) {
  // ImGui blends with straight alpha: the translucent selection fill (given
  // premultiplied as 24,35,52 / 15,26,47 at alpha 55) is stored un-premultiplied.
  const std::array<Rgba, 18> dark = {
      hex(0x181a1e), hex(0x14161a), hex(0x101215), hex(0x6ebef0), hex(0xffaa3c), Rgba{111, 162, 241, 55},
      hex(0x2d2d2d), hex(0xb2b2b2), hex(0xebebeb), hex(0xe65a78), hex(0x78a0e6), hex(0x284164),
      hex(0x242424), hex(0x24282e), hex(0x2e3138), hex(0x969ba6), hex(0x284164), hex(0x6ebef0)};
  // The position in the table is the palette index that the icon tests use, as in p[4] or p[14].
  // The selection entry follows from the premultiplied values by 255 / 55: dark 24, 35, 52 become
  // 111, 162, 241, and light 15, 26, 47 become 70, 121, 218.
  const std::array<Rgba, 18> light = {
      hex(0xeef0f4), hex(0xe4e6eb), hex(0xfcfcfe), hex(0x246cb2), hex(0xd66e00), Rgba{70, 121, 218, 55},
      hex(0xd6d6d6), hex(0x505050), hex(0x0f0f0f), hex(0xc82855), hex(0x325ac8), hex(0xc6daf4),
      hex(0xe2e6ee), hex(0xdee2e8), hex(0xdee2e9), hex(0x5c6270), hex(0xc6daf4), hex(0x246cb2)};
  const ThemePalette pd = theme_palette(true), pl = theme_palette(false);
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(to_rgba(pd[i]), dark[i]) << "dark entry " << i;
    EXPECT_EQ(to_rgba(pl[i]), light[i]) << "light entry " << i;
  }
}

TEST(Style, ChangedSettingsAndDefaultsOtherwise) {
  Headless h;
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ImGuiStyle s = themed_style(dark);
    // A local style takes ImGui's own scheme for comparison and leaves the context's style alone.
    ImGuiStyle base;
    if (dark) ImGui::StyleColorsDark(&base); else ImGui::StyleColorsLight(&base);
    // Window and text repeat palette entries 0 and 8, the selection entry 11. The frame fill and
    // the hovered separator are colours of their own and must be kept in step by hand.
    EXPECT_EQ(rgba_of(s.Colors[ImGuiCol_WindowBg]), hex(dark ? 0x181a1e : 0xeef0f4));
    EXPECT_EQ(rgba_of(s.Colors[ImGuiCol_Text]), hex(dark ? 0xebebeb : 0x0f0f0f));
    EXPECT_EQ(rgba_of(s.Colors[ImGuiCol_FrameBg]), hex(dark ? 0x26282e : 0xf6f7f9));
    EXPECT_EQ(rgba_of(s.Colors[ImGuiCol_TextSelectedBg]), hex(dark ? 0x284164 : 0xc6daf4));
    EXPECT_EQ(rgba_of(s.Colors[ImGuiCol_SeparatorHovered]), hex(dark ? 0x4e4e4e : 0xaaaaaa));
    EXPECT_EQ(rgba_of(s.Colors[ImGuiCol_SeparatorActive]), hex(dark ? 0x6ebef0 : 0x246cb2));
    // At zero alpha nothing of the line shows, so the other channels are not compared.
    EXPECT_EQ(s.Colors[ImGuiCol_Border].w, 0.0f);
    EXPECT_EQ(s.Colors[ImGuiCol_Separator].w, 0.0f);
    // Widget fills stay the scheme's defaults.
    for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_Header, ImGuiCol_PopupBg}) {
      EXPECT_EQ(rgba_of(s.Colors[c]), rgba_of(base.Colors[c])) << ImGui::GetStyleColorName(c);
    }
  }
}

TEST(Style, FlippingTheSchemeLeavesNothingOfTheOther) {
  Headless h;
  // The light scheme goes first, so a colour that apply_theme(true) failed to set would still hold
  // its light value and differ below.
  apply_theme(false);
  apply_theme(true);
  const ImGuiStyle expected = themed_style(true);
  for (int c = 0; c < ImGuiCol_COUNT; ++c) {
    EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[c]), rgba_of(expected.Colors[c])) << ImGui::GetStyleColorName(c);
  }
}

TEST(Style, SliderColoursArePushedAndPopped) {
  Headless h;
  apply_theme(true);
  const ImVec4 before = ImGui::GetStyle().Colors[ImGuiCol_FrameBg];
  h.begin_frame();
  {
    // The light slider colours are pushed over the dark theme, so they cannot be mistaken for what
    // was there before. The object must keep its name: an unnamed temporary would pop them at
    // once.
    SliderStyle s = style_sliders(false);
    EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_FrameBg]), hex(0xcdd1d8));
    EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_FrameBgActive]), hex(0xaab6ca));
    EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_SliderGrabActive]), hex(0x465064));
    // A button among the sliders (the pitch reset) wears the same fills.
    EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_Button]), hex(0xcdd1d8));
    EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered]), hex(0xbec5d0));
    EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]), hex(0xaab6ca));
  }
  // The slider object went out of scope at the brace above and has restored the theme's colours.
  EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_FrameBg]), rgba_of(before));
  EXPECT_EQ(rgba_of(ImGui::GetStyle().Colors[ImGuiCol_Button]), rgba_of(themed_style(true).Colors[ImGuiCol_Button]));
  h.end_frame();  // an unbalanced push would assert here
}

TEST(IconColours, StatesOfBothSchemes) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ThemePalette p = theme_palette(dark);
    // An active loop button mixes the highlight into the button fill, hovered or not.
    const Rgba loop_bg = dark ? hex(0x7d5f3a) : hex(0xdbb690);
    // The expected fill fits 38 % of entry 4 over entry 14. For red in the dark scheme: 46 + 0.38
    // * (255 - 46) = 125, which is 0x7d.
    for (bool hovered : {false, true}) {
      const IconColors c = icon_colors(p, IconKind::Loop, true, hovered);
      EXPECT_EQ(to_rgba(c.background), loop_bg);
      EXPECT_EQ(c.symbol, p[4]);
    }
    struct Case {
      IconKind kind;
      bool active, hovered;
      // Palette indices of the expected background and symbol, not colours.
      int bg, sym;
    };
    // Active comes before hovered: the star is both and gets 16 and 17. An inactive icon gets 12
    // and 8 under the mouse, otherwise 14 and 15.
    for (const Case& k : {Case{IconKind::Play, true, false, 16, 17}, Case{IconKind::Star, true, true, 16, 17},
                          Case{IconKind::Loop, false, false, 14, 15}, Case{IconKind::Moon, false, true, 12, 8},
                          Case{IconKind::Stop, false, false, 14, 15}}) {
      const IconColors c = icon_colors(p, k.kind, k.active, k.hovered);
      EXPECT_EQ(c.background, p[k.bg]) << static_cast<int>(k.kind);
      EXPECT_EQ(c.symbol, p[k.sym]) << static_cast<int>(k.kind);
    }
  }
}

TEST(IconGeometry, UnitHasAFloor) {
  // The values fit 0.26 of the size with a floor of 5: 26 gives 6.76, while 19 would give 4.94 and
  // is lifted to 5.
  EXPECT_FLOAT_EQ(icon_unit(10), 5.0f);
  EXPECT_FLOAT_EQ(icon_unit(19), 5.0f);
  EXPECT_FLOAT_EQ(icon_unit(26), 6.76f);
}

TEST(IconGeometry, ArcAndStarPoints) {
  const std::vector<ImVec2> arc = arc_points(ImVec2(10, 20), 2.0f, -0.35f, 5.1792035f, 24);
  // 24 segments have 25 points, as both ends are included.
  ASSERT_EQ(arc.size(), 25u);
  EXPECT_NEAR(arc.front().x, 10 + 2 * std::cos(-0.35f), 1e-5);
  EXPECT_NEAR(arc.front().y, 20 + 2 * std::sin(-0.35f), 1e-5);
  EXPECT_NEAR(arc.back().x, 10 + 2 * std::cos(5.1792035f), 1e-5);
  EXPECT_NEAR(arc.back().y, 20 + 2 * std::sin(5.1792035f), 1e-5);  // about 296.7°: above and right
  // y grows downwards on screen, so a smaller y than the centre's means above it.
  EXPECT_LT(arc.back().y, 20.0f);

  const auto star = star_points(0, 0, 10);
  EXPECT_NEAR(star[0].x, 0, 1e-5);
  EXPECT_NEAR(star[0].y, -10, 1e-5);  // first tip straight above
  EXPECT_GT(star[2].x, 0);            // then clockwise on screen
  // Even points are the tips at the full radius, odd ones the notches at 0.42 of it. That is why
  // star[2] above is the second tip.
  for (int i = 0; i < 10; ++i) {
    const float r = std::hypot(star[i].x, star[i].y);
    EXPECT_NEAR(r, i % 2 == 0 ? 10.0f : 4.2f, 1e-4) << i;
  }
}

TEST(IconButton, ClickHoverAndPaint) {
  Headless h;
  const ThemePalette p = theme_palette(true);
  ImGuiIO& io = ImGui::GetIO();
  ImVec2 pos;
  IconResponse r;
  // The mouse state is set before begin_frame because NewFrame evaluates it. The cursor position
  // is read before the button is drawn and so is its top left corner.
  auto frame = [&](ImVec2 mouse, bool down) {
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    h.begin_frame();
    pos = ImGui::GetCursorScreenPos();
    r = icon_button(p, IconKind::Moon, false, 32, 26, "Theme");
    h.end_frame();
  };
  // The first frame only finds the button's place. ImGui looks for the hovered window among those
  // of earlier frames, so the window has to exist before the mouse enters it.
  frame(ImVec2(-100, -100), false);
  EXPECT_FALSE(r.hovered);
  // The middle of the 32 by 26 button.
  const ImVec2 inside(pos.x + 16, pos.y + 13);
  frame(inside, false);
  EXPECT_TRUE(r.hovered);
  EXPECT_FALSE(r.clicked);
  // Pressing alone is no click; the frame with the release reports it.
  frame(inside, true);
  EXPECT_FALSE(r.clicked);
  frame(inside, false);
  EXPECT_TRUE(r.clicked);
  // The hovered moon is cut with the hovered background, not the idle one.
  const ImDrawList* dl = nullptr;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i) {
    const ImDrawList* l = dd->CmdLists[i];
    // Each window has its own draw list, named after it. Only the test window's is examined, so
    // colours in other lists do not count.
    if (l->VtxBuffer.Size > 0 && l->_OwnerName && std::string_view(l->_OwnerName) == "test") dl = l;
  }
  ASSERT_NE(dl, nullptr);
  int hovered_bg = 0, idle_bg = 0;
  // Vertices carry packed colours that compare directly with palette entries: 12 is the hovered
  // fill, 14 the idle one. A single idle vertex would mean the moon's cut-out does not match its
  // background.
  for (const ImDrawVert& v : dl->VtxBuffer) {
    hovered_bg += v.col == p[12];
    idle_bg += v.col == p[14];
  }
  EXPECT_GT(hovered_bg, 0);
  EXPECT_EQ(idle_bg, 0);
}

TEST(Star, FilledHasNoOutlineAndOutlinedIsAClosedRing) {
  Headless h;
  h.begin_frame();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The list may already hold vertices of the window itself, so only the growth is counted.
  const int v0 = dl->VtxBuffer.Size;
  paint_star(dl, 100, 100, 10, IM_COL32(255, 170, 60, 255), true);
  const int filled = dl->VtxBuffer.Size - v0;
  const int v1 = dl->VtxBuffer.Size;
  dl->Flags &= ~ImDrawListFlags_AntiAliasedLines;  // plain quads: 4 vertices per segment
  paint_star(dl, 100, 100, 10, IM_COL32(255, 170, 60, 255), false);
  const int outlined = dl->VtxBuffer.Size - v1;
  h.end_frame();
  EXPECT_GT(filled, 0);
  // The ten star points plus the first one again close the ring: 10 segments with 4 vertices are
  // 40.
  EXPECT_EQ(outlined, 10 * 4);  // eleven points, ten segments
}

TEST(Fonts, EverySizeIsBakedWithTheSymbols) {
  Headless h(true);
  for (FontFamily fam : {FontFamily::Proportional, FontFamily::Monospace, FontFamily::Brand}) {
    for (float size : baked_sizes(fam)) {
      ImFont* f = font(fam, size);
      ASSERT_NE(f, nullptr);
      EXPECT_FLOAT_EQ(f->FontSize, size);
    }
  }
  // The nearest baked size stands in for one that is not baked.
  EXPECT_FLOAT_EQ(font(FontFamily::Proportional, 14.2f)->FontSize, 14.0f);
  EXPECT_FLOAT_EQ(text_style_font(TextStyle::Monospace)->FontSize, 13.0f);
  EXPECT_FLOAT_EQ(brand_font(30)->FontSize, 30.0f);
  // FindGlyph would return the fallback glyph for a missing character and hide the gap; this
  // variant returns null.
  EXPECT_NE(brand_font(30)->FindGlyphNoFallback(U'q'), nullptr);

  const char32_t symbols[] = {U'–', U'—', U'…', U'·', U'−', U'∞', U'≈', U'≤', U'≥', U'●', U'⚠',
                              U'\uFFFD', U'♯', U'♭', U'↑', U'↓', U'→', U'ä', U'ő', U'Ж', U'λ'};
  for (FontFamily fam : {FontFamily::Proportional, FontFamily::Monospace}) {
    for (float size : baked_sizes(fam)) {
      for (char32_t c : symbols) {
        EXPECT_NE(font(fam, size)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << "U+" << std::hex << static_cast<unsigned>(c) << " at " << size;
      }
    }
  }
  // Unlisted scripts are not baked: they would only grow the atlas.
  EXPECT_EQ(font(FontFamily::Proportional, 14)->FindGlyphNoFallback(0x0531), nullptr);  // Armenian
  EXPECT_LE(ImGui::GetIO().Fonts->TexWidth, 4096);
  EXPECT_LE(ImGui::GetIO().Fonts->TexHeight, 4096);

  // apply_theme also selects the default font, which needs the fonts installed first.
  apply_theme(true);
  EXPECT_EQ(ImGui::GetIO().FontDefault, text_style_font(TextStyle::Body));
}

TEST(Fonts, NothingBeforeInstalling) {
  Headless h;
  // The atlas is not empty here, as Build added ImGui's default font; font() still returns null
  // rather than that one.
  EXPECT_EQ(font(FontFamily::Proportional, 14), nullptr);
  FontScope scope(TextStyle::Small);  // harmless without fonts
}

TEST(Assets, LogoAndIconImages) {
  ASSERT_EQ(assets::app_icon_rgba().size(), 128u * 128 * 4);
  const int expected[] = {32, 48, 64, 96, 128, 192};
  int i = 0;
  for (const assets::LogoImage& img : assets::logo_images()) {
    SCOPED_TRACE(img.size);
    // The images have to come in rising order of size.
    EXPECT_EQ(img.size, expected[i++]);
    ASSERT_EQ(img.rgba.size(), static_cast<std::size_t>(img.size) * img.size * 4);
    const std::size_t s = static_cast<std::size_t>(img.size);
    // Byte 3 is the alpha of the first pixel.
    EXPECT_EQ(img.rgba[3], 0) << "corner transparent";
    // Alpha of the pixel in the middle row, a quarter of the width from the left. For size 32 this
    // is row 16, column 8: (16 * 32 + 8) * 4 + 3 = 2083.
    EXPECT_EQ(img.rgba[((s / 2) * s + s / 4) * 4 + 3], 255) << "tile opaque";
  }
  EXPECT_GT(assets::font_brand().size(), 1000u);
}

}  // namespace
}  // namespace qd
