#include "config/atomic_file.h"
#include "config/config.h"
#include "config/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "platform/file_lock.h"
#include "support/hostile_files.h"
#include "support/rerun.h"

using namespace qd;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : std::string();
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A private base folder standing in for XDG_CONFIG_HOME.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qd_config_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base_ = templ;
    unsetenv("APPDATA");
    setenv("XDG_CONFIG_HOME", base_.c_str(), 1);
    file_ = base_ / "quillendrift" / "config.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_ / "quillendrift", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path base_;
  fs::path file_;
};

const char* kDefaultText = R"({
  "dark": true,
  "last_dir": null,
  "last_file": null,
  "volume": 0.8,
  "autoplay": true,
  "looping": false,
  "export": {
    "format": "Wav",
    "depth": "Pcm24",
    "rate": 0,
    "mono": false,
    "fade_ms": 2.0,
    "mp3_kbps": 256,
    "ogg_quality": 0.6
  },
  "export_dir": null,
  "history": [],
  "favorites": [],
  "col_widths": {},
  "col_hidden": [],
  "sort_col": "name",
  "sort_desc": false,
  "meter_view": 0,
  "window_size": null,
  "window_maximized": false,
  "window_pos": null,
  "layout_version": 0,
  "analyze_folder": true,
  "check_updates": true,
  "language": "auto",
  "last_seen_version": "",
  "skip_version": ""
})";

}  // namespace

TEST(ConfigLocation, EnvironmentChain) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"/a", "/x", "/h", "/a/quillendrift/config.json"},
      {nullptr, "/x", "/h", "/x/quillendrift/config.json"},
      {nullptr, nullptr, "/h", "/h/.config/quillendrift/config.json"},
      {nullptr, "", "/h", "/h/.config/quillendrift/config.json"},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  const char* saved_home = std::getenv("HOME");
  const std::string home_copy = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("APPDATA", c.appdata);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    const auto p = config_path();
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (p) {
      EXPECT_EQ(p->native(), *c.want);
      EXPECT_EQ(config_dir()->native(), fs::path(*c.want).parent_path().native());
    }
  }
  if (saved_home) setenv("HOME", home_copy.c_str(), 1);
  unsetenv("APPDATA");
}

TEST(ConfigParse, MissingKeysTakeDefaults) {
  Config vol;
  vol.volume = 0.5f;
  Config light;
  light.dark = false;
  Config widths;
  widths.col_widths = {{"name", 3.0f}, {"b\xC3\xA9", 1.5f}};
  struct Case {
    const char* text;
    Config want;
  } cases[] = {
      {"{}", Config{}},
      {R"({"volume":0.5})", vol},
      {R"({"zzz":[{"a":{"b":[1,2]},"a":2}],"Dark":false})", Config{}},
      {"[false]", light},
      {R"({"col_widths":{"name":1,"name":3,"bé":1.5}})", widths},  // last of two keeps
  };
  for (const auto& c : cases) {
    const auto r = Config::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ConfigParse, InvalidTextsAreRejectedWhole) {
  // All 24 fields in order; one value more is too many.
  const std::string full =
      R"([false,null,"/d",0.8,true,false,{},null,[],[],{},[],"name",false,0,null,false,null,0,true,true,"auto","",""])";
  const std::string too_long = full.substr(0, full.size() - 1) + ",1]";
  const char* cases[] = {
      R"({"history":["/a"],"dark":true,"dark":true})",
      R"({"history":["/a"],"meter_view":256})",
      R"({"volume":"0.5"})",
      R"({"history":["/a"]} x)",
      R"({"dark":null})",
      R"({"window_size":[1,2,3]})",
      R"({"window_size":[1]})",
      R"({"history":[1]})",
      R"({"last_dir":5})",
      R"({"favorites":["/tmp\u0000/x"]})",
      R"({"layout_version":-1})",
      R"({"export":{"rate":1.5}})",
      R"({"col_widths":[1,2]})",
      "\xEF\xBB\xBF{}",
      "7",
  };
  for (const char* text : cases) EXPECT_FALSE(Config::parse(text).ok()) << text;
  EXPECT_FALSE(Config::parse(too_long).ok());
  const auto r = Config::parse(full);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->dark);
  EXPECT_EQ(r->last_file, fs::path("/d"));
}

