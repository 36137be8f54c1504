/*
 * Answers questions about a column from one constant table, indexed by the enum value. The text id
 * links a column to the configuration, where column_width looks up a stored width before limiting
 * it.
 */
#include "filelist/columns.h"

#include <cmath>

#include "config/config.h"
#include "i18n/i18n.h"

namespace qd {

namespace {

struct ColumnInfo {
  std::string_view id;
  const char* de;
  const char* en;
  float width;
};

// Rows must stand in the order of the Column enum, because the lookups index by its value. A
// changed id no longer matches widths already stored under the old one.
constexpr std::array<ColumnInfo, kColumnCount> kInfo = {{
    {"name", "Dateiname", "File name", 300},
    {"title", "Titel", "Title", 190},
    {"artist", "Interpret", "Artist", 150},
    {"album", "Album", "Album", 160},
    {"year", "Jahr", "Year", 54},
    {"track", "Nr.", "No.", 46},
    {"genre", "Genre", "Genre", 100},
    {"key", "Tonart", "Key", 104},
    {"cues", "Cues", "Cues", 52},
    {"comment", "Kommentar", "Comment", 220},
    {"bpm", "bpm", "bpm", 56},
    {"originator", "Originator", "Originator", 120},
    {"originator_ref", "Originator Ref.", "Originator Ref.", 130},
    {"origin_time", "Ursprungszeit", "Origination time", 150},
    {"type", "Typ", "Type", 54},
    {"size", "Größe", "Size", 92},
    {"length", "Länge", "Length", 92},
    {"rate", "Rate", "Rate", 84},
    {"channels", "Kanäle", "Channels", 68},
    {"bits", "Bit", "Bit", 46},
    {"kbps", "kbit/s", "kbit/s", 68},
    {"modified", "Geändert", "Modified", 140},
}};

}  // namespace

std::string_view column_id(Column c) { return kInfo[column_index(c)].id; }

Column column_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    if (kInfo[i].id == id) return static_cast<Column>(i);
  }
  // Unknown ids look like "name" here, so a caller that must tell them apart has to compare the id
  // again.
  return Column::Name;
}

const char* column_label(Column c) {
  const auto& info = kInfo[column_index(c)];
  return tr(info.de, info.en);
}

float column_default_width(Column c) { return kInfo[column_index(c)].width; }

float clamp_column_width(float w) {
  // NaN needs its own test: both comparisons are false for it and it would be returned as a width.
  if (std::isnan(w) || w < kMinColumnWidth) return kMinColumnWidth;
  if (w > kMaxColumnWidth) return kMaxColumnWidth;
  return w;
}

float column_width(Column c, const Config& config) {
  float w = column_default_width(c);
  if (auto it = config.col_widths.find(std::string(column_id(c))); it != config.col_widths.end()) {
    w = it->second;
  }
  return clamp_column_width(w);
}

}  // namespace qd
