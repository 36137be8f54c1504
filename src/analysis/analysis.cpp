/*
 * Finds the key and tempo of decoded samples and keeps the results in a JSON cache file, keyed by
 * path and valid only for one file size and modification time. Readers fill a local value and hand
 * it over once it has parsed completely, so a damaged file never leaves half a result. The cache
 * records which keys were stored or dropped since the last save. A save takes a snapshot of these,
 * merges it under a lock into what the file holds by then, and takes the merged entries back. Each
 * begin_save that returns changes must be followed by end_save, as no other save starts before it.
 */
#include "analysis/analysis.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/atomic_file.h"
#include "config/config.h"
#include "json/json.h"
#include "text/text.h"

namespace qd {

Analysis analyze_file(std::span<const float> samples, std::size_t channels,
                      std::uint32_t sample_rate) noexcept {
  // The dereference is valid because the other overload returns nothing only when stop says true,
  // which this one never does.
  return *analyze_file(samples, channels, sample_rate, [] { return false; });
}

// The detectors fail independently: an exception in one leaves its part absent and the other still
// runs. The calls of stop made here lie outside the try blocks of a noexcept function, so a stop
// that throws ends the process.
std::optional<Analysis> analyze_file(std::span<const float> samples, std::size_t channels,
                                     std::uint32_t sample_rate,
                                     const std::function<bool()>& stop) noexcept {
  Analysis a;
  if (stop()) return std::nullopt;
  try {
    a.key = detect_key(samples, channels, sample_rate, stop);
  } catch (...) {
    a.key.reset();
  }
  if (stop()) return std::nullopt;
  try {
    a.tempo = detect_tempo(samples, channels, sample_rate, stop);
  } catch (...) {
    a.tempo.reset();
  }
  // Asked once more because stop may have turned true while the tempo was being detected, and a
  // result from an interrupted run must not pass for a finished one.
  if (stop()) return std::nullopt;
  return a;
}

std::optional<std::filesystem::path> analysis_cache_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(kAnalysisCacheFileName);
}