TEST(ConfigJson, DefaultLayoutAndRoundTrip) {
  EXPECT_EQ(Config{}.to_json(), kDefaultText);

  Config c;
  c.dark = false;
  c.last_dir = "/music/dir";
  c.last_file = "/music/dir/ä.wav";
  c.volume = 1.0f / 3.0f;
  c.looping = true;
  c.export_settings.format = ExportFormat::Ogg;
  c.export_settings.ogg_quality = 0.1f;
  c.export_dir = "/out";
  c.history = {"/b.wav", "/a.wav"};
  c.favorites = {"/fav"};
  c.col_widths = {{"z", 10.0f}, {"a", 120.5f}, {"\xC3\xA9", 1e20f}};
  c.col_hidden = {"bpm"};
  c.sort_col = "bpm";
  c.sort_desc = true;
  c.meter_view = 255;
  c.window_size = std::array<float, 2>{1100.0f, 650.5f};
  c.window_maximized = true;
  c.window_pos = std::array<float, 2>{-32.0f, 0.1f};
  c.layout_version = 3;
  c.analyze_folder = false;
  c.check_updates = false;
  c.language = "de";
  c.last_seen_version = "0.9.7";
  c.skip_version = "1.0.0";
  for (const Config& rec : {Config{}, c}) {
    const std::string text = rec.to_json();
    const auto back = Config::parse(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, rec);
    EXPECT_EQ(back->to_json(), text);
  }
  const std::string text = c.to_json();
  EXPECT_LT(text.find("\"a\": 120.5"), text.find("\"z\": 10.0"));  // ids in byte order
  EXPECT_LT(text.find("\"z\": 10.0"), text.find("\"\xC3\xA9\": 1e+20"));
}

TEST(ConfigJson, NonFiniteFloatsAndNonUtf8PathsNeverReachTheText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Config c;
  c.volume = nan;
  c.export_settings.fade_ms = inf;
  c.export_settings.ogg_quality = nan;
  c.window_size = std::array<float, 2>{1200.0f, inf};
  c.window_pos = std::array<float, 2>{nan, 0.0f};
  c.col_widths = {{"name", nan}, {"bpm", 40.0f}};
  c.last_dir = fs::path("/bad\xFFname");
  c.history = {"/ok.wav", fs::path("/x\xC0.wav"), "/ok2.wav"};
  c.favorites = {fs::path("\xFF")};
  const std::string text = c.to_json();
  const auto back = Config::parse(text);
  ASSERT_TRUE(back.ok()) << text;
  Config want;
  want.col_widths = {{"bpm", 40.0f}};
  want.history = {"/ok.wav", "/ok2.wav"};
  EXPECT_EQ(*back, want) << text;
}

TEST(ConfigLists, HistoryKeepsNewestUniqueEntries) {
  Config c;
  c.push_history("/a/x.wav");
  c.push_history("/a/y.wav");
  c.push_history("/a/x.wav");
  EXPECT_EQ(c.history, (std::vector<fs::path>{"/a/x.wav", "/a/y.wav"}));
  c.push_history("\\a\\\\y.wav");  // same file, other separators
  EXPECT_EQ(c.history, (std::vector<fs::path>{"\\a\\\\y.wav", "/a/x.wav"}));

  Config many;
  for (int i = 0; i <= 300; ++i) many.push_history("/f" + std::to_string(i));
  ASSERT_EQ(many.history.size(), 300u);
  EXPECT_EQ(many.history.front(), "/f300");
  EXPECT_EQ(many.history.back(), "/f1");
}

TEST(ConfigLists, ToggleFavorite) {
  Config c;
  c.favorites = {"/one", "/music/Kicks"};
  EXPECT_TRUE(c.toggle_favorite("/two"));
  EXPECT_FALSE(c.toggle_favorite("/two"));
  EXPECT_EQ(c.favorites, (std::vector<fs::path>{"/one", "/music/Kicks"}));
  EXPECT_FALSE(c.toggle_favorite("\\music\\Kicks\\"));
  EXPECT_EQ(c.favorites, (std::vector<fs::path>{"/one"}));
  EXPECT_TRUE(c.toggle_favorite("/ONE"));
  EXPECT_EQ(c.favorites.size(), 2u);
}

