// The main window: SDL2 with an OpenGL 3 context and Dear ImGui, an event
// loop that sleeps while nothing changes, and the handle through which other
// threads ask for a repaint.
#pragma once

#include <SDL_events.h>
#include <SDL_keycode.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "text/result.h"

struct SDL_Window;

namespace qd {

struct RepaintShared;

// Wakes the UI thread for one more frame. Cheap, never blocks, callable from
// any thread, copyable, and harmless after the window is gone (it then does
// nothing). Many requests before the next frame coalesce into one wake-up.
class WindowWaker {
 public:
  WindowWaker() = default;  // a handle that does nothing
  void request() const;
  void operator()() const { request(); }

 private:
  friend class Window;
  explicit WindowWaker(std::shared_ptr<RepaintShared> s) : shared_(std::move(s)) {}
  std::shared_ptr<RepaintShared> shared_;
};

// What our own SDL event pump collected since the previous frame. The ImGui
// backend sees the same events, but it drops keys pressed and released within
// one frame and the wheel's magnitude, so shortcuts and scrolling read these.
struct FrameInput {
  // A press of the primary button where SDL saw it (window points) and SDL's
  // count of quick successive clicks it completes (2: a double click). On a
  // slow frame the pointer has moved on, and several presses may have come,
  // before ImGui looks at the mouse, which it does once per frame.
  struct Press {
    float x = 0.0f, y = 0.0f;
    int clicks = 1;
  };
  std::vector<SDL_Keycode> key_downs;  // in order, auto-repeats included
  std::vector<Press> primary_presses;  // in order
  float wheel_x = 0.0f;                // summed precise deltas (right > 0)
  float wheel_y = 0.0f;                // summed precise deltas (away from the user > 0)
  std::vector<std::uint32_t> removed_audio_outputs;  // SDL audio device ids
};

// Where the pointer is and which buttons are held, as SDL's own mouse events
// for the main window tell it. The toolkit's SDL backend reads the pointer
// from SDL_GetGlobalMouseState, which SDL refreshes only on raw device
// events: input through the X test extension (remote desktops, input sharing
// between machines, accessibility and automation tools) sends none, and a
// drag would then stay where it began. The events are right for every kind
// of input, so the toolkit's position and buttons are taken from them.
//
// The toolkit looks at the mouse once per frame. A release that came in the
// same frame as the moves before it would end a drag without the toolkit
// ever seeing where it went, and a press followed by moves in one frame
// would be taken where the moves ended. So a frame takes at most one button
// event, as the last pointer event of its batch: a button event after
// another pointer event, and a move after a button event, wait for the next
// frame (`must_wait`).
class PointerEvents {
 public:
  // Whether `e` must wait until the frame for the events taken so far has
  // been drawn.
  bool must_wait(const SDL_Event& e, std::uint32_t window_id) const;
  // Takes one event into the state (events of other windows and other kinds
  // change nothing).
  void take(const SDL_Event& e, std::uint32_t window_id);
  // A frame was drawn: the next batch of events begins.
  void frame_drawn() { moved_ = button_ = false; }
  // Sets the toolkit's pointer position and buttons (after the backend's
  // NewFrame, before ImGui::NewFrame): the last position SDL reported while
  // the pointer is over the window or a button is held, else "no pointer".
  void apply(ImGuiIO& io) const;

  bool any_held() const { return held_[0] || held_[1] || held_[2]; }

 private:
  bool inside_ = false;     // the pointer is over the window
  bool known_ = false;      // a position has been reported since it came in
  float x_ = 0.0f, y_ = 0.0f;
  bool held_[3] = {false, false, false};  // left, right, middle
  bool moved_ = false;      // this batch took a move
  bool button_ = false;     // this batch took a button event
};

// Key events as the toolkit must see them. Its SDL backend keeps one state
// per key for a frame, so a key pressed and released within one frame never
// reaches a text field; and a text field acts on one editing key per frame
// (BackSpace, Delete, the arrows, Enter, Escape, Ctrl+C ...), after the
// frame's typed characters. While the toolkit has the keyboard (a text field
// is being edited), a frame therefore ends after the first editing key that
// goes down in it: the events behind it, and a second press of a key
// released in it, wait for the next frame. The window's own shortcuts count
// every press from the events themselves and need no such wait.
//
// A click may give a text field the keyboard within its frame, before the
// toolkit has said so: key events and text after a button press wait for
// the next frame too.
class KeyEvents {
 public:
  // Whether `e` must wait until the frame for the events taken so far has
  // been drawn; `toolkit_keyboard`: a text field (or any widget) of the
  // toolkit holds the keyboard.
  bool must_wait(const SDL_Event& e, bool toolkit_keyboard) const;
  void take(const SDL_Event& e);
  void frame_drawn();

  // A key that a text field acts on.
  static bool editing_key(const SDL_Keysym& key);

 private:
  bool pressed_ = false;  // a mouse button went down in this batch
  bool edited_ = false;   // an editing key went down in this batch
  bool typed_ = false;    // text was typed in this batch
  std::vector<SDL_Scancode> released_;  // editing keys let go in this batch
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

// What the window system reports about the main window (logical points).
struct ViewportInfo {
  std::optional<std::array<float, 2>> monitor_size;
  std::array<float, 2> monitor_pos{0.0f, 0.0f};  // the monitor's top-left corner on the desktop
  std::optional<Rect> inner_rect;  // the drawable area
  std::optional<Rect> outer_rect;  // including the decorations
  bool maximized = false;
  bool minimized = false;
};

// One frame's exchange between the window and the application: the input and
// viewport going in, the requests coming out. Tests build one by hand.
struct FrameIo {
  FrameInput input;
  ViewportInfo viewport;

