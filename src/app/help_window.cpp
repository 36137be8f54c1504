// The help window's text and body.
#include <imgui.h>

#include "app/fonts.h"
#include "app/update_windows.h"

namespace qd {

std::string help_text_for_display() {
  std::string text(embedded_text(EmbeddedText::Help, ui_language()));
  constexpr std::string_view kPlaceholder = "{VERSION}";
  // The search resumes behind the inserted version, not at its start, so a version that itself
  // held the placeholder could not make the loop run forever.
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + kRunningVersion.size())) {
    text.replace(at, kPlaceholder.size(), kRunningVersion);
  }
  return text;
}

void readme_window_body(const std::string& text, const ThemePalette& palette) {
  ImGui::BeginChild("readme_text", ImVec2(0.0f, 0.0f), false);
  {
    FontScope f(FontFamily::Proportional, 12.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, palette[8]);
    // Position 0 wraps at the child's right edge, so the text follows the window's width;
    // TextUnformatted then draws percent signs as they stand.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();
}

}  // namespace qd
