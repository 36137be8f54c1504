// The application's entry point as the window sees it: builds the application
// object once the window exists and gives its callbacks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/window.h"

namespace qd {

struct AppInstance {
  AppCallbacks callbacks;
  std::shared_ptr<void> owner;  // keeps the application object; released after on_exit
};

// Called once on the UI thread, after the window was created and before the
// first frame. Never fails.
AppInstance create_app(const CreationContext& ctx, std::optional<std::filesystem::path> initial_path);

}  // namespace qd
