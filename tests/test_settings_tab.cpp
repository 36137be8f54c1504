// The settings tab drawn headlessly: the language switch, the registration
// buttons in a private data folder, the desktop's default-apps settings, the manual update check against
// a fake curl, and clearing the analysis cache.
#include <gtest/gtest.h>

#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/panels.h"
#include "app/settings_tab.h"
#include "fakes/test_support.h"
#include "i18n/i18n.h"
#include "shell/shell.h"
#include "support/app_fixture.h"
#include "support/headless_imgui.h"
#include "support/imgui_items.h"

namespace fs = std::filesystem;
using namespace qd;
using qd::testing_support::ScopedEnv;
using qd::testing_support::TempDir;

namespace {

constexpr const char* kWindow = "settings_window";

class SettingsTabTest : public ::testing::Test {
 protected:
  SettingsTabTest() {
    set_ui_language(Language::English);
    app->config.language = "en";
  }
  ~SettingsTabTest() override {
    set_ui_language(Language::English);
    set_update_base_url(std::nullopt);
  }

  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    settings_tab(*app);
    ImGui::End();
    ImGui::Render();
  }
  bool click(const char* id) { return items_.click(kWindow, {"settings", id}); }
  // The registration runs on a worker: its report comes in a later frame.
  void settle() {
    for (int i = 0; i < 10000 && (app->desktop_work.running() || !app->desktop_queue.empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      app->poll_desktop_work();
    }
    ASSERT_FALSE(app->desktop_work.running());
  }

  TempDir dir_;
  std::unique_ptr<App> app = qd::testing::make_test_app();

 private:
  qd::testing::HeadlessImGui gui_{ImVec2(1400, 800)};
  qd::testing::ItemFinder items_{[this] { frame(); }};
};

}  // namespace

TEST_F(SettingsTabTest, LanguageButtonsStoreTheCodeAndSwitchAtOnce) {
  ScopedEnv locale("LC_ALL", std::string("de_DE.UTF-8"));
  ScopedEnv language_list("LANGUAGE", nullptr);
  ASSERT_TRUE(click("Deutsch###lang_de"));
  EXPECT_EQ(app->config.language, "de");
  EXPECT_EQ(ui_language(), Language::German);

  // The selected button again: nothing is called (the interface language,
  // moved behind its back here, stays as it is).
  set_ui_language(Language::English);
  ASSERT_TRUE(click("Deutsch###lang_de"));
  EXPECT_EQ(ui_language(), Language::English);

  ASSERT_TRUE(click("Automatic (system)###lang_auto"));
  EXPECT_EQ(app->config.language, "auto");
  EXPECT_EQ(ui_language(), Language::German);  // from the locale

  ASSERT_TRUE(click("English###lang_en"));
  EXPECT_EQ(app->config.language, "en");
  EXPECT_EQ(ui_language(), Language::English);
}

TEST_F(SettingsTabTest, RegistrationReportsTheFailureText) {
  // The data folder is a file: the folders below it cannot be made.
  qd::testing_support::write_file(dir_.str("data"), "x");
  ScopedEnv data("XDG_DATA_HOME", dir_.str("data"));
  ASSERT_TRUE(click("Register as audio program###reg"));
  settle();
  const std::string prefix = "Registration failed: " + dir_.str("data") + "/";
  EXPECT_EQ(app->status.rfind(prefix, 0), 0u) << app->status;
}

TEST_F(SettingsTabTest, RegistrationAndRemovalReportTheirOutcome) {
  ScopedEnv data("XDG_DATA_HOME", dir_.str("data"));
  const DesktopFiles files = desktop_files(dir_.path() / "data", "quillendrift");
  set_ui_language(Language::German);
  ASSERT_TRUE(click("Als Audio-Programm registrieren###reg"));
  EXPECT_EQ(app->status, "") << "the registration waits for the disk and a program: not on the UI thread";
  settle();
  EXPECT_EQ(app->status, "quillendrift ist registriert. Jetzt in den Desktop-Standard-Apps auswählen.");
  // The running executable is what gets registered, with the window's icon
  // as a 128 x 128 PNG file.
  EXPECT_NE(qd::testing_support::read_file(files.entry.string()).find("\nExec=" + current_executable_path() + " %f\n"),
            std::string::npos);
  const std::string png = qd::testing_support::read_file(files.icon.string());
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 12), std::string("IHDR\0\0\0\x80\0\0\0\x80", 12));  // width, height

  app->status.clear();
  ASSERT_TRUE(click("Registrierung entfernen###unreg"));
  settle();
  EXPECT_EQ(app->status, "Registrierung entfernt.");
  EXPECT_FALSE(fs::exists(files.entry));
  EXPECT_FALSE(fs::exists(files.icon));
  // Removal reports success also when there is nothing to remove.
  app->status.clear();
  ASSERT_TRUE(click("Registrierung entfernen###unreg"));
  settle();
  EXPECT_EQ(app->status, "Registrierung entfernt.");
}

