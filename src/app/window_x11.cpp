// What the main window needs of X11 itself: its id, for other programs'
// dialogs that belong to it, and noticing that it was destroyed from
// outside. On its own because the window system's header brings Xlib's
// macros.
#include <SDL.h>
#include <SDL_syswm.h>

#include <atomic>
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

#if defined(SDL_VIDEO_DRIVER_X11)

namespace {

// A window destroyed from outside (xdotool windowclose, a session manager
// that kills windows, a crashed window manager taking its frames along):
// every later request on it fails, and Xlib's default handler for a failed
// request ends the process at once, without the saves of a close. Failures
// that name the window are noted instead, and the window closes as with its
// close button.
std::atomic<unsigned long> g_window{0};
std::atomic<bool> g_lost{false};
XErrorHandler g_previous = nullptr;

// Whether a failure says that a window or drawable does not exist: the core
// codes, or one of an extension's own (OpenGL's drawables, input, present).
bool missing_drawable(const XErrorEvent& e) {
  return e.error_code == BadWindow || e.error_code == BadDrawable || e.error_code >= 128;
}

int on_x_error(Display* display, XErrorEvent* e) {
  const unsigned long ours = g_window.load();
  if (ours != 0 && e->resourceid == ours && missing_drawable(*e)) {
    g_lost.store(true);
    return 0;
  }
  // Once the window is gone, what SDL and OpenGL still ask of the things
  // that belonged to it fails as well.
  if (g_lost.load() && (missing_drawable(*e) || e->error_code == BadMatch)) return 0;
  return g_previous != nullptr ? g_previous(display, e) : 0;
}

// Keeps, of the raw X events, only the one that says the window is gone.
int keep_destruction(void*, SDL_Event* e) {
  if (e->type != SDL_SYSWMEVENT) return 1;
  const SDL_SysWMmsg* m = e->syswm.msg;
  if (m == nullptr || m->subsystem != SDL_SYSWM_X11) return 0;
  const XEvent& x = m->msg.x11.event;
  return x.type == DestroyNotify && x.xdestroywindow.window == g_window.load() ? 1 : 0;
}

}  // namespace

void install_x11_error_handler() {
  // Before SDL starts: SDL's own handler passes on to the one it found, and
  // puts it back when it quits (its last requests, on a window already gone,
  // fail then).
  if (XErrorHandler previous = XSetErrorHandler(on_x_error); previous != on_x_error) g_previous = previous;
}

void watch_x11_window(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  g_window.store(static_cast<unsigned long>(info.info.x11.window));
  g_lost.store(false);
  SDL_SetEventFilter(keep_destruction, nullptr);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

bool x11_window_destroyed(const SDL_Event& e) {
  if (e.type != SDL_SYSWMEVENT || e.syswm.msg == nullptr || e.syswm.msg->subsystem != SDL_SYSWM_X11) return false;
  const XEvent& x = e.syswm.msg->msg.x11.event;
  return x.type == DestroyNotify && x.xdestroywindow.window == g_window.load();
}

bool x11_window_lost() { return g_lost.load(); }

#else

void install_x11_error_handler() {}
void watch_x11_window(SDL_Window*) {}
bool x11_window_destroyed(const SDL_Event&) { return false; }
bool x11_window_lost() { return false; }

#endif

}  // namespace qd