  bool repaint_now = false;                    // draw the next frame at once
  std::optional<double> repaint_after;         // seconds: draw again by then at the latest
  std::optional<std::array<float, 2>> move_outer_to;
  std::optional<std::array<float, 2>> resize_inner_to;
  bool close = false;                          // end the event loop after this frame
};

// Given to the application's creator once the window exists, before the
// first frame.
struct CreationContext {
  ImGuiContext* imgui = nullptr;
  WindowWaker repaint;
  // Makes a texture from non-premultiplied RGBA pixels, rows top to bottom:
  // linear filtering, clamped edges, no mipmaps. Gives nullptr on failure.
  std::function<ImTextureID(std::span<const std::uint8_t> rgba, int width, int height)> create_texture;
  // The window's X11 id in decimal, for dialogs of other programs that must
  // stay in front of it; "" when it is no X11 window.
  std::string x11_window;
};

// The options of the main window.
struct WindowOptions {
  std::string title = "quillendrift";
  std::string app_id = "quillendrift";  // X11 window class
  int width = 2000;
  int height = 990;
  int min_width = 1100;
  int min_height = 650;
  std::optional<bool> maximized;              // unset: the platform default
  std::optional<std::array<int, 2>> position; // unset: the platform places it
  std::span<const std::uint8_t> icon_rgba;    // square, non-premultiplied RGBA
  int icon_size = 0;
};

// The callbacks of the running application.
struct AppCallbacks {
  std::function<void(FrameIo&)> update;  // between ImGui::NewFrame and ImGui::Render
  std::function<void()> on_exit;         // once, after the window has closed and left the screen
};

class Window {
 public:
  // Starts SDL (video, events, audio) and ImGui with its SDL2 and OpenGL 3
  // backends and opens the window. The error text is the toolkit's own.
  static Result<std::unique_ptr<Window>> create(const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  CreationContext creation_context();

  // Runs until the window is closed (close button, SIGTERM/SIGINT, its X
  // window destroyed from outside, or a frame that set `close`); then
  // finish_after_close. Frames are drawn after input, after a repaint
  // request, and continuously while a frame asks for it, but never closer
  // together than the display's refresh period (vsync where the driver gives
  // it, else a timed wait); otherwise the thread sleeps in
  // SDL_WaitEventTimeout.
  void run(const AppCallbacks& app);

  // How the window closes, whatever closed it: it leaves the screen at
  // once, then `on_exit` runs (and may take its time, unseen). run() ends
  // here; so must the loop when the window is gone by other means. Once
  // only: a second call does nothing.
  void finish_after_close(const AppCallbacks& app);

  WindowWaker repaint_handle() const { return WindowWaker(repaint_); }
  // Frames drawn so far (for tests and measurements).
  std::uint64_t frames_drawn() const { return frames_; }
  // The refresh rate of the window's display in Hz, 0 when unknown.
  int refresh_rate() const;

 private:
  Window() = default;
  ViewportInfo viewport_info() const;
  void apply_requests(const FrameIo& io);

  SDL_Window* window_ = nullptr;
  void* gl_context_ = nullptr;
  std::shared_ptr<RepaintShared> repaint_;
  std::uint64_t frames_ = 0;
  bool imgui_sdl_ = false;
  bool imgui_gl_ = false;
  bool closed_ = false;  // finish_after_close ran
};

// The time between two frames at a display's refresh rate (60 Hz when the
// rate is unknown, 0 or less).
double frame_seconds(int refresh_hz);
// How much longer the loop waits before the next frame: the rest of the
// period since the last frame began, or 0 when less than half a millisecond
// is left.
double frame_wait(double period, double since_last_frame);

// A texture from RGBA pixels in the current OpenGL context (see
// CreationContext::create_texture).
ImTextureID create_gl_texture(std::span<const std::uint8_t> rgba, int width, int height);

// Whether SDL's chosen video driver shows a window: its "offscreen" and
// "dummy" drivers draw nowhere and count only when SDL_VIDEODRIVER (given as
// `requested`, a comma-separated list, or null) names them.
bool video_driver_shows_window(std::string_view driver, const char* requested);
// The error text when no display could be reached, naming what DISPLAY and
// WAYLAND_DISPLAY hold (null or empty: not set).
std::string no_display_error(const char* display, const char* wayland_display);

// Whether a saved window position may be used: its top-left corner (where the
// window's left and top edges meet) lies on one of the displays.
bool corner_on_a_display(std::array<int, 2> corner, std::span<const Rect> displays);

// The main window's shortcut keys.
enum class Shortcut { Space, Home, L, M, Escape, Up, Down };

// The shortcut keys pressed in one frame, in the order they came, by keycode
// (so letters follow the keyboard layout). Every press counts, auto-repeats
// included: a slow frame may bring several. None counts while a widget holds
// the keyboard (a text field has focus).
std::vector<Shortcut> shortcut_presses(std::span<const SDL_Keycode> key_downs, bool keyboard_captured);

}  // namespace qd
