// The file list without the window: natural order, row comparison for every
// column, cell texts, filtering, sorting with the selection carried, stepping
// and the folder listing, the latter two also spread over threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>

#include "config/config.h"
#include "filelist/columns.h"
#include "filelist/file_list.h"
#include "filelist/folder.h"
#include "filelist/parallel.h"
#include "i18n/i18n.h"
#include "support/run_program.h"
#include "support/sequential_listing.h"

namespace fs = std::filesystem;
using namespace qd;

namespace {

// Turns an ordering into -1, 0 or 1, so that a table can hold plain numbers and the swapped
// comparison can be checked by negating the expected one.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// Path is built from the members after the moves, not from the moved-from parameters. It is fixed
// here: a test that changes name or type later keeps the old path, which makes the path usable as
// a row's identity.
FileEntry row(std::string name, std::string type = "wav") {
  FileEntry e;
  e.name = std::move(name);
  e.type = std::move(type);
  e.path = fs::path("/music") / (e.name + "." + e.type);
  return e;
}

// With the defaults a row counts as tagged but has no length, because frames stays empty. The text
// fields are left at their defaults too.
TrackMeta meta(std::uint32_t rate = 44100, std::uint64_t channels = 2,
               std::optional<std::uint32_t> bits = 16, std::optional<std::uint64_t> frames = {}) {
  TrackMeta m;
  m.sample_rate = rate;
  m.channels = channels;
  m.bits_per_sample = bits;
  m.frames = frames;
  return m;
}

// Takes the names in row order, so that one vector comparison checks a whole sort result.
std::vector<std::string> names(const std::vector<FileEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

using qd::testing::TempDir;

// Creates a file of the given length filled with 'x'. The content is no real audio, so tests built
// on it rely on the name, size and time alone.
fs::path touch(const TempDir& dir, const std::string& name, std::size_t bytes = 0) {
  const fs::path p = dir.path() / name;
  qd::testing::write_bytes(p.native(), std::string(bytes, 'x'));
  return p;
}

// Sets an environment variable for one scope and puts the former state back at the end, including
// the state of not being set. A null value removes the variable for that time. It does not call
// tzset, so a test that changes TZ does that itself.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may no longer hold
    // it afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(NaturalOrder, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The first three rows form a chain, 9 < 009b < 10, which checks that the order is transitive.
  // In "kick 9" against "Kick 009b" case and leading zeros do not count, so both are equal up to
  // the 9, and the text that ends there comes first.
  const Case cases[] = {
      {"kick 9", "Kick 009b", -1},
      {"Kick 009b", "Kick 10", -1},
      {"kick 9", "Kick 10", -1},
      {"track007", "track7", 0},
      {"0", "00", 0},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"a", "B", -1},
      {"Z", "a", 1},
      {"a2", "a10", -1},
      {"a2b", "a2", 1},
      // Digit runs far beyond 64 bits compare by length and digits.
      {"x99999999999999999999999", "x100000000000000000000000", -1},
      {"x00000000000000000000000000001", "x1", 0},
      {"Äpfel", "äpfel", 0},
      {"Zebra", "Äpfel", -1},  // by code point after folding: z < ä
      {"a1", "a-", 1},          // digits and other characters by code point
      {"\xff", "\xef\xbf\xbd", 0},  // an invalid byte reads as U+FFFD
  };
  // Both directions are compared, because a sort needs swapped arguments to give the opposite
  // sign, and equal names to stay equal.
  for (const auto& c : cases) {
    EXPECT_EQ(sign(natural_cmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(natural_cmp(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

// "track007" and "track7" compare as equal, so their input order must survive. They stand in the
// same order in both results, which shows that descending is not simply the ascending list read
// backwards.
TEST(NaturalOrder, SortsNamesAndKeepsEqualOnes) {
  std::vector<FileEntry> rows = {row("Kick 10"), row("track007"), row("kick 9"), row("Kick 009b"),
                                 row("track7")};
  std::set<std::size_t> sel;
  std::optional<std::size_t> cursor;
  sort_rows(rows, Column::Name, false, sel, cursor);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"kick 9", "Kick 009b", "Kick 10", "track007", "track7"}));
  sort_rows(rows, Column::Name, true, sel, cursor);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"track007", "track7", "Kick 10", "Kick 009b", "kick 9"}));
}

TEST(Columns, IdsLabelsAndWidths) {
  // A new column changes this count, and with it the table in CompareEntries, which must have as
  // many rows.
  EXPECT_EQ(kColumnCount, 22u);
  // Ids must survive the round trip, since they also serve as the keys of col_widths and
  // col_hidden in the configuration. An unknown id falls back to Name instead of failing.
  for (Column c : kAllColumns) EXPECT_EQ(column_from_id(column_id(c)), c);
  EXPECT_EQ(column_from_id("nonsense"), Column::Name);
  EXPECT_EQ(column_id(Column::OriginatorRef), "originator_ref");
  // The language is shared state that column_label reads without an argument, so the test switches
  // to English again before it goes on.
  set_ui_language(Language::German);
  EXPECT_STREQ(column_label(Column::Size), "Größe");
  set_ui_language(Language::English);
  EXPECT_STREQ(column_label(Column::OriginTime), "Origination time");

  Config cfg;
  // Without a stored width the default applies. Stored widths are held within 36 to 900: 5 becomes
  // 36, 5000 becomes 900, and 200 passes unchanged.
  EXPECT_EQ(column_width(Column::Name, cfg), 300.0f);
  cfg.col_widths["name"] = 5.0f;
  cfg.col_widths["title"] = 5000.0f;
  cfg.col_widths["album"] = 200.0f;
  EXPECT_EQ(column_width(Column::Name, cfg), 36.0f);
  EXPECT_EQ(column_width(Column::Title, cfg), 900.0f);
  EXPECT_EQ(column_width(Column::Album, cfg), 200.0f);
}