TEST_F(SettingsTabTest, DefaultAppsButtonOnlyWhereTheDesktopHasTheSettings) {
  TempDir bin;
  ScopedEnv path("PATH", bin.str());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::string("GNOME"));
  // A window's first frames move the keyboard focus onto its first item,
  // which the item search would take for the one it looks for.
  frame();
  frame();
  EXPECT_FALSE(click("Open desktop default apps###default_apps"));

  // The settings program needs nothing but the shell (PATH holds only it).
  qd::testing_support::write_file(bin.str("gnome-control-center"),
                                  "#!/bin/sh\nprintf '<%s>' \"$@\" > '" + bin.str("started.log") + "'\n", 0755);
  app->status = "before";
  ASSERT_TRUE(click("Open desktop default apps###default_apps"));
  ASSERT_TRUE(qd::testing_support::wait_until(
      [&] { return !qd::testing_support::read_file(bin.str("started.log")).empty(); }));
  EXPECT_EQ(qd::testing_support::read_file(bin.str("started.log")), "<default-apps>");
  EXPECT_EQ(app->status, "before");
}

TEST_F(SettingsTabTest, ManualUpdateCheckRunsOnceWhileChecking) {
  // The check's curl is a fake that logs its runs and fails.
  TempDir bin;
  qd::testing_support::install_fake("logging_fake.sh", bin.str(), "curl");
  ScopedEnv path("PATH", qd::testing_support::path_with(bin.str()));
  ScopedEnv log_dir("QD_FAKE_LOG_DIR", bin.str());
  ScopedEnv code("QD_FAKE_EXIT", std::string("6"));
  set_update_base_url("https://updates.example.org");

  // While a check runs the button is disabled.
  app->update_state.kind = UpdateState::Kind::Checking;
  ASSERT_TRUE(click("Checking …###check_now"));
  app->update_state.kind = UpdateState::Kind::Idle;
  ASSERT_TRUE(click("Check for updates now###check_now"));
  EXPECT_EQ(app->update_state.kind, UpdateState::Kind::Checking);
  ASSERT_TRUE(click("Checking …###check_now"));

  const std::string log = bin.str("curl.log");
  ASSERT_TRUE(qd::testing_support::wait_until([&] { return !qd::testing_support::read_file(log).empty(); }));
  // The worker's reply arrives on the channel.
  ASSERT_TRUE(qd::testing_support::wait_until([&] { return app->rx.try_recv().has_value(); }));
  EXPECT_EQ(qd::testing_support::read_lines(log).size(), 1u);
}

TEST_F(SettingsTabTest, WithoutUpdateServerTheNoteAndTheCheckSaySo) {
  TempDir bin;
  qd::testing_support::install_fake("logging_fake.sh", bin.str(), "curl");
  ScopedEnv path("PATH", qd::testing_support::path_with(bin.str()));
  ScopedEnv log_dir("QD_FAKE_LOG_DIR", bin.str());
  set_update_base_url("");
  // The start-up check cannot be turned on; the stored setting stays.
  for (const bool stored : {false, true}) {
    app->config.check_updates = stored;
    ASSERT_TRUE(click("###check_updates"));
    EXPECT_EQ(app->config.check_updates, stored);
  }
  ASSERT_TRUE(click("Check for updates now###check_now"));
  EXPECT_EQ(app->status, "This build has no update server.");
  EXPECT_EQ(app->update_state.kind, UpdateState::Kind::Idle);
  EXPECT_FALSE(fs::exists(bin.str("curl.log")));
}

TEST_F(SettingsTabTest, ClearingTheCacheForgetsComputedAnalysesButNotTheLoadedOne) {
  Analysis a;
  a.key = KeyResult{};
  a.key->tonic = 9;
  a.tempo = Tempo{};
  a.tempo->bpm = 120.0f;
  for (const char* n : {"a.wav", "b.wav"}) {
    FileEntry e;
    e.path = dir_.path() / n;
    e.analysis = a;
    app->entries.push_back(e);
    app->cache.insert(e.path, 10, 20, a);
  }
  app->cache.dirty = false;
  app->loaded_analysis = a;

  ASSERT_TRUE(click("Clear cache###clear_cache"));
  EXPECT_TRUE(app->cache.entries.empty());
  EXPECT_TRUE(app->cache.dirty);
  for (const FileEntry& e : app->entries) EXPECT_FALSE(e.analysis.has_value());
  EXPECT_EQ(app->loaded_analysis, a);
  EXPECT_EQ(app->status, "Analysis cache cleared.");
}

TEST_F(SettingsTabTest, CheckboxesAreBoundToTheSettings) {
  set_update_base_url("https://updates.example.org");
  app->config.check_updates = true;
  app->config.analyze_folder = true;
  ASSERT_TRUE(click("###check_updates"));
  ASSERT_TRUE(click("###analyze_folder"));
  EXPECT_FALSE(app->config.check_updates);
  EXPECT_FALSE(app->config.analyze_folder);
}

TEST(SettingsTab, UpdateServerHost) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://updates.example.org", "updates.example.org"},
      {"https://updates.example.org/dl/", "updates.example.org"},
      {"https://user@updates.example.org:8443/x?y", "updates.example.org"},
      {"http://[::1]:8080/", "[::1]"},
      {"updates.example.org/x", "updates.example.org"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
  set_ui_language(Language::English);
  EXPECT_NE(update_check_note("updates.example.org").find("updates.example.org"), std::string::npos);
}
