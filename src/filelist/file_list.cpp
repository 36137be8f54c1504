/*
 * Derives what the file list shows from its rows: cell texts, sort order, visible columns,
 * filtered row numbers and selection moves. row_key and row_tempo decide whether tag, file name or
 * analysis supplies a value, and comparison and cell text both read that result, so order and
 * display agree. They cache it in the row's mutable `derived`, so even a const call may write to a
 * row and two threads must not handle the same row at once. Rows are addressed by index; sort_rows
 * remaps the selection and cursor, but a filtered list made before a sort must be rebuilt.
 */
#include "filelist/file_list.h"

#include "text/time_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "config/config.h"
#include "config/paths.h"
#include "filelist/parallel.h"
#include "key/key.h"
#include "tempo/tempo.h"
#include "text/text.h"

namespace qd {

namespace {

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
  // Between 'Z' and U+00C0 there are no capital letters, so the ICU lookup is skipped for them.
  if (c < 0xC0) return c;
  // The simple lower-case mapping is the first character of the full one.
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Next code point; invalid sequences read as U+FFFD.
char32_t next_cp(std::string_view s, std::size_t& pos) {
  char32_t cp = 0;
  // natural_cmp loops until a position reaches the end of its text, so `pos` has to move forward
  // for invalid bytes as well.
  if (!text::next_code_point(s, pos, cp)) cp = text::kReplacement;
  return cp;
}

std::weak_ordering from_int(int v) {
  return v < 0 ? std::weak_ordering::less
               : v > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Missing values sort last; present values by `cmp`.
template <typename T, typename Cmp>
std::weak_ordering missing_last(const std::optional<T>& a, const std::optional<T>& b, Cmp cmp) {
  // A missing value counts as the greatest one. A descending sort swaps the operands, so there the
  // missing values come first.
  if (!a && !b) return std::weak_ordering::equivalent;
  if (!a) return std::weak_ordering::greater;
  if (!b) return std::weak_ordering::less;
  return cmp(*a, *b);
}

// A NaN would compare equivalent to everything and break the order a sort relies on, so callers
// must keep NaN out.
template <typename T>
std::weak_ordering plain(const T& a, const T& b) {
  return a < b ? std::weak_ordering::less
               : b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// The rule of missing_last for texts, with an empty text as the missing value.
std::weak_ordering text_missing_last(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return std::weak_ordering::equivalent;
  if (a.empty()) return std::weak_ordering::greater;
  if (b.empty()) return std::weak_ordering::less;
  return natural_cmp(a, b);
}

// The tag field behind each column; Name for the columns without one.
constexpr std::array<std::optional<MetaText>, kColumnCount> kMetaFields = {
    std::nullopt,           MetaText::Title,      MetaText::Artist,        MetaText::Album,
    MetaText::Year,         MetaText::Track,      MetaText::Genre,         MetaText::Key,
    MetaText::Cues,         MetaText::Comment,    MetaText::Bpm,           MetaText::Originator,
    MetaText::OriginatorRef, MetaText::OriginTime, std::nullopt,           std::nullopt,
    std::nullopt,           std::nullopt,         std::nullopt,            std::nullopt,
    std::nullopt,           std::nullopt,
};

// Empty for columns whose value does not come straight from a tag field. The table is positional,
// so a new column needs an entry at the same index as in the enum.
std::optional<MetaText> meta_field(Column c) { return kMetaFields[column_index(c)]; }

bool is_ascii(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

char ascii_fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Whether the ASCII text, lower-cased, contains the (lower-case) query.
bool ascii_contains_lower(std::string_view text, std::string_view lower_query) {
  if (lower_query.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_query.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_query.size() && ascii_fold(text[i + k]) == lower_query[k]) ++k;
    // A full match of the query ends the search; an empty query matches any text at once.
    if (k == lower_query.size()) return true;
  }
  return false;
}

// A bpm tag: trimmed, a whole finite decimal number greater than 0.
std::optional<float> parse_bpm_tag(std::string_view tag) {
  std::string_view t = text::trim(tag);
  // from_chars knows no plus sign; "+120" is still a decimal number.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  float v = 0.0f;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v,
                                         std::chars_format::general);
  // The number must use up the whole text, so "120 bpm" is refused rather than read as 120.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", and a minus sign, so the value itself has to be
  // checked.
  if (!std::isfinite(v) || !(v > 0.0f)) return std::nullopt;
  return v;
}

// Compares exactly, so the extension must already be in lower case, as FileEntry::type is.
bool is_uncompressed_type(std::string_view t) {
  return t == "wav" || t == "wave" || t == "aif" || t == "aiff" || t == "aifc" || t == "caf";
}

// Half away from zero, then to the 0 ... 2^32-1 range; NaN gives 0.
std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  v = std::round(v);
  // Limited before the cast, because converting a double outside the target range is undefined
  // behaviour.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Rounds half away from zero to two decimals, then formats.
std::string two_decimals(double v, std::string_view unit) {
  // Rounding happens before formatting so that ties go away from zero: 0.125 becomes 12.5, then
  // 13, then 0.13.
  return fmt::format("{:.2f} {}", std::round(v * 100.0) / 100.0, unit);
}

std::string whole_number(float v) {
  return fmt::format("{:.0f}", std::round(static_cast<double>(v)));
}

}  // namespace

// Walks both texts in step, comparing digit runs by their numeric value and other characters by
// folded code point. "Take 2" sorts before "take 10": the letters fold to the same values, then a
// one-digit number meets a two-digit one. Texts that differ only in case or leading zeros are
// equivalent, so equivalent does not mean equal.
std::weak_ordering natural_cmp(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (true) {
    // The text that ends first sorts first, so "Take" comes before "Take 2".
    if (i >= a.size()) return j >= b.size() ? std::weak_ordering::equivalent : std::weak_ordering::less;
    if (j >= b.size()) return std::weak_ordering::greater;
    const auto ai = static_cast<unsigned char>(a[i]);
    const auto bj = static_cast<unsigned char>(b[j]);
    if (is_ascii_digit(ai) && is_ascii_digit(bj)) {
      std::size_t ae = i, be = j;
      while (ae < a.size() && is_ascii_digit(static_cast<unsigned char>(a[ae]))) ++ae;
      while (be < b.size() && is_ascii_digit(static_cast<unsigned char>(b[be]))) ++be;
      // Leading zeros carry no value: "007" is compared as "7", and a run of zeros shrinks to
      // length 0, which is below any other number.
      std::size_t as = i, bs = j;
      while (as < ae && a[as] == '0') ++as;
      while (bs < be && b[bs] == '0') ++bs;
      const std::size_t alen = ae - as, blen = be - bs;
      // Without leading zeros the longer run is the larger number. The digits are never converted
      // to an integer, so a run of any length cannot overflow.
      if (alen != blen) return alen < blen ? std::weak_ordering::less : std::weak_ordering::greater;
      // At equal length the byte order of the digits is their numeric order.
      if (const int c = a.substr(as, alen).compare(b.substr(bs, blen)); c != 0) return from_int(c);
      i = ae;
      j = be;
      continue;
    }
    char32_t ca, cb;
    if (ai < 0x80) { ca = ai; ++i; } else { ca = next_cp(a, i); }
    if (bj < 0x80) { cb = bj; ++j; } else { cb = next_cp(b, j); }
    ca = fold(ca);
    cb = fold(cb);
    if (ca != cb) return ca < cb ? std::weak_ordering::less : std::weak_ordering::greater;
  }
}

// Plain order of the lower-cased texts, without natural_cmp's treatment of numbers: "take 10"
// comes before "take 2" here.
std::weak_ordering name_order(std::string_view a, std::string_view b) {
  return from_int(text::to_lower(a).compare(text::to_lower(b)));
}

// Recomputes the lower-case name only when `name` differs from the copy it was made from. The
// reference points into the row's cache, so a later call after a rename changes the text behind
// it.
const std::string& row_lower_name(const FileEntry& e) {
  auto& d = e.derived;
  if (!d.lower_valid || d.lower_src != e.name) {
    d.lower_src = e.name;
    d.lower_name = text::to_lower(e.name);
    d.lower_valid = true;
  }
  return d.lower_name;
}

// The sources are tried in order: key tag, file name, analysis. The result is cached together with
// the inputs it came from, and a change in one of them triggers a new derivation. "No key" is
// cached as well, so rows without one are not parsed again on each call.
const std::optional<RowKey>& row_key(const FileEntry& e) {
  auto& d = e.derived;
  const bool has_meta = e.meta.has_value();
  const std::string_view tag = has_meta ? std::string_view(e.meta->key) : std::string_view();
  std::optional<KeyResult> computed;
  if (e.analysis && e.analysis->key) computed = e.analysis->key;
  if (d.key_valid && d.key_meta == has_meta && d.key_tag == tag && d.key_name == e.name &&
      d.key_analysis == computed) {
    return d.key;
  }
  d.key_meta = has_meta;
  d.key_tag.assign(tag);
  d.key_name = e.name;
  d.key_analysis = computed;
  // Cleared first, otherwise a row whose new inputs give no key would keep the old one.
  d.key.reset();
  ParsedKey stated;
  if (!tag.empty()) stated = parse_key(tag);
  // The file name is consulted both when the tag is empty and when its text is not recognised as a
  // key.
  if (!stated.is_key()) stated = key_from_text(e.name);
  if (stated.is_key()) {
    d.key = RowKey{stated.pitch_class % 12, stated.mode == KeyMode::Minor, false, 0.0f};
  } else if (computed) {
    // The margin is carried along because cell_text marks a narrow one with a question mark.
    d.key = RowKey{computed->tonic % 12, computed->minor, true, computed->gap};
  }
  d.key_valid = true;
  return d.key;
}

// Works like row_key, with its own cached inputs: a valid bpm tag wins, then a number found in the
// file name, then the analysis. An empty or unreadable tag yields no value from parse_bpm_tag and
// so falls through to the name.
const std::optional<RowTempo>& row_tempo(const FileEntry& e) {
  auto& d = e.derived;
  const bool has_meta = e.meta.has_value();
  const std::string_view tag = has_meta ? std::string_view(e.meta->bpm) : std::string_view();
  std::optional<Tempo> computed;
  if (e.analysis && e.analysis->tempo) computed = e.analysis->tempo;
  if (d.tempo_valid && d.tempo_meta == has_meta && d.tempo_tag == tag && d.tempo_name == e.name &&
      d.tempo_analysis == computed) {
    return d.tempo;
  }
  d.tempo_meta = has_meta;
  d.tempo_tag.assign(tag);
  d.tempo_name = e.name;
  d.tempo_analysis = computed;
  d.tempo.reset();
  if (auto v = parse_bpm_tag(tag)) {
    d.tempo = RowTempo{*v, false};
  } else if (auto n = bpm_from_name(e.name)) {
    d.tempo = RowTempo{*n, false};
  } else if (computed && !std::isnan(computed->bpm)) {
    // A NaN tempo would make the sort order inconsistent; it counts as none.
    d.tempo = RowTempo{computed->bpm, true};
  }
  d.tempo_valid = true;
  return d.tempo;
}

std::string_view tag_text(const FileEntry& e, Column c) {
  // An empty result stands both for a column without a tag field and for a row whose metadata has
  // not arrived yet.
  const auto f = meta_field(c);
  if (!f || !e.meta) return {};
  return meta_text(*e.meta, *f);
}

std::optional<double> entry_duration(const FileEntry& e) {
  // A sample rate of 0 would divide by zero, so the length counts as unknown.
  if (!e.meta || !e.meta->frames || e.meta->sample_rate == 0) return std::nullopt;
  return static_cast<double>(*e.meta->frames) / static_cast<double>(e.meta->sample_rate);
}

std::optional<std::uint32_t> entry_kbps(const FileEntry& e) {
  if (!e.meta) return std::nullopt;
  const TrackMeta& m = *e.meta;
  if (is_uncompressed_type(e.type) && m.bits_per_sample) {
    // The product is formed in 64 bits before the division. 44100 Hz, 2 channels and 16 bits give
    // 1411200 / 1000, shown as 1411 because integer division drops the rest.
    const std::uint64_t v = std::uint64_t{m.sample_rate} * m.channels * *m.bits_per_sample / 1000;
    return static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
  }
  if (const auto d = entry_duration(e); d && *d > 0.0) {
    // An average over the whole file, including whatever it holds besides audio: 5,000,000 bytes
    // over 200 seconds give 200 kbit/s.
    return saturate_u32(static_cast<double>(e.size) * 8.0 / *d / 1000.0);
  }
  return std::nullopt;
}

// Compares by one column only; sort_rows adds the name as tie-break. Values are compared in their
// raw form rather than as cell text, so sizes and rates order by number.
std::weak_ordering compare_entries(const FileEntry& a, const FileEntry& b, Column c) {
  switch (c) {
    case Column::Name:
      return natural_cmp(a.name, b.name);
    case Column::Key: {
      // Orders by pitch class with major before minor: C is 0, C minor 1, and A minor 9 × 2 + 1 =
      // 19. Whether a key was stated or computed plays no part.
      auto code = [](const RowKey& k) { return k.pitch_class * 2 + (k.minor ? 1 : 0); };
      return missing_last(row_key(a), row_key(b),
                          [&](const RowKey& x, const RowKey& y) { return plain(code(x), code(y)); });
    }
    case Column::Bpm:
      return missing_last(row_tempo(a), row_tempo(b), [](const RowTempo& x, const RowTempo& y) {
        return plain(x.bpm, y.bpm);  // NaN never reaches here
      });
    case Column::Type:
      return from_int(a.type.compare(b.type));
    case Column::Size:
      return plain(a.size, b.size);
    case Column::Length:
      return missing_last(entry_duration(a), entry_duration(b), plain<double>);
    case Column::Rate: {
      auto rate = [](const FileEntry& e) {
        return e.meta ? std::optional<std::uint32_t>(e.meta->sample_rate) : std::nullopt;
      };
      return missing_last(rate(a), rate(b), plain<std::uint32_t>);
    }
    case Column::Channels: {
      auto ch = [](const FileEntry& e) {
        return e.meta ? std::optional<std::uint64_t>(e.meta->channels) : std::nullopt;
      };
      return missing_last(ch(a), ch(b), plain<std::uint64_t>);
    }
    case Column::Bits: {
      auto bits = [](const FileEntry& e) {
        return e.meta ? e.meta->bits_per_sample : std::optional<std::uint32_t>();
      };
      return missing_last(bits(a), bits(b), plain<std::uint32_t>);
    }
    case Column::Kbps:
      return missing_last(entry_kbps(a), entry_kbps(b), plain<std::uint32_t>);
    case Column::Modified:
      // The displayed date starts with the day, so sorting its text would not be chronological;
      // the time in seconds is.
      return plain(a.mtime, b.mtime);
    default:
      // The remaining columns show tag texts. Natural order puts track "2" before "10", and rows
      // without a text go last.
      return text_missing_last(tag_text(a, c), tag_text(b, c));
  }
}

std::string cell_text(const FileEntry& e, Column c) {
  switch (c) {
    case Column::Name:
      return e.name;
    case Column::Key: {
      const auto& k = row_key(e);
      if (!k) return {};
      std::string label = key_label(k->pitch_class, k->minor);
      if (!k->computed) return label;
      // The "≈" sets a computed key apart from a stated one; a margin below 0.04 adds the question
      // mark.
      return fmt::format("≈ {}{}", label, k->gap < 0.04f ? " ?" : "");
    }
    case Column::Bpm: {
      const auto& t = row_tempo(e);
      if (!t) return {};
      return t->computed ? "≈ " + whole_number(t->bpm) : whole_number(t->bpm);
    }
    case Column::Type:
      return e.type;
    case Column::Size:
      // The units are binary: 1572864 bytes read as 1.50 MB, and from 1073741824 bytes on the size
      // is given in GB.
      if (e.size < (std::uint64_t{1} << 30)) {
        return two_decimals(static_cast<double>(e.size) / 1048576.0, "MB");
      }
      return two_decimals(static_cast<double>(e.size) / 1073741824.0, "GB");
    case Column::Length:
      if (const auto d = entry_duration(e)) return length_text(*d);
      return {};
    case Column::Rate:
      // A rate of 0 leaves the cell blank instead of showing "0 Hz".
      if (e.meta && e.meta->sample_rate != 0) return fmt::format("{} Hz", e.meta->sample_rate);
      return {};
    case Column::Channels:
      if (e.meta && e.meta->channels != 0) return fmt::format("{}", e.meta->channels);
      return {};
    case Column::Bits:
      if (e.meta && e.meta->bits_per_sample) return fmt::format("{}", *e.meta->bits_per_sample);
      return {};
    case Column::Kbps:
      if (const auto k = entry_kbps(e)) return fmt::format("{}", *k);
      return {};
    case Column::Modified:
      return e.modified;
    default:
      return std::string(tag_text(e, c));
  }
}

// Must agree with cell_text about which cells are empty, since visible_columns uses it to drop tag
// columns without content. The shortcuts avoid parsing or building a string where the answer is
// already known.
bool has_cell_text(const FileEntry& e, Column c) {
  switch (c) {
    case Column::Key:
      // A computed key alone already gives a cell; the full derivation only
      // runs without one.
      return (e.analysis && e.analysis->key) || row_key(e).has_value();
    case Column::Bpm:
      // Leaves out a NaN tempo just as row_tempo does; otherwise the column could appear with
      // nothing in it.
      return (e.analysis && e.analysis->tempo && !std::isnan(e.analysis->tempo->bpm)) ||
             row_tempo(e).has_value();
    default:
      if (is_tag_column(c)) return e.meta && !tag_text(e, c).empty();
      return !cell_text(e, c).empty();
  }
}

bool column_visible(Column c, const Config& config, const std::vector<FileEntry>& entries) {
  // Works out the visibility of all columns to return one. To ask about several, call
  // visible_columns once.
  return visible_columns(config, entries)[column_index(c)];
}

std::array<bool, kColumnCount> visible_columns(const Config& config,
                                               const std::vector<FileEntry>& entries) {
  std::array<bool, kColumnCount> visible{};
  visible.fill(true);
  for (const auto& h : config.col_hidden) {
    const Column c = column_from_id(h);
    // column_from_id turns an unknown id into Name, so without the first test a stale entry in the
    // configuration would hide the name column. That column therefore cannot be hidden.
    if (c != Column::Name && column_id(c) == h) visible[column_index(c)] = false;
  }
  // The tag columns still to decide; one pass over the rows decides them
  // all, stopping once each has a row with a value.
  std::vector<Column> open;
  for (Column c : kAllColumns) {
    if (is_tag_column(c) && visible[column_index(c)]) {
      // Tag columns start as hidden and are switched on by the first row with a value, so an empty
      // list shows none of them. Columns hidden by the configuration are not reopened here.
      visible[column_index(c)] = false;
      open.push_back(c);
    }
  }
  for (const FileEntry& e : entries) {
    if (open.empty()) break;
    for (std::size_t k = 0; k < open.size();) {
      if (has_cell_text(e, open[k])) {
        visible[column_index(open[k])] = true;
        // Removes the decided column by putting the last open one in its place. k stays where it
        // is, because the column moved there has not been tested against this row yet.
        open[k] = open.back();
        open.pop_back();
      } else {
        ++k;
      }
    }
  }
  return visible;
}

// Returns the matching rows as ascending indices, an order step_target depends on for its binary
// search. The query must already be lower-cased, since only the names are folded here.
std::vector<std::size_t> filtered_indices(const std::vector<FileEntry>& entries,
                                          std::string_view lower_query) {
  std::vector<std::size_t> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // An ASCII name lower-cases to ASCII, so it is searched in place; other
    // names through their cached lower-case form.
    const bool pass = lower_query.empty() ||
                      (is_ascii(name) ? ascii_contains_lower(name, lower_query)
                                      : row_lower_name(entries[i]).find(lower_query) != std::string::npos);
    if (pass) out.push_back(i);
  }
  return out;
}

std::vector<std::filesystem::path> selected_entries(const std::vector<FileEntry>& entries,
                                                    const std::set<std::size_t>& selected) {
  std::vector<std::filesystem::path> out;
  for (std::size_t i : selected) {
    // The set is ascending, so after the first index past the end no valid one can follow.
    if (i >= entries.size()) break;
    out.push_back(entries[i].path);
  }
  return out;
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last name of a path text as the path equality splits it: separators
// "/" and "\\", empty and "." components skipped. Two equal paths have equal
// last names, so a differing one rules a row out without the full test.
std::string_view last_component(std::string_view s) {
  // Each round strips trailing separators and takes the last name, going on only if that name is
  // ".". "/music/a.wav/." first yields ".", then "a.wav". A text made of separators alone gives an
  // empty name, which also ends the loop.
  while (true) {
    while (!s.empty() && is_separator(s.back())) s.remove_suffix(1);
    std::size_t i = s.size();
    while (i > 0 && !is_separator(s[i - 1])) --i;
    const std::string_view name = s.substr(i);
    if (name != ".") return name;
    s = s.substr(0, i);
  }
}

}  // namespace

std::optional<std::size_t> find_row(const std::vector<FileEntry>& entries,
                                    const std::filesystem::path& path) {
  const std::string_view last = last_component(path.native());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A cheap text comparison that spares most rows the full path test; paths_equal still decides,
    // because files in different folders can share a name.
    if (last_component(entries[i].path.native()) != last) continue;
    if (paths_equal(entries[i].path, path)) return i;
  }
  return std::nullopt;
}

