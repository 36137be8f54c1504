#include "app/startup.h"

#include "text/numeric.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <system_error>

namespace qd {

namespace {

// The largest window side we ask for; a corrupt saved size must not make
// window creation fail.
constexpr int kMaxWindowSide = 16384;

int saved_side(float v, int minimum) {
  if (std::isnan(v)) return minimum;
  return std::clamp(round_to<int>(v), minimum, kMaxWindowSide);
}

}  // namespace

StartRequest parse_command_line(std::span<const char* const> args) {
  StartRequest req;
  if (args.empty() || args[0] == nullptr) return req;
  const std::string arg = args[0];
  if (arg == "--unregister") {
    req.mode = StartMode::Unregister;
    return req;
  }
  if (arg == "--register") {
    req.mode = StartMode::Register;
    return req;
  }
  struct stat st;
  if (arg.empty() || ::stat(arg.c_str(), &st) != 0) return req;  // nothing there: dropped
  // A relative path would have no usable parent folder later on.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(arg), ec);
  req.initial_path = ec ? std::filesystem::path(arg) : abs;
  return req;
}

WindowGeometry window_geometry(const SavedGeometry& saved) {
  WindowGeometry g;
  if (saved.layout_version >= 3 && saved.window_size) {
    g.width = saved_side((*saved.window_size)[0], kMinWindowWidth);
    g.height = saved_side((*saved.window_size)[1], kMinWindowHeight);
    g.maximized = saved.window_maximized;
  }
  if (saved.layout_version >= 3 && saved.window_pos) {
    const float x = (*saved.window_pos)[0], y = (*saved.window_pos)[1];
    if (x > -10000.0f && y > -50.0f) {  // false for NaN
      g.position = std::array<int, 2>{round_to<int>(x), round_to<int>(y)};
    }
  }
  return g;
}

}  // namespace qd
