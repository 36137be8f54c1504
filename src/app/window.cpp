#include "app/window.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/glyphs.h"

namespace qd {

// Shared between the window and every WindowWaker copy. Handles keep it
// alive; `alive` tells whether SDL may still be called, and `users` lets the
// window wait until no handle is inside SDL_PushEvent before shutting SDL down.
struct RepaintShared {
  Uint32 wake_type = 0;
  std::atomic<bool> alive{true};
  std::atomic<int> users{0};
  std::atomic<bool> pending{false};

  bool push(Uint32 type) {
    users.fetch_add(1);
    bool pushed = false;
    if (alive.load()) {
      SDL_Event e{};
      e.type = type;
      pushed = SDL_PushEvent(&e) > 0;
    }
    users.fetch_sub(1);
    return pushed;
  }

  void shut_down() {
    alive.store(false);
    while (users.load() != 0) std::this_thread::yield();
  }
};

void WindowWaker::request() const {
  if (!shared_) return;
  if (shared_->pending.exchange(true)) return;  // a wake-up is already queued
  if (!shared_->push(shared_->wake_type)) shared_->pending.store(false);
}

namespace {

// SIGTERM and SIGINT close the window like its close button. SDL's own
// handlers only take effect at its next event pump, which a sleeping loop
// never reaches, so a handler writes to a pipe and a small thread turns that
// into an SDL_QUIT event.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_terminate_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void install_signal_watch(std::shared_ptr<RepaintShared> shared) {
  if (g_signal_pipe[0] >= 0 || pipe(g_signal_pipe) != 0) return;
  std::thread([shared] {
    char byte;
    for (;;) {
      ssize_t n = read(g_signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      shared->push(SDL_QUIT);
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Uploads rows [y0, y1) of the atlas's RGBA pixels into the font texture.
void upload_font_rows(int y0, int y1) {
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (y1 <= y0 || atlas->TexPixelsRGBA32 == nullptr || atlas->TexID == nullptr) return;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(atlas->TexID)));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y0, atlas->TexWidth, y1 - y0, GL_RGBA, GL_UNSIGNED_BYTE,
                  atlas->TexPixelsRGBA32 + static_cast<std::size_t>(y0) * atlas->TexWidth);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

// Where the toolkit's windows drawn in the last frame are, how large they
// are, how far they are scrolled and how much their content took. A window
// that fits itself to its content (a dialog whose result line just appeared)
// takes its new size only in the frame after the content changed, and the
// content is laid out in that size one frame later still: while this changes
// from one frame to the next, the layout has not settled.
std::uint64_t layout_digest() {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  const auto mix_vec = [&mix](ImVec2 p) {
    mix(std::bit_cast<std::uint32_t>(p.x));
    mix(std::bit_cast<std::uint32_t>(p.y));
  };
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (!w->Active) continue;
    mix(w->ID);
    mix_vec(w->Pos);
    mix_vec(w->Size);
    mix_vec(w->Scroll);
    const ImVec2 start = w->DC.CursorStartPos;
    mix_vec(ImVec2(w->DC.CursorMaxPos.x - start.x, w->DC.CursorMaxPos.y - start.y));
    mix_vec(ImVec2(w->DC.IdealMaxPos.x - start.x, w->DC.IdealMaxPos.y - start.y));
  }
  return h;
}

// Frames drawn in a row only because the layout was still moving; beyond
// this, something changes every frame and waits for the next event.
constexpr int kMaxSettlingFrames = 4;

// Whether a widget of the toolkit holds the keyboard: a text field being
// edited (the toolkit says so from the frame after it took the keyboard),
// or any widget held active.
bool toolkit_keyboard() {
  return ImGui::GetCurrentContext() != nullptr && (ImGui::GetIO().WantTextInput || GImGui->ActiveId != 0);
}

double seconds_now() {
  return static_cast<double>(SDL_GetPerformanceCounter()) / static_cast<double>(SDL_GetPerformanceFrequency());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool video_driver_shows_window(std::string_view driver, const char* requested) {
  const std::string name = ascii_lower(driver);
  if (name != "offscreen" && name != "dummy") return true;
  if (requested == nullptr) return false;
  // SDL_VIDEODRIVER may name several drivers, separated by commas.
  std::string_view list(requested);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (ascii_lower(list.substr(0, comma)) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string no_display_error(const char* display, const char* wayland_display) {
  const bool x11 = display != nullptr && *display != '\0';
  const bool wayland = wayland_display != nullptr && *wayland_display != '\0';
  if (!x11 && !wayland) return "no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set";
  std::string named;
  if (x11) named = std::string("DISPLAY=") + display;
  if (wayland) named += std::string(x11 ? ", " : "") + "WAYLAND_DISPLAY=" + wayland_display;
  return "no display to show the window on: cannot connect to " + named;
}

bool corner_on_a_display(std::array<int, 2> corner, std::span<const Rect> displays) {
  const auto x = static_cast<float>(corner[0]), y = static_cast<float>(corner[1]);
  return std::any_of(displays.begin(), displays.end(), [&](const Rect& d) {
    return x >= d.x && x < d.x + d.w && y >= d.y && y < d.y + d.h;
  });
}

namespace {

std::vector<Rect> display_bounds() {
  std::vector<Rect> out;
  const int n = SDL_GetNumVideoDisplays();
  for (int i = 0; i < n; ++i) {
    SDL_Rect b;
    if (SDL_GetDisplayBounds(i, &b) == 0) {
      out.push_back(Rect{static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.w),
                         static_cast<float>(b.h)});
    }
  }
  return out;
}

}  // namespace

// In window_x11.cpp: the window's X11 id in decimal, "" when it is no X11
// window.
std::string x11_window_id(SDL_Window* window);
// In window_x11.cpp: a window destroyed from outside is noticed instead of
// ending the process. Requests that fail on it are noted by an X error
// handler installed before SDL starts, and its DestroyNotify comes through
// as the one raw X event SDL hands on.
void install_x11_error_handler();
void watch_x11_window(SDL_Window* window);
bool x11_window_destroyed(const SDL_Event& e);
bool x11_window_lost();

Result<std::unique_ptr<Window>> Window::create(const WindowOptions& options) {
  setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 1);
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint("SDL_APP_NAME", options.title.c_str());
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  install_x11_error_handler();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return Result<std::unique_ptr<Window>>::failure(SDL_GetError());
  }
  // Without a reachable display SDL falls back to drivers that draw nowhere;
  // the program would then run unseen (and play its file) until killed.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!video_driver_shows_window(driver != nullptr ? driver : "", std::getenv("SDL_VIDEODRIVER"))) {
    SDL_Quit();
    return Result<std::unique_ptr<Window>>::failure(
        no_display_error(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")));
  }
  std::unique_ptr<Window> w(new Window());
  w->repaint_ = std::make_shared<RepaintShared>();
  w->repaint_->wake_type = SDL_RegisterEvents(1);
  // Before the window maps: a SIGTERM from then on closes it in order.
  install_signal_watch(w->repaint_);

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.maximized.value_or(false)) flags |= SDL_WINDOW_MAXIMIZED;
  // A position saved on a display that is gone (or with the window's left
  // or top edge beyond every display) would open the window out of reach.
  std::optional<std::array<int, 2>> position = options.position;
  if (position && !corner_on_a_display(*position, display_bounds())) position.reset();
  const int x = position ? (*position)[0] : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  const int y = position ? (*position)[1] : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  w->window_ = SDL_CreateWindow(options.title.c_str(), x, y, options.width, options.height, flags);
  if (w->window_ == nullptr) return Result<std::unique_ptr<Window>>::failure(SDL_GetError());
  SDL_SetWindowMinimumSize(w->window_, options.min_width, options.min_height);
  watch_x11_window(w->window_);
  if (options.icon_size > 0 &&
      options.icon_rgba.size() == static_cast<std::size_t>(options.icon_size) * options.icon_size * 4) {
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(options.icon_rgba.data()), options.icon_size, options.icon_size, 32,
        options.icon_size * 4, SDL_PIXELFORMAT_RGBA32);
    if (icon != nullptr) {
      SDL_SetWindowIcon(w->window_, icon);
      SDL_FreeSurface(icon);
    }
  }
  w->gl_context_ = SDL_GL_CreateContext(w->window_);
  if (w->gl_context_ == nullptr) return Result<std::unique_ptr<Window>>::failure(SDL_GetError());
  SDL_GL_MakeCurrent(w->window_, w->gl_context_);
  // With vsync the swap waits for the display; the loop paces frames at the
  // display's rate as well, for drivers that accept the interval but do not
  // wait (software OpenGL on a virtual display).
  SDL_GL_SetSwapInterval(1);
  GLint max_texture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  set_max_texture_size(max_texture);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  w->imgui_sdl_ = ImGui_ImplSDL2_InitForOpenGL(w->window_, w->gl_context_);
  w->imgui_gl_ = ImGui_ImplOpenGL3_Init("#version 130");
  if (!w->imgui_sdl_ || !w->imgui_gl_) {
    return Result<std::unique_ptr<Window>>::failure("the OpenGL 3 renderer could not be initialised");
  }
  return Result<std::unique_ptr<Window>>(std::move(w));
}

Window::~Window() {
  if (repaint_) repaint_->shut_down();
  if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
  if (imgui_sdl_) ImGui_ImplSDL2_Shutdown();
  if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  if (gl_context_ != nullptr) SDL_GL_DeleteContext(gl_context_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  SDL_Quit();
}

CreationContext Window::creation_context() {
  CreationContext ctx;
  ctx.imgui = ImGui::GetCurrentContext();
  ctx.repaint = repaint_handle();
  ctx.x11_window = x11_window_id(window_);
  ctx.create_texture = [](std::span<const std::uint8_t> rgba, int width, int height) {
    return create_gl_texture(rgba, width, height);
  };
  return ctx;
}

ViewportInfo Window::viewport_info() const {
  ViewportInfo v;
  const int display = SDL_GetWindowDisplayIndex(window_);
  SDL_Rect bounds;
  if (display >= 0 && SDL_GetDisplayBounds(display, &bounds) == 0) {
    v.monitor_size = std::array<float, 2>{static_cast<float>(bounds.w), static_cast<float>(bounds.h)};
    v.monitor_pos = std::array<float, 2>{static_cast<float>(bounds.x), static_cast<float>(bounds.y)};
  }
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  v.inner_rect = Rect{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) == 0) {
    v.outer_rect = Rect{static_cast<float>(x - left), static_cast<float>(y - top), static_cast<float>(w + left + right),
                        static_cast<float>(h + top + bottom)};
  }
  const Uint32 flags = SDL_GetWindowFlags(window_);
  v.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
  v.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
  return v;
}

void Window::apply_requests(const FrameIo& io) {
  if (io.move_outer_to) {
    int top = 0, left = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, nullptr, nullptr) != 0) top = left = 0;
    SDL_SetWindowPosition(window_, static_cast<int>((*io.move_outer_to)[0]) + left,
                          static_cast<int>((*io.move_outer_to)[1]) + top);
  }
  if (io.resize_inner_to) {
    SDL_SetWindowSize(window_, static_cast<int>((*io.resize_inner_to)[0]), static_cast<int>((*io.resize_inner_to)[1]));
  }
}

