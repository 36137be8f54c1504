// The meter panel.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

void draw_meter_panel(App&) {}

}  // namespace qd
