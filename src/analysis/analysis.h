// Key and tempo of one file, and the store of those results across runs
// (analysis_cache.json in the settings folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "config/atomic_file.h"
#include "key/key.h"
#include "tempo/tempo.h"
#include "text/result.h"

namespace qd {

// The analysis of one file. Either part is absent when its detector gave no
// result or failed.
struct Analysis {
  std::optional<KeyResult> key;
  std::optional<Tempo> tempo;

  bool empty() const { return !key && !tempo; }
  bool operator==(const Analysis&) const = default;
};

// Runs key and then tempo detection over a decoded track's interleaved
// samples. Each detector is isolated: a failure or exception inside one
// leaves only its part absent. Pure; safe on any thread.
Analysis analyze_file(std::span<const float> samples, std::size_t channels,
                      std::uint32_t sample_rate) noexcept;

// The same, asking `stop` before, during and after each detector; nothing
// once it says yes.
std::optional<Analysis> analyze_file(std::span<const float> samples, std::size_t channels,
                                     std::uint32_t sample_rate,
                                     const std::function<bool()>& stop) noexcept;

inline constexpr std::uint32_t kAnalysisCacheVersion = 2;
// An insertion into a cache holding this many entries or more first empties it.
inline constexpr std::size_t kAnalysisCacheLimit = 20000;
inline constexpr std::string_view kAnalysisCacheFileName = "analysis_cache.json";

// The settings folder joined with "analysis_cache.json"; nothing when the
// settings folder cannot be determined.
std::optional<std::filesystem::path> analysis_cache_path();

// The text a path is stored under: its bytes as UTF-8, nothing when they are
// not valid UTF-8 (such a path could not be read back from the file as the
// same path, and two of them could share one replaced text, so they are
// never cached).
std::optional<std::string> cache_key_of(const std::filesystem::path& path);

// One stored analysis: valid while the file keeps this size (bytes) and
// modification time (whole seconds since 1970-01-01 UTC).
struct CacheEntry {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  Analysis analysis;
  bool operator==(const CacheEntry&) const = default;
};

using CacheEntries = std::unordered_map<std::string, CacheEntry>;

// What one save of the cache hands to the thread that writes it: the
// cache's changes since the file was last read or written (the path texts
// stored, with copies of their entries, and the path texts removed), and a
// copy of all entries for a file that is missing or unreadable by then.
struct CacheChanges {
  CacheEntries stored;
  std::unordered_set<std::string> dropped;
  CacheEntries all;

  // The changes applied to the entries of the file as it is now: dropped
  // entries removed, stored ones put over what is there, and every other
  // entry kept. When the result would hold more than kAnalysisCacheLimit
  // entries, only the stored ones remain (a full cache starts again, as
  // insert does).
  CacheEntries merged_into(CacheEntries file_entries) const;
};

// Keeps a closing window's changes that could not be saved in time (stored
// and dropped; not `all`) beside `file` (keep_pending), for the next save of
// any window to fold in.
Status keep_cache_changes(const std::filesystem::path& file, const CacheChanges& changes);
// `entries` with the changes of the pending files merged in (merged_into),
// oldest first; those that cannot be read change nothing.
CacheEntries fold_pending_cache(CacheEntries entries, std::span<const PendingFile> pending);

// Writes the changes into the cache file `file` (creating its folder):
// holding the lock beside the file (FileLock, waited for within `limits`),
// reads the file as it is now, folds in the changes of closed windows kept
// beside it (pending files, removed once written), merges the changes into
// it (merged_into) and replaces it in one step; a missing or unreadable file
// is replaced by `changes.all` with the pending changes. Saved (SavedUnlocked where no lock file could be opened)
// puts the entries the file now holds into `merged` (may be null). Busy
// when the lock stayed with another instance: nothing was read or written.
// Touches no AnalysisCache: it runs on a worker.
SaveOutcome save_cache_changes(const std::filesystem::path& file, const CacheChanges& changes,
                               const SaveLimits& limits = {}, CacheEntries* merged = nullptr);

// Analyses by path text. Owned and used by the UI thread only (no lock).
// Several windows may run at once on one settings folder: each saves only
// what it changed itself into the file as it is at that moment. A save runs
// in two halves: begin_save on the UI thread takes the changes,
// save_cache_changes writes them on a worker, and end_save back on the UI
// thread takes in what the file holds then.
struct AnalysisCache {
  CacheEntries entries;
  std::uint32_t version = kAnalysisCacheVersion;
  bool dirty = false;  // entries changed since the last save; not stored
  // Changes since the file was last read or written, or since a save that
  // is still at work began (not stored): path texts stored by insert, and
  // path texts of entries removed by clear or by the limit.
  std::unordered_set<std::string> inserted;
  std::unordered_set<std::string> dropped;
  // The changes a save still at work writes.
  std::unordered_set<std::string> saving_inserted;
  std::unordered_set<std::string> saving_dropped;

  // The cache read from analysis_cache_path(), or an empty cache when there
  // is no path or the file is missing, unreadable, malformed or of another
  // version; with the changes of closed windows kept beside it folded in
  // (and `dirty` set then, so that the next save writes them).
  static AnalysisCache load();
  static AnalysisCache load_from(const std::filesystem::path& file);

  // The file format alone (the record `Cache`): the entries of a whole
  // text, or the reason it is rejected. A version other than 2 is rejected.
  static Result<AnalysisCache> parse(std::string_view text);
  // Compact JSON, members of `entries` sorted by path text. A key or tempo
  // with a non-finite field is written as null.
  std::string to_json() const;
  static std::string to_json(const CacheEntries& entries, std::uint32_t version = kAnalysisCacheVersion);

  // A copy of the stored analysis when the path has an entry whose size and
  // modification time both equal the given ones.
  std::optional<Analysis> lookup(const std::filesystem::path& path, std::uint64_t size,
                                 std::int64_t mtime) const;

  // Stores the analysis under the path's text, replacing any entry there,
  // and sets `dirty`. A cache already holding kAnalysisCacheLimit entries or
  // more is emptied first, even when nothing is then stored. An analysis
  // that is empty (after dropping a key or tempo with non-finite fields)
  // is not stored and leaves `dirty` as it was.
  void insert(const std::filesystem::path& path, std::uint64_t size, std::int64_t mtime,
              Analysis analysis);

  // When `dirty` and no save is at work: clears `dirty` and gives the
  // changes to write (they count as being saved from now on); else nothing.
  std::optional<CacheChanges> begin_save();
  // The end of the save begun last. Saved (or SavedUnlocked): the entries become `merged`
  // (what the file holds, with other windows' analyses) with the changes
  // made meanwhile on top. Busy: its changes are pending again and `dirty`
  // is set, so the next save tries again. Failed: its changes stay pending
  // and go with the save after the next change.
  void end_save(SaveOutcome outcome, CacheEntries merged = {});
  bool saving() const { return saving_; }
  // Changes that are not known to be in the file: made since the last save
  // that got through, those of a save still at work included.
  bool unsaved() const;
  // Those changes (stored and dropped; `all` is left empty).
  CacheChanges unsaved_changes() const;

  // Both halves at once on the calling thread: when `dirty`, writes the
  // changes into analysis_cache_path() (or `file`) and takes in the result.
  // Every error is ignored; the changes stay in memory for the next save.
  void save();
  void save_to(const std::filesystem::path& file);

  // Removes all entries and sets `dirty`.
  void clear();

 private:
  // Removes all entries, noting their path texts in `dropped`.
  void drop_all();
  bool saving_ = false;
};

}  // namespace qd