namespace {

// The toolkit's index of an SDL mouse button: 0 left, 1 right, 2 middle;
// -1 for the others.
int button_index(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
  }
}

}  // namespace

bool PointerEvents::must_wait(const SDL_Event& e, std::uint32_t window_id) const {
  switch (e.type) {
    case SDL_MOUSEMOTION:
      return e.motion.windowID == window_id && button_;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int i = button_index(e.button.button);
      if (i < 0 || !(moved_ || button_)) return false;
      // A release ends a hold wherever SDL reports it.
      return e.button.windowID == window_id || (e.type == SDL_MOUSEBUTTONUP && held_[i]);
    }
    default:
      return false;
  }
}

void PointerEvents::take(const SDL_Event& e, std::uint32_t window_id) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      if (e.window.windowID != window_id) break;
      if (e.window.event == SDL_WINDOWEVENT_ENTER) inside_ = true;
      if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
        inside_ = false;
        if (!any_held()) known_ = false;
      }
      break;
    case SDL_MOUSEMOTION:
      if (e.motion.windowID != window_id) break;
      // SDL reports moves only while the pointer is over the window, or
      // outside it while a held button keeps it captured.
      x_ = static_cast<float>(e.motion.x);
      y_ = static_cast<float>(e.motion.y);
      known_ = inside_ = moved_ = true;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int i = button_index(e.button.button);
      if (i < 0) break;
      if (e.type == SDL_MOUSEBUTTONUP) {
        // A release always ends the hold, even one that SDL no longer
        // reports for this window: a button must never stay held.
        held_[i] = false;
      } else if (e.button.windowID == window_id) {
        held_[i] = true;
      }
      if (e.button.windowID != window_id) break;
      x_ = static_cast<float>(e.button.x);
      y_ = static_cast<float>(e.button.y);
      known_ = button_ = true;
      break;
    }
    default:
      break;
  }
}