TEST(PathsEqual, ComponentRules) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b", "\\a\\b", true},    {"/a//b/", "/a/b", true},
      {"/a/./b", "/a/b", true},     {"a/b", "./a/b", true},      {"/a/B", "/a/b", false},
      {"/a/b", "a/b", false},       {"/a/b/..", "/a", false},    {"/a/b", "/a/b/c", false},
      {"/", "//", true},            {"", ".", true},             {"/ab", "/a/b", false},
      {"/a b", "/a\\ b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(path_key(c.a) == path_key(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

// Two windows started from one record (`before`): the other window saved
// first (the file now holds its changes), then this window saves.
TEST(ConfigMerge, EachWindowsChangesSurviveTheOthersSave) {
  using Change = std::function<void(Config&)>;
  struct Case {
    const char* what;
    Change other;  // the other window's changes, already in the file
    Change mine;   // this window's changes since it last read or wrote
    Change expect; // applied to `before`: the record that must be written
  };
  Config before;
  before.history = {"/s/old.wav", "/s/older.wav"};
  before.favorites = {"/s/fav"};
  before.col_widths = {{"name", 200.0f}};
  const std::vector<Case> cases = {
      {"favourites added in both",
       [](Config& c) { c.toggle_favorite("/s/b"); },
       [](Config& c) { c.toggle_favorite("/s/a"); },
       [](Config& c) { c.favorites = {"/s/fav", "/s/b", "/s/a"}; }},
      {"the same favourite added in both",
       [](Config& c) { c.toggle_favorite("/s/x"); },
       [](Config& c) { c.toggle_favorite("\\s\\x"); },
       [](Config& c) { c.favorites = {"/s/fav", "/s/x"}; }},
      {"one window adds a favourite, the other removes one",
       [](Config& c) { c.toggle_favorite("/s/b"); },
       [](Config& c) { c.toggle_favorite("/s/fav"); },
       [](Config& c) { c.favorites = {"/s/b"}; }},
      {"a favourite added elsewhere is not removed by a window that never saw it",
       [](Config& c) { c.toggle_favorite("/s/b"); },
       [](Config& c) { c.toggle_favorite("/s/a"), c.toggle_favorite("/s/a"); c.volume = 0.1f; },
       [](Config& c) { c.favorites = {"/s/fav", "/s/b"}; c.volume = 0.1f; }},
      {"history entries added in both",
       [](Config& c) { c.push_history("/s/b.wav"); },
       [](Config& c) { c.push_history("/s/a.wav"), c.push_history("/s/a2.wav"); },
       [](Config& c) { c.history = {"/s/a2.wav", "/s/a.wav", "/s/b.wav", "/s/old.wav", "/s/older.wav"}; }},
      {"an older history entry played again comes to the front",
       [](Config& c) { c.push_history("/s/b.wav"); },
       [](Config& c) { c.push_history("/s/older.wav"); },
       [](Config& c) { c.history = {"/s/older.wav", "/s/b.wav", "/s/old.wav"}; }},
      {"the history emptied in one window keeps what the other added",
       [](Config& c) { c.push_history("/s/b.wav"); },
       [](Config& c) { c.history.clear(); },
       [](Config& c) { c.history = {"/s/b.wav"}; }},
      {"the same setting changed in both: the later save wins for it alone",
       [](Config& c) { c.volume = 0.5f; c.looping = true; c.last_dir = "/b"; },
       [](Config& c) { c.volume = 0.3f; },
       [](Config& c) { c.volume = 0.3f; c.looping = true; c.last_dir = "/b"; }},
      {"a setting changed and changed back is no change",
       [](Config& c) { c.dark = false; },
       [](Config& c) { c.dark = false, c.dark = true; },
       [](Config& c) { c.dark = false; }},
      {"export settings field by field",
       [](Config& c) { c.export_settings.depth = SampleDepth::Pcm16; c.export_settings.fade_ms = 5.0f; },
       [](Config& c) { c.export_settings.format = ExportFormat::Flac; c.export_settings.fade_ms = 7.0f; },
       [](Config& c) {
         c.export_settings.depth = SampleDepth::Pcm16;
         c.export_settings.format = ExportFormat::Flac;
         c.export_settings.fade_ms = 7.0f;
       }},
      {"column widths and hidden columns each on their own",
       [](Config& c) { c.col_widths["type"] = 50.0f; c.col_hidden = {"bpm"}; },
       [](Config& c) { c.col_widths["name"] = 300.0f; c.col_hidden = {"key"}; },
       [](Config& c) { c.col_widths = {{"name", 300.0f}, {"type", 50.0f}}; c.col_hidden = {"bpm", "key"}; }},
      {"window geometry",
       [](Config& c) { c.window_pos = std::array<float, 2>{10.0f, 20.0f}; },
       [](Config& c) { c.window_size = std::array<float, 2>{1200.0f, 700.0f}; },
       [](Config& c) {
         c.window_pos = std::array<float, 2>{10.0f, 20.0f};
         c.window_size = std::array<float, 2>{1200.0f, 700.0f};
       }},
  };
  for (const Case& k : cases) {
    Config file = before, mine = before, expected = before;
    k.other(file);
    k.mine(mine);
    k.expect(expected);
    EXPECT_EQ(merge_config_changes(before, mine, file).to_json(), expected.to_json()) << k.what;
    // Nothing changed in this window: the file stays as it is.
    EXPECT_EQ(merge_config_changes(before, before, file).to_json(), file.to_json()) << k.what;
  }
}

TEST(ConfigMerge, AFileLoadedAgainComesFirstThoughThisWindowsListDidNotChange) {
  Config before;
  before.push_history("/s/a.wav");
  before.last_file = "/s/a.wav";
  Config file = before;  // the other window loaded b.wav meanwhile
  file.push_history("/s/b.wav");
  file.last_file = "/s/b.wav";
  Config mine = before;  // this window loads a.wav again: no visible change
  mine.push_history("/s/a.wav");
  mine.last_file = "/s/a.wav";
  const std::vector<fs::path> loaded = {"/s/a.wav"};
  const Config merged = merge_config_changes(before, mine, file, loaded);
  EXPECT_EQ(merged.history, (std::vector<fs::path>{"/s/a.wav", "/s/b.wav"}));
  EXPECT_EQ(merged.last_file, fs::path("/s/a.wav"));
  EXPECT_EQ(merge_config_changes(before, mine, file).to_json(), file.to_json());
}

TEST(ConfigMerge, AFullHistoryOnlyAddsWhatWasPushed) {
  Config before;
  for (int i = 0; i < 300; ++i) before.push_history("/f" + std::to_string(i));
  Config file = before;
  file.push_history("/other");
  Config mine = before;
  mine.push_history("/mine");  // "/f0" falls off the end: not a removal
  const Config merged = merge_config_changes(before, mine, file);
  ASSERT_EQ(merged.history.size(), 300u);
  EXPECT_EQ(merged.history[0], "/mine");
  EXPECT_EQ(merged.history[1], "/other");
  EXPECT_EQ(merged.history[2], "/f299");
  EXPECT_EQ(merged.history.back(), "/f2");
}

TEST_F(ConfigFiles, SavesOfTwoWindowsMergeUnderTheLock) {
  // Each window loads, changes and saves on its own thread, again and
  // again; every save reads the file while the other may be writing it.
  Config start;
  start.push_history("/s/start.wav");
  ASSERT_EQ(save_config_changes(Config{}, start), SaveOutcome::Saved);
  auto window = [&](const std::string& name) {
    Config before = Config::load();
    Config now = before;
    for (int i = 0; i < 40; ++i) {
      now.toggle_favorite("/" + name + "/fav" + std::to_string(i));
      now.push_history("/" + name + "/" + std::to_string(i) + ".wav");
      if (name == "a") now.volume = static_cast<float>(i) / 40.0f;
      ASSERT_EQ(save_config_changes(before, now), SaveOutcome::Saved);
      before = now;
    }
  };
  std::thread a(window, "a");
  std::thread b(window, "b");
  a.join();
  b.join();
  const Config end = Config::load();
  EXPECT_EQ(end.favorites.size(), 80u);
  EXPECT_EQ(end.history.size(), 81u);
  EXPECT_EQ(end.volume, 39.0f / 40.0f);
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"config.json", "config.json.lock"}));

  // A save that changes nothing in the file does not write it.
  struct stat old {};
  ASSERT_EQ(::stat(file_.c_str(), &old), 0);
  Config stale;  // a window that last read the file long ago and changed one thing since
  Config changed = stale;
  changed.volume = end.volume;
  EXPECT_EQ(save_config_changes(stale, changed), SaveOutcome::Saved);
  struct stat now {};
  ASSERT_EQ(::stat(file_.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, old.st_ino);
  EXPECT_EQ(Config::load(), end);
}