// For every column: a row with a small value, one with a larger value and
// one without a value. Missing values sort after present ones.
TEST(CompareEntries, EveryColumnWithMissingValues) {
  struct Case {
    Column column;
    // Each function changes a fresh row named "n". For columns that cannot lack a value, such as
    // Size or Type, missing sets the largest value instead, so the same checks hold.
    std::function<void(FileEntry&)> low, high, missing;
  };
  // Writes one text field through the reference that meta_text returns. Tags are created first if
  // the row has none, since dereferencing an empty optional is undefined.
  auto tag = [](MetaText f, std::string v) {
    return [f, v](FileEntry& e) {
      if (!e.meta) e.meta = meta();
      meta_text(*e.meta, f) = v;
    };
  };
  auto none = [](FileEntry&) {};
  // Replaces the tags with the default ones before the change, so a case names just the field it
  // is about.
  auto with_meta = [](std::function<void(TrackMeta&)> f) {
    return [f](FileEntry& e) {
      e.meta = meta();
      f(*e.meta);
    };
  };
  // Key and Bpm take the larger value from the file name, so a tag and a name are compared on one
  // scale. Length compares 44100 / 44100 = 1 s with 88200 / 44100 = 2 s, and a rate of 0 leaves
  // the length unknown. Kbps compares 44100 * 2 * 8 = 705600 bits per second with three times that
  // at 24 bits. A rate or channel count of 0 is a known value and sorts before the others, whereas
  // unread tags sort last.
  const std::vector<Case> cases = {
      {Column::Name, [](FileEntry& e) { e.name = "a 2"; }, [](FileEntry& e) { e.name = "A 10"; },
       [](FileEntry& e) { e.name = "b"; }},  // never missing: "b" is simply the largest
      {Column::Title, tag(MetaText::Title, "Take 2"), tag(MetaText::Title, "take 10"), none},
      {Column::Artist, tag(MetaText::Artist, "A"), tag(MetaText::Artist, "b"), tag(MetaText::Artist, "")},
      {Column::Album, tag(MetaText::Album, "A"), tag(MetaText::Album, "B"), none},
      {Column::Year, tag(MetaText::Year, "1999"), tag(MetaText::Year, "2001"), none},
      {Column::Track, tag(MetaText::Track, "2"), tag(MetaText::Track, "10"), none},
      {Column::Genre, tag(MetaText::Genre, "Ambient"), tag(MetaText::Genre, "Techno"), none},
      {Column::Key, tag(MetaText::Key, "C"), [](FileEntry& e) { e.name = "Pad_B minor"; },
       tag(MetaText::Key, "not a key")},
      {Column::Cues, tag(MetaText::Cues, "3"), tag(MetaText::Cues, "12"), none},
      {Column::Comment, tag(MetaText::Comment, "x"), tag(MetaText::Comment, "y"), none},
      {Column::Bpm, tag(MetaText::Bpm, "90"), [](FileEntry& e) { e.name = "Loop_120bpm"; },
       tag(MetaText::Bpm, "fast")},
      {Column::Originator, tag(MetaText::Originator, "a"), tag(MetaText::Originator, "b"), none},
      {Column::OriginatorRef, tag(MetaText::OriginatorRef, "a"), tag(MetaText::OriginatorRef, "b"), none},
      {Column::OriginTime, tag(MetaText::OriginTime, "2020-01-01 10:00:00"),
       tag(MetaText::OriginTime, "2021-01-01 09:00:00"), none},
      {Column::Type, [](FileEntry& e) { e.type = "aif"; }, [](FileEntry& e) { e.type = "aiff"; },
       [](FileEntry& e) { e.type = "wav"; }},
      {Column::Size, [](FileEntry& e) { e.size = 9; }, [](FileEntry& e) { e.size = 10; },
       [](FileEntry& e) { e.size = 1ull << 40; }},
      {Column::Length, with_meta([](TrackMeta& m) { m.frames = 44100; }),
       with_meta([](TrackMeta& m) { m.frames = 88200; }), with_meta([](TrackMeta& m) { m.sample_rate = 0; m.frames = 5; })},
      {Column::Rate, with_meta([](TrackMeta& m) { m.sample_rate = 0; }),
       with_meta([](TrackMeta& m) { m.sample_rate = 48000; }), none},
      {Column::Channels, with_meta([](TrackMeta& m) { m.channels = 0; }),
       with_meta([](TrackMeta& m) { m.channels = 2; }), none},
      {Column::Bits, with_meta([](TrackMeta& m) { m.bits_per_sample = 8; }),
       with_meta([](TrackMeta& m) { m.bits_per_sample = 24; }),
       with_meta([](TrackMeta& m) { m.bits_per_sample.reset(); })},
      {Column::Kbps, with_meta([](TrackMeta& m) { m.bits_per_sample = 8; }),
       with_meta([](TrackMeta& m) { m.bits_per_sample = 24; }), none},
      {Column::Modified, [](FileEntry& e) { e.mtime = 0; }, [](FileEntry& e) { e.mtime = 100; },
       [](FileEntry& e) { e.mtime = 1000; }},
  };
  ASSERT_EQ(cases.size(), kColumnCount);
  for (const auto& c : cases) {
    // The four rows start out identical, so a difference can come only from the functions of the
    // case. Two separate rows without a value are needed to show that these tie with each other.
    FileEntry low = row("n"), high = row("n"), missing = row("n"), missing2 = row("n");
    c.low(low);
    c.high(high);
    c.missing(missing);
    c.missing(missing2);
    const auto col = c.column;
    SCOPED_TRACE(std::string(column_id(col)));
    EXPECT_EQ(sign(compare_entries(low, high, col)), -1);
    EXPECT_EQ(sign(compare_entries(high, low, col)), 1);
    // A missing value must follow even the larger one, and the next line checks the same rule from
    // the other side.
    EXPECT_EQ(sign(compare_entries(high, missing, col)), -1);
    EXPECT_EQ(sign(compare_entries(missing, low, col)), 1);
    EXPECT_EQ(sign(compare_entries(missing, missing2, col)), 0);
    EXPECT_EQ(sign(compare_entries(low, low, col)), 0);
  }
}

