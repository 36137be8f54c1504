// The "Export / Slicing" tab.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"

namespace qd {

void export_slicing_tab(App&) {}

}  // namespace qd
