/*
 * Finds out whether a newer release exists, downloads its installer, checks it and starts it.
 * check_for_update lets curl fetch the version record, parse_release reads it and is_newer_version
 * decides; download_installer then streams the file into a private folder and compares its SHA-256
 * with the record. launch_installer hashes the file once more through the descriptor it then
 * executes, so it works on a path and digest alone. Failures travel back as texts in a Result. The
 * base URL override is the only shared mutable state here and is guarded by a mutex.
 */
#include "update/update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "config/paths.h"
#include "i18n/i18n.h"
#include "json/json.h"
#include "text/text.h"

#ifndef QD_UPDATE_BASE_URL
#define QD_UPDATE_BASE_URL ""
#endif
#ifndef QD_DOWNLOAD_PAGE_URL
#define QD_DOWNLOAD_PAGE_URL "https://quillendrift.invalid/download"
#endif

namespace qd {
namespace {

std::string format1(const char* de, const char* en, std::string_view arg) {
  // The pattern is chosen at run time by tr, so fmt cannot check it at compile time. Both
  // languages must use no more than the one placeholder, or formatting throws.
  return fmt::format(fmt::runtime(tr(de, en)), arg);
}

std::string checksum_mismatch_text() {
  return tr("Prüfsumme stimmt nicht – die Datei wurde verworfen.", "Checksum mismatch – the file was discarded.");
}

std::string trimmed_output(const std::string& bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

// "SIGKILL" and the like; the number for a signal without a name.
std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return std::to_string(sig);
}

// What to say about a curl that failed: its error output, decoded and
// trimmed. A curl ended by a signal writes nothing of its own, so the
// signal is named; a curl that exited without a word gives its exit code.
std::string curl_failure(const ProcessOutput& run) {
  const std::string said = trimmed_output(run.err);
  // The signal is looked at before the exit code, which says nothing useful about a process that
  // was killed.
  if (run.signal != 0) {
    const std::string how = format1("curl durch Signal {} beendet", "curl ended by signal {}", signal_name(run.signal));
    return said.empty() ? how : said + " (" + how + ")";
  }
  if (said.empty()) return format1("curl endete mit Code {}", "curl exited with code {}", std::to_string(run.exit_code));
  return said;
}

// Removes the downloaded file and, when it is then empty, its private
// folder; errors are of no interest.
void discard_download(const std::string& path) {
  ::unlink(path.c_str());
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) ::rmdir(dir.c_str());
}

// A folder that only this user can enter: a real folder (no link), owned by
// the user, without any group or other permission.
bool is_private_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

using Fd = UniqueFd;

// Non-blocking, so that a FIFO in the file's place cannot hold the open;
// is_regular then refuses it.
int open_no_follow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// A readable regular file; errno explains a failure.
bool is_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    // fstat succeeded and left no error of its own, but the callers build their message from
    // errno.
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

namespace {
std::mutex g_base_url_mutex;
std::optional<std::string> g_base_url_override;
}  // namespace

std::string update_base_url() {
  std::lock_guard lock(g_base_url_mutex);
  // An override wins even when it is empty, which makes has_update_server false. Setting nullopt
  // brings the built-in address back. The result is a copy, so it can be used after the lock is
  // gone.
  return g_base_url_override.value_or(QD_UPDATE_BASE_URL);
}

void set_update_base_url(std::optional<std::string> url) {
  std::lock_guard lock(g_base_url_mutex);
  g_base_url_override = std::move(url);
}

bool has_update_server() { return !update_base_url().empty(); }

std::string no_update_server_text() {
  return tr("Diese Version hat keinen Update-Server.", "This build has no update server.");
}

std::string download_page_url() { return QD_DOWNLOAD_PAGE_URL; }

std::string version_record_url() {
  // Trailing slashes are dropped, so a base address gives the same record URL with or without
  // them.
  std::string base = update_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kVersionRecordPath);
}

