// One row of the file list: an audio file of the shown folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/analysis.h"
#include "decode/metadata.h"

namespace qd {

// A row's musical key: pitch class 0 (C) to 11 (B) and the minor flag.
// Stated keys come from the key tag or the file name, computed ones from
// the analysis (then `gap` is the detector's margin).
struct RowKey {
  std::size_t pitch_class = 0;
  bool minor = false;
  bool computed = false;
  float gap = 0.0f;

  bool operator==(const RowKey&) const = default;
};

// A row's tempo; stated (bpm tag or file name) or computed (analysis).
struct RowTempo {
  float bpm = 0.0f;
  bool computed = false;

  bool operator==(const RowTempo&) const = default;
};

// Values derived from a row that the table needs every frame. Each is kept
// with the inputs it was derived from and recomputed when they change, so
// assigning `meta`, `analysis` or `name` directly never leaves it stale.
struct RowDerived {
  bool lower_valid = false;
  std::string lower_src;
  std::string lower_name;

  bool key_valid = false;
  bool key_meta = false;
  std::string key_tag;
  std::string key_name;
  std::optional<KeyResult> key_analysis;
  std::optional<RowKey> key;

  bool tempo_valid = false;
  bool tempo_meta = false;
  std::string tempo_tag;
  std::string tempo_name;
  std::optional<Tempo> tempo_analysis;
  std::optional<RowTempo> tempo;
};

struct FileEntry {
  std::optional<TrackMeta> meta;    // absent until the metadata scan delivers it
  std::filesystem::path path;       // the real file-system path (bytes kept as they are)
  std::string name;                 // the stem as UTF-8 (invalid bytes as U+FFFD)
  std::string type;                 // the lower-cased extension, empty without one
  std::string modified;             // "%d.%m.%Y %H:%M" local time; empty when unknown
  std::optional<Analysis> analysis;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;           // whole seconds since 1970; 0 before 1970 or unknown

  // Derived-value cache (UI thread only); see row_key, row_tempo, row_lower_name.
  mutable RowDerived derived;
};

}  // namespace qd