// Two windows as two processes, each saving its own changes 40 times while
// the other does the same, where "config.json.lock" cannot be opened: a
// folder, a link (followed by nobody: its target stays as it was), or a file
// of another user (left by a start with sudo; root plays the other user
// here, and the windows run as "nobody"). They find another lock beside it
// and keep every change; where no lock file can be opened at all, each save
// still goes through and says that it went without a lock.
TEST_F(ConfigFiles, WindowsKeepEveryChangeWhereTheLockFileCannotBeOpened) {
  const bool root = geteuid() == 0;
  const fs::path dir = file_.parent_path();
  const fs::path outside = base_ / "outside.txt";
  const fs::path through_link = base_ / "made_through_a_link";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool any_lock;  // a lock file can still be had
  };
  const auto lock = lock_file_names(file_);
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(lock[0]); }, true},
      {"a link to a file", [&] { fs::create_symlink(outside, lock[0]); }, true},
      {"a link to nothing", [&] { fs::create_symlink(through_link, lock[0]); }, true},
      {"another user's file",
       [&] {
         put(lock[0], "");
         // Root owns it; the windows below run as another user. Without root,
         // the owner's own write permission is taken away.
         ::chmod(lock[0].c_str(), root ? 0644 : 0444);
       },
       true},
      {"every name spoiled", [&] { for (const auto& l : lock) fs::create_directory(l); }, false},
  };
  // 0: every save Saved, 1: every save SavedUnlocked, 2: anything else.
  const auto window = [&](const std::string& name) -> int {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    Config before = Config::load();
    Config now = before;
    int saved = 0, unlocked = 0;
    for (int i = 0; i < 40; ++i) {
      now.toggle_favorite("/" + name + "/fav" + std::to_string(i));
      now.push_history("/" + name + "/" + std::to_string(i) + ".wav");
      const SaveOutcome o = save_config_changes(before, now);
      saved += o == SaveOutcome::Saved;
      unlocked += o == SaveOutcome::SavedUnlocked;
      before = now;
    }
    return saved == 40 ? 0 : unlocked == 40 ? 1 : 2;
  };
  const auto run = [&](const std::string& name) {
    const pid_t pid = fork();
    if (pid == 0) _exit(window(name));
    return pid;
  };
  const auto exit_code = [](pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove(outside);
    fs::remove(through_link);
    fs::create_directories(dir);
    put(outside, "not ours");
    Config start;
    start.push_history("/s/start.wav");
    ASSERT_EQ(save_config_changes(Config{}, start), SaveOutcome::Saved);
    for (const auto& l : lock) fs::remove(l);
    c.spoil();
    if (root) {
      // The windows' user may write the settings, as the user who owns them.
      ::chmod(base_.c_str(), 0755);
      ::chmod(dir.c_str(), 0777);
      ::chmod(file_.c_str(), 0666);
    }
    if (!c.any_lock) {
      EXPECT_EQ(exit_code(run("a")), 1);
      EXPECT_EQ(Config::load().favorites.size(), 40u);
      continue;
    }
    const pid_t a = run("a"), b = run("b");
    EXPECT_EQ(exit_code(a), 0);
    EXPECT_EQ(exit_code(b), 0);
    const Config end = Config::load();
    EXPECT_EQ(end.favorites.size(), 80u);
    EXPECT_EQ(end.history.size(), 81u);
    EXPECT_EQ(slurp(outside), "not ours");
    EXPECT_FALSE(fs::exists(through_link));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock[1])));
  }
}

