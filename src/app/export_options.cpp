// The export settings row, the target-folder row and the target-folder query.
#include "app/export_options.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <span>

#include "app/app.h"
#include "app/glyphs.h"
#include "app/theme.h"
#include "i18n/i18n.h"
#include "mp3/mp3.h"
#include "platform/folder_picker.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr ImU32 kMissingLibraryTone = IM_COL32(235, 140, 60, 255);

std::string kbps_label(std::uint32_t kbps) { return fmt::format("{} kbit/s", kbps); }

// Width of a combo box that fits its widest entry.
float combo_width(std::initializer_list<const char*> texts) {
  float w = 0.0f;
  for (const char* t : texts) w = std::max(w, ImGui::CalcTextSize(t).x);
  return w + ImGui::GetFrameHeight() + ImGui::GetStyle().FramePadding.x * 2.0f;
}

// A combo box over `choices` that writes the picked one into `value`; the
// closed box shows `preview`, each entry of the open list `text(choice)`.
template <typename T, typename Text>
bool choice_combo(const char* id, float width, const std::string& preview, std::span<const T> choices, T& value,
                  Text text) {
  bool changed = false;
  ImGui::SetNextItemWidth(width);
  if (ImGui::BeginCombo(id, preview.c_str())) {
    for (const T choice : choices) {
      ImGui::PushID(static_cast<int>(choice));
      if (ImGui::Selectable(std::string(text(choice)).c_str(), value == choice) && value != choice) {
        value = choice;
        changed = true;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return changed;
}

bool format_combo(Settings& s) {
  // Entry texts are made only while the list is open: opening it loads the
  // MP3 library once and names MP3 by the outcome.
  return choice_combo<ExportFormat>("##fmt", combo_width({"OGG Vorbis"}), label(s.format), kExportFormats, s.format,
                                    [](ExportFormat f) -> std::string {
                                      if (f == ExportFormat::Mp3 && !mp3_available()) {
                                        return tr("MP3 (Bibliothek fehlt)", "MP3 (library missing)");
                                      }
                                      return label(f);
                                    });
}

bool depth_combo(Settings& s) {
  // 32-bit float only for WAV (the last entry).
  const std::span<const SampleDepth> offered =
      std::span(kSampleDepths).first(s.format == ExportFormat::Wav ? kSampleDepths.size() : 2);
  return choice_combo<SampleDepth>("##depth", combo_width({"32 Bit Float"}), label(s.depth), offered, s.depth,
                                   [](SampleDepth d) { return label(d); });
}

bool kbps_combo(Settings& s) {
  return choice_combo<std::uint32_t>("##kbps", combo_width({"320 kbit/s"}), kbps_label(s.mp3_kbps),
                                     kMp3KbpsChoices, s.mp3_kbps, kbps_label);
}

bool rate_combo(Settings& s) {
  return choice_combo<std::uint32_t>(
      "##rate", combo_width({"Rate: Original", "192000 Hz"}), rate_label(s.rate), kRateChoices, s.rate,
      [](std::uint32_t r) { return r == 0 ? std::string("Original") : fmt::format("{} Hz", r); });
}

}  // namespace

FolderPicker& folder_picker() {
  static FolderPicker picker = [](const FolderDialog& dialog, const std::atomic<bool>& stop) {
    return pick_folder(dialog, &stop);
  };
  return picker;
}

std::string folder_dialog_title() { return tr("Zielordner wählen", "Choose target folder"); }

std::string no_folder_dialog_text() {
  return tr("Kein Ordnerdialog vorhanden: bitte das Paket zenity (oder kdialog) installieren.",
            "No folder dialog available: install the package zenity (or kdialog).");
}

std::string rate_label(std::uint32_t rate) {
  if (rate == 0) return tr("Rate: Original", "Rate: original");
  return fmt::format("{} Hz", rate);
}

std::string target_folder_label(const std::optional<std::filesystem::path>& export_dir) {
  const std::string shown =
      export_dir ? text::utf8_lossy(export_dir->native()) : std::string(tr("wählen …", "choose …"));
  return fmt::format(fmt::runtime(tr("Zielordner: {}", "Target folder: {}")), shown);
}

void fit_depth_to_format(Settings& settings) {
  if (settings.format != ExportFormat::Wav && settings.depth == SampleDepth::Float32) {
    settings.depth = SampleDepth::Pcm24;
  }
}

bool export_options_ui(Settings& s, bool dark) {
  ImGui::PushID("export_options");
  bool changed = false;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Format:");
  ImGui::SameLine();
  changed |= format_combo(s);

  if (s.format == ExportFormat::Mp3 && !mp3_available()) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, kMissingLibraryTone);
    ImGui::TextUnformatted(mp3_missing_dll_message().c_str());
    ImGui::PopStyleColor();
  }
  if (s.format == ExportFormat::Wav || s.format == ExportFormat::Aiff || s.format == ExportFormat::Flac) {
    const SampleDepth before = s.depth;
    fit_depth_to_format(s);
    changed |= s.depth != before;
    ImGui::SameLine();
    changed |= depth_combo(s);
  }
  if (s.format == ExportFormat::Mp3) {
    ImGui::SameLine();
    changed |= kbps_combo(s);
  } else if (s.format == ExportFormat::Ogg) {
    ImGui::SameLine();
    auto sliders = style_sliders(dark);
    ImGui::SetNextItemWidth(140.0f);
    changed |= ImGui::SliderFloat(tr("Qualität###ogg_quality", "Quality###ogg_quality"), &s.ogg_quality, 0.0f,
                                  1.0f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
  }
  ImGui::SameLine();
  changed |= rate_combo(s);
  ImGui::SameLine();
  changed |= ImGui::Checkbox("Mono", &s.mono);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(110.0f);
  changed |= ImGui::DragFloat("##fade", &s.fade_ms, 0.1f, 0.0f, 50.0f, "%.0f ms Fade", ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopID();
  return changed;
}

bool target_folder_row(const std::optional<std::filesystem::path>& export_dir) {
  // The folder name is outside text: it is painted over a button with a
  // fixed id, so that "##" in a name neither cuts the text nor the id.
  const std::string label = target_folder_label(export_dir);
  const ShownText text(label);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 text_size = ImGui::CalcTextSize(text.begin(), text.end(), false);
  const bool clicked =
      ImGui::Button("###target_folder", ImVec2(text_size.x + pad.x * 2.0f, text_size.y + pad.y * 2.0f));
  const ImVec2 at = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y), ImGui::GetColorU32(ImGuiCol_Text),
                                      text.begin(), text.end());
  return clicked;
}