void PointerEvents::apply(ImGuiIO& io) const {
  const bool over = known_ && (inside_ || any_held());
  io.MousePos = over ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
  for (int i = 0; i < 3; ++i) io.MouseDown[i] = held_[i];
}

bool KeyEvents::editing_key(const SDL_Keysym& key) {
  switch (key.scancode) {
    case SDL_SCANCODE_TAB:
    case SDL_SCANCODE_LEFT:
    case SDL_SCANCODE_RIGHT:
    case SDL_SCANCODE_UP:
    case SDL_SCANCODE_DOWN:
    case SDL_SCANCODE_PAGEUP:
    case SDL_SCANCODE_PAGEDOWN:
    case SDL_SCANCODE_HOME:
    case SDL_SCANCODE_END:
    case SDL_SCANCODE_INSERT:
    case SDL_SCANCODE_DELETE:
    case SDL_SCANCODE_BACKSPACE:
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_ESCAPE:
    case SDL_SCANCODE_KP_ENTER:
      return true;
    case SDL_SCANCODE_A:
    case SDL_SCANCODE_C:
    case SDL_SCANCODE_V:
    case SDL_SCANCODE_X:
    case SDL_SCANCODE_Y:
    case SDL_SCANCODE_Z:
      // Select all, copy, paste, cut, redo, undo; typed alone, a letter.
      return (key.mod & (KMOD_CTRL | KMOD_GUI)) != 0;
    default:
      return false;
  }
}