// The path becomes a JSON member name, and JSON text has to be UTF-8. A path with other bytes gets
// no key, so its analysis is never cached.
std::optional<std::string> cache_key_of(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

namespace {

bool finite_key(const KeyResult& k) {
  return std::isfinite(k.corr) && std::isfinite(k.gap) && std::isfinite(k.tuning_cents);
}
bool finite_tempo(const Tempo& t) {
  return std::isfinite(t.bpm) && std::isfinite(t.alt) && std::isfinite(t.strength);
}

// A part with a value that the file cannot hold (JSON has no infinity) is
// dropped, so that a saved file always reads back.
Analysis sanitized(Analysis a) {
  // A part goes as a whole: a key whose gap is NaN is dropped with its tonic, while a finite tempo
  // beside it stays.
  if (a.key && !finite_key(*a.key)) a.key.reset();
  if (a.tempo && !finite_tempo(*a.tempo)) a.tempo.reset();
  return a;
}

// An absent part is written as null instead of being left out, so both members are present in
// every entry.
json::OrderedJson analysis_to_json(const Analysis& raw) {
  const Analysis a = sanitized(raw);
  json::OrderedJson obj = json::OrderedJson::object();
  if (a.key) {
    json::OrderedJson k = json::OrderedJson::object();
    k["tonic"] = static_cast<std::uint64_t>(a.key->tonic);
    k["minor"] = a.key->minor;
    k["corr"] = a.key->corr;
    k["gap"] = a.key->gap;
    k["tuning_cents"] = a.key->tuning_cents;
    obj["key"] = std::move(k);
  } else {
    obj["key"] = nullptr;
  }
  if (a.tempo) {
    json::OrderedJson t = json::OrderedJson::object();
    t["bpm"] = a.tempo->bpm;
    t["alt"] = a.tempo->alt;
    t["strength"] = a.tempo->strength;
    obj["tempo"] = std::move(t);
  } else {
    obj["tempo"] = nullptr;
  }
  return obj;
}

Status missing(std::string_view field) { return Status::failure(fmt::format("missing field `{}`", field)); }

// read_record, with every field required.
Status read_complete_record(const json::Value& v, std::string_view what, std::span<const json::Field> fields) {
  // Each field's reader is wrapped so that it also ticks its place here; a place still false after
  // read_record names the missing field. The wrappers refer to this vector and to the fields, and
  // both outlive the call.
  std::vector<bool> seen(fields.size(), false);
  std::vector<json::Field> marked;
  marked.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    marked.push_back({fields[i].name, [&, i](const json::Value& x) {
                        Status s = fields[i].read(x);
                        // Ticked only after a successful read. The index is captured by value
                        // because the wrappers run after the loop that made them has ended.
                        if (s) seen[i] = true;
                        return s;
                      }});
  Status s = json::read_record(v, what, marked);
  if (!s) return s;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return missing(fields[i].name);
  return ok_status();
}

Status read_key(const json::Value& v, KeyResult& out) {
  KeyResult k;
  const json::Field fields[] = {
      {"tonic", [&](const json::Value& x) { return json::read_int(x, k.tonic); }},
      {"minor", [&](const json::Value& x) { return json::read_bool(x, k.minor); }},
      {"corr", [&](const json::Value& x) { return json::read_float(x, k.corr); }},
      {"gap", [&](const json::Value& x) { return json::read_float(x, k.gap); }},
      {"tuning_cents", [&](const json::Value& x) { return json::read_float(x, k.tuning_cents); }},
  };
  Status s = read_complete_record(v, "struct KeyResult", fields);
  // Copied only on success, so the caller's value stays untouched when a field is missing or
  // malformed.
  if (s) out = k;
  return s;
}

Status read_tempo(const json::Value& v, Tempo& out) {
  Tempo t;
  const json::Field fields[] = {
      {"bpm", [&](const json::Value& x) { return json::read_float(x, t.bpm); }},
      {"alt", [&](const json::Value& x) { return json::read_float(x, t.alt); }},
      {"strength", [&](const json::Value& x) { return json::read_float(x, t.strength); }},
  };
  Status s = read_complete_record(v, "struct Tempo", fields);
  if (s) out = t;
  return s;
}

// `key` and `tempo` may be missing (absent).
Status read_analysis(const json::Value& v, Analysis& out) {
  Analysis a;
  const json::Field fields[] = {
      {"key", [&](const json::Value& x) { return json::read_optional(x, a.key, read_key); }},
      {"tempo", [&](const json::Value& x) { return json::read_optional(x, a.tempo, read_tempo); }},
  };
  Status s = json::read_record(v, "struct Analysis", fields);
  if (!s) return s;
  out = std::move(a);
  return ok_status();
}

// [size, mtime, analysis], exactly three elements.
Status read_entry(const json::Value& v, CacheEntry& out) {
  // The size is checked before the elements are reached by index below.
  if (!v.is_array() || v.items.size() != 3)
    return Status::failure(fmt::format("invalid type: {}, expected a tuple of size 3", json::describe(v)));
  CacheEntry e;
  Status s = json::read_int(v.items[0], e.size);
  // Each step runs only if the one before succeeded, so the status returned is that of the first
  // element that failed.
  if (s) s = json::read_int(v.items[1], e.mtime);
  if (s) s = read_analysis(v.items[2], e.analysis);
  if (!s) return s;
  out = std::move(e);
  return ok_status();
}

// One bad entry fails the whole map, and the error is prefixed with that entry's path.
Status read_entries(const json::Value& v, std::unordered_map<std::string, CacheEntry>& out) {
  if (!v.is_object()) return Status::failure(fmt::format("invalid type: {}, expected a map", json::describe(v)));
  std::unordered_map<std::string, CacheEntry> map;
  map.reserve(v.members.size());
  for (const auto& [name, value] : v.members) {
    CacheEntry e;
    Status s = read_entry(value, e);
    if (!s) return Status::failure(fmt::format("{}: {}", name, s.error()));
    // A path that occurs twice is an error, since neither of its entries could be preferred.
    if (!map.emplace(name, std::move(e)).second)
      return Status::failure(fmt::format("duplicate entry `{}`", name));
  }
  out = std::move(map);
  return ok_status();
}

}  // namespace

Result<AnalysisCache> AnalysisCache::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Result<AnalysisCache>::failure(doc.error());
  AnalysisCache c;
  const json::Field fields[] = {
      {"version", [&](const json::Value& x) { return json::read_int(x, c.version); }},
      {"entries", [&](const json::Value& x) { return read_entries(x, c.entries); }},
  };
  Status s = read_complete_record(*doc, "struct Cache", fields);
  if (!s) return Result<AnalysisCache>::failure(s.error());
  // Entries of another version are refused even if they could be read; load_from then starts with
  // an empty cache.
  if (c.version != kAnalysisCacheVersion)
    return Result<AnalysisCache>::failure(fmt::format("unsupported version {}", c.version));
  c.dirty = false;
  return c;
}