// Changes closed windows could not write, kept beside the file: each is
// complete or absent, they are folded in oldest first under the next save's
// lock (before that save's own changes), and then they are gone; one that
// cannot be read changes nothing.
TEST_F(ConfigFiles, KeptChangesAreFoldedInOldestFirstByTheNextSave) {
  Config start;
  start.push_history("/s/start.wav");
  ASSERT_EQ(save_config_changes(Config{}, start), SaveOutcome::Saved);
  Config first = start, second = start;
  first.volume = 0.1f;
  first.dark = false;
  first.toggle_favorite("/fav/first");
  first.sort_col = "artist";
  second.volume = 0.2f;
  second.sort_col = "bpm";
  second.push_history("/s/second.wav");
  ASSERT_TRUE(keep_config_changes(file_, ConfigChanges{start, first, {}}).ok());
  // Written later: a second apart, as two closes are.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(keep_config_changes(file_, ConfigChanges{start, second, {"/s/start.wav"}}).ok());
  put(file_.parent_path() / "config.json.pending.broken", "{not json");
  const std::vector<PendingFile> pending = read_pending(file_);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(Config::load(), start) << "the file itself is as it was";
  for (const std::string& n : folder_entries()) EXPECT_NE(n[0], '.') << n << " left behind";

  // A window's own save folds them in first: its own change wins.
  Config mine = start;
  mine.volume = 0.3f;
  ASSERT_EQ(save_config_changes(start, mine), SaveOutcome::Saved);
  const Config end = Config::load();
  EXPECT_EQ(end.volume, 0.3f);
  EXPECT_EQ(end.sort_col, "bpm") << "the newer kept change wins";
  EXPECT_FALSE(end.dark);
  EXPECT_EQ(end.favorites, std::vector<fs::path>{"/fav/first"});
  ASSERT_EQ(end.history.size(), 2u);
  EXPECT_EQ(end.history[0], "/s/start.wav") << "played again after second.wav";
  EXPECT_EQ(end.history[1], "/s/second.wav");
  EXPECT_TRUE(read_pending(file_).empty());
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"config.json", "config.json.lock"}));
  // Without them the fold changes nothing.
  EXPECT_EQ(fold_pending_config(end, {}), end);
}

TEST_F(ConfigFiles, MissingFileGivesDefaultsAndWritingCreatesIt) {
  EXPECT_EQ(Config::load(), Config{});
  EXPECT_FALSE(fs::exists(file_));  // loading alone writes nothing

  Config c;
  c.volume = 0.25f;
  write_config_json(c.to_json());
  EXPECT_EQ(slurp(file_), c.to_json());
  EXPECT_EQ(Config::load(), c);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});  // no temporary left

  write_config_json("");  // an empty text never replaces a file
  EXPECT_EQ(Config::load(), c);
}

