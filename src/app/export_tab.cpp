// The "Export / Slicing" tab: export options, target folder, exports of the
// selection and of the slices between markers, the markers themselves, and
// the way into the convert dialog.
#include "app/export_tab.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/app.h"
#include "app/convert_dialog.h"
#include "app/export_options.h"
#include "app/panels.h"
#include "app/theme.h"
#include "export/export.h"
#include "export/naming.h"
#include "fft/markers.h"
#include "filelist/file_list.h"
#include "i18n/i18n.h"
#include "text/numeric.h"
#include "text/text.h"

namespace qd {

namespace {

// Draws the export tab and carries out what its buttons ask for. Clicks are collected in an
// ExportTabActions and applied after the rows are drawn, so the marker count and the labels agree
// within a frame. Both exports first need a target folder and then pass a job with its own data to
// App::run_export. The markers in App are shared by these steps and may be unsorted or repeated,
// because slice_boundaries puts a copy in order before cutting.
const DecodedTrack* loaded_track(const App& app) {
  return app.loaded && app.loaded->track ? app.loaded->track.get() : nullptr;
}

std::string shown_path(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

// The status line's text for a finished export of slices.
std::string slices_written_text(std::size_t ok, std::size_t failed, const std::filesystem::path& folder) {
  // Stays empty without failures; 8 written and 2 failed gives "8 slices written to", the folder
  // and ", 2 errors".
  const std::string suffix =
      failed > 0 ? fmt::format(fmt::runtime(tr(", {} Fehler", ", {} errors")), failed) : std::string();
  return fmt::format(fmt::runtime(tr("{} Slices geschrieben nach {}{}", "{} slices written to {}{}")), ok,
                     shown_path(folder), suffix);
}

}  // namespace

std::string loaded_file_stem(const App& app) {
  if (!app.loaded) return {};
  return split_loaded_file_name(app.loaded->path.native());
}

// Gives the cut points from 0 to `frames`, where each neighbouring pair is one slice. Markers 500,
// 200, 500, 0 and 1200 in a track of 1000 frames give 0, 200, 500, 1000, so three slices. The list
// is taken by value, so the caller's order is untouched.
std::vector<std::uint64_t> slice_boundaries(std::vector<std::uint64_t> markers, std::uint64_t frames) {
  std::sort(markers.begin(), markers.end());
  // unique removes only neighbouring duplicates, hence the sort before it.
  markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
  std::vector<std::uint64_t> bounds{0};
  for (std::uint64_t m : markers) {
    // A marker on 0 or on the last bound would make an empty slice, and one beyond the end would
    // break the rising order.
    if (m > 0 && m < frames) bounds.push_back(m);
  }
  bounds.push_back(frames);
  return bounds;
}

// Pads to at least three digits: number 7 of "loop" is "loop_007", number 1000 is "loop_1000".
std::string slice_stem(const std::string& stem, std::size_t number) { return fmt::format("{}_{:03}", stem, number); }

// The loaded file counts only when nothing is selected: three selected files and a loaded one give
// 3, not 4.
std::size_t convert_count(const App& app) { return std::max<std::size_t>(app.selected.size(), app.loaded ? 1 : 0); }

std::vector<std::filesystem::path> files_to_convert(const App& app) {
  std::vector<std::filesystem::path> files = selected_entries(app.entries, app.selected);
  if (app.selected.empty() && app.loaded) files.push_back(app.loaded->path);
  return files;
}

// The exports below run on threads of their own (App::exports): each
// takes the track (shared, never changed), the bounds and a copy of the
// settings, so that what the user does meanwhile changes nothing in it, and
// gives the status line's text for when its files are complete.

void export_selection(App& app) {
  const DecodedTrack* track = loaded_track(app);
  if (!track || !app.selection.active) return;
  const std::string stem = loaded_file_stem(app);
  // Without a folder the function ends here. When the request is carried out again, it starts from
  // the top and reads the selection as it is then.
  const std::optional<std::filesystem::path> folder = export_target_dir(app, FolderRequest::ExportSelection);
  if (!folder) return;
  app.status = tr("Auswahl wird exportiert …", "Exporting the selection …");
  // A name too long for the folder loses characters of the file's own
  // stem, never its "_cut".
  static constexpr std::string_view kTail = "_cut";
  // Captures the owning pointer under the name of the raw one above, so the track outlives a
  // change of the loaded file.
  app.run_export([track = app.loaded->track, start = app.selection.start, end = app.selection.end,
                  settings = app.config.export_settings, folder = folder->native(),
                  stem = stem + std::string(kTail)](const std::atomic<bool>&) {
    // kTail is static, so the lambda can use it without capturing it. Its size, 4, marks the end
    // of the stem that must survive shortening.
    const Result<std::string> written =
        export_to_new_file(*track, start, end, settings, folder, stem, nullptr, kTail.size());
    return written ? fmt::format(fmt::runtime(tr("Geschrieben: {}", "Written: {}")), text::utf8_lossy(*written))
                   : fmt::format(fmt::runtime(tr("Fehler: {}", "Error: {}")), written.error());
  });
}

void export_slices(App& app) {
  const DecodedTrack* track = loaded_track(app);
  if (!track) return;
  const std::string stem = loaded_file_stem(app);
  std::vector<std::uint64_t> bounds = slice_boundaries(app.markers, track->frames());
  const std::optional<std::filesystem::path> folder = export_target_dir(app, FolderRequest::ExportSlices);
  if (!folder) return;
  // There is one bound more than slices. The count is read before the bounds are moved into the
  // job below.
  app.status = fmt::format(fmt::runtime(tr("{} Slices werden exportiert …", "Exporting {} slices …")),
                           bounds.size() - 1);
  app.run_export([track = app.loaded->track, bounds = std::move(bounds), settings = app.config.export_settings,
                  folder = *folder, stem](const std::atomic<bool>&) {
    // Every slice is rendered first; then all of them reach the disk in one
    // flush and take their names together.
    std::size_t ok = 0, failed = 0;
    ExportBatch batch(folder.native());
    // Slice i lies between bounds i-1 and i, so the numbers in the names start at 1.
    for (std::size_t i = 1; i < bounds.size(); ++i) {
      const std::string slice = slice_stem(stem, i);
      // The last argument is the length of the number part, 4 for "_007". Keeping it whole keeps
      // the names of shortened slices apart.
      const Status st = batch.add(*track, bounds[i - 1], bounds[i], settings, slice, nullptr, slice.size() - stem.size());
      if (!st) ++failed;
    }
    // Successes are counted only here, since a slice has its final name only after the commit. The
    // conditional picks the counter that ++ raises.
    for (const Result<std::string>& r : batch.commit()) ++(r ? ok : failed);
    return slices_written_text(ok, failed, folder);
  });
}

void auto_markers(App& app) {
  const DecodedTrack* track = loaded_track(app);
  if (!track) return;
  // Replaces the whole list, including markers set by hand.
  app.markers = detect_auto_markers(*track, app.auto_marker_sensitivity);
}

void marker_here(App& app) {
  if (!app.loaded || !app.engine) return;
  // Appended at the end even if playback stands before earlier markers; slice_boundaries sorts
  // later.
  app.markers.push_back(saturate_cast<std::uint64_t>(app.engine->position()));
}

void export_buttons_row(App& app, ExportTabActions& actions) {
  ImGui::PushID("export_buttons");
  ImGui::BeginDisabled(!app.selection.active);
  if (ImGui::Button(tr("Auswahl exportieren###sel", "Export selection###sel"))) actions.export_selection = true;
  ImGui::EndDisabled();

  ImGui::SameLine();
  // export_slices has no such check itself: without markers it would write the whole track as one
  // slice.
  ImGui::BeginDisabled(app.markers.empty());
  // The count changes the visible label, while ImGui takes the id from the part after ###, so the
  // button stays the same one.
  const std::string slices =
      fmt::format(fmt::runtime(tr("Slices exportieren ({})###slices", "Export slices ({})###slices")),
                  app.markers.size() + 1);
  if (ImGui::Button(slices.c_str())) actions.export_slices = true;
  ImGui::EndDisabled();

  ImGui::SameLine();
  const std::size_t n = convert_count(app);
  ImGui::BeginDisabled(n == 0);
  const std::string convert =
      fmt::format(fmt::runtime(tr("Dateien konvertieren … ({})###convert", "Convert files … ({})###convert")), n);
  if (ImGui::Button(convert.c_str())) actions.convert = true;
  ImGui::EndDisabled();
  ImGui::PopID();
}

void markers_row(App& app, ExportTabActions& actions) {
  ImGui::PushID("markers");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(tr("Marker:", "Markers:"));
  ImGui::SameLine();
  {
    auto sliders = style_sliders(app.config.dark);
    ImGui::SetNextItemWidth(160.0f);
    // Moving the slider leaves the markers alone; the value is used at the next click on the auto
    // marker button.
    ImGui::SliderFloat(tr("Empfindlichkeit###sensitivity", "Sensitivity###sensitivity"),
                       &app.auto_marker_sensitivity, 0.0f, 1.0f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
  }
  ImGui::SameLine();
  if (ImGui::Button(tr("Auto-Marker###auto", "Auto markers###auto"))) actions.auto_markers = true;
  ImGui::SameLine();
  if (ImGui::Button(tr("Marker hier (M)###here", "Marker here (M)###here"))) actions.marker_here = true;
  ImGui::SameLine();
  if (ImGui::Button(tr("Marker löschen###delete", "Delete markers###delete"))) actions.delete_markers = true;
  ImGui::PopID();
}

// The order matters if several flags are set: the exports copy the markers before the later steps
// replace, extend or clear them.
void apply_export_tab_actions(App& app, const ExportTabActions& a) {
  if (a.choose_folder) app.ask_for_folder(FolderRequest::TargetFolder);
  if (a.export_selection) export_selection(app);
  if (a.export_slices) export_slices(app);
  if (a.convert) open_convert_dialog(app, files_to_convert(app));
  if (a.auto_markers) auto_markers(app);
  if (a.marker_here) marker_here(app);
  if (a.delete_markers) app.markers.clear();
}

void export_slicing_tab(App& app) {
  // New in each frame, so one click is carried out once.
  ExportTabActions actions;
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  export_options_ui(app.config.export_settings, app.config.dark);
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  if (target_folder_row(app.config.export_dir)) actions.choose_folder = true;
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  export_buttons_row(app, actions);
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  markers_row(app, actions);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  // Built before the actions run, so a marker added by this frame's click is counted from the next
  // frame on.
  const std::string count = fmt::format(fmt::runtime(tr("{} Marker. Slices entstehen zwischen den Markern.",
                                                        "{} markers. Slices are created between the markers.")),
                                        app.markers.size());
  ImGui::TextUnformatted(count.c_str());
  apply_export_tab_actions(app, actions);
}

}  // namespace qd