bool KeyEvents::must_wait(const SDL_Event& e, bool toolkit_keyboard) const {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      if (pressed_) return true;
      if (!toolkit_keyboard || (e.type == SDL_KEYDOWN && e.key.repeat != 0)) return false;
      if (edited_) return true;
      return e.type == SDL_KEYDOWN &&
             std::find(released_.begin(), released_.end(), e.key.keysym.scancode) != released_.end();
    case SDL_TEXTINPUT:
      return pressed_ || (toolkit_keyboard && edited_);
    case SDL_MOUSEBUTTONDOWN:
      // The click may take the keyboard from the text field before it has
      // acted on what came first.
      return toolkit_keyboard && (edited_ || typed_);
    default:
      return false;
  }
}

void KeyEvents::take(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
      if (e.key.repeat == 0 && editing_key(e.key.keysym)) edited_ = true;
      break;
    case SDL_KEYUP:
      if (editing_key(e.key.keysym)) released_.push_back(e.key.keysym.scancode);
      break;
    case SDL_TEXTINPUT:
      typed_ = true;
      break;
    case SDL_MOUSEBUTTONDOWN:
      pressed_ = true;
      break;
    default:
      break;
  }
}

void KeyEvents::frame_drawn() {
  pressed_ = edited_ = typed_ = false;
  released_.clear();
}

double frame_seconds(int refresh_hz) { return 1.0 / (refresh_hz > 0 ? refresh_hz : 60); }