// The result follows the order of `paths`, not of the rows. Paths without a row are skipped, and a
// path given twice gives its index twice. Each path scans the list anew, so the cost grows with
// rows times paths.
std::vector<std::size_t> indices_of_paths(const std::vector<FileEntry>& entries,
                                          const std::vector<std::filesystem::path>& paths) {
  std::vector<std::size_t> out;
  for (const auto& p : paths) {
    if (auto i = find_row(entries, p)) out.push_back(*i);
  }
  return out;
}

namespace {

// Below this many rows a sort stays on the calling thread. The threads of a
// sort touch disjoint sets of rows at any time (each works on its own piece
// of the order), so the derived values a comparison caches in a row are
// never written by two threads at once.
constexpr std::size_t kSortRowsPerThread = 4096;

}  // namespace

// Sorts a list of indices first and moves the rows afterwards, so each row is moved about once
// however many comparisons the sort needs. Selection and cursor are then translated to the new
// positions.
void sort_rows(std::vector<FileEntry>& entries, Column c, bool descending,
               std::set<std::size_t>& selected, std::optional<std::size_t>& cursor) {
  const std::size_t n = entries.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // By name, the column and the tie-break are the same comparison: it reads
  // the names from a list of their own, not from rows spread over tens of
  // megabytes.
  std::vector<std::string_view> names;
  // The views point into the rows' own strings, so they may be used only until the rows start to
  // move.
  if (c == Column::Name) {
    names.reserve(n);
    for (const FileEntry& e : entries) names.emplace_back(e.name);
  }
  auto cmp = [&](std::size_t x, std::size_t y) {
    if (c == Column::Name) return natural_cmp(names[x], names[y]);
    const FileEntry& a = entries[x];
    const FileEntry& b = entries[y];
    auto r = compare_entries(a, b, c);
    // Equal values are ordered by name. In a descending sort this tie-break is reversed too,
    // because the operands are swapped for the whole comparison.
    if (r == 0) r = natural_cmp(a.name, b.name);
    return r;
  };
  // A big folder's rows are sorted on several threads.
  const unsigned threads = parallel::threads_for(n, kSortRowsPerThread);
  if (descending) {
    // Swapping the operands keeps this a strict "less than", and rows that compare equal keep
    // their present order in both directions.
    parallel::stable_sort(order, threads, [&](std::size_t x, std::size_t y) { return cmp(y, x) < 0; });
  } else {
    parallel::stable_sort(order, threads, [&](std::size_t x, std::size_t y) { return cmp(x, y) < 0; });
  }
  // The rows move as a whole, so the selection and the cursor follow their
  // files through the permutation. They move in place, one cycle of the
  // permutation after the other: a second list of rows would be tens of
  // megabytes of fresh memory for a big folder.
  std::vector<std::size_t> new_pos(n);
  // order[k] is the old index of the row that goes to k, and new_pos is the inverse: order {2, 0,
  // 1} gives new_pos {1, 2, 0}. It must be filled before the loop below, which overwrites `order`.
  for (std::size_t k = 0; k < n; ++k) new_pos[order[k]] = k;
  for (std::size_t start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    // Holding one row frees a slot for the cycle. With order {2, 0, 1}, row 0 is held, row 2 moves
    // to 0, row 1 moves to 2, and the held row lands in 1.
    FileEntry held = std::move(entries[start]);
    std::size_t k = start;
    for (;;) {
      const std::size_t from = order[k];
      // Marks the slot as finished, so the outer loop does not start the same cycle again from a
      // later position.
      order[k] = k;
      if (from == start) {
        entries[k] = std::move(held);
        break;
      }
      entries[k] = std::move(entries[from]);
      k = from;
    }
  }
  std::set<std::size_t> moved;
  for (std::size_t i : selected) {
    // Indices beyond the list are dropped from the selection, while a cursor out of range is left
    // as it is.
    if (i < n) moved.insert(new_pos[i]);
  }
  selected = std::move(moved);
  if (cursor && *cursor < n) cursor = new_pos[*cursor];
}