TEST(CellText, Cases) {
  struct Case {
    // Serves only as the text of a failure message.
    const char* what;
    Column column;
    std::function<void(FileEntry&)> setup;
    std::string expected;
  };
  auto sized = [](std::uint64_t n) { return [n](FileEntry& e) { e.size = n; }; };
  // Gives a length of frames / rate seconds. 348000 / 48000 is 7.25 s; 3725500 / 1000 is 3725.5 s,
  // shown as 62 minutes because hours are not split off. 5999999 / 100000 is 59.99999 s and must
  // become 1:00.000, not 0:60.000, so rounding comes before the split into minutes.
  auto lasting = [](std::uint64_t frames, std::uint32_t rate) {
    return [=](FileEntry& e) { e.meta = meta(rate, 2, 16, frames); };
  };
  // Builds a computed key with pitch number 2, which reads as D. The gap decides about the
  // question mark: 0.03 still shows it, 0.04 does not.
  auto keyed = [](float gap, bool minor) {
    return [=](FileEntry& e) {
      e.analysis = Analysis{KeyResult{2, minor, 0.5f, gap, 0.0f}, std::nullopt};
    };
  };
  // Puts a tag, a name and a computed tempo of 174.4 into one row, so the text shows which source
  // won. The tag comes first, then a number in the name, then the analysis, marked with ≈. A tag
  // that is no usable tempo, such as "0", "inf" or "+-98", is passed over.
  auto bpm_tag = [](std::string t, std::string name) {
    return [=](FileEntry& e) {
      e.meta = meta();
      e.meta->bpm = t;
      e.name = name;
      e.analysis = Analysis{std::nullopt, Tempo{174.4f, 87.2f, 1.0f}};
    };
  };
  // Worked values: 16-bit stereo WAV gives 44100 * 2 * 16 / 1000 = 1411.2, shown as 1411. The MP3
  // lasts 62500 / 1000 = 62.5 s, so 1000000 * 8 / 62.5 is 128000 bits per second. The unit of a
  // size is chosen from the bytes before rounding, which is why one byte less than 2^30 reads
  // 1024.00 MB and not 1.00 GB.
  const std::vector<Case> cases = {
      {"size 0", Column::Size, sized(0), "0.00 MB"},
      {"size below 2^30", Column::Size, sized((1ull << 30) - 1), "1024.00 MB"},
      {"size 2^30", Column::Size, sized(1ull << 30), "1.00 GB"},
      {"size 3.52 MB", Column::Size, sized(3690988), "3.52 MB"},
      {"length 7.25 s", Column::Length, lasting(348000, 48000), "0:07.250"},
      {"length 3725.5 s", Column::Length, lasting(3725500, 1000), "62:05.500"},
      {"length rounds into the next minute", Column::Length, lasting(5999999, 100000), "1:00.000"},
      {"length without frames", Column::Length, lasting(0, 0), ""},
      {"kbps of 16-bit stereo WAV", Column::Kbps, [](FileEntry& e) { e.meta = meta(44100, 2, 16); }, "1411"},
      {"kbps from size and length", Column::Kbps,
       [](FileEntry& e) { e.type = "mp3"; e.size = 1000000; e.meta = meta(1000, 2, std::nullopt, 62500); }, "128"},
      {"kbps of MP3 without length", Column::Kbps,
       [](FileEntry& e) { e.type = "mp3"; e.size = 1000000; e.meta = meta(44100, 2, std::nullopt); }, ""},
      {"kbps without tags", Column::Kbps, [](FileEntry&) {}, ""},
      {"key tag", Column::Key, [](FileEntry& e) { e.meta = meta(); e.meta->key = "Am"; }, "A Moll"},
      {"key from name", Column::Key, [](FileEntry& e) { e.name = "Bass_F# minor"; }, "F# Moll"},
      {"uncertain computed key", Column::Key, keyed(0.03f, false), "≈ D Dur ?"},
      {"computed key", Column::Key, keyed(0.04f, false), "≈ D Dur"},
      {"rejected key tag falls through", Column::Key,
       [](FileEntry& e) { e.meta = meta(); e.meta->key = "?"; e.analysis = Analysis{KeyResult{9, true, 0.5f, 0.1f, 0.0f}, std::nullopt}; },
       "≈ A Moll"},
      {"bpm tag with blanks", Column::Bpm, bpm_tag(" 120.4 ", "x"), "120"},
      {"bpm tag rounds half away", Column::Bpm, bpm_tag("120.5", "x"), "121"},
      {"bpm tag with a plus sign", Column::Bpm, bpm_tag("+98", "x"), "98"},
      {"bpm tag with two signs falls through", Column::Bpm, bpm_tag("+-98", "x"), "≈ 174"},
      {"bpm tag 0 falls to the name", Column::Bpm, bpm_tag("0", "Loop 95bpm"), "95"},
      {"bpm word falls to the analysis", Column::Bpm, bpm_tag("fast", "x"), "≈ 174"},
      {"bpm tag inf falls through", Column::Bpm, bpm_tag("inf", "x"), "≈ 174"},
      {"rate", Column::Rate, [](FileEntry& e) { e.meta = meta(44100); }, "44100 Hz"},
      {"rate 0", Column::Rate, [](FileEntry& e) { e.meta = meta(0); }, ""},
      {"channels", Column::Channels, [](FileEntry& e) { e.meta = meta(44100, 6); }, "6"},
      {"bits unknown", Column::Bits, [](FileEntry& e) { e.meta = meta(44100, 2, std::nullopt); }, ""},
      {"title while tags unread", Column::Title, [](FileEntry&) {}, ""},
      {"title as stored", Column::Title, [](FileEntry& e) { e.meta = meta(); e.meta->title = " Take 1 "; }, " Take 1 "},
  };
  for (const auto& c : cases) {
    FileEntry e = row("x");
    c.setup(e);
    EXPECT_EQ(cell_text(e, c.column), c.expected) << c.what;
    // has_cell_text must agree with cell_text in every case, also where a value exists but is
    // shown as nothing, like a rate of 0.
    EXPECT_EQ(has_cell_text(e, c.column), !c.expected.empty()) << c.what;
  }
}

// Texts are read between the changes on purpose: a value kept from an earlier read would show up
// as stale at the next one. The row first has no source, then an analysis, then tags that take
// precedence over it.
TEST(RowCache, FollowsChangedInputs) {
  FileEntry e = row("Pad");
  EXPECT_EQ(cell_text(e, Column::Key), "");
  EXPECT_EQ(cell_text(e, Column::Bpm), "");
  e.analysis = Analysis{KeyResult{0, false, 0.5f, 0.5f, 0.0f}, Tempo{100.0f, 50.0f, 1.0f}};
  EXPECT_EQ(cell_text(e, Column::Key), "≈ C Dur");
  EXPECT_EQ(cell_text(e, Column::Bpm), "≈ 100");
  e.meta = meta();
  e.meta->key = "Ebm";
  e.meta->bpm = "140";
  EXPECT_EQ(cell_text(e, Column::Key), "D# Moll");
  EXPECT_EQ(cell_text(e, Column::Bpm), "140");
  // A change of the name must also reach the lower-case form, and the folding has to cover letters
  // outside ASCII.
  e.name = "Pad Ä";
  EXPECT_EQ(row_lower_name(e), "pad ä");
  // Copies the row after its texts have been read. Dropping the tags of the copy makes its tempo
  // fall back to the computed 100, while the original must go on showing 140.
  FileEntry copy = e;
  copy.meta.reset();
  EXPECT_EQ(cell_text(copy, Column::Bpm), "≈ 100");
  EXPECT_EQ(cell_text(e, Column::Bpm), "140");
}

