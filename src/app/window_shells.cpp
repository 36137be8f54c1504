// The windows over the panels: the convert dialog, Info, Help, the update
// window and the what's-new notice, in this order, each while its condition
// holds. Each body only raises requests; they are carried out here after the
// body has been drawn.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/convert_dialog.h"
#include "app/export_options.h"
#include "app/panels.h"
#include "app/update_windows.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr ImGuiWindowFlags kDialogFlags =
    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;

// Where the dialogs go. One that appears is centred in the main window;
// when two appear in the same frame (at start, the update window and the
// what's-new notice) they stand side by side about the centre, a third and
// more step down and to the right from it. A dialog already shown that no
// longer lies inside the main window (it shrank, or the dialog grew) is
// moved back in, its top-left corner first when it is larger.
class DialogPlacer {
 public:
  explicit DialogPlacer(int appearing) : appearing_(appearing) {}

  // Sets the next window's position for the dialog with this id ("###…").
  void place(const char* id) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImVec2 lo = vp->WorkPos;
    const ImVec2 hi(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y);
    const ImGuiWindow* w = ImGui::FindWindowByName(id);
    if (w == nullptr || !w->WasActive) {
      const ImVec2 c = vp->GetWorkCenter();
      const int i = seen_++;
      constexpr float kGap = 12.0f;
      if (appearing_ == 1) {
        ImGui::SetNextWindowPos(c, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
      } else if (i < 2) {
        ImGui::SetNextWindowPos(ImVec2(c.x + (i == 0 ? -kGap : kGap) * 0.5f, c.y), ImGuiCond_Always,
                                ImVec2(i == 0 ? 1.0f : 0.0f, 0.5f));
      } else {
        const float step = 30.0f * static_cast<float>(i - 1);
        ImGui::SetNextWindowPos(ImVec2(c.x + step, c.y + step), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
      }
      return;
    }
    const ImVec2 pos(std::max(lo.x, std::min(w->Pos.x, hi.x - w->Size.x)),
                     std::max(lo.y, std::min(w->Pos.y, hi.y - w->Size.y)));
    if (pos.x != w->Pos.x || pos.y != w->Pos.y) ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
  }

 private:
  int appearing_ = 0;
  int seen_ = 0;
};

// Whether the dialog with this id appears in this frame (it was not shown
// in the last one).
bool appearing(const char* id) {
  const ImGuiWindow* w = ImGui::FindWindowByName(id);
  return w == nullptr || !w->WasActive;
}

// The frame of the update and what's-new windows: a pale red fill, a red
// stroke of 1.5 points and a dark red title, the same in both themes.
class AlertFrame {
 public:
  AlertFrame() {
    ImGui::PushStyleColor(ImGuiCol_Text, kAlertTitle);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kAlertFill);
    ImGui::PushStyleColor(ImGuiCol_TitleBg, kAlertFill);
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, kAlertFill);
    ImGui::PushStyleColor(ImGuiCol_TitleBgCollapsed, kAlertFill);
    ImGui::PushStyleColor(ImGuiCol_Border, kAlertStroke);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f);
  }
  ~AlertFrame() {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(6);
  }
  AlertFrame(const AlertFrame&) = delete;
  AlertFrame& operator=(const AlertFrame&) = delete;
};

// ---- convert dialog ---------------------------------------------------------

void convert_window(App& app, DialogPlacer& placer) {
  if (!app.convert.files) return;
  const std::vector<std::string> names = convert_file_names(*app.convert.files);
  const bool was_running = app.convert.running;
  bool open = true;
  ConvertDialogRequests requests;
  placer.place("###convert");
  if (ImGui::Begin(tr("Dateien konvertieren###convert", "Convert files###convert"), &open, kDialogFlags)) {
    draw_convert_dialog(names, app.convert.files->size(), app.convert.running, app.convert.finished,
                        app.convert.done, app.convert.failed, app.config, app.palette, requests);
  }
  ImGui::End();
  if (requests.choose_folder) app.ask_for_folder(FolderRequest::TargetFolder);
  if (requests.start) start_conversion(app);
  // While a conversion runs the dialog stays until its last progress message.
  if (!was_running && (requests.close || !open)) app.convert.files.reset();
}

// ---- Info and help ------------------------------------------------------------

void info_window(App& app, DialogPlacer& placer) {
  if (!app.show_info) return;
  const std::vector<PackageRow> rows = package_list(embedded_package_list());
  AboutRequests requests;
  bool open = true;
  placer.place("###info");
  if (ImGui::Begin("Info###info", &open, kDialogFlags)) {
    draw_about_window(app.config.dark, app.start_images, app.palette[7], app.palette[8], rows, website_url(),
                      requests);
  }
  ImGui::End();

  const Language lang = ui_language();
  const bool de = lang == Language::German;
  if (requests.help) app.show_readme = true;
  // Written on a worker (the disk may be slow), opened once written.
  const auto write_and_open = [&app](std::string name, std::string text) {
    app.run_desktop_work([name = std::move(name), text = std::move(text)] {
      return App::DesktopResult{std::nullopt, write_licence_file(name, text)};
    });
  };
  if (requests.licence_agreement) {
    write_and_open(de ? "EULA.txt" : "EULA.en.txt", std::string(embedded_text(EmbeddedText::LicenceAgreement, lang)));
  }
  if (requests.third_party_licences) {
    write_and_open(de ? "THIRD_PARTY_LICENSES.txt" : "THIRD_PARTY_LICENSES.en.txt",
                   std::string(embedded_text(EmbeddedText::ThirdPartyLicences, lang)));
  }
  if (!open) app.show_info = false;
}