TEST_F(ConfigFiles, FormerProgramFileIsTakenOverOnce) {
  const fs::path former = base_ / "pelmor" / "config.json";
  put(former, R"({"volume":0.5,"history":["/h.wav"]})");
  const Config c = Config::load();
  EXPECT_EQ(c.volume, 0.5f);
  EXPECT_EQ(c.history, std::vector<fs::path>{"/h.wav"});
  EXPECT_TRUE(fs::exists(former));
  EXPECT_EQ(slurp(file_), slurp(former));

  put(former, R"({"volume":0.1})");  // ours exists now: no second copy
  EXPECT_EQ(Config::load().volume, 0.5f);
}

TEST_F(ConfigFiles, FormerProgramFolderInsteadOfFileIsIgnored) {
  fs::create_directories(base_ / "pelmor" / "config.json");
  EXPECT_EQ(Config::load(), Config{});
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ConfigFiles, UnreadableFileGivesDefaultsAndIsKeptBeforeTheFirstWrite) {
  const std::string broken = R"({"history":["/precious.wav"],"favorites":["/fav"],"dark":true,"dark":false})";
  put(file_, broken);
  const Config loaded = Config::load();
  EXPECT_EQ(loaded, Config{});

  write_config_json(loaded.to_json());
  EXPECT_EQ(slurp(file_), loaded.to_json());
  fs::path bad = file_;
  bad += ".bad";
  EXPECT_EQ(slurp(bad), broken);

  // Once replaced, later writes leave the kept copy alone.
  Config next = Config::load();
  next.volume = 0.1f;
  put(bad, "kept");
  write_config_json(next.to_json());
  EXPECT_EQ(slurp(bad), "kept");
  EXPECT_EQ(Config::load(), next);
}

// Each unreadable file is kept, also when an earlier one was: the newest
// under "config.json.bad", the older ones numbered on by age, at most five.
// Both ways of writing keep it (the plain write and the merging save).
TEST_F(ConfigFiles, EveryUnreadableFileIsKeptNewestFirstUpToFive) {
  const auto broken = [](int i) { return R"({"history":["/take )" + std::to_string(i) + R"(.wav"],"dark":1})"; };
  const auto bad = [&](const std::string& suffix) {
    fs::path p = file_;
    p += ".bad" + suffix;
    return p;
  };
  for (int i = 1; i <= 7; ++i) {
    put(file_, broken(i));
    const Config loaded = Config::load();
    ASSERT_EQ(loaded, Config{});
    Config changed = loaded;
    changed.volume = 0.1f * static_cast<float>(i);
    if (i % 2 == 0) {
      ASSERT_EQ(save_config_changes(loaded, changed, {}), SaveOutcome::Saved);
    } else {
      write_config_json(changed.to_json());
    }
    ASSERT_EQ(Config::load().volume, changed.volume);

    EXPECT_EQ(slurp(bad("")), broken(i)) << i;
    for (int age = 1; age <= 4; ++age) {
      if (i - age >= 1) {
        EXPECT_EQ(slurp(bad("." + std::to_string(age))), broken(i - age)) << i << " " << age;
      } else {
        EXPECT_FALSE(fs::exists(bad("." + std::to_string(age)))) << i << " " << age;
      }
    }
  }
  std::vector<std::string> kept = folder_entries();
  std::erase_if(kept, [](const std::string& n) { return n.rfind("config.json.bad", 0) != 0; });
  EXPECT_EQ(kept, (std::vector<std::string>{"config.json.bad", "config.json.bad.1", "config.json.bad.2",
                                            "config.json.bad.3", "config.json.bad.4"}));
}

TEST_F(ConfigFiles, OversizedFileIsRefusedUnreadAndKept) {
  // Far beyond the limit, it is refused before anything is read.
  fs::create_directories(file_.parent_path());
  ASSERT_TRUE(qd::testing::make_sparse_file(file_, off_t{4} << 30));
  Config loaded;
  const long growth = qd::testing::peak_growth_mib([&] { loaded = Config::load(); });
  EXPECT_EQ(loaded, Config{});
  EXPECT_LT(growth, 32);

  // Kept as config.json.bad (the same file, not a copy) when the defaults
  // are first written.
  write_config_json(loaded.to_json());
  fs::path bad = file_;
  bad += ".bad";
  EXPECT_EQ(fs::file_size(bad), std::uintmax_t{4} << 30);
  EXPECT_EQ(slurp(file_), loaded.to_json());

  // One byte over the limit is enough.
  ASSERT_TRUE(qd::testing::make_sparse_file(file_, off_t{kMaxSettingsFileBytes} + 1));
  EXPECT_EQ(Config::load(), Config{});

  // The limit itself still counts as readable.
  put(file_, "0123456789");
  auto at_limit = read_file(file_, 10);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(*at_limit, "0123456789");
  EXPECT_FALSE(read_file(file_, 9).ok());
}

