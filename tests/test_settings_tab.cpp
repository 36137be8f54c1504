// The settings tab drawn headlessly: the language switch, the registration
// buttons against a fake registry program, the manual update check against
// a fake curl, and clearing the analysis cache.
#include <gtest/gtest.h>

#include <imgui.h>

#include <filesystem>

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
    set_reg_program("");
    set_ui_language(Language::English);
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

  // A fake registry program that logs each run into `log_dir`.
  std::string fake_reg() {
    qd::testing_support::install_fake("logging_fake.sh", dir_.str(), "quillendrift-reg");
    set_reg_program(dir_.str("quillendrift-reg"));
    return dir_.str("quillendrift-reg.log");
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

  ASSERT_TRUE(click("Automatic (Windows)###lang_auto"));
  EXPECT_EQ(app->config.language, "auto");
  EXPECT_EQ(ui_language(), Language::German);  // from the locale

  ASSERT_TRUE(click("English###lang_en"));
  EXPECT_EQ(app->config.language, "en");
  EXPECT_EQ(ui_language(), Language::English);
}

TEST_F(SettingsTabTest, RegistrationReportsTheFailingCommandsText) {
  const std::string log = fake_reg();
  ScopedEnv log_dir("QD_FAKE_LOG_DIR", dir_.str());
  ScopedEnv fail_at("QD_FAKE_FAIL_AT", std::string("3"));
  ScopedEnv fail_text("QD_FAKE_FAIL_TEXT", std::string("ERROR: Access is denied."));
  ASSERT_TRUE(click("Register as audio program###reg"));
  const std::string prefix = "Registration failed: quillendrift-reg add ";
  EXPECT_EQ(app->status.rfind(prefix, 0), 0u) << app->status;
  const std::string suffix = ": ERROR: Access is denied.";
  ASSERT_GE(app->status.size(), suffix.size());
  EXPECT_EQ(app->status.substr(app->status.size() - suffix.size()), suffix);
  // The run stopped at the failing command.
  EXPECT_EQ(qd::testing_support::read_lines(log).size(), 3u);
}

TEST_F(SettingsTabTest, RegistrationAndRemovalReportTheirOutcome) {
  const std::string log = fake_reg();
  ScopedEnv log_dir("QD_FAKE_LOG_DIR", dir_.str());
  set_ui_language(Language::German);
  ASSERT_TRUE(click("Als Audio-Programm registrieren###reg"));
  EXPECT_EQ(app->status, "quillendrift ist registriert. Jetzt in den Windows-Standard-Apps auswählen.");
  // The running executable is what gets registered.
  EXPECT_NE(qd::testing_support::read_file(log).find(current_executable_path()), std::string::npos);

  // Removal reports success even when every deletion fails.
  ScopedEnv code("QD_FAKE_EXIT", std::string("1"));
  app->status.clear();
  ASSERT_TRUE(click("Registrierung entfernen###unreg"));
  EXPECT_EQ(app->status, "Registrierung entfernt.");

  // The default-apps button has nothing to open here and leaves the status.
  ASSERT_TRUE(click("Windows-Standard-Apps öffnen###default_apps"));
  EXPECT_EQ(app->status, "Registrierung entfernt.");
}

TEST_F(SettingsTabTest, ManualUpdateCheckRunsOnceWhileChecking) {
  // The check's curl is a fake that logs its runs and fails.
  TempDir bin;
  qd::testing_support::install_fake("logging_fake.sh", bin.str(), "curl");
  ScopedEnv path("PATH", qd::testing_support::path_with(bin.str()));
  ScopedEnv log_dir("QD_FAKE_LOG_DIR", bin.str());
  ScopedEnv code("QD_FAKE_EXIT", std::string("6"));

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
