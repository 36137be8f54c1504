// Where the export controls are in the real window: the same layout drawn
// headless, for the end-to-end tests and benchmarks that export slices by
// clicking.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "headless_layout.h"
#include "imgui_items.h"

namespace qd::testing {

struct ExportSpots {
  ImVec2 tab{-1, -1}, auto_markers{-1, -1}, slices{-1, -1};  // window coordinates
};

// The tab "Export / Slicing", "Auto markers" and "Export slices" of a window
// of `size` with the settings `config` and `file` (32 s) loaded.
inline ExportSpots export_spots(ImVec2 size, const std::filesystem::path& file, const std::string& config) {
  HeadlessLayout layout(size, config, file, 32.0);
  App& app = layout.app();
  ExportSpots spots;
  const auto frame = [&] { layout.frame(); };
  for (int i = 0; i < 5; ++i) frame();
  ItemFinder items(frame);
  if (auto r = items.rect("##central", {"tab", "Export / Slicing"})) spots.tab = r->GetCenter();
  app.central_tab = CentralTab::ExportSlicing;
  app.markers = {44100};
  for (int i = 0; i < 3; ++i) frame();
  std::string frame_window;
  for (ImGuiWindow* w : layout.gui().context()->Windows) {
    if (std::string_view(w->Name).find("export_frame") != std::string_view::npos && w->WasActive) frame_window = w->Name;
  }
  if (!frame_window.empty()) {
    if (auto r = items.rect(frame_window.c_str(), {"markers", "###auto"})) spots.auto_markers = r->GetCenter();
    if (auto r = items.rect(frame_window.c_str(), {"export_buttons", "###slices"})) spots.slices = r->GetCenter();
  }
  app.finish_saves(Clock::now() + std::chrono::seconds(10), true);
  return spots;
}

}  // namespace qd::testing
