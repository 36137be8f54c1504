// Stand-in for the application object while it is not part of the build:
// the themed, empty main window.
#include "app/app_entry.h"
#include "app/fonts.h"
#include "app/theme.h"

namespace qd {

AppInstance create_app(const CreationContext&, std::optional<std::filesystem::path>) {
  install_fonts(ImGui::GetIO().Fonts);
  apply_theme(true);
  AppInstance app;
  app.callbacks.update = [](FrameIo&) {};
  return app;
}

}  // namespace qd
