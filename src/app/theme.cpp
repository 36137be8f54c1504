#include "app/theme.h"

#include <imgui_internal.h>

#include <array>

#include "app/fonts.h"

namespace qd {

namespace {

// ImGui blends with straight alpha, so the translucent selection fill, given
// as premultiplied bytes (r, g, b, 55), is stored divided by its alpha.
constexpr ImU32 straight_from_premultiplied(int r, int g, int b, int a) {
  auto un = [a](int c) { return static_cast<unsigned>((c * 255 * 2 + a) / (2 * a)); };  // rounded
  return IM_COL32(un(r), un(g), un(b), a);
}

constexpr ThemePalette kDark = {
    rgb_hex(0x181a1e), rgb_hex(0x14161a), rgb_hex(0x101215), rgb_hex(0x6ebef0), rgb_hex(0xffaa3c),
    straight_from_premultiplied(24, 35, 52, 55), rgb_hex(0x2d2d2d), rgb_hex(0xb2b2b2), rgb_hex(0xebebeb),
    rgb_hex(0xe65a78), rgb_hex(0x78a0e6), rgb_hex(0x284164), rgb_hex(0x242424), rgb_hex(0x24282e),
    rgb_hex(0x2e3138), rgb_hex(0x969ba6), rgb_hex(0x284164), rgb_hex(0x6ebef0),
};

constexpr ThemePalette kLight = {
    rgb_hex(0xeef0f4), rgb_hex(0xe4e6eb), rgb_hex(0xfcfcfe), rgb_hex(0x246cb2), rgb_hex(0xd66e00),
    straight_from_premultiplied(15, 26, 47, 55), rgb_hex(0xd6d6d6), rgb_hex(0x505050), rgb_hex(0x0f0f0f),
    rgb_hex(0xc82855), rgb_hex(0x325ac8), rgb_hex(0xc6daf4), rgb_hex(0xe2e6ee), rgb_hex(0xdee2e8),
    rgb_hex(0xdee2e9), rgb_hex(0x5c6270), rgb_hex(0xc6daf4), rgb_hex(0x246cb2),
};

ImVec4 col(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

}  // namespace

ThemePalette theme_palette(bool dark) { return dark ? kDark : kLight; }

ImGuiStyle themed_style(bool dark) {
  ImGuiStyle s;
  if (dark) {
    ImGui::StyleColorsDark(&s);
  } else {
    ImGui::StyleColorsLight(&s);
  }
  const ImVec4 none(0, 0, 0, 0);
  ImVec4* c = s.Colors;
  // Window and panel fill.
  c[ImGuiCol_WindowBg] = col(rgb_hex(dark ? 0x181a1e : 0xeef0f4));
  // Labels, separators and frames: no outline; text in the primary colour.
  c[ImGuiCol_Border] = none;
  c[ImGuiCol_BorderShadow] = none;
  c[ImGuiCol_Separator] = none;
  c[ImGuiCol_Text] = col(rgb_hex(dark ? 0xebebeb : 0x0f0f0f));
  // Outlines of hovered and pressed widgets (splitters, resize grips).
  const ImVec4 hovered_outline = col(rgb_hex(dark ? 0x4e4e4e : 0xaaaaaa));
  const ImVec4 active_outline = col(rgb_hex(dark ? 0x6ebef0 : 0x246cb2));
  c[ImGuiCol_SeparatorHovered] = hovered_outline;
  c[ImGuiCol_ResizeGripHovered] = hovered_outline;
  c[ImGuiCol_SeparatorActive] = active_outline;
  c[ImGuiCol_ResizeGripActive] = active_outline;
  // Text selection fill and outline.
  c[ImGuiCol_TextSelectedBg] = col(rgb_hex(dark ? 0x284164 : 0xc6daf4));
  c[ImGuiCol_NavHighlight] = col(rgb_hex(dark ? 0x6ebef0 : 0x246cb2));
  // Text fields and other sunken areas.
  c[ImGuiCol_FrameBg] = col(rgb_hex(dark ? 0x26282e : 0xf6f7f9));
  s.WindowBorderSize = 0.0f;
  return s;
}

void apply_text_styles() {
  if (ImFont* body = text_style_font(TextStyle::Body)) ImGui::GetIO().FontDefault = body;
}

void apply_theme(bool dark) {
  const ImGuiStyle next = themed_style(dark);
  ImGuiContext& g = *GImGui;
  if (g.ColorStack.empty()) {
    ImGui::GetStyle() = next;
  } else {
    // Called while widgets are drawn (the theme switch is a widget itself):
    // the colours they pushed stay until they pop them, and then give way to
    // the new theme's, not back to the old theme's they were pushed over.
    // The two themes differ in their colours only.
    std::array<bool, ImGuiCol_COUNT> pushed{};
    for (ImGuiColorMod& m : g.ColorStack) {
      if (!pushed[static_cast<std::size_t>(m.Col)]) m.BackupValue = next.Colors[m.Col];
      pushed[static_cast<std::size_t>(m.Col)] = true;
    }
    ImGuiStyle& style = ImGui::GetStyle();
    for (int c = 0; c < ImGuiCol_COUNT; ++c) {
      if (!pushed[static_cast<std::size_t>(c)]) style.Colors[c] = next.Colors[c];
    }
  }
  apply_text_styles();
}

SliderStyle::SliderStyle(bool dark) {
  const ImU32 fill = rgb_hex(dark ? 0x3a3f4a : 0xcdd1d8);
  const ImU32 fill_hovered = rgb_hex(dark ? 0x485060 : 0xbec5d0);
  const ImU32 fill_active = rgb_hex(dark ? 0x58647c : 0xaab6ca);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, fill);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fill_hovered);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fill_active);
  ImGui::PushStyleColor(ImGuiCol_SliderGrab, rgb_hex(dark ? 0x767c8a : 0x828892));
  ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, rgb_hex(dark ? 0xb9c1d2 : 0x465064));
  // Buttons among the sliders (the pitch reset) take the same fills.
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill_hovered);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill_active);
}

SliderStyle::~SliderStyle() { ImGui::PopStyleColor(8); }

}  // namespace qd
