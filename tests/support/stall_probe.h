// Test support: the longest stall of a program's UI thread, seen from
// outside. The probe sends the program's window the window manager's ping
// (_NET_WM_PING, which SDL announces and answers whenever its UI thread
// takes in events, between frames and while it waits for input), one ping
// at a time, and times each answer. While the UI thread is stuck (in a
// lock, a flush, a long frame), the ping waits; so the longest answer over
// a stretch of time is the longest time the window did not respond.
//
// Given the UI thread's process id, the probe also tells the part of each
// wait that is the UI thread's own account: the wait less the time the
// thread stood ready to run while the processors ran other work (its run
// queue delay, from /proc/PID/task/PID/schedstat). What a busy machine costs
// is left out; what the thread itself does or waits for (a frame, a flush,
// a lock) stays in.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace qd::testing {

class StallProbe {
 public:
  // `window` as xdotool prints it (decimal). Starts pinging at once.
  explicit StallProbe(const std::string& window, std::chrono::milliseconds gap = std::chrono::milliseconds(10),
                      int ui_thread = 0)
      : window_(static_cast<::Window>(std::strtoul(window.c_str(), nullptr, 0))), gap_(gap), ui_thread_(ui_thread) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    // A window that is gone meanwhile (its program ended) must not end the
    // test: Xlib's own handler exits the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    net_wm_ping_ = XInternAtom(display_, "_NET_WM_PING", False);
    // The answer goes to the root window, for whoever watches its children.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    thread_ = std::thread([this] { run(); });
  }
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;
  ~StallProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr; }
  // The longest wait for an answer since the start or the last reset, in
  // milliseconds, counting a ping that is still unanswered.
  double longest_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    double pending = 0.0;
    if (waiting_) pending = ms_since(sent_at_);
    return std::max(longest_, pending);
  }
  // The longest wait's own part (see above) since the start or the last
  // reset; 0 without the UI thread's process id.
  double longest_own_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    double pending = 0.0;
    if (waiting_ && ui_thread_ > 0) pending = ms_since(sent_at_) - (run_delay_ms() - delay_at_send_);
    return std::max(longest_own_, pending);
  }
  // Answers received since the start or the last reset.
  long answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    longest_ = 0.0;
    longest_own_ = 0.0;
    answers_ = 0;
    if (waiting_) {
      sent_at_ = Clock::now();
      delay_at_send_ = run_delay_ms();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }

  // The UI thread's run queue delay so far, in milliseconds (0 when it
  // cannot be read).
  double run_delay_ms() const {
    if (ui_thread_ <= 0) return 0.0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", ui_thread_, ui_thread_);
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return 0.0;
    unsigned long long on_cpu = 0, waiting = 0;
    const bool ok = std::fscanf(f, "%llu %llu", &on_cpu, &waiting) == 2;
    std::fclose(f);
    return ok ? static_cast<double>(waiting) / 1e6 : 0.0;
  }

  void run() {
    long serial = 1;
    while (!stop_) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = window_;
      ev.xclient.message_type = wm_protocols_;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
      ev.xclient.data.l[1] = serial;
      ev.xclient.data.l[2] = static_cast<long>(window_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        delay_at_send_ = run_delay_ms();
        sent_at_ = Clock::now();
        waiting_ = true;
      }
      XSendEvent(display_, window_, False, NoEventMask, &ev);
      XFlush(display_);
      bool answered = false;
      while (!stop_ && !answered) {
        while (!answered && XPending(display_) > 0) {
          XEvent in{};
          XNextEvent(display_, &in);
          answered = in.type == ClientMessage && in.xclient.message_type == wm_protocols_ &&
                     static_cast<Atom>(in.xclient.data.l[0]) == net_wm_ping_ && in.xclient.data.l[1] == serial;
        }
        if (answered) break;
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&p, 1, 20);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (answered) {
          const double took = ms_since(sent_at_);
          longest_ = std::max(longest_, took);
          if (ui_thread_ > 0) longest_own_ = std::max(longest_own_, took - (run_delay_ms() - delay_at_send_));
          ++answers_;
        }
        waiting_ = false;
      }
      ++serial;
      std::this_thread::sleep_for(gap_);
    }
  }

  Display* display_ = nullptr;
  ::Window window_;
  std::chrono::milliseconds gap_;
  int ui_thread_ = 0;
  Atom wm_protocols_ = 0, net_wm_ping_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  Clock::time_point sent_at_{};
  bool waiting_ = false;
  double longest_ = 0.0;
  double longest_own_ = 0.0;
  double delay_at_send_ = 0.0;
  long answers_ = 0;
};

}  // namespace qd::testing

// Xlib's macros would stand in for names of this program's own.
#undef Status
#undef Bool
#undef None
