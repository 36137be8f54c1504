// The settings tab.
#include "app/settings_tab.h"

#include <errno.h>
#include <float.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app/app.h"
#include "app/assets.h"
#include "app/fonts.h"
#include "app/panels.h"
#include "app/theme.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "text/text.h"
#include "update/update.h"

namespace qd {

namespace {

constexpr float kHeadingSize = 15.0f;
constexpr float kNoteSize = 12.0f;

// ImGui adds the style's vertical item spacing after the dummy as after other items, so the
// visible gap is larger than `points`.
void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// Text at a size the atlas may not hold exactly: painted with the nearest
// baked font scaled to `size`, wrapped at the tab's right edge, with room
// reserved for it.
void sized_text(const char* s, float size, ImU32 colour) {
  ImFont* f = font(FontFamily::Proportional, size);
  if (!f) f = ImGui::GetFont();
  // At least 1, because a wrap width of 0 means no wrapping to ImGui, and a very narrow tab would
  // then get one long line.
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // Measured with the same font, size and wrap width as the AddText call below; if one differs,
  // the reserved room no longer matches the painted lines.
  const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, wrap, s);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(f, size, at, colour, s, nullptr, wrap);
  // Drawing through the draw list does not move the cursor. This dummy does, so the next item
  // lands below the text.
  ImGui::Dummy(extent);
}

void heading(const char* s, const ThemePalette& pal) { sized_text(s, kHeadingSize, pal[8]); }
void note(const char* s, const ThemePalette& pal) { sized_text(s, kNoteSize, pal[7]); }

// A note in the normal text size, wrapped at the tab's right edge.
void weak_label(const char* s, const ThemePalette& pal) {
  ImGui::PushStyleColor(ImGuiCol_Text, pal[7]);
  // A wrap position of 0 means the right edge of the content region. TextUnformatted takes the
  // string as it is, so a percent sign in a translation needs no escaping.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(s);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Keeps the next button on this line when it still fits, else starts a new
// line (the first button of a row passes first = true).
void wrap_before(const char* label, bool first) {
  if (first) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  // The width the button will have: the label without its "###" part, which the last argument
  // hides, plus the frame padding on both sides.
  const float width = ImGui::CalcTextSize(label, nullptr, true).x + style.FramePadding.x * 2.0f;
  // Measures from the last submitted item, so the call belongs directly between two buttons. If
  // that item ends at 300, with spacing 8 and a next button 108 wide, the result is 416: it stays
  // on the line when the content reaches to 416 or further. Otherwise nothing is done, as ImGui
  // starts a new line by itself.
  const float right = ImGui::GetItemRectMax().x + style.ItemSpacing.x + width;
  if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
}

void language_row(Config& config) {
  struct Choice {
    const char* code;
    const char* label;
  };
  // The part after "###" alone names the widget within the current ID scope, so a button keeps its
  // identity when its visible text changes with the language.
  const Choice choices[] = {
      {"auto", tr("Automatisch (System)###lang_auto", "Automatic (system)###lang_auto")},
      {"de", "Deutsch###lang_de"},
      {"en", "English###lang_en"},
  };
  std::optional<std::string_view> clicked;
  bool first = true;
  for (const Choice& c : choices) {
    if (!first) ImGui::SameLine();
    first = false;
    if (ImGui::RadioButton(c.label, config.language == c.code)) clicked = c.code;
  }
  // Applied only after the loop, so all the buttons of this frame are compared with the same
  // stored language. The view in `clicked` points to a string literal and stays valid.
  if (clicked) choose_language(config, *clicked);
}

void registration_row(App& app) {
  const char* labels[] = {
      tr("Als Audio-Programm registrieren###reg", "Register as audio program###reg"),
      tr("Desktop-Standard-Apps öffnen###default_apps", "Open desktop default apps###default_apps"),
      tr("Registrierung entfernen###unreg", "Remove registration###unreg"),
  };
  if (ImGui::Button(labels[0])) register_program(app);
  // Only where the desktop's settings for default applications are installed.
  if (default_apps_settings_command()) {
    wrap_before(labels[1], false);
    if (ImGui::Button(labels[1])) open_default_apps_settings();
  }
  // Works whether or not the default apps button was drawn, since wrap_before measures from
  // whichever button came last.
  wrap_before(labels[2], false);
  if (ImGui::Button(labels[2])) remove_registration(app);
}

void update_row(App& app) {
  // Read once, so the disabled state and the label agree for the whole row even if the click below
  // starts a check. Both labels share the ID "check_now", which keeps it one button to ImGui.
  const bool checking = app.update_state.kind == UpdateState::Kind::Checking;
  ImGui::BeginDisabled(checking);
  const char* label = checking ? tr("Prüfe …###check_now", "Checking …###check_now")
                               : tr("Jetzt nach Updates suchen###check_now", "Check for updates now###check_now");
  if (ImGui::Button(label)) start_update_check(app, true);
  ImGui::EndDisabled();
  ImGui::SameLine();
  // The format string is chosen at run time, so fmt cannot check it while compiling. Both
  // translations must keep exactly the placeholder that fits the argument; a malformed one throws
  // when the row is drawn.
  const std::string installed =
      fmt::format(fmt::runtime(tr("Installiert: {}", "Installed: {}")), kRunningVersion);
  // Centred on the button's line.
  const float offset = (ImGui::GetFrameHeight() - kNoteSize) * 0.5f;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
  note(installed.c_str(), app.palette);
}

}  // namespace

void choose_language(Config& config, std::string_view code) {
  // A click on the language already selected ends here, without calling set_language again.
  if (config.language == code) return;
  config.language = std::string(code);
  set_language(code);
}

Status register_current_exe(std::string_view exe_path) {
  const std::vector<std::uint8_t> icon = assets::app_icon_png();
  // Without icon data nothing is registered: the caller gets the system's text for ENOMEM as the
  // error.
  if (icon.empty()) return Status::failure(system_error_text(ENOMEM));
  return register_file_types(exe_path, icon);
}

// Both write files and run the desktop's database tool: on a worker, the
// status line tells how it went once it is done.
void register_program(App& app) {
  // The lambda captures nothing, so the work does not reach into App through it; the outcome
  // travels back only in the DesktopResult. Keep it that way when adding to it, as it runs beside
  // the interface.
  app.run_desktop_work([] {
    const std::string exe = current_executable_path();
    // An unknown executable path becomes an ordinary failure with the text for ENOENT, so both
    // kinds of error end in the same message below.
    const Status st = exe.empty() ? Status::failure(system_error_text(ENOENT)) : register_current_exe(exe);
    return App::DesktopResult{
        st ? std::string(tr("quillendrift ist registriert. Jetzt in den Desktop-Standard-Apps auswählen.",
                            "quillendrift is registered. Now select it in the desktop default apps."))
           : fmt::format(fmt::runtime(tr("Registrierung fehlgeschlagen: {}", "Registration failed: {}")), st.error()),
        std::nullopt};
  });
}

void remove_registration(App& app) {
  app.run_desktop_work([] {
    unregister_file_types();
    return App::DesktopResult{std::string(tr("Registrierung entfernt.", "Registration removed.")), std::nullopt};
  });
}

void clear_analysis_cache(App& app) {
  app.cache.clear();
  // The entries hold their analysis apart from the cache, so clearing the cache alone would leave
  // the old values in the list.
  for (FileEntry& e : app.entries) e.analysis.reset();
  app.status = tr("Analyse-Zwischenspeicher geleert.", "Analysis cache cleared.");
}

// Strips the address from the outside in: "user@host:443/path" becomes "user@host:443", then
// "host:443", then "host". The path, query and fragment must go before the search for "@", or one
// inside the path would be taken for the end of the user part.
std::string url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed host may contain colons, so it is cut at the bracket and not at the port:
  // "[v6]:443" gives "[v6]". With no closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

std::string update_check_note(std::string_view host) {
  return fmt::format(fmt::runtime(tr("Dabei wird nur die Versionsdatei von {} abgerufen; es werden keine Daten über "
                                     "dich oder deine Dateien übertragen.",
                                     "This only fetches the version file from {}; no data about you or your files "
                                     "is transmitted.")),
                     host);
}

// Builds the whole tab anew each frame from the configuration and the update state. Clicks act at
// once, in the middle of drawing, so text drawn earlier in the same frame shows the change only in
// the next one. PushID and PopID enclose all of it, so an early return in between would leave the
// ID stack unbalanced.
void settings_tab(App& app) {
  const ThemePalette& pal = app.palette;
  ImGui::PushID("settings");

  space(8.0f);
  heading(tr("Sprache", "Language"), pal);
  space(4.0f);
  language_row(app.config);

  space(14.0f);
  heading(tr("Desktop-Integration", "Desktop integration"), pal);
  space(4.0f);
  weak_label(tr("Damit quillendrift unter „Öffnen mit“ und in den Desktop-Standard-Apps erscheint, muss es einmal "
                "registriert werden.\nDie Registrierung gilt nur für deinen Benutzer, es sind keine "
                "Administratorrechte nötig.\nDen Standard selbst legt der Desktop fest: Öffnen mit → quillendrift → "
                "als Standard festlegen.",
                "To make quillendrift appear under “Open with” and in the desktop default apps, it has to be "
                "registered once.\nThe registration only applies to your user account, no administrator rights "
                "are needed.\nThe desktop itself decides the default: Open with → quillendrift → set as default."),
             pal);
  space(8.0f);
  registration_row(app);

  space(14.0f);
  heading("Updates", pal);
  space(4.0f);
  // Without an update server there is nothing to check at start: the box
  // stays empty and disabled, and the note below says why. The setting
  // itself is kept as it is.
  const bool server = has_update_server();
  // A stand-alone target for the checkbox, so that it can show an empty box without touching
  // config.check_updates.
  bool no_check = false;
  ImGui::BeginDisabled(!server);
  ImGui::Checkbox(tr("Beim Start nach einer neuen Version suchen###check_updates",
                     "Check for a new version at startup###check_updates"),
                  server ? &app.config.check_updates : &no_check);
  // The disabled part ends before update_row, so a missing server does not grey out the manual
  // check button.
  ImGui::EndDisabled();
  const std::string update_note = server ? update_check_note(url_host(update_base_url())) : no_update_server_text();
  note(update_note.c_str(), pal);
  update_row(app);

  space(14.0f);
  heading(tr("Analyse", "Analysis"), pal);
  space(4.0f);
  // ImGui writes the new value straight into the configuration when the box is clicked, so no code
  // follows for the change.
  ImGui::Checkbox(tr("Tonart und BPM für den geöffneten Ordner im Hintergrund berechnen###analyze_folder",
                     "Calculate key and BPM for the opened folder in the background###analyze_folder"),
                  &app.config.analyze_folder);
  note(tr("Die Dateien werden dazu vollständig gelesen (bei Netzlaufwerken kann das dauern). Ergebnisse werden "
          "zwischengespeichert.",
          "The files are read completely for this (this can take a while on network drives). Results are cached."),
       pal);
  if (ImGui::Button(tr("Zwischenspeicher leeren###clear_cache", "Clear cache###clear_cache"))) {
    clear_analysis_cache(app);
  }

  space(14.0f);
  heading(tr("Tastenkürzel", "Keyboard shortcuts"), pal);
  space(4.0f);
  // Plain text with no link to the key handling: a changed shortcut has to be edited here by hand,
  // in both languages.
  weak_label(tr("Leertaste  Play/Pause     Pos1  zum Anfang     L  Loop     M  Marker setzen     Esc  Auswahl "
                "aufheben\n↑ ↓  vorherige/nächste Datei     Mausrad  Zoom     Strg + Mausrad  verschieben     "
                "Doppelklick  Auswahl löschen",
                "Space  Play/Pause     Home  to start     L  Loop     M  Set marker     Esc  Clear selection\n↑ ↓  "
                "previous/next file     Mouse wheel  Zoom     Ctrl + mouse wheel  Scroll     Double-click  Clear "
                "selection"),
             pal);
  ImGui::PopID();
}

}  // namespace qd
