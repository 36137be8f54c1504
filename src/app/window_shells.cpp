// The convert dialog, Info, Help, update and what's-new windows.
#include <imgui.h>

#include "app/app.h"
#include "app/panels.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

void draw_windows(App&, FrameIo&) {}

}  // namespace qd
