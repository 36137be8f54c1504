// Test support: finding a widget of a headless ImGui frame by its id path and
// clicking it through ImGuiIO, and where a widget of the running window is.
// The rectangle is taken from ImGui's own navigation record: the item that
// holds the navigation id stores its rectangle in its window when it is
// drawn (relative to the window's content start).
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace qd::testing {

class ItemFinder {
 public:
  // `frame` draws one whole frame (NewFrame ... Render).
  explicit ItemFinder(std::function<void()> frame) : frame_(std::move(frame)) {}

  // The id of the item reached through the labels (PushID scopes, then the
  // widget's label) inside the window named `window`.
  static ImGuiID item_id(const char* window, std::initializer_list<const char*> path) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return 0;
    ImGuiID id = w->ID;
    for (const char* p : path) id = ImHashStr(p, 0, id);
    return id;
  }

  // The item's rectangle in screen space, or nothing when it was not drawn.
  std::optional<ImRect> rect(const char* window, std::initializer_list<const char*> path) {
    frame_();  // the window must exist before its id can be taken
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    target_ = item_id(window, path);
    target_window_ = w;
    if (!w || target_ == 0) return std::nullopt;
    w->NavRectRel[ImGuiNavLayer_Main] = ImRect(kUnset, kUnset, kUnset, kUnset);
    // The navigation id is set after NewFrame's own navigation update, which
    // would otherwise move it to the window's first item.
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePost;
    hook.UserData = this;
    hook.Callback = [](ImGuiContext* ctx, ImGuiContextHook* h) {
      auto* self = static_cast<ItemFinder*>(h->UserData);
      ctx->NavWindow = self->target_window_;
      ctx->NavId = self->target_;
      ctx->NavLayer = ImGuiNavLayer_Main;
    };
    const ImGuiID hook_id = ImGui::AddContextHook(GImGui, &hook);
    frame_();
    ImGui::RemoveContextHook(GImGui, hook_id);
    GImGui->NavId = 0;
    const ImRect r = w->NavRectRel[ImGuiNavLayer_Main];
    if (r.Min.x == kUnset && r.Max.x == kUnset) return std::nullopt;
    const ImVec2 o = w->DC.CursorStartPos;
    return ImRect(r.Min.x + o.x, r.Min.y + o.y, r.Max.x + o.x, r.Max.y + o.y);
  }

  // Moves the mouse onto the item's centre, presses and releases the left
  // button, and draws one more frame. Gives false when the item was not found.
  bool click(const char* window, std::initializer_list<const char*> path) {
    const std::optional<ImRect> r = rect(window, path);
    if (!r) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = r->GetCenter();
    frame_();
    io.MouseDown[0] = true;
    frame_();
    io.MouseDown[0] = false;
    frame_();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame_();
    return true;
  }

 private:
  static constexpr float kUnset = -1e9f;
  std::function<void()> frame_;
  ImGuiID target_ = 0;
  ImGuiWindow* target_window_ = nullptr;
};

// Where an item of the running window is drawn: ImGui records the rectangle
// of the item that holds the navigation id when it draws it. `start` asks for
// it in the next frame, `take` gives it after that frame.
class ItemProbe {
 public:
  void start(const char* window, std::initializer_list<const char*> path) {
    window_ = ImGui::FindWindowByName(window);
    ASSERT_NE(window_, nullptr) << window;
    id_ = qd::testing::ItemFinder::item_id(window, path);
    window_->NavRectRel[ImGuiNavLayer_Main] = ImRect(kUnset, kUnset, kUnset, kUnset);
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePost;
    hook.UserData = this;
    hook.Callback = [](ImGuiContext* ctx, ImGuiContextHook* h) {
      auto* self = static_cast<ItemProbe*>(h->UserData);
      ctx->NavWindow = self->window_;
      ctx->NavId = self->id_;
      ctx->NavLayer = ImGuiNavLayer_Main;
    };
    hook_ = ImGui::AddContextHook(GImGui, &hook);
  }
  std::optional<ImRect> take() {
    ImGui::RemoveContextHook(GImGui, hook_);
    GImGui->NavId = 0;
    const ImRect r = window_->NavRectRel[ImGuiNavLayer_Main];
    if (r.Min.x == kUnset) return std::nullopt;
    const ImVec2 o = window_->DC.CursorStartPos;
    return ImRect(r.Min.x + o.x, r.Min.y + o.y, r.Max.x + o.x, r.Max.y + o.y);
  }

 private:
  static constexpr float kUnset = -1e9f;
  ImGuiWindow* window_ = nullptr;
  ImGuiID id_ = 0;
  ImGuiID hook_ = 0;
};

}  // namespace qd::testing

namespace qd::testing {

// Every item that a frame submitted and ImGui did not clip, in submission
// order: its id, its window and the part of its rectangle that the window
// shows (the rectangle cut to the clip rectangle it was submitted under).
// Only binaries linked with tests/support/item_log.cpp (and the linker
// option that routes ImGui::ItemAdd through it, see src/app/CMakeLists.txt)
// record anything.
struct RecordedItem {
  ImGuiID id = 0;
  ImGuiWindow* window = nullptr;
  ImRect rect;
};

class ItemLog {
 public:
  // Starts recording into a fresh list; stops when the object goes.
  ItemLog();
  ~ItemLog();
  ItemLog(const ItemLog&) = delete;
  ItemLog& operator=(const ItemLog&) = delete;

  void clear() { items_.clear(); }
  const std::vector<RecordedItem>& items() const { return items_; }
  void add(const RecordedItem& item) { items_.push_back(item); }

 private:
  std::vector<RecordedItem> items_;
};

}  // namespace qd::testing