std::optional<std::filesystem::path> export_target_dir(App& app, FolderRequest request) {
  if (!app.config.export_dir) {
    app.ask_for_folder(request);
    return std::nullopt;
  }
  // The folder goes to the disk at once (on a worker, so that a held lock
  // or a slow disk never holds up the export), so that the next start knows
  // where an export cut short may have left a part.
  app.autosave_config(true);
  return app.config.export_dir;
}

bool take_picked_folder(PickedFolder picked, std::optional<std::filesystem::path>& export_dir, std::string& status) {
  if (picked.no_dialog) status = no_folder_dialog_text();
  if (!picked.folder) return false;
  export_dir = std::move(picked.folder);
  return true;
}

std::string folder_dialog_notice_text() {
  return tr("Ordner im Dialog wählen …", "Choose a folder in the dialog …");
}

bool folder_dialog_notice(bool dialog_open) {
  constexpr const char* kId = "###folder_dialog";
  if (dialog_open && !ImGui::IsPopupOpen(kId)) ImGui::OpenPopup(kId);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetWorkCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::BeginPopupModal(kId, nullptr, kFlags)) {
    ImGui::TextUnformatted(folder_dialog_notice_text().c_str());
    if (!dialog_open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // The window behind dims over a few frames; without input no frame would
  // follow to finish it.
  return dialog_open && GImGui->DimBgRatio < 1.0f;
}

}  // namespace qd