std::string AnalysisCache::to_json() const { return to_json(entries, version); }

std::string AnalysisCache::to_json(const CacheEntries& entries, std::uint32_t version) {
  // Written member by member: the ordered object type searches linearly on
  // every insertion, which is too slow for 20,000 entries.
  std::vector<const std::pair<const std::string, CacheEntry>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  // A hash map has no fixed order. Sorting by path makes equal entries give equal text.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::string out = fmt::format(R"({{"version":{},"entries":{{)", version);
  bool first = true;
  for (const auto* e : sorted) {
    if (!first) out += ',';
    first = false;
    // Dumping the path as a JSON string adds the quotes and escapes, which plain appending would
    // lack.
    out += json::dump_compact(json::OrderedJson(e->first));
    out += ':';
    json::OrderedJson arr = json::OrderedJson::array();
    arr.push_back(e->second.size);
    arr.push_back(e->second.mtime);
    arr.push_back(analysis_to_json(e->second.analysis));
    out += json::dump_compact(arr);
  }
  // This is no format string, so both braces are written: one closes the entries, the other the
  // record.
  out += "}}";
  return out;
}

AnalysisCache AnalysisCache::load() {
  auto path = analysis_cache_path();
  if (!path) return AnalysisCache{};
  AnalysisCache c = load_from(*path);
  const std::vector<PendingFile> pending = read_pending(*path);
  if (!pending.empty()) {
    c.entries = fold_pending_cache(std::move(c.entries), pending);
    // Marks the folded changes as still to be written: the next save merges the pending files into
    // the cache file and then removes them.
    c.dirty = true;
  }
  return c;
}

// A missing, unreadable or malformed file gives an empty cache rather than an error, as the
// analyses can be computed again.
AnalysisCache AnalysisCache::load_from(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes || !text::is_valid_utf8(*bytes)) return AnalysisCache{};
  auto parsed = parse(*bytes);
  if (!parsed) return AnalysisCache{};
  return std::move(*parsed);
}

std::optional<Analysis> AnalysisCache::lookup(const std::filesystem::path& path, std::uint64_t size,
                                              std::int64_t mtime) const {
  // The key is the path's own text, looked up without a copy.
  if (entries.empty()) return std::nullopt;
  const std::string& key = path.native();
  if (!text::is_valid_utf8(key)) return std::nullopt;
  auto it = entries.find(key);
  // Size and modification time must both match exactly. An outdated entry counts as a miss and
  // stays until insert replaces it.
  if (it == entries.end() || it->second.size != size || it->second.mtime != mtime) return std::nullopt;
  return it->second.analysis;
}

void AnalysisCache::insert(const std::filesystem::path& path, std::uint64_t size, std::int64_t mtime,
                           Analysis analysis) {
  // A full cache is emptied as a whole instead of choosing entries to evict, so the entry stored
  // next is the only one.
  if (entries.size() >= kAnalysisCacheLimit) drop_all();
  analysis = sanitized(std::move(analysis));
  if (analysis.empty()) return;
  auto key = cache_key_of(path);
  if (!key) return;
  version = kAnalysisCacheVersion;
  // Noted before the next line moves the key away.
  inserted.insert(*key);
  entries.insert_or_assign(std::move(*key), CacheEntry{size, mtime, std::move(analysis)});
  dirty = true;
}

// Moves each key out of its node into the dropped set without copying it. The inserted set is
// emptied too, as its keys no longer have entries.
void AnalysisCache::drop_all() {
  while (!entries.empty()) dropped.insert(std::move(entries.extract(entries.begin()).key()));
  inserted.clear();
}

