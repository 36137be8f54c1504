/*
 * Tests the desktop integration: the registry command lists, the desktop entry with its icon, the
 * choice of data folder, and opening files, folders and the default-apps settings. The registry
 * lists are only compared as text, while the registration tests write into temporary folders that
 * environment variables point to. Programs are either shell scripts found through PATH, whose
 * logged arguments are read back, or the desktop's own tools. A started program may write its log
 * after the call has returned, so the tests poll for the log before they compare it.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fakes/test_support.h"
#include "platform/process.h"

using namespace qd;
using namespace qd::testing_support;
namespace fs = std::filesystem;

namespace {

// Brackets each argument, so {"a b", ""} gives "<a b><>" and a wrong split or a lost empty
// argument shows up in a comparison. The fake programs log their arguments in the same form, which
// lets a log line be compared with the result.
std::string render(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "<" + a + ">";
  return s;
}

// Keeps the order of the runs, so comparing two results checks the sequence of the commands as
// well as their content.
std::vector<std::string> rendered(const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(render(r));
  return out;
}

// The extensions in the order the registry lists use. The totals of 50 and 36 asserted below
// depend on there being 14 of them.
const char* const kExts[] = {"wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
                             "ogg", "oga", "m4a", "mp4", "caf", "mka", "webm"};

// A stand-in for the icon's bytes: the files are compared, not decoded.
const std::vector<std::uint8_t> kIcon = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};

// Fake programs on PATH logging into a private folder.
class FakeTools : public ::testing::Test {
 protected:
  // The folders and fakes are made before the environment points at them. The two variables are
  // optionals because their values depend on the temporary folder and are only known here.
  void SetUp() override {
    bin_ = dir_.str("bin");
    logs_ = dir_.str("logs");
    fs::create_directories(bin_);
    fs::create_directories(logs_);
    for (const char* name : {"xdg-open", "gdbus"}) install_fake("logging_fake.sh", bin_, name);
    path_.emplace("PATH", path_with(bin_));
    log_dir_.emplace("QD_FAKE_LOG_DIR", logs_);
  }
  std::vector<std::string> log(const std::string& name) { return read_lines(logs_ + "/" + name + ".log"); }

  // Declared first and so destroyed last: the folder outlives the environment settings that name
  // paths inside it.
  TempDir dir_;
  std::string bin_, logs_;
  std::optional<ScopedEnv> path_, log_dir_;
};

// The media types that the shared MIME database gives each file name
// pattern "*.<ext>" (empty when the database is not installed).
std::map<std::string, std::set<std::string>> glob_types() {
  std::map<std::string, std::set<std::string>> types;
  // If the file is missing, the stream fails at once, the loop never runs and the map stays empty,
  // which the caller takes as "not installed".
  std::ifstream in("/usr/share/mime/globs2");
  for (std::string line; std::getline(in, line);) {
    // weight:type:pattern[:flags]
    std::stringstream fields(line);
    std::string weight, type, pattern;
    // A line such as "50:audio/x-wav:*.wav" gives the type audio/x-wav for "wav". Empty lines,
    // comments and lines with fewer than three fields are passed over; flags after the pattern are
    // ignored.
    if (line.empty() || line[0] == '#' || !std::getline(fields, weight, ':') || !std::getline(fields, type, ':') ||
        !std::getline(fields, pattern, ':')) {
      continue;
    }
    // rfind with position 0 is a starts-with test, used throughout these tests. Patterns of
    // another shape, such as whole file names, are dropped, and several types for one extension
    // collect in its set.
    if (pattern.rfind("*.", 0) == 0) types[pattern.substr(2)].insert(type);
  }
  return types;
}

// The value of `key` in the group `group` of a desktop-style file.
std::string ini_value(const std::string& file, const std::string& group, const std::string& key) {
  // Holds the last header line seen, brackets included, so a key of the same name in another group
  // is not taken. The first match wins, and the "=" in the comparison keeps "Name" from matching
  // "Name[de]=". A missing key and an empty value both give an empty text.
  std::string current;
  for (const std::string& line : read_lines(file)) {
    if (!line.empty() && line[0] == '[') current = line;
    if (current == "[" + group + "]" && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// Compares whole items between semicolons: "audio/x-wav" is not found in "audio/x-wavpack;", which
// a plain substring search would accept. A closing semicolon adds no empty item.
bool lists(const std::string& value, const std::string& item) {
  std::stringstream items(value);
  for (std::string i; std::getline(items, i, ';');) {
    if (i == item) return true;
  }
  return false;
}

}  // namespace

// ---- the registry entries that the registration stands for ----

TEST(RegistryLists, TheFiftyAdditionsInOrder) {
  const std::string K = "HKCU\\Software\\Classes";
  const std::string cap = "HKCU\\Software\\quillendrift\\Capabilities";
  // The sample path contains a space, so the expected command quotes the program and "%1"
  // separately to keep each of them one argument.
  const std::string cmd = "\"/opt/my apps/quillendrift\" \"%1\"";
  std::vector<std::string> want = {
      render({"add", K + "\\quillendrift.Audio", "/ve", "/t", "REG_SZ", "/d", "quillendrift Audiodatei", "/f"}),
      render({"add", K + "\\quillendrift.Audio\\DefaultIcon", "/ve", "/t", "REG_SZ", "/d",
              "\"/opt/my apps/quillendrift\",0", "/f"}),
      render({"add", K + "\\quillendrift.Audio\\shell\\open\\command", "/ve", "/t", "REG_SZ", "/d", cmd, "/f"}),
      render({"add", K + "\\Applications\\quillendrift.exe", "/v", "FriendlyAppName", "/t", "REG_SZ", "/d",
              "quillendrift", "/f"}),
      render({"add", K + "\\Applications\\quillendrift.exe\\shell\\open\\command", "/ve", "/t", "REG_SZ", "/d", cmd,
              "/f"}),
      render({"add", cap, "/v", "ApplicationName", "/t", "REG_SZ", "/d", "quillendrift", "/f"}),
      render({"add", cap, "/v", "ApplicationDescription", "/t", "REG_SZ", "/d", "Sample-Player und -Browser", "/f"}),
  };
  // The order is by extension, not by kind of entry: all three entries for .wav come before the
  // first one for .wave.
  for (const char* x : kExts) {
    const std::string dot = std::string(".") + x;
    // Here the program's id is the name of a value without data, hence REG_NONE and no /d. Ids of
    // several programs can stand side by side under this key.
    want.push_back(render({"add", K + "\\" + dot + "\\OpenWithProgids", "/v", "quillendrift.Audio", "/t",
                           "REG_NONE", "/f"}));
    // The empty data is still passed as an argument of its own and renders as "<>" after "</d>".
    want.push_back(render({"add", K + "\\Applications\\quillendrift.exe\\SupportedTypes", "/v", dot, "/t", "REG_SZ",
                           "/d", "", "/f"}));
    want.push_back(
        render({"add", cap + "\\FileAssociations", "/v", dot, "/t", "REG_SZ", "/d", "quillendrift.Audio", "/f"}));
  }
  // Comes last and points to the Capabilities key filled above; its data is that key's path
  // without the HKCU prefix.
  want.push_back(render({"add", "HKCU\\Software\\RegisteredApplications", "/v", "quillendrift", "/t", "REG_SZ", "/d",
                         "Software\\quillendrift\\Capabilities", "/f"}));
  // Checks the expected list itself: 7 fixed entries, 3 for each of 14 extensions and 1 closing
  // entry make 50.
  ASSERT_EQ(want.size(), 50u);
  EXPECT_EQ(rendered(registry_additions("/opt/my apps/quillendrift")), want);

  // Invalid bytes of the path are replaced.
  EXPECT_EQ(render(registry_additions("/opt/b\xE4r/q")[1]),
            render({"add", K + "\\quillendrift.Audio\\DefaultIcon", "/ve", "/t", "REG_SZ", "/d",
                    "\"/opt/b\xEF\xBF\xBDr/q\",0", "/f"}));
}

TEST(RegistryLists, TheThirtySixDeletionsOfBothNames) {
  const std::string K = "HKCU\\Software\\Classes";
  std::vector<std::string> want;
  struct Names {
    std::string prog, exe, app;
  };
  // The current name's deletions come first, then those of the former name. The former name is
  // capitalised in its id and its key but not in its executable, so the three spellings are given
  // separately.
  for (const Names& n : {Names{"quillendrift.Audio", "quillendrift.exe", "quillendrift"},
                         Names{"Pelmor.Audio", "pelmor.exe", "Pelmor"}}) {
    want.push_back(render({"delete", K + "\\" + n.prog, "/f"}));
    want.push_back(render({"delete", K + "\\Applications\\" + n.exe, "/f"}));
    want.push_back(render({"delete", "HKCU\\Software\\" + n.app, "/f"}));
    // With /v only the named value goes. The key is shared with other programs, whose values must
    // stay, unlike the three keys above, which are deleted whole.
    want.push_back(render({"delete", "HKCU\\Software\\RegisteredApplications", "/v", n.app, "/f"}));
    for (const char* x : kExts)
      want.push_back(render({"delete", K + "\\." + x + "\\OpenWithProgids", "/v", n.prog, "/f"}));
  }
  // Two names, each with 4 fixed deletions and 14 for the extensions, make 36.
  ASSERT_EQ(want.size(), 36u);
  EXPECT_EQ(rendered(registry_deletions()), want);
}

// ---- the desktop entry ----

TEST(DesktopEntry, ExecArgumentQuoting) {
  // The cases separate two rules. A space, an apostrophe or a shell character puts the argument in
  // double quotes, inside which the double quote, backtick, dollar sign and backslash each get a
  // backslash. A percent sign is doubled whether or not there are quotes, since a single one would
  // start a field code. "=" and non-ASCII letters need no quotes, and an empty argument becomes a
  // pair of quotes so that it is not lost.
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/usr/bin/quillendrift", "/usr/bin/quillendrift"},
      {"/opt/my apps/q", "\"/opt/my apps/q\""},
      {"/opt/it's/q", "\"/opt/it's/q\""},
      {"/opt/\"a\" `b` $c \\d/q", "\"/opt/\\\"a\\\" \\`b\\` \\$c \\\\d/q\""},
      {"/opt/100%/q", "/opt/100%%/q"},
      {"/opt/100 %/q", "\"/opt/100 %%/q\""},
      {"/opt/ä=b/q", "/opt/ä=b/q"},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.want) << c.arg;
}

TEST(DesktopEntry, RefusesPathsAnEntryCannotName) {
  // The first path holds a lone 0xE4 byte, which is not valid UTF-8; the other two hold control
  // characters, a line feed and a tab.
  for (const char* bad : {"/opt/b\xE4r/q", "/opt/a\nb/q", "/opt/a\tb/q"}) {
    auto entry = desktop_entry_text(bad);
    ASSERT_FALSE(entry.ok()) << bad;
    EXPECT_EQ(entry.error().rfind("the program's path cannot be named in a desktop entry: ", 0), 0u) << entry.error();
  }
  // A space is no reason to refuse a path, it only brings quotes. The %f stays outside them as a
  // field code, which the desktop replaces with the file to open.
  auto entry = desktop_entry_text("/opt/q d/quillendrift");
  ASSERT_TRUE(entry.ok());
  // The backslashes of the quoting are escaped once more as a value.
  EXPECT_NE(entry->find("\nExec=\"/opt/q d/quillendrift\" %f\n"), std::string::npos) << *entry;
}

TEST(DesktopEntry, DataFolder) {
  {
    // The inner block ends the life of both settings before the fallback cases below set their
    // own.
    ScopedEnv xdg("XDG_DATA_HOME", std::string("/data/x"));
    ScopedEnv home("HOME", std::string("/home/u"));
    EXPECT_EQ(xdg_data_home(), fs::path("/data/x"));
  }
  // Not set, empty or relative: the one under HOME.
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>(""),
                                                std::optional<std::string>("relative/data")}) {
    // A null pointer stands for a variable that is not set, which keeps that case apart from one
    // set to an empty text.
    ScopedEnv x("XDG_DATA_HOME", xdg ? &*xdg : nullptr);
    ScopedEnv home("HOME", std::string("/home/u"));
    EXPECT_EQ(xdg_data_home(), fs::path("/home/u/.local/share")) << xdg.value_or("(unset)");
  }
  // Without either variable there is no folder to write to, and registration must report that as
  // its error.
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(xdg_data_home());
  EXPECT_EQ(register_file_types("/usr/bin/quillendrift", kIcon).error(), "neither XDG_DATA_HOME nor HOME is set");

  // Both paths follow from the data folder and the name alone; nothing needs to exist on disk.
  const DesktopFiles f = desktop_files("/d", "quillendrift");
  EXPECT_EQ(f.entry, fs::path("/d/applications/quillendrift.desktop"));
  EXPECT_EQ(f.icon, fs::path("/d/icons/hicolor/128x128/apps/quillendrift.png"));
}

TEST(DesktopEntry, TypesCoverEveryExtensionOfTheMimeDatabase) {
  const auto globs = glob_types();
  if (globs.empty()) GTEST_SKIP() << "the shared MIME database (shared-mime-info) is not installed";
  // The check runs one way: each type required by an extension must be in this set, but the set
  // may hold further types that the installed database does not give.
  const std::set<std::string> ours(kRegisteredMimeTypes.begin(), kRegisteredMimeTypes.end());
  for (const char* ext : kExts) {
    const auto it = globs.find(ext);
    if (it == globs.end()) continue;  // recognised by content only (wave, caf)
    // If a name had audio/ogg and video/ogg, only audio/ogg would be required; if it had video/mp4
    // alone, that type would be.
    std::set<std::string> audio, other;
    for (const std::string& t : it->second) (t.rfind("audio/", 0) == 0 ? audio : other).insert(t);
    // Every audio type of the name; a video type only where there is none.
    for (const std::string& t : audio.empty() ? other : audio) EXPECT_TRUE(ours.count(t)) << ext << ": " << t;
  }
}

// The registration in a private data folder, with the desktop's own tools.
class Registration : public ::testing::Test {
 protected:
  // Sets up a user who already has another player registered and chosen as default, so the tests
  // can show that both survive. The data folder's name contains a space to carry it through every
  // path built from it, and a private config folder keeps the user's real defaults out of the
  // test.
  void SetUp() override {
    data_ = dir_.path() / "my data";
    config_ = dir_.path() / "config";
    fs::create_directories(data_ / "applications");
    fs::create_directories(config_);
    xdg_data_.emplace("XDG_DATA_HOME", data_.string());
    xdg_config_.emplace("XDG_CONFIG_HOME", config_.string());
    ours_ = desktop_files(data_, "quillendrift");
    other_ = data_ / "applications" / "other-player.desktop";
    write_file(other_.string(),
               "[Desktop Entry]\nType=Application\nName=Other Player\nExec=other-player %U\n"
               "MimeType=audio/x-wav;audio/flac;\n");
    mimeapps_ = config_ / "mimeapps.list";
    write_file(mimeapps_.string(), "[Default Applications]\naudio/x-wav=other-player.desktop\n");
  }

  bool have(const char* program) { return !find_on_path(program).empty(); }

  // The desktop files of `type` in the desktop database's cache.
  std::string cached(const std::string& type) {
    return ini_value((data_ / "applications" / "mimeinfo.cache").string(), "MIME Cache", type);
  }

  // As in FakeTools, the folder comes first so that it is removed only after the environment
  // settings are gone.
  TempDir dir_;
  fs::path data_, config_, other_, mimeapps_;
  DesktopFiles ours_;
  std::optional<ScopedEnv> xdg_data_, xdg_config_;
};

TEST_F(Registration, OfferedForEveryTypeWithoutChangingTheDefault) {
  // Missing tools fail this test instead of skipping it, because the checks on the cache and on
  // the entry's format rest on them.
  ASSERT_TRUE(have("update-desktop-database") && have("desktop-file-validate"))
      << "needs desktop-file-utils (scripts/setup installs it)";
  // A path that needs every kind of quoting in the Exec line. (A "%" is
  // written doubled, as the format asks, but GLib then looks for the
  // doubled name: it is left out here.)
  const fs::path exe_dir = dir_.path() / "apps" / "it's \"q\" $x `y` \\z";
  fs::create_directories(exe_dir);
  const fs::path exe = exe_dir / "quillendrift";
  const std::string launched = dir_.str("launched.log");
  // Stands in for the registered program: it logs each argument in brackets and is executable,
  // since the desktop is to start it through the entry.
  write_file(exe.string(), "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > '" + launched + "'\n", 0755);
  // A former name's files go with a registration's removal.
  const DesktopFiles former = desktop_files(data_, "pelmor");
  // SetUp made only the applications folder, so the icon's folders have to be created before the
  // former icon can be written.
  fs::create_directories(former.icon.parent_path());
  write_file(former.entry.string(), "[Desktop Entry]\nType=Application\nName=Pelmor\nExec=pelmor %f\n");
  write_file(former.icon.string(), "png");

  auto st = register_file_types(exe.string(), kIcon);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_file(ours_.icon.string()), std::string(kIcon.begin(), kIcon.end()));
  auto check = run_captured({"desktop-file-validate", {ours_.entry.string()}});
  ASSERT_TRUE(check.ok());
  // The validator can print warnings and still exit with 0, so its output must be empty too.
  EXPECT_EQ(check->exit_code, 0) << check->out << check->err;
  EXPECT_EQ(check->out + check->err, "");

  const std::string entry = ours_.entry.string();
  EXPECT_EQ(ini_value(entry, "Desktop Entry", "Name"), "quillendrift");
  EXPECT_EQ(ini_value(entry, "Desktop Entry", "Icon"), "quillendrift");
  EXPECT_EQ(ini_value(entry, "Desktop Entry", "Terminal"), "false");
  EXPECT_EQ(ini_value(entry, "Desktop Entry", "Categories"), "AudioVideo;Audio;Player;");
  const std::string types = ini_value(entry, "Desktop Entry", "MimeType");
  for (std::string_view t : kRegisteredMimeTypes) {
    EXPECT_TRUE(lists(types, std::string(t))) << t;
    // The entry's own list is not enough: finding the type in the cache as well shows that the
    // database was rebuilt after the entry had been written.
    EXPECT_TRUE(lists(cached(std::string(t)), "quillendrift.desktop")) << t << ": " << cached(std::string(t));
  }
  // The new entry joins the list for this type and does not replace the other player.
  EXPECT_TRUE(lists(cached("audio/x-wav"), "other-player.desktop"));
  // The user's choice of default stays as it was.
  EXPECT_EQ(read_file(mimeapps_.string()), "[Default Applications]\naudio/x-wav=other-player.desktop\n");
  // A file of this name in the data folder could set defaults as well, so none may appear there.
  EXPECT_FALSE(fs::exists(data_ / "applications" / "mimeapps.list"));

  // The desktop starts the registered path with the file, whatever its
  // characters.
  if (have("gio")) {
    // The space and the apostrophe must reach the program unchanged, as part of one argument.
    const std::string wav = dir_.str("a b's.wav");
    auto run = run_captured({"gio", {"launch", entry, wav}});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    // The launch can return before the program has written its log, so the content is awaited
    // before it is compared.
    ASSERT_TRUE(wait_until([&] { return !read_file(launched).empty(); }));
    EXPECT_EQ(read_file(launched), "<" + wav + ">");
  }

  // Registering again gives the same files.
  const std::string first = read_file(entry);
  ASSERT_TRUE(register_file_types(exe.string(), kIcon).ok());
  EXPECT_EQ(read_file(entry), first);

  // Taken before the removal, to show that the other player's entry keeps its exact bytes.
  const std::string other_before = read_file(other_.string());
  unregister_file_types();
  for (const fs::path& gone : {ours_.entry, ours_.icon, former.entry, former.icon}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_EQ(read_file(other_.string()), other_before);
  // The cache is rebuilt on removal too: the shared type keeps only the other player, and
  // audio/mpeg, which that player does not list, has no program left.
  EXPECT_EQ(cached("audio/x-wav"), "other-player.desktop;");
  EXPECT_EQ(cached("audio/mpeg"), "");
  EXPECT_EQ(read_file(mimeapps_.string()), "[Default Applications]\naudio/x-wav=other-player.desktop\n");
  // Removing again, with nothing registered, is quiet.
  unregister_file_types();
  EXPECT_TRUE(fs::exists(other_));
}

TEST_F(Registration, StopsAtTheFirstFailureWithItsText) {
  // The applications folder cannot be made: the icon, written first, stays.
  fs::remove_all(data_ / "applications");
  // A plain file in the folder's place makes creating the folder fail whatever the user's rights
  // are.
  write_file((data_ / "applications").string(), "not a folder");
  auto st = register_file_types("/usr/bin/quillendrift", kIcon);
  ASSERT_FALSE(st.ok());
  // The error begins with the path that failed, followed by a reason whose wording is left open
  // here.
  EXPECT_EQ(st.error().rfind((data_ / "applications").string() + ": ", 0), 0u) << st.error();
  EXPECT_TRUE(fs::exists(ours_.icon));

  // The database program fails: its error output is the text.
  fs::remove(data_ / "applications");
  // This folder becomes the whole PATH, so the script in it is the database program that gets run.
  // The script names its shell by an absolute path and uses only built-in commands, so it needs
  // nothing else from PATH.
  TempDir bin;
  write_file(bin.str("update-desktop-database"), "#!/bin/sh\necho '  Could not create cache file  ' >&2\nexit 1\n",
             0755);
  ScopedEnv path("PATH", bin.str());
  st = register_file_types("/usr/bin/quillendrift", kIcon);
  ASSERT_FALSE(st.ok());
  // The text is the command with its argument, a colon and the program's error output, trimmed:
  // the blanks around the message and its line end are gone.
  EXPECT_EQ(st.error(), "update-desktop-database " + (data_ / "applications").string() + ": Could not create cache file");
  // The entry is written before the database program runs and is not taken back when that fails.
  EXPECT_TRUE(fs::exists(ours_.entry));
}

TEST_F(Registration, WithoutTheDatabaseProgramTheEntryIsEnough) {
  TempDir empty;
  // PATH names an empty folder, so the database program cannot be found. That counts as success,
  // unlike a program that runs and fails.
  ScopedEnv path("PATH", empty.str());
  auto st = register_file_types("/usr/bin/quillendrift", kIcon);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(fs::exists(ours_.entry));
  EXPECT_FALSE(fs::exists(data_ / "applications" / "mimeinfo.cache"));
  // Removal has to work without the program as well.
  unregister_file_types();
  EXPECT_FALSE(fs::exists(ours_.entry));
  EXPECT_TRUE(fs::exists(other_));
}

// ---- opening things ----

TEST_F(FakeTools, DefaultAppsSettingsOfTheRunningDesktop) {
  // Narrower than the fixture's PATH: a settings program installed on the machine would otherwise
  // be found and make the result depend on it.
  ScopedEnv only_fakes("PATH", bin_);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  EXPECT_FALSE(default_apps_settings_command());
  open_default_apps_settings();  // nothing to open: nothing happens

  // Fakes that need nothing but the shell, since PATH holds only them.
  for (const char* name : {"gnome-control-center", "kcmshell5"}) {
    // Each run appends its arguments and then a line end, so the number of log lines is the number
    // of runs.
    write_file(bin_ + "/" + name,
               "#!/bin/sh\nprintf '<%s>' \"$@\" >> \"$QD_FAKE_LOG_DIR/" + std::string(name) + ".log\"\necho >> \"$QD_FAKE_LOG_DIR/" +
                   name + ".log\"\n",
               0755);
  }
  // With both programs present, KDE's is chosen if the desktop variable names KDE, in either case
  // and also as one item of a colon-separated list such as "X-Generic:kde". GNOME's is chosen for
  // GNOME and when the variable is not set.
  struct Case {
    const char* desktop;
    const char* program;
    const char* arg;
  } cases[] = {
      {"GNOME", "gnome-control-center", "default-apps"},
      {nullptr, "gnome-control-center", "default-apps"},
      {"KDE", "kcmshell5", "kcm_componentchooser"},
      {"X-Generic:kde", "kcmshell5", "kcm_componentchooser"},
  };
  for (const Case& c : cases) {
    // Kept in a variable of its own because ScopedEnv is given its address.
    const std::string value = c.desktop ? c.desktop : "";
    ScopedEnv d("XDG_CURRENT_DESKTOP", c.desktop ? &value : nullptr);
    auto cmd = default_apps_settings_command();
    ASSERT_TRUE(cmd) << (c.desktop ? c.desktop : "-");
    EXPECT_EQ(cmd->program, bin_ + "/" + c.program);
    EXPECT_EQ(cmd->args, std::vector<std::string>{c.arg});
  }
  // Only KDE's program there: found for any desktop.
  fs::remove(bin_ + "/gnome-control-center");
  ASSERT_TRUE(default_apps_settings_command());
  EXPECT_EQ(default_apps_settings_command()->program, bin_ + "/kcmshell5");

  open_default_apps_settings();
  // A single line also shows that asking for the command, as done several times above, starts
  // nothing.
  ASSERT_TRUE(wait_until([&] { return log("kcmshell5").size() == 1; }));
  EXPECT_EQ(log("kcmshell5")[0], "<kcm_componentchooser>");
}

TEST_F(FakeTools, OpenWithDefaultPassesTheTargetAsOneArgument) {
  // A path that a command interpreter would split or expand.
  open_with_default("/tmp/a & b^%PATH%.txt");
  ASSERT_TRUE(wait_until([&] { return log("xdg-open").size() == 1; }));
  EXPECT_EQ(log("xdg-open")[0], "</tmp/a & b^%PATH%.txt>");

  // A relative name with a leading dash would look like an option to the opener; the "./" put
  // before it keeps it a file name.
  open_with_default("-rf.txt");
  // The log grows across calls, so the second call is awaited as a second line.
  ASSERT_TRUE(wait_until([&] { return log("xdg-open").size() == 2; }));
  EXPECT_EQ(log("xdg-open")[1], "<./-rf.txt>");
}

TEST_F(FakeTools, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  reveal_in_explorer("/srv/my samples/it's 100%.wav");
  ASSERT_TRUE(wait_until([&] { return log("gdbus").size() == 1; }));
  // The file goes in as a URI inside a quoted list, where a raw apostrophe would end the quotes.
  // Percent-encoding turns it into %27, the space into %20 and the percent sign into %25. The last
  // argument is an empty quoted string.
  EXPECT_EQ(log("gdbus")[0],
            render({"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                    "--object-path", "/org/freedesktop/FileManager1", "--method",
                    "org.freedesktop.FileManager1.ShowItems", "['file:///srv/my%20samples/it%27s%20100%25.wav']",
                    "''"}));
  // The file manager answered: no folder is opened. A later failing call
  // opens the folder instead.
  ScopedEnv exit_code("QD_FAKE_EXIT", "1");
  reveal_in_explorer("/srv/x/y.wav");
  ASSERT_TRUE(wait_until([&] { return log("xdg-open").size() == 1; }));
  // The fakes now exit with 1, so the failed gdbus call leads to opening the parent folder,
  // /srv/x, and not the file. One line in the whole log also confirms that the first, answered
  // call opened no folder.
  EXPECT_EQ(log("xdg-open"), std::vector<std::string>{"</srv/x>"});
}

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
  // Encoding works on UTF-8 bytes, so "Ä" becomes the two groups %C3%84, with capital hex digits.
  // The third slash after "file:" is the path's own leading one.
  EXPECT_EQ(file_uri("/a b/Ä-_.~x[1]#?\\'"), "file:///a%20b/%C3%84-_.~x%5B1%5D%23%3F%5C%27");
}
