// The status bar.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

void status_bar(App& app) { ImGui::TextUnformatted(app.status.c_str()); }

}  // namespace qd
