/*
 * Makes the program known to a Linux desktop and hands files, folders and settings pages to other
 * programs. register_file_types settles the entry text and the data folder before it writes, then
 * stores the icon and the entry and refreshes the media type cache. unregister_file_types takes
 * its paths from the same desktop_files, so both must keep agreeing on them. Registration reports
 * why it failed, while removal and the opening functions drop errors. registry_additions and
 * registry_deletions build argument lists and run nothing. No state is kept between calls; the
 * environment is read afresh.
 */
#include "shell/shell.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/atomic_file.h"
#include "text/text.h"

namespace qd {
namespace {

namespace fs = std::filesystem;

// The registry's names, now and under the former name.
constexpr std::string_view kClassesRoot = "HKCU\\Software\\Classes";
constexpr std::string_view kCapabilitiesKey = "HKCU\\Software\\quillendrift\\Capabilities";
// The same key as above without the hive: it is stored as data under RegisteredApplications, where
// Windows expects a path relative to the hive. Change the two together.
constexpr std::string_view kCapabilitiesPath = "Software\\quillendrift\\Capabilities";
constexpr std::string_view kRegisteredApplicationsKey = "HKCU\\Software\\RegisteredApplications";
constexpr std::string_view kProgId = "quillendrift.Audio";
constexpr std::string_view kExeName = "quillendrift.exe";
constexpr std::string_view kAppName = "quillendrift";

// The names that one registration leaves in the registry. registry_deletions goes through one set
// per program name, so entries made under the former name are removed too.
struct NameSet {
  std::string_view prog_id, exe_name, app_name;
};
constexpr NameSet kCurrentNames{kProgId, kExeName, kAppName};
constexpr NameSet kFormerNames{"Pelmor.Audio", "pelmor.exe", "Pelmor"};

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// A value of the desktop entry format: a backslash is written as two (the
// other escapes stand for control characters, which are refused before).
std::string entry_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    // This runs after desktop_exec_argument has done its own escaping, so the two layers add up: a
    // backslash in the path is first written as two for the Exec quoting, then as four in the
    // file.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool has_control_character(std::string_view s) {
  // Taken as unsigned, so the bytes of a multi-byte UTF-8 character (0x80 and up) do not turn
  // negative and pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string file_error(const fs::path& path, std::string_view error) {
  return fmt::format("{}: {}", text::utf8_lossy(path.native()), error);
}

Status make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder is already there, which is fine here.
  if (ec) return Status::failure(file_error(dir, ec.message()));
  return ok_status();
}

Status write_file(const fs::path& path, std::string_view bytes) {
  if (auto st = make_folder(path.parent_path()); !st) return st;
  // make_folder's failure already names its folder and is passed on as it is; the path is added
  // only to the error of the write itself.
  if (auto st = write_file_atomic(path, bytes); !st) return Status::failure(file_error(path, st.error()));
  return ok_status();
}

// Rebuilds the desktop's cache of the applications folder's media types,
// when the program for it is installed.
Status refresh_desktop_database(const fs::path& applications) {
  const std::string tool = find_on_path("update-desktop-database");
  // A missing tool counts as success, so registration does not depend on it. When it is there, its
  // failure is returned.
  if (tool.empty()) return ok_status();
  return run_hidden(tool, {applications.string()});
}

}  // namespace

// ---- the registration's files ----------------------------------------------------

