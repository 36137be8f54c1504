// Panel bodies that show only the essentials so far: the loaded file and
// errors in the header, playback state in the transport bar, counts in the
// status bar.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

void header_panel(App& app) {
  if (app.load_error) {
    ImGui::TextUnformatted(app.load_error->c_str());
  } else if (app.loaded) {
    const std::string name = text::utf8_lossy(app.loaded->path.filename().string());
    ImGui::TextUnformatted(name.c_str());
  } else {
    ImGui::TextUnformatted(tr("Keine Datei geladen", "No file loaded"));
  }
  if (app.engine && app.engine->error()) {
    ImGui::SameLine();
    ImGui::TextUnformatted(app.engine->error()->c_str());
  }
}

void status_bar(App& app) { ImGui::TextUnformatted(app.status.c_str()); }

void draw_waveform_panel(App&) {}

void transport_bar(App& app) {
  if (!app.engine) return;
  const bool playing = app.engine->is_playing();
  if (ImGui::Button(playing ? "Pause###play" : "Play###play") && app.loaded) {
    if (playing) {
      app.engine->pause();
    } else {
      app.engine->play();
    }
  }
}

void browser_panel(App&) {}

void draw_meter_panel(App&) {}

void draw_windows(App&, FrameIo&) {}

}  // namespace qd