TEST(Sorting, MissingValuesAndDirection) {
  auto titled = [](std::string name, std::string title) {
    FileEntry e = row(std::move(name));
    e.meta = meta();
    e.meta->title = std::move(title);
    return e;
  };
  // "c" has read tags with an empty title and "unread" has no tags at all. Both count as missing,
  // so they tie and the name decides between them.
  std::vector<FileEntry> rows = {row("unread"), titled("b", "Beta"), titled("c", ""), titled("a", "Alpha")};
  std::set<std::size_t> sel;
  std::optional<std::size_t> cur;
  sort_rows(rows, Column::Title, false, sel, cur);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"a", "b", "c", "unread"}));
  // Missing values come first when descending: they are treated as largest, not pinned to the end.
  sort_rows(rows, Column::Title, true, sel, cur);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"unread", "c", "b", "a"}));

  // A known rate of 0 sorts first; unread tags last.
  FileEntry zero = row("zero");
  zero.meta = meta(0);
  FileEntry fast = row("fast");
  fast.meta = meta(96000);
  // Rebuilds the list, so the result does not depend on the order the sorts above left behind.
  rows = {row("unread"), fast, zero};
  sort_rows(rows, Column::Rate, false, sel, cur);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"zero", "fast", "unread"}));

  // Equal tempo: by natural name order, reversed too when descending.
  rows = {row("B 120bpm"), row("A 120bpm"), row("C 90bpm")};
  sort_rows(rows, Column::Bpm, false, sel, cur);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"C 90bpm", "A 120bpm", "B 120bpm"}));
  sort_rows(rows, Column::Bpm, true, sel, cur);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"B 120bpm", "A 120bpm", "C 90bpm"}));

  // Rows equal in both comparisons keep their previous order either way.
  rows = {row("kick", "wav"), row("kick", "aif"), row("a", "wav")};
  // "a" moves to the front and the two "kick" rows keep wav before aif, so they are found at 1 and
  // 2.
  sort_rows(rows, Column::Name, false, sel, cur);
  EXPECT_EQ(rows[1].type, "wav");
  EXPECT_EQ(rows[2].type, "aif");
  // The direction flips the comparison, not the finished list, so wav still stands before aif.
  sort_rows(rows, Column::Name, true, sel, cur);
  EXPECT_EQ(rows[0].type, "wav");
  EXPECT_EQ(rows[1].type, "aif");
}

TEST(Sorting, SelectionAndCursorFollowTheirFiles) {
  std::vector<FileEntry> rows;
  for (int i = 0; i < 50; ++i) {
    FileEntry e = row("f" + std::to_string(i));
    // 37 and 50 share no factor, so the 50 sizes are all different and the sort by size leaves no
    // ties.
    e.size = static_cast<std::uint64_t>((i * 37) % 50);
    rows.push_back(e);
  }
  std::set<std::size_t> sel = {3, 17, 42, 99};  // 99 lies past the end
  std::optional<std::size_t> cur = 17;
  // The paths are noted before sorting, because the indices in sel mean other rows afterwards.
  // Index 99 has no row and adds no path.
  const std::vector<fs::path> before = selected_entries(rows, sel);
  const fs::path cursor_path = rows[17].path;
  sort_rows(rows, Column::Size, true, sel, cur);
  std::set<fs::path> got, want(before.begin(), before.end());
  for (const auto& p : selected_entries(rows, sel)) got.insert(p);
  EXPECT_EQ(got, want);
  // The index past the end is dropped during the sort, so three of the four remain.
  EXPECT_EQ(sel.size(), 3u);
  ASSERT_TRUE(cur);
  EXPECT_EQ(rows[*cur].path, cursor_path);

  // Unlike such an index in the selection, a cursor past the end is kept as it is.
  std::optional<std::size_t> past = 1000;
  sort_rows(rows, Column::Name, false, sel, past);
  EXPECT_EQ(past, 1000u);
}