std::optional<fs::path> xdg_data_home() {
  if (const char* xdg = ::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = ::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

// Works out paths only and touches no file. The icon folder is the one for 128 x 128 images, the
// size that register_file_types asks for.
DesktopFiles desktop_files(const fs::path& data_home, std::string_view id) {
  DesktopFiles f;
  f.applications = data_home / "applications";
  f.entry = f.applications / (std::string(id) + ".desktop");
  f.icon = data_home / "icons" / "hicolor" / "128x128" / "apps" / (std::string(id) + ".png");
  return f;
}

std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted as well, since without the quotes it would vanish from the line.
  // "%" does not call for quotes but is doubled either way: /opt/my app/100% becomes "/opt/my
  // app/100%%", quoted for its space.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

Result<std::string> desktop_entry_text(std::string_view exe_path) {
  // A line break in the path would end the Exec line and let the rest be read as further keys, so
  // such a path is refused rather than escaped.
  if (!text::is_valid_utf8(exe_path) || has_control_character(exe_path)) {
    return Result<std::string>::failure(
        fmt::format("the program's path cannot be named in a desktop entry: {}", text::utf8_lossy(exe_path)));
  }
  std::string mime;
  // The last type gets its ";" too, as lists in a desktop entry end with one.
  for (std::string_view t : kRegisteredMimeTypes) mime += cat({t, ";"});
  // The description is the program's own German subtitle in every language.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.4\n"
      "Name={0}\n"
      "Comment=Sample-Player und -Browser\n"
      "Exec={1} %f\n"
      "Icon={0}\n"
      "Terminal=false\n"
      "Categories=AudioVideo;Audio;Player;\n"
      "MimeType={2}\n"
      "StartupWMClass={0}\n",
      kDesktopId, entry_value(desktop_exec_argument(exe_path)), mime);
}

Status register_file_types(std::string_view exe_path, std::span<const std::uint8_t> icon_png) {
  auto entry = desktop_entry_text(exe_path);
  if (!entry) return Status::failure(entry.error());
  const auto data = xdg_data_home();
  if (!data) return Status::failure("neither XDG_DATA_HOME nor HOME is set");
  const DesktopFiles files = desktop_files(*data, kDesktopId);
  // The icon first: the entry never names an icon that is not there yet.
  const std::string_view png(reinterpret_cast<const char*>(icon_png.data()), icon_png.size());
  if (auto st = write_file(files.icon, png); !st) return st;
  if (auto st = write_file(files.entry, *entry); !st) return st;
  // A failure here makes the whole registration report failure, although the icon and the entry
  // are already in place and stay there.
  return refresh_desktop_database(files.applications);
}

void unregister_file_types() {
  const auto data = xdg_data_home();
  if (!data) return;
  for (std::string_view id : {kDesktopId, kFormerDesktopId}) {
    const DesktopFiles files = desktop_files(*data, id);
    // With an error code, remove does not throw, so a file that is missing or cannot be deleted
    // does not keep the later ones from being tried.
    std::error_code ec;
    fs::remove(files.entry, ec);
    fs::remove(files.icon, ec);
  }
  const fs::path applications = desktop_files(*data, kDesktopId).applications;
  std::error_code ec;
  // The applications folder does not depend on the id, so one refresh covers both names. Without
  // the folder there is nothing to refresh.
  if (fs::is_directory(applications, ec)) (void)refresh_desktop_database(applications);
}

// ---- the registry entries ------------------------------------------------------------

std::vector<std::string> reg_add_arguments(std::string_view key, const std::optional<std::string>& value_name,
                                           const std::optional<std::string>& data) {
  std::vector<std::string> args = {"add", std::string(key)};
  if (value_name) {
    args.push_back("/v");
    args.push_back(*value_name);
  } else {
    args.push_back("/ve");
  }
  // No data and empty data are different cases: nullopt gives a REG_NONE value, an empty string a
  // REG_SZ value with "/d" and "" as its text.
  if (data) {
    args.insert(args.end(), {"/t", "REG_SZ", "/d", *data});
  } else {
    args.insert(args.end(), {"/t", "REG_NONE"});
  }
  // Makes reg overwrite an existing value without asking, so adding the same entries again does
  // not stop at a prompt.
  args.push_back("/f");
  return args;
}

std::vector<std::vector<std::string>> registry_additions(std::string_view exe_path) {
  const std::string exe = text::utf8_lossy(exe_path);
  // Both parts are quoted, so that spaces in the program's path or in the opened file's path (%1)
  // do not split them into several arguments.
  const std::string open_command = cat({"\"", exe, "\" \"%1\""});
  const std::string icon = cat({"\"", exe, "\",0"});
  const std::string prog_key = cat({kClassesRoot, "\\", kProgId});
  const std::string app_key = cat({kClassesRoot, "\\Applications\\", kExeName});
  const std::string assoc_key = cat({kCapabilitiesKey, "\\FileAssociations"});
  using V = std::optional<std::string>;
  // Stands for a missing value name (the key's unnamed value) as well as for missing data,
  // depending on the position it is passed in.
  const V none;

  std::vector<std::vector<std::string>> runs = {
      reg_add_arguments(prog_key, none, "quillendrift Audiodatei"),
      reg_add_arguments(prog_key + "\\DefaultIcon", none, icon),
      reg_add_arguments(prog_key + "\\shell\\open\\command", none, open_command),
      reg_add_arguments(app_key, "FriendlyAppName", std::string(kAppName)),
      reg_add_arguments(app_key + "\\shell\\open\\command", none, open_command),
      reg_add_arguments(kCapabilitiesKey, "ApplicationName", std::string(kAppName)),
      reg_add_arguments(kCapabilitiesKey, "ApplicationDescription", "Sample-Player und -Browser"),
  };
  // Three additions per extension: with 14 extensions that is 42, which together with the 7 above
  // and the 1 below makes 50. A new extension changes these totals.
  for (auto ext : kRegisteredExtensions) {
    const std::string dotted = cat({".", ext});
    // Here the ProgId is the name of the value, not its data: OpenWithProgids is a set of names
    // that several programs share.
    runs.push_back(reg_add_arguments(cat({kClassesRoot, "\\", dotted, "\\OpenWithProgids"}), std::string(kProgId), none));
    runs.push_back(reg_add_arguments(app_key + "\\SupportedTypes", dotted, std::string()));
    runs.push_back(reg_add_arguments(assoc_key, dotted, std::string(kProgId)));
  }
  // Comes last because it points at the Capabilities key, which the additions above fill.
  runs.push_back(reg_add_arguments(kRegisteredApplicationsKey, std::string(kAppName), std::string(kCapabilitiesPath)));
  return runs;
}

std::vector<std::vector<std::string>> registry_deletions() {
  std::vector<std::vector<std::string>> runs;
  for (const NameSet& n : {kCurrentNames, kFormerNames}) {
    const std::string app_name(n.app_name), prog_id(n.prog_id);
    runs.push_back({"delete", cat({kClassesRoot, "\\", n.prog_id}), "/f"});
    runs.push_back({"delete", cat({kClassesRoot, "\\Applications\\", n.exe_name}), "/f"});
    // Deletes the program's whole key, and with it Capabilities and its FileAssociations, so those
    // need no deletions of their own.
    runs.push_back({"delete", cat({"HKCU\\Software\\", n.app_name}), "/f"});
    // RegisteredApplications and the OpenWithProgids keys also hold other programs' entries, so
    // only our own value is deleted there, not the key. Each name set gives 4 + 14 = 18 deletions.
    runs.push_back({"delete", std::string(kRegisteredApplicationsKey), "/v", app_name, "/f"});
    for (auto ext : kRegisteredExtensions)
      runs.push_back({"delete", cat({kClassesRoot, "\\.", ext, "\\OpenWithProgids"}), "/v", prog_id, "/f"});
  }
  return runs;
}

// ---- opening things ---------------------------------------------------------------------

void open_with_default(std::string_view target) {
  std::string arg(target);
  // xdg-open would take a leading "-" for an option.
  if (!arg.empty() && arg[0] == '-') arg.insert(0, "./");
  (void)spawn_detached({"xdg-open", {arg}});
}

std::optional<ProcessCommand> default_apps_settings_command() {
  const ProcessCommand gnome{"gnome-control-center", {"default-apps"}};
  const std::vector<ProcessCommand> kde = {{"kcmshell6", {"kcm_componentchooser"}},
                                           {"kcmshell5", {"kcm_componentchooser"}},
                                           {"systemsettings", {"kcm_componentchooser"}}};
  bool kde_first = false;
  if (const char* desktops = ::getenv("XDG_CURRENT_DESKTOP")) {
    // The variable may list several names separated by colons. "KDE" anywhere in the list, in
    // upper or lower case, puts the three KDE programs before GNOME's; when it is unset, GNOME's
    // is tried first.
    for (std::string_view d : text::split(desktops, ':')) {
      if (text::to_lower(d) == "kde") kde_first = true;
    }
  }
  std::vector<ProcessCommand> candidates;
  if (!kde_first) candidates.push_back(gnome);
  candidates.insert(candidates.end(), kde.begin(), kde.end());
  if (kde_first) candidates.push_back(gnome);
  for (ProcessCommand& c : candidates) {
    // The first installed candidate wins, so the order built above is the order of preference. Its
    // bare name is replaced by the path found.
    std::string found = find_on_path(c.program);
    if (found.empty()) continue;
    c.program = std::move(found);
    return std::move(c);
  }
  return std::nullopt;
}

void open_default_apps_settings() {
  if (auto cmd = default_apps_settings_command()) (void)spawn_detached(*cmd);
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex. A space (0x20) becomes
  // %20, and the two bytes of "ü" become %C3%BC.
  for (unsigned char c : absolute_path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

void reveal_in_explorer(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return;
  // Removes "." and ".." by text alone, without following links, so the URI and the parent folder
  // come from one plain path.
  abs = abs.lexically_normal();
  std::string folder = abs.parent_path().string();
  if (folder.empty()) folder = "/";
  // The URI holds no quote or backslash, so it is safe inside the GVariant
  // text that gdbus parses.
  ProcessCommand show{"gdbus",
                      {"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                       "--object-path", "/org/freedesktop/FileManager1", "--method",
                       "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(abs.string()) + "']", "''"}};
  // The D-Bus call may take up to its timeout of 10 seconds, so it runs on a detached thread. That
  // thread can outlive this call, hence it owns its command and folder.
  try {
    std::thread([show = std::move(show), folder = std::move(folder)] {
      // An exception that left the thread's function would end the whole program, so it is
      // swallowed here.
      try {
        auto r = run_captured(show);
        // Either gdbus could not be run or no file manager answered the call properly; opening the
        // folder is the fallback, without the file being selected.
        if (!r || r->exit_code != 0) (void)spawn_detached({"xdg-open", {folder}});
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: nothing is shown.
  }
}

}  // namespace qd
