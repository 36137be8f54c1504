// Start-up rules: the command line and the window geometry from the saved
// configuration, as pure functions over plain values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace qd {

inline constexpr int kMinWindowWidth = 1100;
inline constexpr int kMinWindowHeight = 650;
inline constexpr int kDefaultWindowWidth = 2000;
inline constexpr int kDefaultWindowHeight = 990;

enum class StartMode { Window, Register, Unregister };

struct StartRequest {
  StartMode mode = StartMode::Window;
  std::optional<std::filesystem::path> initial_path;  // absolute
};

// `args` without the program name; only the first counts. "--register" and
// "--unregister" must match exactly. Anything else becomes the initial path
// when something exists there (made absolute against the current folder), and
// is dropped otherwise.
StartRequest parse_command_line(std::span<const char* const> args);

// The geometry fields of the saved configuration.
struct SavedGeometry {
  std::uint32_t layout_version = 0;
  std::optional<std::array<float, 2>> window_size;
  bool window_maximized = false;
  std::optional<std::array<float, 2>> window_pos;
};

struct WindowGeometry {
  int width = kDefaultWindowWidth;
  int height = kDefaultWindowHeight;
  std::optional<bool> maximized;               // unset: the platform default
  std::optional<std::array<int, 2>> position;  // unset: the platform places it
};

// The saved size (raised to the minimum; a side that is not a number gives
// the minimum) and maximised state only from layout version 3 on; the saved
// position only when x > -10000 and y > -50.
WindowGeometry window_geometry(const SavedGeometry& saved);

}  // namespace qd
