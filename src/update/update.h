// Update check, installer download and verification, version comparison.
// Every transfer is done by the system's curl, started with an argument
// list; nothing here touches shared state, so the check and the download
// can run on worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "text/result.h"

namespace qd {

// The running program's version.
inline constexpr std::string_view kRunningVersion = "0.9.7";
// The user agent sent with every request.
inline constexpr std::string_view kUserAgent = "quillendrift/0.9.7";
// Where the version record lies below the update server's base URL.
inline constexpr std::string_view kVersionRecordPath = "/dl/quillendrift/latest.json";

// The update server's base URL and the download page (build settings). An
// empty base URL means that this build has no update server.
std::string update_base_url();
std::string download_page_url();
// Replaces the build's update server for this process (empty: none;
// nothing: the build's own again); tests point the check at a server of
// their own with it.
void set_update_base_url(std::optional<std::string> url);
// Whether this build has an update server to ask.
bool has_update_server();
// "This build has no update server." in the interface language.
std::string no_update_server_text();
// update_base_url() + kVersionRecordPath.
std::string version_record_url();

// The update server's version record (latest.json).
struct Release {
  std::string version;
  std::string setup_url;
  std::string sha256;
  std::string notes;
  std::string notes_en;
  std::string released;
  bool operator==(const Release&) const = default;
};

// Reads a version record: an object with these keys (version, setup_url and
// sha256 required) or an array of the values in field order (at least the
// three required ones). The error describes the problem.
Result<Release> parse_release(std::string_view json);

// curl with the common arguments: "-q" (first, so that no curlrc is read),
// "-fsSL", "--proto", "=https", "--tlsv1.2", "-A", kUserAgent.
ProcessCommand curl_command();

// The largest version record that is read: a record with long release
// notes takes a few kilobytes.
inline constexpr std::size_t kMaxVersionRecordBytes = std::size_t{1} << 20;

// Fetches the version record (at most kMaxVersionRecordBytes: curl is told
// "--max-filesize" and its output is cut off there). Gives the record when
// its version is newer than `running_version`, nothing when it is not, or an
// error text (no_update_server_text, without starting anything, when there
// is no update server).
Result<std::optional<Release>> check_for_update(std::string_view running_version);
// The same against a given record address (check_for_update uses
// version_record_url()).
Result<std::optional<Release>> check_for_update_at(const std::string& url,
                                                   std::string_view running_version);

// "quillendrift-{}-Setup.exe" with every character of `version` removed that
// is not ".", a digit or an ASCII letter.
std::string installer_file_name(std::string_view version);

// The private download folder (mode 0700, owned by the user): the folder
// "quillendrift-update" in $XDG_RUNTIME_DIR when that is usable, else a new
// folder made by mkdtemp in the temporary folder. Error: the system's text.
Result<std::string> private_download_dir();

// The largest installer that is downloaded: well above any real one. The
// version record states no size, so this is the limit for every download.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{512} << 20;

// Downloads the installer into the private download folder and verifies its
// SHA-256 digest against `release.sha256`. Gives the file's path, or an
// error text (after a failed download or a mismatch no file is left). curl
// is told "--max-filesize" `max_bytes` and writes to its standard output,
// which is written into the file here, created without following links; a
// stream that goes on past `max_bytes` is cut off there and the download
// fails.
Result<std::string> download_installer(const Release& release, std::uint64_t max_bytes = kMaxInstallerBytes);

// Starts the verified installer: opens the file without following links,
// checks its digest against `sha256` again on the open file, and executes
// exactly that open file; not waited for. On a mismatch the file is deleted
// and the checksum error given.
Status launch_installer(const std::string& path, std::string_view sha256);

// True when version a is newer than version b.
bool is_newer_version(std::string_view a, std::string_view b);
// The numbers of a version text (already trimmed, without the leading "v").
std::vector<std::uint64_t> version_parts(std::string_view version);

// One entry of the embedded release notes.
struct ReleaseNote {
  std::string version;
  std::string notes;
};
// Keeps, in order, the entries that belong into the has-been-updated notice
// after `last_seen` (empty: only the entry written exactly kRunningVersion).
void filter_changelog(std::vector<ReleaseNote>& entries, std::string_view last_seen);

// True when the running executable lies inside the per-user installation
// folder ($LOCALAPPDATA/Programs/quillendrift); false when LOCALAPPDATA is
// not set or the executable's path is unknown.
bool is_per_user_install();
// The same decision for a given executable path and LOCALAPPDATA value.
bool is_per_user_install_path(std::string_view exe_path, std::string_view local_app_data);

// Appends each word as eight lower-case hexadecimal digits.
void hex_digest(std::string& out, std::span<const std::uint32_t> words);

// The SHA-256 digest of the file open as `fd` (read from its current
// offset to the end), as 64 lower-case hexadecimal digits. Error: the
// system's text.
Result<std::string> sha256_hex_of_fd(int fd);
// The SHA-256 digest of bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Digest comparison: `expected` trimmed, same length, ASCII letters
// compared without regard to case.
bool digest_matches(std::string_view computed, std::string_view expected);

}  // namespace qd
