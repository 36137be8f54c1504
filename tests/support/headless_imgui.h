// Test support: an ImGui context without renderer or window, whose frames
// draw the central panel in one full-size window.
#pragma once

#include <imgui.h>

#include "app/app.h"
#include "app/fonts.h"
#include "app/panels.h"

namespace qd::testing {

class HeadlessImGui {
 public:
  // `program_fonts`: the program's own fonts instead of ImGui's default, so
  // that texts, and with them the layout of the whole window, measure as in
  // the real window.
  explicit HeadlessImGui(ImVec2 size, bool program_fonts = false) {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60.0f;
    if (program_fonts) install_fonts(io.Fonts);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~HeadlessImGui() { ImGui::DestroyContext(ctx_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  ImGuiContext* context() const { return ctx_; }

  // One frame of the whole application, as the window draws it.
  void app_frame(App& app) {
    FrameIo io;
    ImGui::NewFrame();
    app.update(io);
    ImGui::Render();
  }

  void frame(App& app) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    central_panel(app);
    ImGui::End();
    ImGui::Render();
  }

 private:
  ImGuiContext* ctx_;
};

}  // namespace qd::testing
