// Integration with the desktop: registration as an audio program for the
// current user (a desktop entry with the audio types and the icon, which the
// desktop offers under "Open with"), opening files and addresses with their
// default program, the desktop's default-applications settings, and showing
// a file in the file manager.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "text/result.h"

namespace qd {

// The registered file extensions, in registration order (without the dot).
inline constexpr std::array<std::string_view, 14> kRegisteredExtensions = {
    "wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
    "ogg", "oga", "m4a", "mp4", "caf", "mka", "webm"};

// The media types of those extensions, as the shared MIME database names
// them: every audio type an extension's name maps to, and the video type
// where that is the only one (mp4, webm). "wave" has no type of its own (its
// files are recognised as WAV by content); CAF has none in the database.
inline constexpr std::array<std::string_view, 15> kRegisteredMimeTypes = {
    "audio/x-wav",        // wav, wave
    "audio/x-aiff",       // aif, aiff
    "audio/x-aifc",       // aifc
    "audio/flac",         // flac
    "audio/mpeg",         // mp3
    "audio/ogg",          // ogg, oga
    "audio/x-vorbis+ogg",
    "audio/x-flac+ogg",
    "audio/x-speex+ogg",
    "audio/mp4",          // m4a
    "video/mp4",          // mp4
    "audio/x-caf",        // caf
    "audio/x-matroska",   // mka
    "video/webm",         // webm
    "audio/webm",
};

// The name of the desktop entry and the icon, now and under the former name.
inline constexpr std::string_view kDesktopId = "quillendrift";
inline constexpr std::string_view kFormerDesktopId = "pelmor";

// ---- the registration's files ------------------------------------------------

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; nothing when neither is usable.
std::optional<std::filesystem::path> xdg_data_home();

// Where one name's files lie below a data folder.
struct DesktopFiles {
  std::filesystem::path applications;  // <data>/applications
  std::filesystem::path entry;         // <data>/applications/<id>.desktop
  std::filesystem::path icon;          // <data>/icons/hicolor/128x128/apps/<id>.png
};
DesktopFiles desktop_files(const std::filesystem::path& data_home, std::string_view id);

// One argument of an Exec line: quoted when it holds a character the
// desktop entry format reserves (inside the quotes ", `, $ and \ get a
// backslash), and every "%" doubled.
std::string desktop_exec_argument(std::string_view arg);

// The desktop entry that opens one file with the executable at `exe_path`.
// Fails when the path cannot be written into an entry (not UTF-8, or holding
// control characters).
Result<std::string> desktop_entry_text(std::string_view exe_path);

// Registers the executable at `exe_path` for the current user: writes the
// icon (PNG bytes, 128 x 128) and then the desktop entry, each replaced in
// one step, and runs update-desktop-database on the applications folder
// when that program is installed. Stops at the first failure and gives its
// text (the file and the system's description, or the program's error
// output); what was written before stays. The user's default applications
// are not touched.
Status register_file_types(std::string_view exe_path, std::span<const std::uint8_t> icon_png);

// Removes the desktop entry and the icon under the current and the former
// name, and nothing else, then refreshes the desktop database as above.
// Failures (files that are not there) are ignored.
void unregister_file_types();

// ---- the registry entries that the registration stands for ---------------------

// The argument lists of the registry tool for the registration of
// `exe_path` (50 additions, in order) and for its removal under the current
// and the former names (36 deletions). On this system the desktop entry
// carries the registration; these lists document the same entries.
std::vector<std::vector<std::string>> registry_additions(std::string_view exe_path);
std::vector<std::vector<std::string>> registry_deletions();

// One addition: "add", key, then "/v" name or "/ve" (no name: the key's
// unnamed value), then "/t" "REG_SZ" "/d" data or "/t" "REG_NONE" (no data),
// then "/f". Empty data is data ("/d" "").
std::vector<std::string> reg_add_arguments(std::string_view key, const std::optional<std::string>& value_name,
                                           const std::optional<std::string>& data);

// ---- opening things ---------------------------------------------------------------

// Opens a file or address with its default program (xdg-open), without
// waiting; failures are ignored.
void open_with_default(std::string_view target);

// The desktop's default-applications settings, when one of them is
// installed: GNOME's "gnome-control-center default-apps" or KDE's component
// chooser (kcmshell6, kcmshell5, then systemsettings), the running desktop's
// own first (XDG_CURRENT_DESKTOP). The program is given by its full path.
std::optional<ProcessCommand> default_apps_settings_command();

// Starts that command, detached; nothing when there is none. Failures are
// ignored.
void open_default_apps_settings();

// Shows the file selected in the file manager (FileManager1 over D-Bus),
// else opens its folder; not waited for, failures ignored.
void reveal_in_explorer(std::string_view path);

// "file://" followed by the absolute path with every byte except
// unreserved characters and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace qd
