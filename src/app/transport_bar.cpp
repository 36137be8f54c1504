// The transport bar.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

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

}  // namespace qd