double frame_wait(double period, double since_last_frame) {
  const double wait = period - since_last_frame;
  return wait > 0.0005 ? wait : 0.0;
}

int Window::refresh_rate() const {
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window_);
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0;
  return mode.refresh_rate;
}

void Window::run(const AppCallbacks& app) {
  FrameInput input;
  bool quit = false;
  int frames_wanted = 2;  // the first frames, and a settling frame after each input
  bool continuous = false;
  double deadline = -1.0;  // negative: none
  double last_frame = -1.0;
  // Frames come no closer together than the display shows them; the window
  // may move to another display.
  double period = frame_seconds(refresh_rate());
  const Uint32 window_id = SDL_GetWindowID(window_);
  std::uint64_t last_layout = 0;
  int settling = 0;

  auto handle = [&](const SDL_Event& e) {
    settling = 0;
    if (e.type == SDL_SYSWMEVENT) {
      // Destroyed from outside: closed as with its close button.
      if (x11_window_destroyed(e)) quit = true;
      return;
    }
    if (e.type == repaint_->wake_type) {
      // A worker's news: one frame shows it, and more follow while the
      // layout it changed settles.
      frames_wanted = std::max(frames_wanted, 1);
      return;
    }
    ImGui_ImplSDL2_ProcessEvent(&e);
    frames_wanted = 3;  // input: more frames let ImGui settle hover states and size new popups
    switch (e.type) {
      case SDL_QUIT:
        quit = true;
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE && e.window.windowID == window_id) quit = true;
        if (e.window.event == SDL_WINDOWEVENT_MOVED || e.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED) {
          period = frame_seconds(refresh_rate());
        }
        break;
      case SDL_KEYDOWN:
        input.key_downs.push_back(e.key.keysym.sym);
        [[fallthrough]];
      case SDL_KEYUP: {
        // The modifiers as they were with this key (the backend asks SDL
        // for them as they are after every event SDL has taken in so far).
        ImGuiIO& io = ImGui::GetIO();
        const Uint16 mod = e.key.keysym.mod;
        io.KeyShift = (mod & KMOD_SHIFT) != 0;
        io.KeyCtrl = (mod & KMOD_CTRL) != 0;
        io.KeyAlt = (mod & KMOD_ALT) != 0;
        io.KeySuper = (mod & KMOD_GUI) != 0;
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT && e.button.windowID == window_id) {
          input.primary_presses.push_back(FrameInput::Press{static_cast<float>(e.button.x),
                                                            static_cast<float>(e.button.y), e.button.clicks});
        }
        break;
      case SDL_MOUSEWHEEL: {
        const float sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        input.wheel_x += sign * e.wheel.preciseX;
        input.wheel_y += sign * e.wheel.preciseY;
        break;
      }
      case SDL_AUDIODEVICEREMOVED:
        if (e.adevice.iscapture == 0) input.removed_audio_outputs.push_back(e.adevice.which);
        break;
      default:
        break;
    }
  };

  // The pointer as SDL's events report it, the keys as the toolkit must see
  // them, and an event that waits for the frame of the events before it (see
  // PointerEvents and KeyEvents).
  PointerEvents pointer;
  KeyEvents keys;
  std::optional<SDL_Event> carried;
  auto intake = [&](const SDL_Event& e) {
    if (pointer.must_wait(e, window_id) || keys.must_wait(e, toolkit_keyboard())) {
      carried = e;
      return;
    }
    pointer.take(e, window_id);
    keys.take(e);
    handle(e);
  };

  while (!quit) {
    SDL_Event e;
    bool got = false;
    if (carried) {
      // The event that waited for the last frame begins this one.
      e = *carried;
      carried.reset();
      got = true;
    } else if (frames_wanted > 0 || continuous) {
      // A frame is due: wait for the rest of the display's period, taking
      // in events meanwhile.
      const double wait = last_frame < 0.0 ? 0.0 : frame_wait(period, seconds_now() - last_frame);
      got = wait > 0.0 ? SDL_WaitEventTimeout(&e, static_cast<int>(std::ceil(wait * 1000.0))) != 0
                       : SDL_PollEvent(&e) != 0;
      if (!got && frames_wanted == 0) frames_wanted = 1;
    } else if (deadline >= 0.0) {
      const double left = deadline - seconds_now();
      got = left > 0 && SDL_WaitEventTimeout(&e, static_cast<int>(left * 1000.0) + 1) != 0;
      if (!got && seconds_now() >= deadline) frames_wanted = 1;
    } else {
      got = SDL_WaitEvent(&e) != 0;
    }
    if (got) {
      intake(e);
      while (!carried && SDL_PollEvent(&e)) intake(e);
    }
    if (quit || x11_window_lost()) break;
    if (carried) frames_wanted = std::max(frames_wanted, 1);
    if (frames_wanted == 0) continue;
    // Input that came while waiting, or after a pause shorter than the
    // period: its frame follows when the period is over. With an event
    // waiting for this frame nothing more is taken in before it.
    if (last_frame >= 0.0) {
      const double wait = frame_wait(period, seconds_now() - last_frame);
      if (wait > 0.0) {
        if (!carried) continue;
        SDL_Delay(static_cast<Uint32>(std::ceil(wait * 1000.0)));
      }
    }

    repaint_->pending.store(false);  // requests from here on wake another frame
    last_frame = seconds_now();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    pointer.apply(ImGui::GetIO());
    pointer.frame_drawn();
    keys.frame_drawn();
    ImGui::NewFrame();
    FrameIo io;
    io.input = std::move(input);
    input = FrameInput{};
    io.viewport = viewport_info();
    if (app.update) app.update(io);
    ImGui::Render();
    const std::uint64_t layout = layout_digest();
    const bool layout_moved = layout != last_layout;
    last_layout = layout;
    int fb_w = 0, fb_h = 0;
    SDL_GL_GetDrawableSize(window_, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
    ++frames_;
    apply_requests(io);

    --frames_wanted;
    if (!layout_moved) {
      settling = 0;
    } else if (settling < kMaxSettlingFrames) {
      ++settling;
      frames_wanted = std::max(frames_wanted, 1);
    }
    // Characters this frame drew without a glyph get one now, between the
    // frames; one more frame shows them.
    if (glyphs_pending()) {
      const GlyphStep step = add_pending_glyphs();
      upload_font_rows(step.rows_begin, step.rows_end);
      if (step.added > 0 || step.flushed || step.more) frames_wanted = std::max(frames_wanted, 1);
    }
    continuous = io.repaint_now;
    deadline = io.repaint_after ? seconds_now() + std::max(0.0, *io.repaint_after) : -1.0;
    if (io.close || x11_window_lost()) quit = true;
  }
  finish_after_close(app);
}

