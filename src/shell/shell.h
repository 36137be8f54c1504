// Integration with the desktop: registration as an audio program for the
// current user (through the registry program), opening files and addresses
// with their default program, and showing a file in the file manager.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "text/result.h"

namespace qd {

inline constexpr std::string_view kClassesRoot = "HKCU\\Software\\Classes";
inline constexpr std::string_view kCapabilitiesKey = "HKCU\\Software\\quillendrift\\Capabilities";
inline constexpr std::string_view kCapabilitiesPath = "Software\\quillendrift\\Capabilities";
inline constexpr std::string_view kRegisteredApplicationsKey = "HKCU\\Software\\RegisteredApplications";
inline constexpr std::string_view kProgId = "quillendrift.Audio";
inline constexpr std::string_view kExeName = "quillendrift.exe";
inline constexpr std::string_view kAppName = "quillendrift";

// The registered file extensions, in registration order (without the dot).
inline constexpr std::array<std::string_view, 14> kRegisteredExtensions = {
    "wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
    "ogg", "oga", "m4a", "mp4", "caf", "mka", "webm"};

// The file name of the registry program.
inline constexpr std::string_view kRegProgramName = "quillendrift-reg";

// The registry program that the registration runs: `quillendrift-reg` beside
// the running executable when it is there, else the name alone (found
// through PATH). An override set with set_reg_program is used instead.
std::string reg_program();
// Sets the program used for registry runs (a path, or a bare name found
// through PATH); an empty text restores the default lookup.
void set_reg_program(std::string program);

// One registry run that writes one value: "add", key, then "/v" name or
// "/ve" (no name: the key's unnamed value), then "/t" "REG_SZ" "/d" data or
// "/t" "REG_NONE" (no data), then "/f". Empty data is data ("/d" "").
Status reg_add(std::string_view key, const std::optional<std::string>& value_name,
               const std::optional<std::string>& data);

// Writes the registration for the executable at `exe_path` (50 runs). Stops
// at the first failing run and gives its error; what was written before
// stays.
Status register_file_types(std::string_view exe_path);

// Removes the registration under the current and the former names (36
// runs); failures (entries that do not exist) are ignored.
void unregister_file_types();

// Opens a file or address with its default program (xdg-open), without
// waiting; failures are ignored.
void open_with_default(std::string_view target);

// Nothing to open on this system: the desktop has no default-apps page that
// can be addressed.
void open_default_apps_settings();

// Shows the file selected in the file manager (FileManager1 over D-Bus),
// else opens its folder; not waited for, failures ignored.
void reveal_in_explorer(std::string_view path);

// "file://" followed by the absolute path with every byte except
// unreserved characters and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

}  // namespace qd