Result<Release> parse_release(std::string_view json_text) {
  Release r;
  bool has_version = false, has_url = false, has_sha = false;
  // Builds a reader that stores into `target` and marks the field as seen only when it was read
  // successfully. It keeps a reference to `target`, so the readers must not outlive `r`. Optional
  // fields pass nullptr and simply stay empty when absent.
  auto text_field = [](std::string& target, bool* seen) {
    return [&target, seen](const json::Value& v) {
      Status s = json::read_string(v, target);
      if (s && seen) *seen = true;
      return s;
    };
  };
  const json::Field fields[] = {
      {"version", text_field(r.version, &has_version)},
      {"setup_url", text_field(r.setup_url, &has_url)},
      {"sha256", text_field(r.sha256, &has_sha)},
      {"notes", text_field(r.notes, nullptr)},
      {"notes_en", text_field(r.notes_en, nullptr)},
      {"released", text_field(r.released, nullptr)},
  };
  Status s = json::parse_record(json_text, "struct Release", fields);
  if (!s) return Result<Release>::failure(s.error());
  // Checked after parsing, so a malformed record gives the parser's error first. Of several
  // missing fields the first in this order is named.
  for (auto [seen, name] : {std::pair{has_version, "version"}, {has_url, "setup_url"}, {has_sha, "sha256"}})
    if (!seen) return Result<Release>::failure(fmt::format("missing field `{}`", name));
  return r;
}

ProcessCommand curl_command() {
  // -q has to come first, as curl honours it only there; it keeps the user's curlrc from changing
  // the call. -f turns HTTP errors into a failing exit code, -sS hides progress but keeps error
  // messages for curl_failure, and the protocol limit also holds for the redirects that -L
  // follows.
  return {"curl", {"-q", "-fsSL", "--proto", "=https", "--tlsv1.2", "-A", std::string(kUserAgent)}};
}

Result<std::optional<Release>> check_for_update(std::string_view running_version) {
  if (!has_update_server()) return Result<std::optional<Release>>::failure(no_update_server_text());
  return check_for_update_at(version_record_url(), running_version);
}

// Success has two forms: a release when a newer one is announced, and an empty optional when there
// is none. Only a failure means that the question could not be answered.
Result<std::optional<Release>> check_for_update_at(const std::string& url, std::string_view running_version) {
  using R = Result<std::optional<Release>>;
  ProcessCommand cmd = curl_command();
  cmd.args.insert(cmd.args.end(), {"--max-time", "15", "--max-filesize", std::to_string(kMaxVersionRecordBytes), url});
  auto run = run_captured(cmd, kMaxVersionRecordBytes);
  if (!run) return R::failure("curl: " + run.error());
  // A server that announces no length can still send more than curl's
  // limit allows; such a record is refused whatever curl then reports.
  if (run->out_truncated)
    return R::failure(format1("Versionsdatei fehlerhaft: {}", "Version file invalid: {}",
                              fmt::format("larger than {} bytes", kMaxVersionRecordBytes)));
  // Curl's exit code is judged before parsing, so that a broken transfer is reported as
  // unreachable and not as a faulty record.
  if (run->exit_code != 0)
    return R::failure(
        format1("Versionsdatei nicht erreichbar: {}", "Version file not reachable: {}", curl_failure(*run)));
  auto release = parse_release(run->out);
  if (!release) return R::failure(format1("Versionsdatei fehlerhaft: {}", "Version file invalid: {}", release.error()));
  // Checked before the version, so that a bad record shows up whatever it
  // announces.
  if (release->setup_url.size() < 8 || release->setup_url.compare(0, 8, "https://") != 0)
    return R::failure(tr("Versionsdatei: Download-Adresse ist nicht https", "Version file: download address is not https"));
  if (is_newer_version(release->version, running_version)) return R(std::optional<Release>(std::move(*release)));
  return R(std::optional<Release>());
}

std::string installer_file_name(std::string_view version) {
  std::string kept;
  for (char c : version) {
    // The version comes from the downloaded record and becomes part of a path. Dropping everything
    // but ASCII letters, digits and dots removes slashes too, so the name stays inside the folder:
    // "1.2/../3" leaves "1.2..3".
    const bool ok = c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ok) kept += c;
  }
  return "quillendrift-" + kept + "-Setup.exe";
}

// Prefers a fixed subfolder of the user's runtime folder; when that cannot be used, a new folder
// with a random name is made under TMPDIR or /tmp. Relative values of either variable are ignored.
Result<std::string> private_download_dir() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && is_private_dir(runtime)) {
    const std::string dir = std::string(runtime) + "/quillendrift-update";
    // An existing folder is accepted, but only after the same privacy check as its parent. errno
    // is read only when mkdir has failed.
    if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && is_private_dir(dir)) return dir;
  }
  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/quillendrift-update-XXXXXX";
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real name afterwards. The
  // folder is created with mode 0700.
  if (!::mkdtemp(tmpl.data())) return Result<std::string>::failure(system_error_text(errno));
  return tmpl;
}

