// The browser side panel: folder tree, favourites and history.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

void browser_panel(App&) {}

}  // namespace qd
