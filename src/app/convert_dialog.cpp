// The convert dialog's body.
#include "app/convert_dialog.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/app.h"
#include "app/export_options.h"
#include "app/fonts.h"
#include "app/glyphs.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

namespace {

// Draws the body of the convert dialog and makes the texts and numbers it shows.
// open_convert_dialog puts a new file list into App::convert; draw_convert_dialog gets names,
// counts and flags as arguments and edits the export settings in the config in place. Clicks set
// flags in ConvertDialogRequests to true and nothing here sets them back, so the host passes a
// fresh one for each frame.
constexpr float kColumnWidth = 460.0f;
constexpr float kListMaxHeight = 110.0f;
constexpr ImU32 kFailedTone = IM_COL32(255, 128, 128, 255);

}  // namespace

void open_convert_dialog(App& app, std::vector<std::filesystem::path> files) {
  if (files.empty() || app.convert.running) return;
  app.convert.files = std::move(files);
  app.convert.done = 0;
  app.convert.failed = 0;
  app.convert.running = false;
  app.convert.finished = false;
}

std::vector<std::string> convert_file_names(std::span<const std::filesystem::path> files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& p : files) names.push_back(text::utf8_lossy(p.filename().native()));
  return names;
}

std::string convert_count_label(std::size_t count) {
  if (count == 1) return tr("1 Datei", "1 file");
  // The text is picked by language at run time, so fmt cannot check it while compiling;
  // fmt::runtime allows that.
  return fmt::format(fmt::runtime(tr("{} Dateien", "{} files")), count);
}

float convert_progress(std::uint64_t done, std::size_t count) {
  // An empty list divides by 1 instead of 0: 0 of 0 gives 0, 3 of 4 gives 0.75.
  const float f = static_cast<float>(done) / static_cast<float>(std::max<std::size_t>(count, 1));
  return std::min(f, 1.0f);
}

// `done` includes the failures: 10 done with 3 failed reads 7 ok, 3 errors.
std::string convert_result_line(std::uint64_t done, std::uint64_t failed) {
  // The worker never reports more failures than files handled; the
  // difference is still kept from wrapping around.
  const std::uint64_t ok = done >= failed ? done - failed : 0;
  return fmt::format(fmt::runtime(tr("Fertig: {} ok, {} Fehler", "Done: {} ok, {} errors")), ok, failed);
}

void convert_dialog_buttons(bool finished, bool running, ConvertDialogRequests& requests) {
  if (finished) {
    if (ImGui::Button(tr("Schließen###convert_close", "Close###convert_close"))) requests.close = true;
    // Leaves before BeginDisabled, so that each BeginDisabled still meets its EndDisabled.
    return;
  }
  ImGui::BeginDisabled(running);
  if (ImGui::Button(tr("Konvertieren###convert_start", "Convert###convert_start"))) requests.start = true;
  ImGui::SameLine();
  if (ImGui::Button(tr("Abbrechen###convert_cancel", "Cancel###convert_cancel"))) requests.close = true;
  ImGui::EndDisabled();
}

void draw_convert_dialog(std::span<const std::string> names, std::size_t count, bool running, bool finished,
                         std::uint64_t done, std::uint64_t failed, Config& config, const ThemePalette& palette,
                         ConvertDialogRequests& requests) {
  ImGui::PushID("convert_dialog");
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(kColumnWidth, 0.0f));  // the column's width
  ImGui::TextUnformatted(convert_count_label(count).c_str());

  {
    FontScope small(FontFamily::Proportional, 13.0f);
    const float line = ImGui::GetTextLineHeightWithSpacing();
    // Measured while the small font is active. With a line of 17 and a padding of 8, three names
    // need 67 points; six would need 118, so the list stays at 110 and scrolls.
    const float height = std::min(kListMaxHeight, line * static_cast<float>(names.size()) +
                                                      ImGui::GetStyle().WindowPadding.y * 2.0f);
    ImGui::BeginChild("files", ImVec2(kColumnWidth, height), false);
    ImGui::PushStyleColor(ImGuiCol_Text, palette[7]);
    for (const std::string& name : names) {
      const ShownText shown(name);
      ImGui::TextUnformatted(shown.begin(), shown.end());
    }
    ImGui::PopStyleColor();
    // ImGui wants EndChild whatever BeginChild returned.
    ImGui::EndChild();
  }

  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  // Options and folder are locked during a conversion, but can be changed again once it has
  // finished.
  ImGui::BeginDisabled(running);
  export_options_ui(config.export_settings, config.dark);
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  if (target_folder_row(config.export_dir)) requests.choose_folder = true;
  ImGui::EndDisabled();

  if (running || finished) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    const std::string overlay = fmt::format("{} / {}", done, count);
    // The bar stays after the end, with the result line below it.
    ImGui::ProgressBar(convert_progress(done, count), ImVec2(kColumnWidth, 0.0f), overlay.c_str());
    if (finished) {
      ImGui::PushStyleColor(ImGuiCol_Text, failed > 0 ? kFailedTone : palette[8]);
      ImGui::TextUnformatted(convert_result_line(done, failed).c_str());
      ImGui::PopStyleColor();
    }
  }

  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  convert_dialog_buttons(finished, running, requests);
  ImGui::EndGroup();
  ImGui::PopID();
}

}  // namespace qd