Result<std::string> download_installer(const Release& release, std::uint64_t max_bytes) {
  using R = Result<std::string>;
  auto dir = private_download_dir();
  if (!dir) return dir;
  const std::string path = *dir + "/" + installer_file_name(release.version);
  ::unlink(path.c_str());
  // A leftover of an earlier download was unlinked just before, so O_EXCL can insist on creating
  // the file itself instead of writing into one that already exists.
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return R::failure(system_error_text(errno));

  ProcessCommand cmd = curl_command();
  cmd.args.insert(cmd.args.end(),
                  {"--max-time", "900", "--max-filesize", std::to_string(max_bytes), release.setup_url});
  // curl's own limit holds only where the server states the length in
  // advance; the count here holds for every stream.
  std::uint64_t received = 0;
  int write_error = 0;
  auto run = run_streamed(cmd, [&](std::string_view bytes) {
    // `received` never exceeds `max_bytes`, so the subtraction cannot wrap, whereas a sum could.
    // With a limit of 100 and 90 received, a chunk of 20 is refused because only 10 remain.
    if (bytes.size() > max_bytes - received) return false;
    received += bytes.size();
    while (!bytes.empty()) {
      // write may take only part of the chunk, so the loop continues with the rest; an interrupted
      // call is repeated.
      const ssize_t n = ::write(out, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Kept in a variable because later calls may overwrite errno before the message is built.
        write_error = errno;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  });
  // Closed before any result is judged, so that each return below leaves no open descriptor. close
  // can also report a write error that came late, hence its result counts.
  const int close_error = ::close(out) == 0 ? 0 : errno;
  if (!run) {
    discard_download(path);
    return R::failure("curl: " + run.error());
  }
  // Comes before the tests on curl's outcome: a full disk also stops the transfer, and the user
  // should read about the disk rather than about its effect on curl.
  if (write_error != 0 || close_error != 0) {
    discard_download(path);
    return R::failure(system_error_text(write_error != 0 ? write_error : close_error));
  }
  if (run->out_truncated) {
    discard_download(path);
    return R::failure(format1("Download fehlgeschlagen: {}", "Download failed: {}",
                              fmt::format("larger than {} bytes", max_bytes)));
  }
  if (run->exit_code != 0) {
    discard_download(path);
    return R::failure(format1("Download fehlgeschlagen: {}", "Download failed: {}", curl_failure(*run)));
  }

  // `out` was open for writing only. Reading the file back means that the digest covers what was
  // stored, not what passed through the callback.
  Fd fd(open_no_follow(path));
  if (fd.get() < 0 || !is_regular(fd.get())) return R::failure(system_error_text(errno));
  auto digest = sha256_hex_of_fd(fd.get());
  if (!digest) return R::failure(digest.error());
  if (!digest_matches(*digest, release.sha256)) {
    discard_download(path);
    return R::failure(checksum_mismatch_text());
  }
  return path;
}

// Expects the path from download_installer and the digest from the release record. On a mismatch
// the file is removed, so a new attempt needs a new download.
Status launch_installer(const std::string& path, std::string_view sha256) {
  auto start_error = [](int e) {
    return Status::failure(
        format1("Installer konnte nicht gestartet werden: {}", "Installer could not be started: {}", system_error_text(e)));
  };
  Fd fd(open_no_follow(path));
  if (fd.get() < 0 || !is_regular(fd.get())) return start_error(errno);
  // The digest is taken again from the open file, and exactly that file is
  // executed: nothing can be swapped in after the check.
  auto digest = sha256_hex_of_fd(fd.get());
  if (!digest)
    return Status::failure(
        format1("Installer konnte nicht gestartet werden: {}", "Installer could not be started: {}", digest.error()));
  if (!digest_matches(*digest, sha256)) {
    discard_download(path);
    return Status::failure(checksum_mismatch_text());
  }
  // download_installer creates the file with mode 0600, and execution needs the x bit. It is set
  // only once the digest has matched, and through the descriptor so that it reaches the hashed
  // file.
  if (::fchmod(fd.get(), 0700) != 0) return start_error(errno);
  auto st = spawn_detached_fd(fd.get(), path);
  if (!st)
    return Status::failure(
        format1("Installer konnte nicht gestartet werden: {}", "Installer could not be started: {}", st.error()));
  return ok_status();
}

// Splits at dots and reads the leading digits of each piece; a piece without any counts as 0.
// "1.10.0-rc1" gives 1, 10, 0, and an empty text gives a single 0.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    const auto piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t n = 0;
    if (digits > 0) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, n);
      if (ec != std::errc()) n = 0;  // does not fit into 64 bits
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compares part by part as numbers, with missing parts as 0: "v1.10" against "1.9.3" is 1, 10, 0
// against 1, 9, 3, so the second part decides for the first version. Suffixes are lost in
// version_parts, so "1.2.0-rc1" and "1.2.0" count as equal and neither is newer.
bool is_newer_version(std::string_view a, std::string_view b) {
  auto prepare = [](std::string_view v) {
    v = text::trim(v);
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    return version_parts(v);
  };
  auto pa = prepare(a), pb = prepare(b);
  const auto n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  return false;
}

// Keeps the entries newer than `last_seen` up to and including the running version, in their
// existing order. Without a last seen version only the running version's own notes stay, matched
// by exact text.
void filter_changelog(std::vector<ReleaseNote>& entries, std::string_view last_seen) {
  std::erase_if(entries, [&](const ReleaseNote& e) {
    if (last_seen.empty()) return e.version != kRunningVersion;
    return !(is_newer_version(e.version, last_seen) && !is_newer_version(e.version, kRunningVersion));
  });
}

bool is_per_user_install_path(std::string_view exe_path, std::string_view local_app_data) {
  if (exe_path.empty()) return false;
  const std::filesystem::path folder = std::filesystem::path(std::string(local_app_data)) / "Programs" / "quillendrift";
  std::filesystem::path p{std::string(exe_path)};
  // Climbs from the executable towards the root and compares whole folders, so a sibling such as
  // "quillendrift2" does not match as it would with a text prefix. The root can be its own parent,
  // which would otherwise loop forever.
  for (;;) {
    if (paths_equal(p, folder)) return true;
    auto parent = p.parent_path();
    if (parent.empty() || parent == p) return false;
    p = std::move(parent);
  }
}

bool is_per_user_install() {
  const char* lad = ::getenv("LOCALAPPDATA");
  if (!lad) return false;
  return is_per_user_install_path(current_executable_path(), lad);
}

void hex_digest(std::string& out, std::span<const std::uint32_t> words) {
  // Appends to `out` without clearing it. The padding keeps leading zeros, so each word gives
  // eight digits: 0x1f becomes "0000001f".
  for (auto w : words) fmt::format_to(std::back_inserter(out), "{:08x}", w);
}

namespace {

// Joins each four bytes with the first one highest, so the hex text follows the byte order of the
// digest on any machine: 01 02 03 04 gives "01020304". The 32 bytes make 64 lower-case digits.
std::string render_digest(const unsigned char (&bytes)[32]) {
  std::array<std::uint32_t, 8> words;
  for (std::size_t i = 0; i < 8; ++i)
    words[i] = (std::uint32_t{bytes[4 * i]} << 24) | (std::uint32_t{bytes[4 * i + 1]} << 16) |
               (std::uint32_t{bytes[4 * i + 2]} << 8) | std::uint32_t{bytes[4 * i + 3]};
  std::string out;
  hex_digest(out, words);
  return out;
}

// Owns one OpenSSL SHA-256 computation: any number of updates, then finish once. Copying is
// deleted because two owners would free the same context. Failures of OpenSSL are thrown as
// std::bad_alloc and do not appear in a Result.
struct DigestCtx {
  DigestCtx() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  void update(const void* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx, data, n) != 1) throw std::bad_alloc();
  }
  std::string finish() {
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != 32) throw std::bad_alloc();
    return render_digest(md);
  }
  EVP_MD_CTX* ctx;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  DigestCtx d;
  d.update(bytes.data(), bytes.size());
  return d.finish();
}

// Hashes from the descriptor's current offset to the end, so the caller passes a freshly opened
// file. The offset is then at the end, and the descriptor stays open and belongs to the caller.
Result<std::string> sha256_hex_of_fd(int fd) {
  DigestCtx d;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing and is repeated; only a read of 0 bytes
    // means the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<std::string>::failure(system_error_text(errno));
    if (n == 0) break;
    d.update(buf.data(), static_cast<std::size_t>(n));
  }
  return d.finish();
}

// Only `expected` is trimmed and may use capital letters, since it comes from the record. Equal
// lengths are required first, so a shortened digest never matches and the loop can index both
// texts.
bool digest_matches(std::string_view computed, std::string_view expected) {
  expected = text::trim(expected);
  if (computed.size() != expected.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(computed[i]) != lower(expected[i])) return false;
  }
  return true;
}

}  // namespace qd