std::set<std::size_t> range_selection(std::optional<std::size_t> anchor, std::size_t row,
                                      std::size_t row_count) {
  std::set<std::size_t> out;
  if (row_count == 0 || row >= row_count) return out;
  // An anchor left over from a longer list is pulled back to the last row: anchor 12 with row 3 of
  // 10 selects 3 to 9. Without an anchor only the row itself is selected.
  const std::size_t a = anchor ? std::min(*anchor, row_count - 1) : row;
  const std::size_t lo = std::min(a, row), hi = std::max(a, row);
  // Indices come in ascending order, so the hint at the end spares a search of the set for each
  // insertion.
  for (std::size_t i = lo; i <= hi; ++i) out.insert(out.end(), i);
  return out;
}

// Steps through the filtered rows, not the full list: with filtered {2, 5, 9} and row 5 selected,
// a step of +1 gives 9, and a further step from 9 gives nothing, as there is no wrap-around.
std::optional<std::size_t> step_target(const std::vector<std::size_t>& filtered,
                                       const std::set<std::size_t>& selected,
                                       std::optional<std::size_t> loaded_row, int step,
                                       bool prefer_loaded) {
  if (filtered.empty()) return std::nullopt;
  auto position = [&](std::size_t row) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(filtered.begin(), filtered.end(), row);
    // lower_bound returns the next larger row when this one is filtered out, so the hit must be
    // checked for equality.
    if (it == filtered.end() || *it != row) return std::nullopt;
    return static_cast<std::size_t>(it - filtered.begin());
  };
  std::optional<std::size_t> loaded_pos, sel_pos;
  if (loaded_row) loaded_pos = position(*loaded_row);
  // Of several selected rows the lowest index counts. If the filter hides it, the loaded row takes
  // over as the starting point.
  if (!selected.empty()) sel_pos = position(*selected.begin());
  const auto base = prefer_loaded ? (loaded_pos ? loaded_pos : sel_pos)
                                  : (sel_pos ? sel_pos : loaded_pos);
  // With no visible starting point the first filtered row is the target, whatever the direction of
  // the step.
  if (!base) return filtered.front();
  // Computed with a sign, so a step back from position 0 gives −1 and is caught below instead of
  // wrapping to a huge index.
  const auto target = static_cast<long long>(*base) + step;
  if (target < 0 || target >= static_cast<long long>(filtered.size())) return std::nullopt;
  return filtered[static_cast<std::size_t>(target)];
}

}  // namespace qd