void readme_window(App& app, DialogPlacer& placer) {
  if (!app.show_readme) return;
  const std::string text = help_text_for_display();
  bool open = true;
  placer.place("###readme");
  ImGui::SetNextWindowSize(ImVec2(640.0f, 460.0f), ImGuiCond_FirstUseEver);
  if (ImGui::Begin(tr("Hilfe / README###readme", "Help / README###readme"), &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    readme_window_body(text, app.palette);
  }
  ImGui::End();
  if (!open) app.show_readme = false;
}

// ---- update and what's new -------------------------------------------------------

void update_window(App& app, FrameIo& io, DialogPlacer& placer) {
  if (!app.update_release || !app.show_update) return;
  const Release release = *app.update_release;
  const UpdateState state = app.update_state;
  UpdateWindowRequests requests;
  bool open = true;
  placer.place("###update");
  {
    AlertFrame frame;
    if (ImGui::Begin(tr("Update verfügbar###update", "Update available###update"), &open, kDialogFlags)) {
      draw_update_window(release, state, window_hooks().per_user_install(), requests);
    }
    ImGui::End();
  }

  if (requests.install && app.update_state.kind != UpdateState::Kind::Downloading) {
    app.update_state = UpdateState{UpdateState::Kind::Downloading, {}};
    if (!window_hooks().start_download(DownloadJob{release, app.tx, app.repaint})) {
      app.update_state = UpdateState::failed(
          tr("Download konnte nicht gestartet werden.", "The download could not be started."));
    }
  }
  if (requests.skip) app.config.skip_version = release.version;
  if (requests.later || requests.skip || !open) app.show_update = false;

  // Keep the spinner turning while the download runs.
  if (app.show_update && app.update_state.kind == UpdateState::Kind::Downloading) {
    io.repaint_after = std::min(io.repaint_after.value_or(0.05), 0.05);
  }
}

// The sections of the what's-new notice; none clears the request, so the
// notice never shows in this process.
std::vector<ChangelogSection> whats_new_sections(App& app) {
  if (!app.whats_new_since) return {};
  std::vector<ChangelogSection> sections = parse_changelog(embedded_text(EmbeddedText::Changelog, ui_language()));
  filter_changelog(sections, *app.whats_new_since);
  if (sections.empty()) app.whats_new_since.reset();
  return sections;
}

void whats_new_window(App& app, const std::vector<ChangelogSection>& sections, DialogPlacer& placer) {
  if (!app.whats_new_since) return;
  const std::string title = fmt::format(
      fmt::runtime(tr("Neu in quillendrift {}###whats_new", "What's new in quillendrift {}###whats_new")),
      kRunningVersion);
  bool open = true, close = false;
  placer.place("###whats_new");
  {
    AlertFrame frame;
    if (ImGui::Begin(title.c_str(), &open, kDialogFlags)) draw_updated_notice(sections, close);
    ImGui::End();
  }
  if (close || !open) app.whats_new_since.reset();
}

}  // namespace

void start_conversion(App& app) {
  if (!app.convert.files || app.convert.running) return;
  const std::optional<std::filesystem::path> dir = export_target_dir(app, FolderRequest::StartConversion);
  if (!dir) return;
  app.convert.running = true;
  app.convert.finished = false;
  app.convert.done = 0;
  app.convert.failed = 0;
  app.convert_stop = std::make_shared<ConvertStop>();
  ConvertJob job{*app.convert.files, *dir, app.config.export_settings, app.tx, app.repaint, app.convert_stop};
  // Without a worker no progress would ever arrive to end "running".
  if (!window_hooks().start_convert(std::move(job))) app.convert.running = false;
}

void draw_windows(App& app, FrameIo& io) {
  const std::vector<ChangelogSection> sections = whats_new_sections(app);
  int appear = 0;
  appear += app.convert.files && appearing("###convert");
  appear += app.show_info && appearing("###info");
  appear += app.show_readme && appearing("###readme");
  appear += app.update_release && app.show_update && appearing("###update");
  appear += app.whats_new_since && appearing("###whats_new");
  DialogPlacer placer(appear);
  convert_window(app, placer);
  info_window(app, placer);
  readme_window(app, placer);
  update_window(app, io, placer);
  whats_new_window(app, sections, placer);
}

}  // namespace qd
