// Costs of the window shell's pieces without a renderer: building the font
// atlas at start, and one frame of themed panels with icon buttons (the
// per-frame budget of an idle layout is 2 ms).
#include <benchmark/benchmark.h>

#include "app/fonts.h"
#include "app/icons.h"
#include "app/theme.h"

namespace {

void BM_FontAtlasBuild(benchmark::State& state) {
  for (auto _ : state) {
    ImFontAtlas atlas;
    // A context given an atlas doesn't own it, so DestroyContext leaves the atlas to its own
    // destructor at the end of the iteration. Creating and destroying the context are timed too.
    ImGuiContext* ctx = ImGui::CreateContext(&atlas);
    qd::install_fonts(&atlas);
    atlas.Build();
    benchmark::DoNotOptimize(atlas.TexPixelsAlpha8);
    state.counters["tex_w"] = atlas.TexWidth;
    state.counters["tex_h"] = atlas.TexHeight;
    ImGui::DestroyContext(ctx);
  }
}
BENCHMARK(BM_FontAtlasBuild)->Unit(benchmark::kMillisecond);

void BM_ThemedFrame(benchmark::State& state) {
  // CreateContext makes the new context current only when none is, which holds here because the
  // atlas benchmark destroys its own.
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // A null name keeps ImGui from reading or writing a layout file.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(2000, 990);
  io.DeltaTime = 1.0f / 60.0f;
  qd::install_fonts(io.Fonts);
  io.Fonts->Build();
  qd::apply_theme(true);
  const qd::ThemePalette p = qd::theme_palette(true);
  const char* panels[] = {"header", "status", "wave", "transport", "browser", "meter", "central"};
  for (auto _ : state) {
    ImGui::NewFrame();
    float y = 0;
    for (const char* id : panels) {
      // Seven panels 140 high stack to 980, inside the display height of 990, so none is clipped
      // away.
      ImGui::SetNextWindowPos(ImVec2(0, y));
      ImGui::SetNextWindowSize(ImVec2(2000, 140));
      ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration);
      for (int k = 0; k < 9; ++k) {
        qd::icon_button(p, static_cast<qd::IconKind>(k), k % 2 == 0, 32, 26, "hover");
        ImGui::SameLine();
      }
      {
        // The braces end f's lifetime before the star is painted and the window ends.
        qd::FontScope f(qd::FontFamily::Proportional, 20);
        ImGui::TextUnformatted("Select a file in the browser");
      }
      // Draw lists take screen coordinates, hence the panel's y: 280 + 60 = 340 in the third.
      qd::paint_star(ImGui::GetWindowDrawList(), 50, y + 60, 6, p[4], true);
      ImGui::End();
      y += 140;
    }
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_ThemedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
