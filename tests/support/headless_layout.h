// The program's window drawn headless, with the given settings and a file
// loaded: end-to-end tests find where a control is in the real window by
// drawing the same layout here.
#pragma once

#include <imgui.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/theme.h"
#include "../fakes/test_support.h"
#include "app_fixture.h"
#include "fake_audio.h"
#include "headless_imgui.h"
#include "run_program.h"

namespace qd::testing {

class HeadlessLayout {
 public:
  // `config_text` is the settings file; `file` shows loaded as `seconds` of
  // silence at 44.1 kHz.
  HeadlessLayout(ImVec2 size, const std::string& config_text, const std::filesystem::path& file, double seconds)
      : xdg_("XDG_CONFIG_HOME", settings_folder(config_text)),
        appdata_("APPDATA", nullptr),
        gui_(size, true),
        app_(App::create_with(audio_, nullptr, nullptr, file)) {
    apply_theme(app_->config.dark);
    (void)app_->tx.send(loaded_message(app_->load_gen, file, seconds, 44100, 0.0f));
  }

  App& app() { return *app_; }
  HeadlessImGui& gui() { return gui_; }
  void frame() { gui_.app_frame(*app_); }

 private:
  std::string settings_folder(const std::string& config_text) {
    std::filesystem::create_directories(settings_.path() / "quillendrift");
    write_bytes((settings_.path() / "quillendrift" / "config.json").string(), config_text);
    return settings_.path().string();
  }

  TempDir settings_;
  testing_support::ScopedEnv xdg_, appdata_;
  FakeWorkers workers_;
  FakeAudioOutput audio_;
  HeadlessImGui gui_;
  std::unique_ptr<App> app_;
};

}  // namespace qd::testing