TEST(Filter, MatchesLowerCasedNamesOnly) {
  // Row 2 has "ab" only as its type and row 4 gets it only in its title, so a match on either
  // would show up as an extra index. The search text is passed in lower case already.
  std::vector<FileEntry> rows = {row("Grab"), row("ABBA"), row("kick", "ab"), row("ÄBTE"), row("snare")};
  rows[4].meta = meta();
  rows[4].meta->title = "abc";
  EXPECT_EQ(filtered_indices(rows, "ab"), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(filtered_indices(rows, "äb"), (std::vector<std::size_t>{3}));
  // An empty search text keeps every row, in list order.
  EXPECT_EQ(filtered_indices(rows, ""), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(filtered_indices(rows, "zzz").empty());
}

TEST(Stepping, Cases) {
  struct Case {
    const char* what;
    // Row indices that are visible, in display order. The step moves along this list and not along
    // the row numbers: from row 5 in {0, 5, 9} the next is 9.
    std::vector<std::size_t> filtered;
    std::set<std::size_t> selected;
    // With prefer_loaded this row is the starting point, otherwise the smallest selected one. If
    // that row is filtered out, the other one is used.
    std::optional<std::size_t> loaded;
    int step;
    bool prefer_loaded;
    // Empty when the step would leave the list at either end; there is no wrapping round.
    std::optional<std::size_t> expected;
  };
  // In the case "smallest selected filtered out", row 1 is hidden, so the start is the loaded row
  // 0 and the result 2. Trying the next selected row instead would start at 2 and give 4. With
  // nothing to start from, the first visible row is taken for either direction.
  const std::vector<Case> cases = {
      {"next", {0, 1, 2}, {1}, {}, +1, false, 2},
      {"previous", {0, 1, 2}, {1}, {}, -1, false, 0},
      {"past the end", {0, 1, 2}, {2}, {}, +1, false, {}},
      {"before the start", {0, 1, 2}, {0}, {}, -1, false, {}},
      {"nothing selected or loaded", {3, 5}, {}, {}, +1, false, 3},
      {"nothing selected, step back", {3, 5}, {}, {}, -1, false, 3},
      {"empty list", {}, {}, {}, +1, false, {}},
      {"prefer the loaded row", {0, 1, 2, 3}, {0}, 2, +1, true, 3},
      {"keys start from the selection", {0, 1, 2, 3}, {0}, 2, +1, false, 1},
      {"smallest selected row", {0, 1, 2, 3}, {1, 2}, {}, +1, false, 2},
      {"loaded row filtered out", {0, 2, 4}, {2}, 3, +1, true, 4},
      {"smallest selected filtered out", {0, 2, 4}, {1, 2}, 0, +1, false, 2},
      {"skips hidden rows", {0, 5, 9}, {5}, {}, +1, false, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_target(c.filtered, c.selected, c.loaded, c.step, c.prefer_loaded), c.expected) << c.what;
  }
}

TEST(Selection, ShiftRangeStaysInsideTheList) {
  // The range includes both ends and may run upwards or downwards. Without a first argument only
  // the second row is selected.
  EXPECT_EQ(range_selection(2, 5, 10), (std::set<std::size_t>{2, 3, 4, 5}));
  EXPECT_EQ(range_selection(7, 5, 10), (std::set<std::size_t>{5, 6, 7}));
  EXPECT_EQ(range_selection(std::nullopt, 4, 10), (std::set<std::size_t>{4}));
  // A cursor left over from a longer list never selects rows that do not exist.
  EXPECT_EQ(range_selection(500, 2, 4), (std::set<std::size_t>{2, 3}));
  // When the second row itself lies outside the list, nothing is selected, instead of the range
  // being cut to the rows 0 to 3.
  EXPECT_TRUE(range_selection(0, 9, 4).empty());
}

TEST(Columns, VisibleColumns) {
  Config cfg;
  std::vector<FileEntry> rows = {row("a"), row("b")};
  // Title and Key have no text in either row and stay away. Size shows even though both sizes are
  // 0, which reads as 0.00 MB.
  EXPECT_TRUE(column_visible(Column::Name, cfg, rows));
  EXPECT_FALSE(column_visible(Column::Title, cfg, rows));
  EXPECT_FALSE(column_visible(Column::Key, cfg, rows));
  EXPECT_TRUE(column_visible(Column::Size, cfg, rows));
  // One row with a value is enough to bring a column in. Title gets it from the tags of one row,
  // Key from the file name of the other.
  rows[1].meta = meta();
  rows[1].meta->title = "t";
  rows[0].name = "Bass_A minor";
  EXPECT_TRUE(column_visible(Column::Title, cfg, rows));
  EXPECT_TRUE(column_visible(Column::Key, cfg, rows));
  EXPECT_FALSE(column_visible(Column::Genre, cfg, rows));
  // Hiding wins over having values, except for Name, which stays visible. An unknown id is
  // ignored.
  cfg.col_hidden = {"title", "size", "name", "bogus"};
  EXPECT_FALSE(column_visible(Column::Title, cfg, rows));
  EXPECT_FALSE(column_visible(Column::Size, cfg, rows));
  EXPECT_TRUE(column_visible(Column::Name, cfg, rows));
}

TEST(Folder, ListsAudioFilesIntoRows) {
  TempDir dir;
  touch(dir, "Track.10.WAV", 10);
  touch(dir, "._take.wav");
  // A leading dot alone starts no extension, so ".wav" is a name without one and is not listed,
  // whereas "._take.wav" is.
  touch(dir, ".wav");
  touch(dir, "noext");
  touch(dir, "notes.txt");
  touch(dir, "Loop.FLAC", 3);
  // These bytes are not valid UTF-8. The file system must accept them in a name for the test to
  // run as intended.
  touch(dir, "\xff\xfe.mp3");
  fs::create_directory(dir.path() / "sub.wav");
  // Even a symbolic link to a real audio file is left out, as are a folder with an audio extension
  // and a link without a target.
  fs::create_symlink(dir.path() / "Loop.FLAC", dir.path() / "link.wav");
  fs::create_symlink(dir.path() / "missing.wav", dir.path() / "dangling.wav");

  auto rows = list_folder_rows(dir.path());
  // Compared as a set, because this part is about which files appear; the order is checked at the
  // end.
  std::set<std::string> files;
  for (const auto& r : rows) files.insert(r.path.filename().native());
  EXPECT_EQ(files, (std::set<std::string>{"Track.10.WAV", "._take.wav", "Loop.FLAC", "\xff\xfe.mp3"}));

  for (const auto& r : rows) {
    EXPECT_EQ(r.path.parent_path(), dir.path());
    if (r.path.filename() == "Track.10.WAV") {
      // The name loses just the last extension, and the type is the extension in lower case.
      EXPECT_EQ(r.name, "Track.10");
      EXPECT_EQ(r.type, "wav");
      EXPECT_EQ(r.size, 10u);
      EXPECT_GT(r.mtime, 0);
      // Sixteen characters are a date and time to the minute, as in "14.11.2023 22:13".
      EXPECT_EQ(r.modified.size(), 16u);
      // Listing reads the folder, not the contents of the files, so tags and analysis are still
      // empty.
      EXPECT_FALSE(r.meta);
      EXPECT_FALSE(r.analysis);
    }
    if (r.path.filename() == "._take.wav") {
      EXPECT_EQ(r.name, "._take");
    }
    if (r.type == "mp3") {
      EXPECT_EQ(r.name, "\xef\xbf\xbd\xef\xbf\xbd");  // shown replaced, path kept
    }
  }
  // The display names are in lower-case name order.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LE(sign(name_order(rows[i - 1].name, rows[i].name)), 0);
  }
  EXPECT_TRUE(list_folder_rows(dir.path() / "does-not-exist").empty());
}

TEST(Folder, EqualLowerCaseNamesKeepListingOrder) {
  TempDir dir;
  // Needs a file system that tells upper and lower case apart; otherwise these are two files and
  // not four.
  for (const char* n : {"b.wav", "A.wav", "a.wav", "B.wav"}) touch(dir, n);
  // The order in which a folder returns its entries is not specified, so the expected order is
  // derived from the listing itself and not written down.
  const auto listed = list_audio_files(dir.path());
  std::vector<std::string> listing;
  for (const auto& p : listed) listing.push_back(p.stem().native());
  const auto rows = list_folder_rows(dir.path());
  std::vector<std::string> expected;
  for (const char* lower : {"a", "b"}) {
    for (const auto& n : listing) {
      // The comparison of the two conditions is true for a and A in the first round and for b and
      // B in the second. A listing of B, a, b, A therefore gives a, A, B, b.
      if ((n == "A" || n == "a") == (std::string(lower) == "a")) expected.push_back(n);
    }
  }
  EXPECT_EQ(names(rows), expected);
}

TEST(Folder, TimesBefore1970) {
  EnvVar tz("TZ", "UTC");
  // Makes the C library take over the new TZ, since the date text is in local time and the
  // expected texts below are in UTC.
  tzset();
  TempDir dir;
  const fs::path p = touch(dir, "old.wav");
  const timespec times[2] = {{-86400 * 400, 0}, {-86400 * 400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  FileEntry e = file_entry_from_dir_entry(p);
  // A time before 1970 is stored as 0, but the text still shows the real date: 400 days back is
  // one year to 1 January 1969 and 35 more days to 27 November 1968.
  EXPECT_EQ(e.mtime, 0);
  EXPECT_EQ(e.modified, "27.11.1968 00:00");

  const timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
  e = file_entry_from_dir_entry(p);
  EXPECT_EQ(e.mtime, 1700000000);
  EXPECT_EQ(e.modified, "14.11.2023 22:13");

  // A file that cannot be read still gives a row with its name. The empty date tells it apart from
  // an old file, whose mtime is 0 as well.
  e = file_entry_from_dir_entry(dir.path() / "gone.wav");
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.mtime, 0);
  EXPECT_EQ(e.modified, "");
  EXPECT_EQ(e.name, "gone");
}

TEST(Folder, PathTests) {
  TempDir dir;
  const fs::path file = touch(dir, "a.wav");
  fs::create_directory(dir.path() / "folder.d");
  struct Case {
    fs::path path;
    bool folder;
  };
  // An existing object is judged by what it is. For anything else the name decides: an extension
  // means file, none means folder, and a leading dot does not count as an extension.
  const Case cases[] = {
      {dir.path(), true},
      {dir.path() / "folder.d", true},  // an existing folder, dot or not
      {file, false},
      {dir.path() / "gone.wav", false},  // unreadable: by its name
      {dir.path() / "gone", true},
      {dir.path() / ".hidden", true},
      {dir.path() / "..", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_folder_path(c.path), c.folder) << c.path;
    // The two tests must be exact opposites, so that each path falls on one side, whether it
    // exists or not.
    EXPECT_EQ(is_file_path(c.path), !c.folder) << c.path;
  }
  EXPECT_TRUE(path_exists(file));
  EXPECT_FALSE(path_exists(dir.path() / "gone.wav"));

  EXPECT_TRUE(is_visible_folder_name("/music/Samples"));
  // A trailing slash must not leave the name empty. Names that start with a dot or a dollar sign,
  // names that are not valid UTF-8 and a root without a name are not shown.
  EXPECT_TRUE(is_visible_folder_name("/music/Samples/"));
  EXPECT_FALSE(is_visible_folder_name("/music/.git"));
  EXPECT_FALSE(is_visible_folder_name("C:/$Recycle.Bin"));
  EXPECT_FALSE(is_visible_folder_name("/music/\xff"));
  EXPECT_FALSE(is_visible_folder_name("/"));
  EXPECT_FALSE(is_visible_folder_name("/music/.."));
}

TEST(Folder, StartFolder) {
  TempDir dir;
  const fs::path gone = dir.path() / "gone";
  Config cfg;
  cfg.last_dir = dir.path();
  // The last folder wins as long as it exists. From here on it does not, so each block below tests
  // the environment; the blocks restore the variables before the next one starts.
  EXPECT_EQ(choose_start_folder(cfg), dir.path());

  cfg.last_dir = gone;
  {
    // USERPROFILE is set but leads nowhere. That ends the search with ".", because HOME counts
    // only when USERPROFILE is not set.
    EnvVar up("USERPROFILE", gone.c_str());
    EnvVar home("HOME", dir.path().c_str());
    EXPECT_EQ(choose_start_folder(cfg), fs::path("."));  // HOME is not consulted
  }
  {
    EnvVar up("USERPROFILE", nullptr);
    EnvVar home("HOME", dir.path().c_str());
    EXPECT_EQ(choose_start_folder(cfg), dir.path());
  }
  {
    const fs::path file = touch(dir, "profile.wav");
    EnvVar up("USERPROFILE", file.c_str());  // any existing object will do
    EXPECT_EQ(choose_start_folder(cfg), file);
  }
  cfg.last_dir = touch(dir, "x.wav");  // a file is not a folder
  {
    EnvVar up("USERPROFILE", nullptr);
    EnvVar home("HOME", nullptr);
    EXPECT_EQ(choose_start_folder(cfg), fs::path("."));
  }
}

// The listing spread over threads against the plain sequential listing, on
// a folder of names as they come from the world.
namespace {

// The first difference between two listings, row for row and field for
// field, or an empty text when there is none.
std::string listing_difference(const std::vector<FileEntry>& got, const std::vector<FileEntry>& want) {
  // Must come first, since the loop reads both lists with the same index.
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " rows instead of " + std::to_string(want.size());
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const FileEntry& g = got[i];
    const FileEntry& w = want[i];
    // Names the row by the file name of the expected listing, which stays correct when the path or
    // name of the other one is the thing that differs.
    const auto at = [&](const char* field) {
      return "row " + std::to_string(i) + " (" + w.path.filename().native() + "): " + field;
    };
    // Compares the raw text, because the equality of fs::path works on the parts and would accept,
    // for example, a doubled separator.
    if (g.path.native() != w.path.native()) return at("path ") + g.path.native();
    if (g.name != w.name) return at("name ") + g.name;
    if (g.type != w.type) return at("type ") + g.type;
    if (g.modified != w.modified) return at("modified ") + g.modified;
    if (g.size != w.size) return at("size ") + std::to_string(g.size);
    if (g.mtime != w.mtime) return at("mtime ") + std::to_string(g.mtime);
    // Checks only whether tags are present, not what they contain.
    if (g.meta.has_value() != w.meta.has_value()) return at("meta");
    if (g.analysis.has_value() != w.analysis.has_value()) return at("analysis");
    // Read through the accessor and compared last, so a wrong kept lower-case form is found even
    // when the names agree.
    if (row_lower_name(g) != row_lower_name(w)) return at("lower-case name ") + row_lower_name(g);
  }
  return {};
}

// Stems in many scripts and letter cases, with digits and dots, some equal
// in lower case, some not valid UTF-8.
const std::vector<std::string>& corpus_stems() {
  // Built once and shared, so the returned reference stays valid and the order is the same for
  // each call. The order matters: make_corpus derives its names from the position, and "Kick" must
  // stay first.
  static const std::vector<std::string> stems = {
      "Kick", "kick", "KICK", "Kick 9", "Kick 09", "Kick 10", "kick 010", "Kick 9b", "track007", "track7",
      "Snare.01", "snare.1", "a.b.c", "name.", "..double", ".hidden", "._take", "x", "X", "0", "00", "007",
      "Straße", "STRASSE", "strasse", "Äpfel", "äpfel", "ÄPFEL", "Éte", "été", "ÉTÉ", "Œuvre", "œuvre",
      "İstanbul", "istanbul", "ISTANBUL", "ıi", "ΣΟΦΟΣ", "σοφος", "Σοφός", "ΑΒΓ", "αβγ", "Вокал", "вокал",
      "ВОКАЛ", "Ёлка", "ёлка", "Ǆemal", "ǆemal", "ǅemal", "Ⅻ", "ⅻ", "Ａｂｃ", "ａｂｃ", "１２３",
      "ボーカル", "鼓", "드럼", "طبل", "תוף", "ढोल", "กลอง", "Ճ", "ճ", "Ⴀ", "ⴀ", "𐐀", "𐐨", "🥁 Drum",
      "e\xcc\x81te", "\xc3\xa9te", "\xff\xfe", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80x", "\x80", "ok\xe2\x82",
      "tab\there", "new\nline", " lead", "lead ", "~tilde", "[bracket]", "!bang", "ǰ", "ΐ", "ß", "ẞ"};
  return stems;
}

struct CorpusFile {
  std::string name;
  bool listed;
};

// A folder of `count` audio files named from the corpus (each stem under
// several extensions and numbers), with sizes and modification times of
// every kind, and entries that are not listed: links, folders, a pipe,
// files without an audio extension.
void make_corpus(const fs::path& dir, std::size_t count) {
  static const char* const exts[] = {"wav", "WAV", "Wav", "flac", "mp3", "ogg", "oga", "m4a", "mp4",
                                     "aif", "aiff", "AIFC", "caf", "mka", "webm", "wave"};
  const auto& stems = corpus_stems();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& stem = stems[i % stems.size()];
    std::string name = stem;
    // The first round uses the bare stems. Later rounds append a separator and the round number
    // modulo 40, for example "Kick_1".
    if (i >= stems.size()) name += (i % 3 == 0 ? " " : i % 3 == 1 ? "_" : ".") + std::to_string(i / stems.size() % 40);
    // 7 has no factor in common with the 16 extensions, so 16 successive files use each of them
    // once. Index 0 gives "Kick.wav", which the links at the end need.
    name += std::string(".") + exts[(i * 7) % std::size(exts)];
    // O_EXCL makes a repeated name fail instead of opening the earlier file, which so keeps its
    // size and time. The folder can therefore hold fewer files than count.
    const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0) continue;  // the same name again
    // Sets the length without writing data, so files of up to 100002 bytes cost little.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((i * 7919) % 100003)), 0);
    // Runs of equal seconds, times before 1970, and a time zone change.
    std::int64_t secs = 1711846800 + static_cast<std::int64_t>(i / 5) * 1801;
    if (i % 13 == 0) secs = -86400LL * 400 - static_cast<std::int64_t>(i);
    // Comes after the line for old times and overrides it, so an index divisible by both 13 and 17
    // gets exactly 0.
    if (i % 17 == 0) secs = 0;
    // The modification times also differ below the second, while the rows hold whole seconds.
    const timespec times[2] = {{secs, 0}, {secs, static_cast<long>(i % 1000) * 1000}};
    // Has to follow ftruncate, which would otherwise set the modification time to the present
    // again.
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  qd::testing::write_bytes((dir / "notes.txt").native(), "x");
  qd::testing::write_bytes((dir / "noext").native(), "x");
  qd::testing::write_bytes((dir / ".wav").native(), "x");
  // The literal is split because a hexadecimal escape takes all hex digits that follow, and the
  // "a" of "av" is one.
  qd::testing::write_bytes((dir / "bad.w\xff" "av").native(), "x");
  fs::create_directory(dir / "sub.wav");
  // A pipe with an audio extension shows that the kind of the entry counts. Opening it for reading
  // would wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.ogg").c_str(), 0644), 0);
  fs::create_symlink(dir / "Kick.wav", dir / "link to kick.wav");
  fs::create_symlink(dir / "missing.wav", dir / "dangling.mp3");
  fs::create_symlink(dir / "sub.wav", dir / "dirlink.flac");
  // A hard link is a second name of the same regular file, so its type does not set it apart as
  // with the symbolic links above.
  fs::create_hard_link(dir / "Kick.wav", dir / "hard kick.wav");
}

}  // namespace

