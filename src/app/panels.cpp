// The main window's panels: fixed ImGui windows laid out over the viewport
// like docked side panels, two of them resizable by dragging their edge.
#include "app/panels.h"

#include <algorithm>
#include <iterator>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/window.h"

namespace qd {

namespace {

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoFocusOnAppearing;

struct Margins {
  float left = 0, right = 0, top = 0, bottom = 0;
};

// One panel window at a fixed rectangle. `fill` is a palette entry or -1.
// Gives the height its content took (with the margins), for panels sized
// from their content.
template <typename Body>
float panel(App& app, const char* id, ImVec2 pos, ImVec2 size, Margins m, int fill, ImGuiWindowFlags extra,
            Body body) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  const ImU32 bg = fill >= 0 ? app.palette[static_cast<std::size_t>(fill)] : IM_COL32(0, 0, 0, 0);
  // The frame starts cleared to the window colour: a panel of that colour
  // need not paint its background again (a software renderer pays for every
  // pixel of it, every frame).
  if (bg == ImGui::GetColorU32(ImGuiCol_WindowBg)) extra |= ImGuiWindowFlags_NoBackground;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, bg);
  float used = 0.0f;
  if (ImGui::Begin(id, nullptr, kPanelFlags | extra)) {
    ImGui::SetCursorPos(ImVec2(m.left, m.top));
    const float inner_w = std::max(size.x - m.left - m.right, 1.0f);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(inner_w);
    body(ImVec2(inner_w, std::max(size.y - m.top - m.bottom, 1.0f)));
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    used = ImGui::GetItemRectSize().y + m.top + m.bottom;
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return used;
}

// A draggable edge between two panels; gives the drag distance this frame.
// Its window is exactly the handle: ImGui would grow it to the style's
// minimum window size (32 points), and the grown part would lie over the
// neighbouring panels and take their clicks.
float splitter(const char* id, ImVec2 pos, ImVec2 size, bool vertical) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
  float delta = 0.0f;
  if (ImGui::Begin(id, nullptr, kPanelFlags)) {
    // A window of no size (minimised) leaves the handle no room: the toolkit
    // refuses a button of no size.
    ImGui::InvisibleButton("##edge", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
      ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    }
    if (ImGui::IsItemActive()) delta = vertical ? ImGui::GetIO().MouseDelta.x : ImGui::GetIO().MouseDelta.y;
  }
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return delta;
}

}  // namespace

void layout_panels(App& app, FrameIo&) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 o = vp->WorkPos;
  const float W = vp->WorkSize.x, H = vp->WorkSize.y;
  App::PanelSizes& ps = app.panels;
  // A minimised window has no room: its panels are drawn at their least
  // sizes, and come back as the user left them.
  const App::PanelSizes kept = ps;
  const bool no_room = !(W >= 1.0f && H >= 1.0f);

  float top = o.y;
  float bottom = o.y + H;

  // "header": top, sized from its content.
  const float header_h = std::max(ps.header, 20.0f);
  ps.header = std::max(20.0f, panel(app, "##header", ImVec2(o.x, top), ImVec2(W, header_h), {8, 8, 4, 4}, 0, 0,
                                    [&](ImVec2) { header_panel(app); }));
  top += header_h;

  // "status": bottom, sized from its content.
  const float status_h = std::max(ps.status, 20.0f);
  bottom -= status_h;
  ps.status = std::max(20.0f, panel(app, "##status", ImVec2(o.x, bottom), ImVec2(W, status_h), {8, 8, 3, 3}, 1, 0,
                                    [&](ImVec2) { status_bar(app); }));

  // "wave": below the header, resizable, at least 150.
  const float transport_h = std::max(ps.transport, 20.0f);
  const float wave_max = std::max(150.0f, bottom - top - transport_h - 100.0f);
  ps.wave = std::clamp(ps.wave, 150.0f, wave_max);
  panel(app, "##wave", ImVec2(o.x, top), ImVec2(W, ps.wave), {}, -1, ImGuiWindowFlags_NoScrollWithMouse,
        [&](ImVec2) { draw_waveform_panel(app); });
  ps.wave = std::clamp(ps.wave + splitter("##wave_edge", ImVec2(o.x, top + ps.wave - 3), ImVec2(W, 6), false), 150.0f,
                       wave_max);
  top += ps.wave;

  // "transport": below the wave panel, sized from its content.
  ps.transport = std::max(20.0f, panel(app, "##transport", ImVec2(o.x, top), ImVec2(W, transport_h), {8, 8, 5, 5}, 0,
                                       0, [&](ImVec2) { transport_bar(app); }));
  top += transport_h;

  const float side_h = std::max(bottom - top, 1.0f);
  // The meter's place is fixed, so the browser's limit is known before
  // either is drawn; the browser's body still runs first.
  constexpr float kMeterWidth = 350.0f;
  const float meter_x = o.x + W - kMeterWidth;

  // "browser": left, resizable, at least 96.
  const float browser_max = std::max(96.0f, meter_x - o.x - 200.0f);
  ps.browser = std::clamp(ps.browser, 96.0f, browser_max);
  panel(app, "##browser", ImVec2(o.x, top), ImVec2(ps.browser, side_h), {}, 0, 0,
        [&](ImVec2) { browser_panel(app); });
  const float browser_w = ps.browser;
  ps.browser = std::clamp(
      ps.browser + splitter("##browser_edge", ImVec2(o.x + ps.browser - 3, top), ImVec2(6, side_h), true), 96.0f,
      browser_max);

  // "meter": right, exactly 350.
  panel(app, "##meter", ImVec2(meter_x, top), ImVec2(kMeterWidth, side_h), {}, -1, 0,
        [&](ImVec2) { draw_meter_panel(app); });

  // The central panel: the rest.
  panel(app, "##central", ImVec2(o.x + browser_w, top), ImVec2(meter_x - o.x - browser_w, side_h), {}, 0,
        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse, [&](ImVec2) { central_panel(app); });

  // The panels stay behind every other window, and the two handles in front
  // of the panels (and their scroll areas) on both sides of their edge.
  // Panels never come to the front by themselves; windows created later
  // (dialogs, menus) go in front of them all.
  static constexpr const char* kBackToFront[] = {"##central", "##meter", "##browser", "##transport", "##wave",
                                                 "##status", "##header", "##wave_edge", "##browser_edge"};
  for (auto it = std::rbegin(kBackToFront); it != std::rend(kBackToFront); ++it) {
    if (ImGuiWindow* w = ImGui::FindWindowByName(*it)) ImGui::BringWindowToDisplayBack(w);
  }
  if (no_room) ps = kept;
}

}  // namespace qd