// Removals come before additions, so a key that is in both sets ends up stored.
CacheEntries CacheChanges::merged_into(CacheEntries file_entries) const {
  for (const std::string& key : dropped) file_entries.erase(key);
  for (const auto& [key, entry] : stored) file_entries.insert_or_assign(key, entry);
  // With the file at the limit and one new path stored, the merge is one over: everything is
  // cleared and only this window's stored entries remain.
  if (file_entries.size() > kAnalysisCacheLimit) {
    file_entries.clear();
    for (const auto& [key, entry] : stored) file_entries.emplace(key, entry);
  }
  return file_entries;
}

Status keep_cache_changes(const std::filesystem::path& file, const CacheChanges& changes) {
  json::OrderedJson dropped = json::OrderedJson::array();
  for (const std::string& key : changes.dropped) dropped.push_back(key);
  json::OrderedJson j = json::OrderedJson::object();
  // The stored entries are nested as a string holding a complete cache document, so reading them
  // back goes through AnalysisCache::parse with its version check.
  j["stored"] = AnalysisCache::to_json(changes.stored);
  j["dropped"] = std::move(dropped);
  const Result<std::filesystem::path> kept = keep_pending(file, json::dump_compact(j));
  if (!kept) return Status::failure(kept.error());
  return ok_status();
}

namespace {

// Undoes keep_cache_changes. The full copy of the entries is not part of that text, so it stays
// empty here.
Result<CacheChanges> parse_cache_changes(std::string_view text) {
  using R = Result<CacheChanges>;
  std::string stored;
  std::vector<std::string> dropped;
  const json::Field fields[] = {
      {"stored", [&](const json::Value& v) { return json::read_string(v, stored); }},
      {"dropped", [&](const json::Value& v) { return json::read_vector(v, dropped, json::read_string); }},
  };
  Status st = json::parse_record(text, "pending changes", fields);
  if (!st) return R::failure(st.error());
  Result<AnalysisCache> c = AnalysisCache::parse(stored);
  if (!c) return R::failure(c.error());
  CacheChanges out;
  out.stored = std::move(c->entries);
  out.dropped.insert(dropped.begin(), dropped.end());
  return out;
}

}  // namespace

// The files are applied in the order given, so a later one wins over an earlier one for the same
// path. One that does not parse is skipped.
CacheEntries fold_pending_cache(CacheEntries entries, std::span<const PendingFile> pending) {
  for (const PendingFile& p : pending) {
    if (Result<CacheChanges> c = parse_cache_changes(p.bytes)) entries = c->merged_into(std::move(entries));
  }
  return entries;
}

// The lock is held from reading the file until after the write. Without it, two processes could
// read the same state and the second write would lose the first one's entries.
SaveOutcome save_cache_changes(const std::filesystem::path& file, const CacheChanges& changes,
                               const SaveLimits& limits, CacheEntries* merged) {
  try {
    std::error_code ec;
    // The error is not looked at here: if the folder is really unusable, the write below fails.
    std::filesystem::create_directories(file.parent_path(), ec);
    const FileLock lock(file, limits.deadline, limits.stop);
    if (lock.busy()) return SaveOutcome::Busy;
    std::optional<AnalysisCache> now;
    if (auto bytes = read_file(file); bytes && text::is_valid_utf8(*bytes)) {
      if (auto parsed = AnalysisCache::parse(*bytes)) now = std::move(*parsed);
    }
    // What closed windows could not write: older than these changes.
    const std::vector<PendingFile> pending = read_pending(file);
    // When the file cannot be read or parsed, this window's full set of entries takes its place as
    // the base, so the file is rebuilt from them.
    CacheEntries result = fold_pending_cache(now ? std::move(now->entries) : changes.all, pending);
    result = changes.merged_into(std::move(result));
    if (!write_file_atomic(file, AnalysisCache::to_json(result))) return SaveOutcome::Failed;
    // Only after the write succeeded; until then the pending files may be the sole copy of their
    // changes.
    remove_pending(pending);
    if (merged != nullptr) *merged = std::move(result);
    return lock.no_lock_file() ? SaveOutcome::SavedUnlocked : SaveOutcome::Saved;
  } catch (...) {
    return SaveOutcome::Failed;
  }
}