TEST(FolderListing, SameRowsAsSequentialOnAnyNumberOfThreads) {
  // A zone with summer time, so that the date texts also cover a change of the clock. tzset has to
  // run before the first listing.
  EnvVar tz("TZ", "Europe/Berlin");
  tzset();
  TempDir dir;
  make_corpus(dir.path(), 3000);
  const auto want = qd::testing::sequential_folder_rows(dir.path());
  // Repeated names were skipped, so the count is below 3000; this makes sure that enough rows are
  // left for the comparison to mean something.
  ASSERT_GT(want.size(), 2500u);
  // The corpus meets what it is meant to: replaced bytes, failed metadata
  // excepted, times before 1970 and ties in lower case.
  std::size_t replaced = 0, old = 0, ties = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    replaced += want[i].name.find("\xef\xbf\xbd") != std::string::npos;
    // An mtime of 0 together with a date means a time of 1970 or earlier. An unreadable file would
    // have no date.
    old += want[i].mtime == 0 && !want[i].modified.empty();
    // Looking at the row before is enough, because the listing is sorted by lower-case name and
    // equal ones are neighbours.
    ties += i > 0 && row_lower_name(want[i]) == row_lower_name(want[i - 1]);
  }
  EXPECT_GT(replaced, 10u);
  EXPECT_GT(old, 100u);
  EXPECT_GT(ties, 40u);

  // One thread covers the path without any splitting, three a number that does not divide the list
  // evenly in general.
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    std::vector<fs::path> paths;
    // The paths are handed out separately and must stand in the same order as the rows, which the
    // loop below checks by index.
    const auto got = list_folder_rows(dir.path(), &paths, threads);
    EXPECT_EQ(listing_difference(got, want), "");
    ASSERT_EQ(paths.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(paths[i].native(), got[i].path.native());
  }
  // Also covers the default arguments, and a missing folder with several threads requested.
  EXPECT_EQ(listing_difference(list_folder_rows(dir.path()), want), "");
  EXPECT_EQ(listing_difference(list_folder_rows(dir.path() / "does-not-exist", nullptr, 8), {}), "");
  unsetenv("TZ");
  tzset();
}

