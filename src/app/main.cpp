// The program's entry point: the registration options, the path to open,
// the window geometry, and the window's event loop.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_entry.h"
#include "app/assets.h"
#include "app/settings_tab.h"
#include "app/startup.h"
#include "app/window.h"
#include "text/result.h"

#include "config/config.h"
#include "platform/process.h"
#include "shell/shell.h"

namespace qd {

namespace {

SavedGeometry saved_geometry() {
  SavedGeometry g;
  const Config c = Config::load();  // read for the geometry only, never kept
  g.layout_version = c.layout_version;
  g.window_size = c.window_size;
  g.window_maximized = c.window_maximized;
  g.window_pos = c.window_pos;
  return g;
}

// Ends the process without running static destructors: detached workers may
// still be running and use them.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

int run(int argc, char** argv) {
  std::vector<const char*> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));
  const StartRequest req = parse_command_line(args);
  if (req.mode == StartMode::Unregister) {
    unregister_file_types();  // failures are ignored: there may be nothing to remove
    return 0;
  }
  if (req.mode == StartMode::Register) {
    const std::string exe = current_executable_path();
    if (exe.empty()) return 1;
    return register_current_exe(exe).ok() ? 0 : 1;
  }

  // A software GL driver allocates and frees its per-frame buffers at the
  // top of the heap; with glibc's default trimming, every frame gives those
  // pages back to the system and has them zeroed again on the next (a fifth
  // of a playing window's CPU under llvmpipe). Blocks under 4 MiB come from
  // the heap, and up to 16 MiB stay at its top.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // Each arena keeps its own free memory; with one per worker thread, the
  // loads' buffers left free pieces in many of them (the Down key held over
  // long songs peaked 9 % above a build whose loads used fewer threads).
  // Four arenas keep the free memory where the next allocation finds it.
  mallopt(M_ARENA_MAX, 4);

  const WindowGeometry geometry = window_geometry(saved_geometry());
  WindowOptions options;
  options.width = geometry.width;
  options.height = geometry.height;
  options.maximized = geometry.maximized;
  options.position = geometry.position;
  options.icon_rgba = assets::app_icon_rgba();
  options.icon_size = assets::kIconSize;

  Result<std::unique_ptr<Window>> window = Window::create(options);
  if (!window.ok()) {
    std::fprintf(stderr, "Error: %s\n", window.error().c_str());
    return 1;
  }
  {
    AppInstance app = create_app((*window)->creation_context(), req.initial_path);
    (*window)->run(app.callbacks);
  }  // the application object goes before the window and its GL context
  window->reset();
  return 0;
}

}  // namespace

}  // namespace qd

int main(int argc, char** argv) { qd::finish(qd::run(argc, argv)); }
