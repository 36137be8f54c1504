// The buffered writer of the exported files, with the system's error texts.
//
// An exported file is written under a hidden temporary name in the target's
// folder and takes the target's name only once it is complete, so the
// target never holds a file that looks finished but is not: an export that
// fails, is stopped or is killed leaves at most its temporary file, which
// the next start removes (remove_stale_exports).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"
#include "text/text.h"  // system_error_text

namespace qd {

using text::system_error_text;

// Every temporary export begins with this; the six letters or digits that
// make it unique follow, then "." and the target's file name (left out when
// the whole would be longer than a file name may be).
inline constexpr std::string_view kExportTempPrefix = ".quillendrift-export-";

// The text of an export that was asked to stop.
std::string export_cancelled_text();

class FileOut {
 public:
  explicit FileOut(std::size_t buffer_size) { buf_.reserve(buffer_size); cap_ = buffer_size; }
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;
  // Removes the temporary file unless it was committed.
  ~FileOut();

  // Creates the temporary file for `target` in the target's folder and
  // locks it (an open-file-description lock, platform/file_lock.h) until it
  // is committed or removed. Nothing is created at `target` itself.
  Status open(const std::string& target);
  // The names the commit may give the file, tried in order from n = 1 (all
  // in the target's folder): the first that nothing has by then is taken,
  // in one step that never replaces a file (renameat2 with
  // RENAME_NOREPLACE), so the name appears only with the complete file.
  // Without it, the commit replaces `target`.
  using Names = std::function<std::string(unsigned long long n)>;
  void name_by(Names names) { names_ = std::move(names); }
  // The name the file has (once committed) or is meant to have.
  const std::string& target() const { return target_; }
  // Once the flag is set, every further write fails with
  // export_cancelled_text(). May be null.
  void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  const std::atomic<bool>* cancel_flag() const { return cancel_; }
  bool cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

  Status write(const void* data, std::size_t size);
  // Writes out the buffer, flushes the file to the disk and gives it its
  // name (see name_by); the file is then closed. On failure the target is
  // left as it was, and the temporary file stays until discard() or the
  // destructor.
  Status commit();
  // commit() for several files at once, paying for the disk once: every
  // buffer is written out and the writeback of all files started, then all
  // are flushed together (their flushes run side by side, so the file
  // system and the device serve them with one journal commit and one cache
  // flush where they can), then each is renamed over its target, and each
  // target folder is flushed once. No target takes its new name before its
  // data is on the disk. One result per part, in order; a part that failed
  // is left as commit() leaves it.
  static std::vector<Status> commit_all(std::span<FileOut* const> parts);
  // Removes the temporary file now (also done by the destructor).
  void discard();

  // The temporary file's path while it exists.
  const std::string& temp_path() const { return temp_; }
  // The system's error number of the last failed open() (0 when none).
  int open_errno() const { return open_errno_; }

 private:
  Status flush();
  // Renames the temporary file to its name (see name_by): 0, or the
  // system's error number.
  int take_name();
  Status write_out(const unsigned char* p, std::size_t size);
  int fd_ = -1;
  std::string target_;
  Names names_;
  std::string temp_;
  std::size_t cap_ = 0;
  std::vector<unsigned char> buf_;
  const std::atomic<bool>* cancel_ = nullptr;
  int open_errno_ = 0;
};

// The target file name a temporary export stands for (the part after the
// unique letters), "" when it does not name one, nothing when `name` is not
// a temporary export's name at all.
std::optional<std::string> export_temp_target(std::string_view name);

// Removes what exports that were cut short (a killed or crashed process, a
// power cut) left in `folder`: temporary exports that are regular files,
// unchanged for at least `min_age` and not locked by a writer still at
// work, and with each the target name it stands for when that is still an
// empty file (the name an export of an earlier version reserved before
// writing). Nothing else is touched; errors are ignored.
void remove_stale_exports(const std::filesystem::path& folder,
                          std::chrono::seconds min_age = std::chrono::seconds(5));

}  // namespace qd
