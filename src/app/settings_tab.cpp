// The settings tab.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"

namespace qd {

void settings_tab(App&) {}

}  // namespace qd