// Tests listing_difference itself: if it overlooked a field, the comparisons of the other tests
// would pass without showing anything.
TEST(FolderListing, ComparisonSeesPlantedFaults) {
  TempDir dir;
  make_corpus(dir.path(), 400);
  const auto want = qd::testing::sequential_folder_rows(dir.path());
  // Without a fault there must be no difference, so that a difference further down comes from the
  // planted one.
  ASSERT_EQ(listing_difference(list_folder_rows(dir.path(), nullptr, 3), want), "");
  // Looks for the first two neighbours with equal lower-case names. Swapping them keeps the list
  // sorted by name, so only the order of ties is wrong. The assertion makes sure such a pair
  // exists before the swap uses it.
  std::size_t tie = 0;
  while (tie + 1 < want.size() && row_lower_name(want[tie]) != row_lower_name(want[tie + 1])) ++tie;
  ASSERT_LT(tie + 1, want.size());
  const std::vector<std::pair<const char*, std::function<void(std::vector<FileEntry>&)>>> faults = {
      {"equal lower-case names out of listing order", [&](auto& r) { std::swap(r[tie], r[tie + 1]); }},
      {"a row missing", [](auto& r) { r.pop_back(); }},
      {"path", [](auto& r) { r[5].path += "x"; }},
      {"name", [](auto& r) { r[6].name += "x"; }},
      {"type", [](auto& r) { r[7].type = "WAV"; }},
      {"modified", [](auto& r) { r[8].modified.clear(); }},
      {"size", [](auto& r) { ++r[9].size; }},
      {"mtime", [](auto& r) { ++r[10].mtime; }},
      {"meta", [](auto& r) { r[11].meta = TrackMeta{}; }},
      {"analysis", [](auto& r) { r[12].analysis = Analysis{}; }},
      {"lower-case name", [](auto& r) { r[13].derived.lower_name += "x"; }},
  };
  for (const auto& [what, plant] : faults) {
    // A fresh listing for each fault, so that faults do not add up and one hides another.
    auto got = list_folder_rows(dir.path(), nullptr, 3);
    plant(got);
    EXPECT_NE(listing_difference(got, want), "") << what;
  }
}

