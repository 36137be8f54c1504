// The main window's X11 id, for other programs' dialogs that belong to it.
// On its own because the window system's header brings Xlib's macros.
#include <SDL.h>
#include <SDL_syswm.h>

#include <string>

namespace qd {

std::string x11_window_id(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return {};
#if defined(SDL_VIDEO_DRIVER_X11)
  if (info.subsystem == SDL_SYSWM_X11) return std::to_string(static_cast<unsigned long>(info.info.x11.window));
#endif
  return {};
}

}  // namespace qd