// The copies let save_cache_changes work without touching the cache, which may change meanwhile.
// Returns nothing when there is nothing to write or a save is already under way.
std::optional<CacheChanges> AnalysisCache::begin_save() {
  if (!dirty || saving_) return std::nullopt;
  CacheChanges c;
  for (const std::string& key : inserted) {
    // A key without an entry has been removed since and is skipped.
    if (const auto it = entries.find(key); it != entries.end()) c.stored.emplace(key, it->second);
  }
  c.dropped = dropped;
  c.all = entries;
  // Only now that every copy is made: a copy that runs out of memory leaves
  // the cache as it was.
  saving_inserted = std::move(inserted);
  saving_dropped = std::move(dropped);
  // A moved-from set has no guaranteed content, so both are cleared to start the next round empty.
  inserted.clear();
  dropped.clear();
  dirty = false;
  saving_ = true;
  return c;
}

void AnalysisCache::end_save(SaveOutcome outcome, CacheEntries merged) {
  if (!saving_) return;
  saving_ = false;
  // The merged entries include what other processes wrote. Changes made here during the save are
  // not in them, so they are applied again, and their keys stay noted for the next save.
  if (was_saved(outcome)) {
    // What the file holds now, with what changed here meanwhile on top.
    for (const std::string& key : dropped) merged.erase(key);
    for (const std::string& key : inserted) {
      if (const auto it = entries.find(key); it != entries.end()) merged.insert_or_assign(key, it->second);
    }
    entries.swap(merged);
  } else {
    // Not written: still changes, together with those made meanwhile. An
    // entry stored and then removed meanwhile is in both sets; the merge
    // removes it, then finds it no longer among the entries.
    inserted.merge(saving_inserted);
    dropped.merge(saving_dropped);
    // Only a busy lock asks for another try by itself. After a failure the changes are kept, but
    // the flag is left alone, so a save follows once something else sets it.
    if (outcome == SaveOutcome::Busy) dirty = true;
  }
  saving_inserted.clear();
  saving_dropped.clear();
}

// Says more than the dirty flag, which is already false while a save runs: changes handed to that
// save count until it ends.
bool AnalysisCache::unsaved() const {
  return !inserted.empty() || !dropped.empty() || !saving_inserted.empty() || !saving_dropped.empty();
}

CacheChanges AnalysisCache::unsaved_changes() const {
  CacheChanges c;
  // Both sets take their values from the current entries, so a path stored again during a save
  // appears with its newest analysis.
  for (const auto* keys : {&saving_inserted, &inserted}) {
    for (const std::string& key : *keys) {
      if (const auto it = entries.find(key); it != entries.end()) c.stored.insert_or_assign(key, it->second);
    }
  }
  c.dropped = saving_dropped;
  c.dropped.insert(dropped.begin(), dropped.end());
  // An entry dropped and stored again since is stored.
  for (const auto& [key, entry] : c.stored) c.dropped.erase(key);
  return c;
}

void AnalysisCache::save() {
  if (!dirty) return;
  auto path = analysis_cache_path();
  if (!path) {
    // With no place for a cache file the changes cannot be written, so they stop asking for a
    // save.
    dirty = false;
    return;
  }
  save_to(*path);
}

void AnalysisCache::save_to(const std::filesystem::path& file) {
  std::optional<CacheChanges> changes;
  try {
    changes = begin_save();
  } catch (...) {
    return;  // out of memory for the copies: the changes stay for the next save
  }
  if (!changes) return;
  CacheEntries merged;
  // Exceptions come back as a failed outcome, so end_save is reached either way. The merged
  // entries are then still empty, and end_save does not use them.
  const SaveOutcome outcome = save_cache_changes(file, *changes, SaveLimits{}, &merged);
  end_save(outcome, std::move(merged));
}

// The keys go into the dropped set, so the next save removes them from the file too. Entries that
// only another process has added to the file are not known here and stay.
void AnalysisCache::clear() {
  drop_all();
  version = kAnalysisCacheVersion;
  dirty = true;
}

}  // namespace qd
