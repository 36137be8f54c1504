// Records the items of headless ImGui frames for ItemLog. ImGui has no hook
// of its own for items in this build (its test-engine hooks are compiled
// out), so the test binary is linked with --wrap for ImGui::ItemAdd: every
// call from the widgets and from our panels comes here first.
#include <imgui.h>
#include <imgui_internal.h>

#include "imgui_items.h"

namespace {
qd::testing::ItemLog* active_log = nullptr;
}

extern "C" bool __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                                         ImGuiItemFlags extra_flags);

extern "C" bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* nav_bb,
                                                         ImGuiItemFlags extra_flags) {
  const bool shown = __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(bb, id, nav_bb, extra_flags);
  if (shown && id != 0 && active_log != nullptr) {
    ImGuiWindow* w = GImGui->CurrentWindow;
    ImRect r = bb;
    r.ClipWithFull(w->ClipRect);
    if (r.GetWidth() > 0.0f && r.GetHeight() > 0.0f) active_log->add({id, w, r});
  }
  return shown;
}

namespace qd::testing {

ItemLog::ItemLog() { active_log = this; }
ItemLog::~ItemLog() {
  if (active_log == this) active_log = nullptr;
}

}  // namespace qd::testing
