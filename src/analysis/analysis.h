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

// The same, asking `stop` before each detector; nothing once it says yes.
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

// Analyses by path text. Owned and used by the UI thread only (no lock).
// Several windows may run at once on one settings folder: each saves only
// what it changed itself into the file as it is at that moment.
struct AnalysisCache {
  std::unordered_map<std::string, CacheEntry> entries;
  std::uint32_t version = kAnalysisCacheVersion;
  bool dirty = false;  // entries changed since the last save; not stored
  // Changes since the file was last read or written (not stored): path texts
  // stored by insert, and path texts of entries removed by clear or by the
  // limit.
  std::unordered_set<std::string> inserted;
  std::unordered_set<std::string> dropped;

  // The cache read from analysis_cache_path(), or an empty cache when there
  // is no path or the file is missing, unreadable, malformed or of another
  // version.
  static AnalysisCache load();
  static AnalysisCache load_from(const std::filesystem::path& file);

  // The file format alone (the record `Cache`): the entries of a whole
  // text, or the reason it is rejected. A version other than 2 is rejected.
  static Result<AnalysisCache> parse(std::string_view text);
  // Compact JSON, members of `entries` sorted by path text. A key or tempo
  // with a non-finite field is written as null.
  std::string to_json() const;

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

  // This cache's changes applied to the entries of the file as it is now:
  // dropped entries removed, inserted ones stored over what is there, and
  // every other entry kept. When the result would hold more than
  // kAnalysisCacheLimit entries, only the inserted ones remain (a full cache
  // starts again, as insert does).
  std::unordered_map<std::string, CacheEntry> merged_into(
      std::unordered_map<std::string, CacheEntry> file_entries) const;

  // When `dirty`: clears it, then (creating the settings folder), holding
  // the lock beside the file (FileLock), reads the file as it is now, merges
  // this cache's changes into it (merged_into) and replaces it in one step;
  // the merged entries become this cache's. A missing or unreadable file is
  // replaced by this cache's own entries. Every error is ignored; the
  // entries and the changes stay in memory for the next save.
  void save();
  void save_to(const std::filesystem::path& file);

  // Removes all entries and sets `dirty`.
  void clear();

 private:
  // Removes all entries, noting their path texts in `dropped`.
  void drop_all();
};

}  // namespace qd
