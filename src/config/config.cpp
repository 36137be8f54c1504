/*
 * Finds the settings file, turns it into a Config and back into JSON, and merges the changes of
 * several running instances into the one file they share. A save is a three-way merge: what this
 * window started from, what it holds now, and what the file holds at that moment, so only real
 * changes overwrite the file. The save reads, merges and replaces the file under a FileLock, and
 * folds in the pending files that closing windows left behind. A file that cannot be read or
 * parsed is set aside under a second name before anything replaces it; g_keep_unreadable carries
 * that need from load to a later write_config_json.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "config/atomic_file.h"
#include "config/paths.h"
#include "json/json.h"
#include "text/text.h"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderName = "quillendrift";
constexpr std::string_view kFormerFolderName = "pelmor";
constexpr std::string_view kFileName = kConfigFileName;
constexpr std::string_view kBadSuffix = ".bad";

// Set by load when config.json exists but could not be read as a record:
// the next write keeps that file as config.json.bad before replacing it.
std::atomic<bool> g_keep_unreadable{false};

// An empty variable counts as unset: it would put the settings folder
// relative to whatever the current folder happens to be.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Follows links, and any error counts as absent: a missing file, a dangling link, or a folder on
// the way that may not be searched. It can therefore give false for a file that is there but
// cannot be reached.
bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// Takes over the former program's config.json once, while ours is missing.
void take_over_former_file(const fs::path& path) {
  const fs::path former = path.parent_path().parent_path() / kFormerFolderName / kFileName;
  std::error_code ec;
  const fs::file_status st = fs::status(former, ec);
  if (ec || !fs::is_regular_file(st)) return;
  // write_file_atomic needs the folder to exist. The error is not looked at here, because a folder
  // that could not be made lets the write fail as well.
  fs::create_directories(path.parent_path(), ec);
  // The bytes are copied unparsed, so a damaged former file arrives as it is and load then treats
  // it like any other unreadable file. The former file itself stays in place.
  Result<std::string> bytes = read_file(former);
  if (!bytes) return;
  (void)write_file_atomic(path, *bytes);
}

// How many unreadable settings files are kept: "config.json.bad" (the
// newest), then "config.json.bad.1" up to "config.json.bad.4" (the oldest).
constexpr int kKeptUnreadable = 5;

// Age 0 gives "config.json.bad", age 3 gives "config.json.bad.3"; a higher age is an older file.
fs::path bad_name(const fs::path& path, int age) {
  fs::path bad = path;
  bad += kBadSuffix;
  if (age > 0) bad += "." + std::to_string(age);
  return bad;
}

// Keeps the file as "config.json.bad" without reading it, whatever its size
// or kind: as a second name of the same file, or, where the file system has
// no hard links, by moving it aside. Files kept before move one name on
// ("config.json.bad" becomes "config.json.bad.1", and so on); beyond the
// last name the oldest goes. The same file kept again (a write that failed
// after keeping it) keeps its name. Gives false, and keeps nothing, when
// the name cannot be made free.
bool keep_as_bad(const fs::path& path) {
  const fs::path bad = bad_name(path, 0);
  // lstat looks at the name itself, so a link is kept as a link and not as the file it points to.
  struct stat st {}, kept {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // The same device and inode mean that both names already stand for one file, left by an earlier
  // call whose write then failed. Moving the names on again would push out an older kept file for
  // nothing.
  if (::lstat(bad.c_str(), &kept) == 0 && kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) return true;
  ::unlink(bad_name(path, kKeptUnreadable - 1).c_str());
  // Runs from the old end, 3 to 4, 2 to 3, 1 to 2 and 0 to 1, so each name has been vacated before
  // the next file moves there. The other direction would rename the newest file over the older
  // ones.
  for (int age = kKeptUnreadable - 2; age >= 0; --age) {
    ::rename(bad_name(path, age).c_str(), bad_name(path, age + 1).c_str());
  }
  // Never over a kept file: what could not be moved on stays, and so does
  // the unreadable file.
  if (::lstat(bad.c_str(), &kept) == 0) return false;
  // With a hard link the settings file also stays under its own name until the new one is renamed
  // over it, so there is no moment without a file.
  if (::link(path.c_str(), bad.c_str()) == 0) return true;
  // errno still comes from link here. EEXIST means that the name was taken after the check above,
  // and a rename would replace that file, so the move is tried only for other errors.
  return errno != EEXIST && ::rename(path.c_str(), bad.c_str()) == 0;
}

// A NUL ("\u0000" in the text) cannot be part of a path here: the system
// calls would silently cut the path there and act on another file.
Status read_path(const json::Value& v, fs::path& out) {
  std::string s;
  Status st = json::read_string(v, s);
  if (!st) return st;
  if (s.find('\0') != std::string::npos) return Status::failure("invalid value: path with a NUL character");
  out = fs::path(std::move(s));
  return ok_status();
}

Status read_optional_path(const json::Value& v, std::optional<fs::path>& out) {
  return json::read_optional(v, out, read_path);
}

Status read_float_pair(const json::Value& v, std::optional<std::array<float, 2>>& out) {
  return json::read_optional(v, out, [](const json::Value& x, std::array<float, 2>& pair) {
    return json::read_fixed_array(x, pair, json::read_float);
  });
}

// Any text as key; a key given twice keeps its last value.
Status read_widths(const json::Value& v, std::map<std::string, float>& out) {
  // Collected in a map of its own first, so that a bad width leaves `out` untouched.
  if (!v.is_object()) return json::detail::expected_error(v, "a map");
  std::map<std::string, float> tmp;
  for (const auto& [key, value] : v.members) {
    float w = 0.0f;
    Status st = json::read_float(value, w);
    if (!st) return json::detail::prefix_error(st, key);
    tmp[key] = w;
  }
  out = std::move(tmp);
  return ok_status();
}

// A path as JSON text, or nothing when it is not valid UTF-8 (it could not
// be read back as the same path).
std::optional<std::string> path_text(const fs::path& p) {
  if (!text::is_valid_utf8(p.native())) return std::nullopt;
  return p.native();
}

// An unset path and one that is not valid UTF-8 both become null.
json::OrderedJson optional_path_json(const std::optional<fs::path>& p) {
  if (p) {
    if (auto t = path_text(*p)) return *t;
  }
  return nullptr;
}

// Entries that are not valid UTF-8 are left out, so the array can be shorter than the list.
json::OrderedJson path_list_json(const std::vector<fs::path>& list) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& p : list) {
    if (auto t = path_text(p)) arr.push_back(*t);
  }
  return arr;
}

// JSON has no number for infinity or NaN. One such value drops the whole pair, since half a size
// or position is of no use.
json::OrderedJson float_pair_json(const std::optional<std::array<float, 2>>& pair) {
  if (!pair || !std::isfinite((*pair)[0]) || !std::isfinite((*pair)[1])) return nullptr;
  return json::OrderedJson::array({(*pair)[0], (*pair)[1]});
}

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

// The first variable that is set and not empty decides, in the order APPDATA, XDG_CONFIG_HOME,
// HOME; only HOME gets ".config" added. The path is worked out anew on each call, and nothing is
// checked or created on disk.
std::optional<fs::path> config_path() {
  fs::path base;
  if (const char* appdata = env_value("APPDATA")) {
    base = appdata;
  } else if (const char* xdg = env_value("XDG_CONFIG_HOME")) {
    base = xdg;
  } else if (const char* home = env_value("HOME")) {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / kFolderName / kFileName;
}

std::optional<fs::path> config_dir() {
  auto p = config_path();
  if (!p) return std::nullopt;
  return p->parent_path();
}

// Each reader below writes straight into `c`, which starts with the defaults, so a field whose
// reader is not called keeps its default. A failure gives only the error, never a half-filled
// Config.
Result<Config> Config::parse(std::string_view text) {
  Config c;
  const json::Field fields[] = {
      {"dark", [&](const json::Value& v) { return json::read_bool(v, c.dark); }},
      {"last_dir", [&](const json::Value& v) { return read_optional_path(v, c.last_dir); }},
      {"last_file", [&](const json::Value& v) { return read_optional_path(v, c.last_file); }},
      {"volume", [&](const json::Value& v) { return json::read_float(v, c.volume); }},
      {"autoplay", [&](const json::Value& v) { return json::read_bool(v, c.autoplay); }},
      {"looping", [&](const json::Value& v) { return json::read_bool(v, c.looping); }},
      {"export",
       [&](const json::Value& v) {
         Result<Settings> s = settings_from_json(v);
         if (!s) return Status::failure(s.error());
         c.export_settings = *s;
         return ok_status();
       }},
      {"export_dir", [&](const json::Value& v) { return read_optional_path(v, c.export_dir); }},
      {"history", [&](const json::Value& v) { return json::read_vector(v, c.history, read_path); }},
      {"favorites", [&](const json::Value& v) { return json::read_vector(v, c.favorites, read_path); }},
      {"col_widths", [&](const json::Value& v) { return read_widths(v, c.col_widths); }},
      {"col_hidden", [&](const json::Value& v) { return json::read_vector(v, c.col_hidden, json::read_string); }},
      {"sort_col", [&](const json::Value& v) { return json::read_string(v, c.sort_col); }},
      {"sort_desc", [&](const json::Value& v) { return json::read_bool(v, c.sort_desc); }},
      {"meter_view", [&](const json::Value& v) { return json::read_int(v, c.meter_view); }},
      {"window_size", [&](const json::Value& v) { return read_float_pair(v, c.window_size); }},
      {"window_maximized", [&](const json::Value& v) { return json::read_bool(v, c.window_maximized); }},
      {"window_pos", [&](const json::Value& v) { return read_float_pair(v, c.window_pos); }},
      {"layout_version", [&](const json::Value& v) { return json::read_int(v, c.layout_version); }},
      {"analyze_folder", [&](const json::Value& v) { return json::read_bool(v, c.analyze_folder); }},
      {"check_updates", [&](const json::Value& v) { return json::read_bool(v, c.check_updates); }},
      {"language", [&](const json::Value& v) { return json::read_string(v, c.language); }},
      {"last_seen_version", [&](const json::Value& v) { return json::read_string(v, c.last_seen_version); }},
      {"skip_version", [&](const json::Value& v) { return json::read_string(v, c.skip_version); }},
  };
  Status st = json::parse_record(text, "struct Config", fields);
  if (!st) return Result<Config>::failure(st.error());
  return c;
}

// Never fails towards the caller: without a usable file it gives the defaults. The former
// program's file is copied first, while ours is missing, so that the normal reading below picks it
// up.
Config Config::load() {
  auto path = config_path();
  if (path && !exists_no_error(*path)) take_over_former_file(*path);
  path = config_path();
  if (!path) return Config{};
  if (!exists_no_error(*path)) {
    // There is no file, hence nothing that a later write would have to keep.
    g_keep_unreadable = false;
    return Config{};
  }
  Result<std::string> bytes = read_file(*path);
  if (bytes) {
    Result<Config> c = parse(*bytes);
    if (c) {
      g_keep_unreadable = false;
      return std::move(*c);
    }
  }
  // Reached when the file is there but reading or parsing it failed. The file is not touched yet;
  // the flag makes write_config_json set it aside before the defaults, or what grew out of them,
  // replace it.
  g_keep_unreadable = true;
  return Config{};
}

// Replaces or leaves out the floats, paths and column ids that JSON cannot carry, so that one odd
// value does not cost the whole record. save_config_changes_to compares this text with the file's
// to see whether a write is needed.
std::string Config::to_json() const {
  const Config defaults;
  Settings ex = export_settings;
  ex.fade_ms = finite_or(ex.fade_ms, defaults.export_settings.fade_ms);
  ex.ogg_quality = finite_or(ex.ogg_quality, defaults.export_settings.ogg_quality);

  json::OrderedJson widths = json::OrderedJson::object();
  for (const auto& [id, w] : col_widths) {  // std::map: byte order of the ids
    if (std::isfinite(w) && text::is_valid_utf8(id)) widths[id] = w;
  }
  json::OrderedJson hidden = json::OrderedJson::array();
  for (const auto& id : col_hidden) {
    if (text::is_valid_utf8(id)) hidden.push_back(id);
  }

  // The keys must match the field list in Config::parse. A new setting also needs its line in
  // merge_config_changes: without it the merge keeps the file's value and a change in the window
  // is never saved.
  json::OrderedJson j = json::OrderedJson::object();
  j["dark"] = dark;
  j["last_dir"] = optional_path_json(last_dir);
  j["last_file"] = optional_path_json(last_file);
  j["volume"] = finite_or(volume, defaults.volume);
  j["autoplay"] = autoplay;
  j["looping"] = looping;
  j["export"] = settings_to_json(ex);
  j["export_dir"] = optional_path_json(export_dir);
  j["history"] = path_list_json(history);
  j["favorites"] = path_list_json(favorites);
  j["col_widths"] = std::move(widths);
  j["col_hidden"] = std::move(hidden);
  j["sort_col"] = sort_col;
  j["sort_desc"] = sort_desc;
  j["meter_view"] = meter_view;
  j["window_size"] = float_pair_json(window_size);
  j["window_maximized"] = window_maximized;
  j["window_pos"] = float_pair_json(window_pos);
  j["layout_version"] = layout_version;
  j["analyze_folder"] = analyze_folder;
  j["check_updates"] = check_updates;
  j["language"] = language;
  j["last_seen_version"] = last_seen_version;
  j["skip_version"] = skip_version;
  return json::dump_pretty(j);
}

// Moves a known path to the front instead of listing it twice: pushing C onto A, B, C gives C, A,
// B. Beyond kHistoryLimit the oldest entries drop off the end. `p` must not refer to an element of
// `history`, because the erase comes before the copy.
void Config::push_history(const fs::path& p) {
  std::erase_if(history, [&](const fs::path& e) { return paths_equal(e, p); });
  history.insert(history.begin(), p);
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
}

// Gives the new state: true when the path was added at the end, false when it was taken out.
bool Config::toggle_favorite(const fs::path& p) {
  const auto it = std::find_if(favorites.begin(), favorites.end(),
                               [&](const fs::path& e) { return paths_equal(e, p); });
  if (it != favorites.end()) {
    favorites.erase(it);
    return false;
  }
  favorites.push_back(p);
  return true;
}

namespace {

// Whether a setting changed. Floats compare by their bits, so that a value
// that is not a number counts as unchanged while it stays the same.
template <typename T>
bool differs(const T& a, const T& b) {
  return !(a == b);
}
// Not a template, so it wins over the general version for floats. It has to stay above
// take_if_changed: a plain float brings no namespace to search, so a later overload would not be
// found there. By their bits, 0.0 and -0.0 count as different.
bool differs(float a, float b) { return std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b); }
// Without this overload the general one would compare the floats in the pair with ==, and a NaN
// would look changed at every save.
bool differs(const std::optional<std::array<float, 2>>& a, const std::optional<std::array<float, 2>>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && (differs((*a)[0], (*b)[0]) || differs((*a)[1], (*b)[1]));
}

template <typename T>
void take_if_changed(const T& before, const T& now, T& file) {
  // The file's value survives unless this window changed the setting. With 0.5 before and 0.8 now,
  // a file holding 0.3 gets 0.8; with 0.5 before and still 0.5 now, it keeps 0.3.
  if (differs(before, now)) file = now;
}

using PathKeys = std::unordered_set<std::string>;

PathKeys keys_of(const std::vector<fs::path>& list) {
  PathKeys keys;
  for (const auto& p : list) keys.insert(path_key(p));
  return keys;
}

// The entries of `now` pushed onto the history since `before` (newest first):
// the shortest front part of `now` after which the rest is `before` without
// those entries and without `removed`, cut to the rest's length. When no
// front part explains the list, all of it counts as pushed.
std::size_t pushed_count(const std::vector<std::string>& before, const std::vector<std::string>& now,
                         const PathKeys& removed) {
  // Tries ever longer front parts. From A, B, C to C, A, B: with i = 0, A does not match C; with i
  // = 1 the front is {C}, A and B match, C is skipped as moved to the front, and the result is 1.
  PathKeys front;
  for (std::size_t i = 0; i <= now.size(); ++i) {
    if (i > 0) front.insert(now[i - 1]);
    std::size_t j = i;
    bool same = true;
    for (const std::string& b : before) {
      // `now` has ended while `before` goes on: those older entries fell off the end, which does
      // not speak against this front part.
      if (j == now.size()) break;
      if (front.count(b) != 0 || removed.count(b) != 0) continue;
      if (b != now[j]) {
        same = false;
        break;
      }
      ++j;
    }
    // `now` must be used up as well. Entries left over that `before` does not explain call for a
    // longer front part.
    if (same && j == now.size()) return i;
  }
  return now.size();
}

std::vector<std::string> key_list(const std::vector<fs::path>& list) {
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& p : list) keys.push_back(path_key(p));
  return keys;
}

void merge_history(const std::vector<fs::path>& before, const std::vector<fs::path>& now,
                   std::span<const fs::path> loaded, std::vector<fs::path>& file) {
  const std::vector<std::string> before_keys = key_list(before);
  const std::vector<std::string> now_keys = key_list(now);
  PathKeys removed;
  // Only in a list that is not full does a missing entry mean that it was removed. In a full one
  // it may just have been pushed off the end, and must not be erased from the file for that.
  if (now.size() < kHistoryLimit) {
    const PathKeys kept(now_keys.begin(), now_keys.end());
    for (const std::string& b : before_keys) {
      if (kept.count(b) == 0) removed.insert(b);
    }
  }
  if (!removed.empty()) {
    std::erase_if(file, [&](const fs::path& e) { return removed.count(path_key(e)) != 0; });
  }
  // A scratch Config, so that push_history applies its rules on duplicates and length to the
  // file's list too.
  Config tmp;
  tmp.history = std::move(file);
  const std::size_t pushed = pushed_count(before_keys, now_keys, removed);
  // With two pushes this adds now[1] and then now[0], so now[0] ends up in front, as in the
  // window.
  for (std::size_t i = pushed; i-- > 0;) tmp.push_history(now[i]);  // oldest push first
  // Pushed even where `before` and `now` look alike. If A was loaded again while it already stood
  // first, nothing counts as pushed, yet a file holding C, A, B must become A, C, B. The last
  // element of `loaded` ends up first.
  for (const fs::path& p : loaded) tmp.push_history(p);
  file = std::move(tmp.history);
}

// Carries over only what was added or removed, and keeps the file's order for the rest. With A, B
// before and B, C now, a file holding A, B, D becomes B, D, C.
void merge_favorites(const std::vector<fs::path>& before, const std::vector<fs::path>& now,
                     std::vector<fs::path>& file) {
  const PathKeys before_keys = keys_of(before);
  const PathKeys now_keys = keys_of(now);
  for (const auto& b : before) {
    if (now_keys.count(path_key(b)) != 0) continue;
    const auto it = std::find_if(file.begin(), file.end(), [&](const fs::path& e) { return paths_equal(e, b); });
    if (it != file.end()) file.erase(it);
  }
  for (const auto& n : now) {
    if (before_keys.count(path_key(n)) != 0) continue;
    const bool there = std::any_of(file.begin(), file.end(), [&](const fs::path& e) { return paths_equal(e, n); });
    if (!there) file.push_back(n);
  }
}

void merge_widths(const std::map<std::string, float>& before, const std::map<std::string, float>& now,
                  std::map<std::string, float>& file) {
  for (const auto& [id, w] : before) {
    if (now.find(id) == now.end()) file.erase(id);
  }
  for (const auto& [id, w] : now) {
    const auto b = before.find(id);
    // A width this window did not touch is not written, so another instance's change to the same
    // column stays.
    if (b == before.end() || differs(b->second, w)) file[id] = w;
  }
}

// Works like merge_favorites, but with exact text instead of paths: ids shown again leave the
// file's list, newly hidden ones are added at its end unless already there.
void merge_hidden(const std::vector<std::string>& before, const std::vector<std::string>& now,
                  std::vector<std::string>& file) {
  auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  for (const auto& id : before) {
    if (!has(now, id)) std::erase(file, id);
  }
  for (const auto& id : now) {
    if (!has(before, id) && !has(file, id)) file.push_back(id);
  }
}

// Goes setting by setting, not by the whole record, so that one instance can change the format and
// another the fade, and both changes last.
void merge_export(const Settings& before, const Settings& now, Settings& file) {
  take_if_changed(before.format, now.format, file.format);
  take_if_changed(before.depth, now.depth, file.depth);
  take_if_changed(before.rate, now.rate, file.rate);
  take_if_changed(before.mono, now.mono, file.mono);
  take_if_changed(before.fade_ms, now.fade_ms, file.fade_ms);
  take_if_changed(before.mp3_kbps, now.mp3_kbps, file.mp3_kbps);
  take_if_changed(before.ogg_quality, now.ogg_quality, file.ogg_quality);
}

}  // namespace

// `file` comes in by value and is the base of the result: whatever `before` and `now` agree on
// stays as the file has it. Lists and maps are merged by entry, other settings as a whole.
Config merge_config_changes(const Config& before, const Config& now, Config file,
                            std::span<const fs::path> loaded) {
  take_if_changed(before.dark, now.dark, file.dark);
  take_if_changed(before.last_dir, now.last_dir, file.last_dir);
  // After a load the window's last file counts even when it equals the old one. If the window went
  // from a to b and back to a while another instance stored c, comparing alone would see no change
  // and leave c.
  if (!loaded.empty()) {
    file.last_file = now.last_file;
  } else {
    take_if_changed(before.last_file, now.last_file, file.last_file);
  }
  take_if_changed(before.volume, now.volume, file.volume);
  take_if_changed(before.autoplay, now.autoplay, file.autoplay);
  take_if_changed(before.looping, now.looping, file.looping);
  merge_export(before.export_settings, now.export_settings, file.export_settings);
  take_if_changed(before.export_dir, now.export_dir, file.export_dir);
  merge_history(before.history, now.history, loaded, file.history);
  merge_favorites(before.favorites, now.favorites, file.favorites);
  merge_widths(before.col_widths, now.col_widths, file.col_widths);
  merge_hidden(before.col_hidden, now.col_hidden, file.col_hidden);
  take_if_changed(before.sort_col, now.sort_col, file.sort_col);
  take_if_changed(before.sort_desc, now.sort_desc, file.sort_desc);
  take_if_changed(before.meter_view, now.meter_view, file.meter_view);
  take_if_changed(before.window_size, now.window_size, file.window_size);
  take_if_changed(before.window_maximized, now.window_maximized, file.window_maximized);
  take_if_changed(before.window_pos, now.window_pos, file.window_pos);
  take_if_changed(before.layout_version, now.layout_version, file.layout_version);
  take_if_changed(before.analyze_folder, now.analyze_folder, file.analyze_folder);
  take_if_changed(before.check_updates, now.check_updates, file.check_updates);
  take_if_changed(before.language, now.language, file.language);
  take_if_changed(before.last_seen_version, now.last_seen_version, file.last_seen_version);
  take_if_changed(before.skip_version, now.skip_version, file.skip_version);
  return file;
}

namespace {

json::OrderedJson loaded_json(std::span<const fs::path> loaded) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& p : loaded) {
    if (auto t = path_text(p)) arr.push_back(*t);
  }
  return arr;
}

}  // namespace

// Stores the inputs of merge_config_changes rather than a merged result, because the file may
// change before anyone folds them in. The folder of `file` must already exist, since the pending
// file is created there.
Status keep_config_changes(const fs::path& file, const ConfigChanges& changes) {
  json::OrderedJson j = json::OrderedJson::object();
  // to_json gives text, so the two records are stored as JSON strings inside the JSON;
  // parse_config_changes unpacks them in a second step.
  j["before"] = changes.before.to_json();
  j["now"] = changes.now.to_json();
  j["loaded"] = loaded_json(changes.loaded);
  const Result<fs::path> kept = keep_pending(file, json::dump_pretty(j));
  if (!kept) return Status::failure(kept.error());
  return ok_status();
}

Result<ConfigChanges> parse_config_changes(std::string_view text) {
  using R = Result<ConfigChanges>;
  std::string before, now;
  ConfigChanges c;
  const json::Field fields[] = {
      {"before", [&](const json::Value& v) { return json::read_string(v, before); }},
      {"now", [&](const json::Value& v) { return json::read_string(v, now); }},
      {"loaded", [&](const json::Value& v) { return json::read_vector(v, c.loaded, read_path); }},
  };
  Status st = json::parse_record(text, "pending changes", fields);
  if (!st) return R::failure(st.error());
  // Both records must parse. With only one of them there is no telling what the window changed.
  Result<Config> b = Config::parse(before);
  if (!b) return R::failure(b.error());
  Result<Config> n = Config::parse(now);
  if (!n) return R::failure(n.error());
  c.before = std::move(*b);
  c.now = std::move(*n);
  return c;
}

// Each file is merged onto the result of the one before, so the order matters: read_pending gives
// the oldest first, and where two changed the same setting the later one wins. One that does not
// parse is skipped and the rest still count.
Config fold_pending_config(Config file, std::span<const PendingFile> pending) {
  for (const PendingFile& p : pending) {
    if (Result<ConfigChanges> c = parse_config_changes(p.bytes)) {
      file = merge_config_changes(c->before, c->now, std::move(file), c->loaded);
    }
  }
  return file;
}

SaveOutcome save_config_changes(const Config& before, const Config& now, std::span<const fs::path> loaded,
                                const SaveLimits& limits) {
  const auto path = config_path();
  if (!path) return SaveOutcome::Failed;
  return save_config_changes_to(*path, before, now, loaded, limits);
}

SaveOutcome save_config_changes_to(const fs::path& target, const Config& before, const Config& now,
                                   std::span<const fs::path> loaded, const SaveLimits& limits) {
  const std::optional<fs::path> path = target;
  std::error_code ec;
  // Has to come before the lock, whose file lies in the same folder.
  fs::create_directories(path->parent_path(), ec);
  // Held until the function returns, so that no other instance that takes the lock can write
  // between the reading and the replacing below.
  const FileLock lock(*path, limits.deadline, limits.stop);
  if (lock.busy()) return SaveOutcome::Busy;
  // The base when there is no readable file: merged with `now`, it yields this window's own
  // settings.
  Config file = before;
  std::optional<std::string> file_text;
  if (exists_no_error(*path)) {
    Result<std::string> bytes = read_file(*path);
    Result<Config> parsed = bytes ? Config::parse(*bytes) : Result<Config>::failure(bytes.error());
    if (parsed) {
      file = std::move(*parsed);
      // Kept for the comparison before the write. It stays unset when the file was missing or
      // unreadable, and then the write always takes place.
      file_text = std::move(*bytes);
    } else if (!keep_as_bad(*path)) {
      // The unreadable file may hold the user's history and favourites:
      // without a copy of it, it is left alone.
      return SaveOutcome::Failed;
    }
  }
  // What closed windows could not write: older than this window's changes.
  const std::vector<PendingFile> pending = read_pending(*path);
  file = fold_pending_config(std::move(file), pending);
  Config merged = merge_config_changes(before, now, std::move(file), loaded);
  std::string text = merged.to_json();
  const SaveOutcome saved = lock.no_lock_file() ? SaveOutcome::SavedUnlocked : SaveOutcome::Saved;
  // When the merge changes nothing, the file is not rewritten and the flush to disk is spared.
  if (!file_text || text != *file_text) {
    if (!write_file_atomic(*path, text)) return SaveOutcome::Failed;
    g_keep_unreadable = false;
  }
  // Only now does the file hold what the pending files carried. A failed write returns earlier and
  // leaves them for the next save.
  remove_pending(pending);
  return saved;
}

// Replaces the whole file with the given text, without merging; errors are not reported. Empty
// text is ignored, so it cannot wipe the settings.
void write_config_json(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto path = config_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (g_keep_unreadable) {
    // The file that failed to load holds the user's history and favourites:
    // keep it before the first write replaces it. Without that copy the
    // file is left alone.
    if (exists_no_error(*path) && !keep_as_bad(*path)) return;
    // If the flag stayed set, each later write would set aside a good file as unreadable and push
    // the older kept ones towards the end.
    g_keep_unreadable = false;
  }
  (void)write_file_atomic(*path, bytes);
}

}  // namespace qd
