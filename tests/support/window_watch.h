// Test support: one X window of a program seen from outside, through a
// connection of the test's own. It closes the window as a window manager's
// close button does (the WM_DELETE_WINDOW message), tells when the window
// left the screen (unmapped or destroyed), and tells what it shows, so that
// a test can wait until the program has taken an input (its window shows
// the change) before the next step.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace qd::testing {

class WindowWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `window` as xdotool prints it (decimal).
  explicit WindowWatch(const std::string& window)
      : window_(static_cast<::Window>(std::strtoul(window.c_str(), nullptr, 0))) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    // A window that is gone meanwhile must not end the test: Xlib's own
    // handler exits the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display_, window_, StructureNotifyMask);
    XSync(display_, False);
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;
  ~WindowWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr; }

  // What the close button of the window's frame sends.
  void close() {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window_, False, NoEventMask, &ev);
    XFlush(display_);
  }

  // Waits until the window is unmapped or destroyed: the moment this
  // connection learnt it, or nothing when it did not happen by `deadline`.
  std::optional<Clock::time_point> wait_gone(Clock::time_point deadline) {
    if (gone_) return gone_;
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent in{};
        XNextEvent(display_, &in);
        if ((in.type == UnmapNotify && in.xunmap.window == window_) ||
            (in.type == DestroyNotify && in.xdestroywindow.window == window_)) {
          gone_ = Clock::now();
          return gone_;
        }
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 2);
    }
    return std::nullopt;
  }

  // A digest of the window's pixels, nothing when they cannot be read.
  std::optional<std::uint64_t> image() {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, window_, &a) == 0 || a.map_state != IsViewable) return std::nullopt;
    XImage* img = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return std::nullopt;
    // The rows' bytes as the server sent them, 8 at a time.
    std::uint64_t h = 1469598103934665603ull;
    const std::size_t row_bytes = static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->bits_per_pixel) / 8;
    for (int y = 0; y < img->height; ++y) {
      const char* row = img->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(img->bytes_per_line);
      std::size_t x = 0;
      for (; x + 8 <= row_bytes; x += 8) {
        std::uint64_t v;
        std::memcpy(&v, row + x, 8);
        h = (h ^ v) * 1099511628211ull;
      }
      for (; x < row_bytes; ++x) h = (h ^ static_cast<unsigned char>(row[x])) * 1099511628211ull;
    }
    img->f.destroy_image(img);
    return h;
  }

  // Waits until the window shows something else than `before` (its image):
  // the program has taken the input that changes it. False by `deadline`.
  bool wait_changed(std::uint64_t before, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      const std::optional<std::uint64_t> now = image();
      if (now && *now != before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  Display* display_ = nullptr;
  ::Window window_;
  std::optional<Clock::time_point> gone_;
};

}  // namespace qd::testing

// Xlib's macros would stand in for names of this program's own.
#undef Status
#undef Bool
#undef None