// A folder whose entries can be listed but whose files' metadata cannot be
// read (no search permission): every row has size 0, mtime 0 and no date.
// As root the permission does not hold, so the listing runs in a child
// without root's rights.
TEST(FolderListing, UnreadableEntriesAsSequential) {
  TempDir dir;
  // The child gives up root's rights and must still be able to pass through the temporary folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  make_corpus(locked, 300);
  // Read permission without search permission: the names can be listed, but the files behind them
  // cannot be examined.
  ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child reports through the pipe, because a failed expectation in it would be recorded in
  // its own copy of the test state and be lost to the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string message;
    // The groups have to be given up before the user id, since after setuid the right to change
    // them is gone.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      message = "skip: cannot drop root's rights";
    } else if (DIR* d = ::opendir(locked.c_str()); d == nullptr) {
      message = "skip: the temporary folder cannot be reached without root's rights";
    } else {
      ::closedir(d);
      const auto want = qd::testing::sequential_folder_rows(locked);
      // The minimum count matters: an empty listing would pass the loop below without having shown
      // a single unreadable row.
      bool unreadable = want.size() > 250;
      for (const auto& r : want) unreadable = unreadable && r.size == 0 && r.mtime == 0 && r.modified.empty();
      if (!unreadable) message = "the metadata was readable";
      for (unsigned threads : {1u, 2u, 8u}) {
        // Keeps the first message, so a difference found with fewer threads is not overwritten by
        // a later run.
        if (message.empty()) message = listing_difference(list_folder_rows(locked, nullptr, threads), want);
      }
    }
    (void)!::write(out[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string message;
  // The parent's writing end is closed by now, otherwise read would never report the end. Reading
  // comes before waitpid, so that a long message cannot fill the pipe and block the child for
  // good.
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(locked.c_str(), 0755);
  // The folder's permission has been restored before this point, so it can be entered for the
  // clean-up even if the assertion leaves the test here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A message that begins with "skip" means the rights could not be set up as needed; any other
  // text is a real failure.
  if (message.rfind("skip", 0) == 0) GTEST_SKIP() << message;
  EXPECT_EQ(message, "");
}

TEST(ParallelSort, SameAsStableSort) {
  // Names in natural order (many equal), and numbers by a coarse key.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 5000; ++i) {
    // Stems that differ only in case meet with the same number and compare as equal while being
    // different strings, so a wrong order of ties becomes visible.
    names.push_back(corpus_stems()[(i * 31) % corpus_stems().size()] + " " + std::to_string(i % 23));
  }
  const auto by_name = [](const std::string& a, const std::string& b) { return natural_cmp(a, b) < 0; };
  std::vector<int> numbers;
  for (int i = 0; i < 7777; ++i) numbers.push_back((i * 7919) % 1000);
  // 12 and 17 are equal for this comparison but differ in value, so the result shows in which
  // order ties were taken.
  const auto by_tens = [](int a, int b) { return a / 10 < b / 10; };

  // Covers the empty list, lists with fewer elements than threads, and the lengths just around 16.
  for (std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 1000u, 5000u}) {
    const std::vector<std::string> input(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n));
    auto want = input;
    std::stable_sort(want.begin(), want.end(), by_name);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      auto got = input;
      parallel::stable_sort(got, threads, by_name);
      EXPECT_EQ(got, want) << n << " names on " << threads << " threads";
    }
  }
  auto want = numbers;
  std::stable_sort(want.begin(), want.end(), by_tens);
  for (unsigned threads : {1u, 2u, 3u, 5u, 8u}) {
    auto got = numbers;
    parallel::stable_sort(got, threads, by_tens);
    EXPECT_EQ(got, want) << threads << " threads";
  }
  // Planted: ties taken in the wrong order give a different result here.
  auto reversed_ties = numbers;
  // With the input reversed, ties come out the other way round. That the result differs proves
  // that the numbers contain ties the checks above can see.
  std::reverse(reversed_ties.begin(), reversed_ties.end());
  std::stable_sort(reversed_ties.begin(), reversed_ties.end(), by_tens);
  EXPECT_NE(reversed_ties, want);
}

TEST(Sorting, BigListSameAsOneThreadCopySort) {
  // 10,000 rows: the sort runs on several threads and moves rows in place.
  std::vector<FileEntry> rows;
  for (std::size_t i = 0; i < 10000; ++i) {
    FileEntry e = row(corpus_stems()[(i * 37) % corpus_stems().size()] + " " + std::to_string(i % 50),
                      i % 3 ? "wav" : "flac");
    // Replaces the path from row() with a unique one, so that listing_difference can tell rows
    // with equal names apart.
    e.path = fs::path("/music") / std::to_string(i);
    // There are only 300 sizes and 97 times for 10000 rows, so most of the order is decided by the
    // name and then by the former position.
    e.size = (i * 7919) % 300;
    e.mtime = static_cast<std::int64_t>(i % 97);
    // Three quarters of the rows have no tags, which gives the sort by title a large block of
    // missing values.
    if (i % 4 == 0) {
      e.meta = meta();
      e.meta->title = corpus_stems()[i % corpus_stems().size()];
    }
    rows.push_back(std::move(e));
  }
  for (Column c : {Column::Name, Column::Size, Column::Type, Column::Modified, Column::Title}) {
    for (bool desc : {false, true}) {
      SCOPED_TRACE(std::string(column_id(c)) + (desc ? " descending" : ""));
      auto got = rows;
      std::set<std::size_t> selected = {0, 17, 9999};
      std::optional<std::size_t> cursor = 4242;
      sort_rows(got, c, desc, selected, cursor);

      // The expected result is made by sorting indices and leaving rows untouched, so order[k] is
      // the old position of the row that ends up at k.
      std::vector<std::size_t> order(rows.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      auto cmp = [&](std::size_t x, std::size_t y) {
        auto r = compare_entries(rows[x], rows[y], c);
        if (r == 0) r = natural_cmp(rows[x].name, rows[y].name);
        // The direction applies after the name has broken the tie, so both are reversed together.
        // Rows equal in both give false either way and keep their order.
        return desc ? r > 0 : r < 0;
      };
      std::stable_sort(order.begin(), order.end(), cmp);
      std::vector<FileEntry> want;
      for (std::size_t i : order) want.push_back(rows[i]);
      EXPECT_EQ(listing_difference(got, want), "");
      std::set<std::size_t> want_selected;
      for (std::size_t k = 0; k < order.size(); ++k) {
        // Old positions 0, 17 and 9999 are translated to their new place k, which is what
        // sort_rows must have done with the selection; the cursor is checked in the same way.
        if (order[k] == 0 || order[k] == 17 || order[k] == 9999) want_selected.insert(k);
        if (order[k] == 4242) {
          EXPECT_EQ(cursor, k);
        }
      }
      EXPECT_EQ(selected, want_selected);
    }
  }
}