TEST_F(ConfigFiles, FifoInsteadOfTheFileNeverBlocks) {
  fs::create_directories(file_.parent_path());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  Config loaded;
  loaded.volume = 0.1f;
  EXPECT_TRUE(qd::testing::returns_despite_fifo(file_, [&] { loaded = Config::load(); }));
  EXPECT_EQ(loaded, Config{});
  EXPECT_FALSE(read_file(file_).ok());

  // The first write moves it aside and puts the settings in its place.
  EXPECT_TRUE(qd::testing::returns_despite_fifo(file_, [&] { write_config_json(loaded.to_json()); }));
  fs::path bad = file_;
  bad += ".bad";
  EXPECT_TRUE(fs::is_fifo(bad));
  EXPECT_EQ(slurp(file_), loaded.to_json());
}

TEST_F(ConfigFiles, LeftoversOfCutSavesAreRemovedButNothingElse) {
  const fs::path dir = file_.parent_path();
  fs::create_directories(dir);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  auto make = [&](const std::string& name, bool aged = true) {
    put(dir / name, "x");
    if (aged) fs::last_write_time(dir / name, old);
  };
  const std::vector<std::string> removed = {".config.json.Ab12Cd", ".analysis_cache.json.zZ09aA"};
  for (const auto& n : removed) make(n);
  // Names that only resemble ours.
  std::vector<std::string> kept = {"config.json",         ".config.json.bad",    ".config.json.Ab12C",
                                   ".config.json.Ab12Cde", ".config.json.Ab-2Cd", ".other.json.Ab12Cd",
                                   "config.json.Ab12Cd",  ".config.json.bad.Ab12Cd"};
  for (const auto& n : kept) make(n);
  make(".config.json.Fresh1", false);  // perhaps a save that is just starting
  kept.push_back(".config.json.Fresh1");
  // A save still at work holds the lock on its file.
  make(".config.json.Locked");
  kept.push_back(".config.json.Locked");
  const int held = ::open((dir / ".config.json.Locked").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(try_lock_whole_file(held), LockResult::Locked);
  // Not regular files.
  fs::create_directory(dir / ".config.json.Folder");
  fs::create_symlink(dir / "config.json", dir / ".config.json.Link12");
  ASSERT_EQ(::mkfifo((dir / ".config.json.Fifo12").c_str(), 0600), 0);
  for (const char* n : {".config.json.Folder", ".config.json.Link12", ".config.json.Fifo12"}) kept.push_back(n);

  remove_stale_temp_files(dir, {"config.json", "analysis_cache.json"});
  ::close(held);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(folder_entries(), kept);
  EXPECT_EQ(slurp(file_), "x");
}

TEST_F(ConfigFiles, ASaveMeetingAHeldLockGivesUpAtItsDeadlineOrWhenStoppedAndWritesNothing) {
  Config start;
  start.volume = 0.5f;
  ASSERT_EQ(save_config_changes(Config{}, start), SaveOutcome::Saved);
  // Another instance in the middle of its save.
  const int held = ::open((file_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(try_lock_whole_file(held), LockResult::Locked);
  Config changed = start;
  changed.dark = false;
  SaveLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  EXPECT_EQ(save_config_changes(start, changed, {}, limits), SaveOutcome::Busy);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  EXPECT_EQ(save_config_changes(start, changed, {}, SaveLimits{std::chrono::steady_clock::time_point::max(), &stop}),
            SaveOutcome::Busy);
  stopper.join();
  EXPECT_EQ(Config::load(), start);
  // Freed while a save waits: it goes through.
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(held);
  });
  EXPECT_EQ(save_config_changes(start, changed), SaveOutcome::Saved);
  freer.join();
  EXPECT_EQ(Config::load(), changed);
}

// Run again by the test below, under an LD_PRELOAD shim that makes the
// local disk lock as another file system does (QD_SHIM_LOCKS) and its
// flushes slow: a save at work, whose temporary file has not changed for a
// minute while its flush takes its time, and a leftover of a killed save
// meet the clean-up of a second instance.
TEST_F(ConfigFiles, StaleChildLeftoversGoAndSavesAtWorkStay) {
  if (std::getenv("QD_CHILD_MODE") == nullptr) GTEST_SKIP() << "run by LocksHoldWhereTheFileSystemLocksOtherwise";
  const std::string mode = std::getenv("QD_SHIM_LOCKS") ? std::getenv("QD_SHIM_LOCKS") : "";
  const fs::path dir = file_.parent_path();
  fs::create_directories(dir);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  put(dir / ".config.json.k1LL3d", "left");
  fs::last_write_time(dir / ".config.json.k1LL3d", old);
  const std::string text = Config{}.to_json();
  std::thread writer([&] { EXPECT_TRUE(write_file_atomic(file_, text).ok()); });
  // The save's temporary file, complete and in its flush.
  fs::path temp;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (temp.empty() && std::chrono::steady_clock::now() < limit) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename();
      if (name.rfind(".config.json.", 0) == 0 && name != ".config.json.k1LL3d" && fs::file_size(e.path(), ec) == text.size()) {
        temp = e.path();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(temp.empty());
  fs::last_write_time(temp, old);
  remove_stale_temp_files(dir, {"config.json"});
  EXPECT_TRUE(fs::exists(temp)) << "the file of a save at work was taken";
  EXPECT_EQ(fs::exists(dir / ".config.json.k1LL3d"), mode == "none")
      << "where nothing can be locked a leftover stays; elsewhere it goes";
  writer.join();
  EXPECT_EQ(slurp(file_), text);
  // A file system that locks nothing is no lock file that failed: saves go
  // through there as they always did, with nothing to tell.
  Config changed;
  changed.dark = false;
  EXPECT_EQ(save_config_changes(Config{}, changed), SaveOutcome::Saved);
  EXPECT_EQ(Config::load(), changed);
}

TEST_F(ConfigFiles, LocksHoldWhereTheFileSystemLocksOtherwise) {
  for (const char* mode : {"nfs", "flock-local", "none"}) {
    SCOPED_TRACE(mode);
    const auto r = qd::testing::rerun_test(
        "ConfigFiles.StaleChildLeftoversGoAndSavesAtWorkStay",
        {std::string("LD_PRELOAD=") + QD_FS_SHIM, std::string("QD_SHIM_LOCKS=") + mode, "QD_CHILD_MODE=1",
         "QD_SHIM_SLOW_FSYNC_MS=1000", "QD_SHIM_SLOW_FSYNC_MATCH=/.config.json."},
        base_);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  }
}

TEST_F(ConfigFiles, ASaveAtWorkHoldsTheLockOnItsTemporaryFile) {
  const fs::path dir = file_.parent_path();
  fs::create_directories(dir);
  const std::string big(16 << 20, 'w');
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(write_file_atomic(file_, big).ok());
    written = true;
  });
  // Every look at the temporary file while it exists finds it locked. A
  // file is looked at only from the second listing on, a millisecond after
  // it was first seen: never in the instant between its creation and the
  // writer's lock.
  int looks = 0, unlocked = 0;
  std::set<fs::path> seen_before;
  while (!written) {
    std::set<fs::path> seen;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path() == file_) continue;
      seen.insert(e.path());
      if (!seen_before.count(e.path())) continue;
      const int fd = ::open(e.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      ++looks;
      if (try_lock_whole_file(fd) != LockResult::Busy) ++unlocked;
      ::close(fd);
    }
    seen_before = std::move(seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  EXPECT_EQ(unlocked, 0) << "of " << looks;
  EXPECT_EQ(fs::file_size(file_), big.size());
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFiles, FailedWriteIsSilentAndLeavesTheOldFile) {
  // The settings folder's name taken by a file: nothing can be written.
  put(file_.parent_path(), "not a folder");
  ASSERT_NO_THROW(write_config_json(Config{}.to_json()));
  EXPECT_EQ(slurp(file_.parent_path()), "not a folder");
  fs::remove(file_.parent_path());

  if (geteuid() == 0) GTEST_SKIP() << "permissions do not restrict root";
  write_config_json(Config{}.to_json());
  fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  Config c;
  c.dark = false;
  write_config_json(c.to_json());
  EXPECT_EQ(Config::load(), Config{});
}

TEST_F(ConfigFiles, AtomicWriteKeepsPermissionsAndNeverMixesConcurrentWriters) {
  fs::create_directories(file_.parent_path());
  const fs::path target = file_.parent_path() / "data.json";
  put(target, "old");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  std::atomic<bool> mixed{false};
  std::atomic<int> writers_done{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_file_atomic(target, text).ok());
    ++writers_done;
  };
  std::thread t1(writer, std::cref(a));
  std::thread t2(writer, std::cref(b));
  while (writers_done < 2) {
    auto r = read_file(target);
    if (r.ok() && *r != a && *r != b && *r != "new") mixed = true;
  }
  t1.join();
  t2.join();
  EXPECT_FALSE(mixed);
  const std::string last = slurp(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"data.json"});

  EXPECT_FALSE(write_file_atomic(base_ / "no" / "such" / "folder.json", "x").ok());
  EXPECT_FALSE(read_file(base_ / "missing.json").ok());
}
