// The 22 columns of the file list: ids (as stored in the configuration),
// labels, default widths and width limits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qd {

struct Config;

enum class Column : std::uint8_t {
  Name, Title, Artist, Album, Year, Track, Genre, Key, Cues, Comment, Bpm,
  Originator, OriginatorRef, OriginTime, Type, Size, Length, Rate, Channels, Bits,
  Kbps, Modified,
};
inline constexpr std::size_t kColumnCount = 22;

inline constexpr float kMinColumnWidth = 36.0f;
inline constexpr float kMaxColumnWidth = 900.0f;

// Every column in display order.
inline constexpr std::array<Column, kColumnCount> kAllColumns = [] {
  std::array<Column, kColumnCount> a{};
  for (std::size_t i = 0; i < kColumnCount; ++i) a[i] = static_cast<Column>(i);
  return a;
}();

inline constexpr std::size_t column_index(Column c) { return static_cast<std::size_t>(c); }

// Columns 1 to 13 show texts from the file's tags.
inline constexpr bool is_tag_column(Column c) {
  return column_index(c) >= 1 && column_index(c) <= 13;
}

std::string_view column_id(Column c);
// The column with this id; Name for any other text.
Column column_from_id(std::string_view id);
// The header label in the current interface language.
const char* column_label(Column c);
float column_default_width(Column c);
// The stored width (else the default), limited to 36 ... 900 points.
float column_width(Column c, const Config& config);
// A width limited to 36 ... 900 points (NaN gives 36).
float clamp_column_width(float w);

}  // namespace qd
