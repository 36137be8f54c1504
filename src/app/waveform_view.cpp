// The waveform view.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

void draw_waveform_panel(App&) {}

}  // namespace qd