void Window::finish_after_close(const AppCallbacks& app) {
  if (closed_) return;
  closed_ = true;
  // Off the screen before anything is waited for: what the application
  // still has to finish (exports, saves) goes on unseen. SDL waits until
  // the X server has unmapped the window.
  if (window_ != nullptr) SDL_HideWindow(window_);
  if (app.on_exit) app.on_exit();
}

ImTextureID create_gl_texture(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return nullptr;
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (tex == 0) return nullptr;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex));
}

std::vector<Shortcut> shortcut_presses(std::span<const SDL_Keycode> key_downs, bool keyboard_captured) {
  std::vector<Shortcut> keys;
  if (keyboard_captured) return keys;
  for (SDL_Keycode k : key_downs) {
    switch (k) {
      case SDLK_SPACE: keys.push_back(Shortcut::Space); break;
      case SDLK_HOME: keys.push_back(Shortcut::Home); break;
      case SDLK_l: keys.push_back(Shortcut::L); break;
      case SDLK_m: keys.push_back(Shortcut::M); break;
      case SDLK_ESCAPE: keys.push_back(Shortcut::Escape); break;
      case SDLK_UP: keys.push_back(Shortcut::Up); break;
      case SDLK_DOWN: keys.push_back(Shortcut::Down); break;
      default: break;
    }
  }
  return keys;
}

}  // namespace qd
