// The header panel: the loaded file, its facts and the wordmark.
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

}  // namespace qd
