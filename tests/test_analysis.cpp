/*
 * Checks the analysis of samples for key and tempo, and the cache that keeps the results in a JSON
 * file. The analysis tests compare the combined result with each detector's own and count how
 * often a stop callback is asked. The cache tests follow an entry from insert through the JSON
 * text and back, then through real files in temporary folders. Two caches on one path stand for
 * two windows, which must merge their changes. A save is either one call to save_to, or
 * begin_save, save_cache_changes and end_save in that order, with inserts allowed in between.
 */
#include "analysis/analysis.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "fakes/test_support.h"
#include "platform/file_lock.h"
#include "support/hostile_files.h"
#include "support/wav_fixture.h"

namespace qd {
namespace {

using testing::chord_with_beat;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The correlation and tuning values are exact in binary, while 0.1f is not, so the format tests
// also see how a rounded float is written. The tonic counts semitones up from C, which makes 9 an
// A.
KeyResult a_minor() { return KeyResult{9, true, 0.8125f, 0.1f, -3.5f}; }
Tempo tempo_120() { return Tempo{120.0f, 60.0f, 1.5f}; }

// ---- analyze_file ----------------------------------------------------------

TEST(AnalyzeFile, FindsKeyAndTempoOfARealSignal) {
  // The default 6.4 seconds at 120 beats a minute put a click every 22050 * 60 / 120 = 11025
  // samples, 13 clicks in all.
  const auto s = chord_with_beat(22050, 1);
  const Analysis a = analyze_file(s, 1, 22050);
  ASSERT_TRUE(a.key.has_value());
  ASSERT_TRUE(a.tempo.has_value());
  EXPECT_NEAR(a.tempo->bpm, 120.0f, 2.0f);
  // Each part is exactly what its detector gives on its own.
  EXPECT_EQ(a.key, detect_key(s, 1, 22050));
  // The comparison is exact, with no tolerance, so any extra conversion of the samples before one
  // of the detectors would show here.
  EXPECT_EQ(a.tempo, detect_tempo(s, 1, 22050));
}

// A load that nobody wants any more stops its key and tempo within a few
// milliseconds of work: the stop is asked inside each detector, not only
// between them. A stop that never says yes changes nothing.
TEST(AnalyzeFile, AStopIsAskedWithinEachDetector) {
  // 120.0 is the length in seconds, not the tempo: 5,292,000 stereo frames, enough for the
  // detectors to ask many times.
  const auto s = chord_with_beat(44100, 2, 120.0);
  int asked = 0;
  // This run counts the questions of a complete analysis; the stop positions below are derived
  // from that count.
  const auto never = analyze_file(s, 2, 44100, [&] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(never.has_value());
  // The overload without a callback returns a plain Analysis, the one with a callback an optional
  // that is empty after a stop.
  EXPECT_EQ(*never, analyze_file(s, 2, 44100));
  // Two minutes: about 1,300 key frames and 10,000 tempo hops.
  EXPECT_GT(asked, 40);
  // Stopped at its n-th question: in the key, in the tempo, after both. A
  // detector that was stopped returns at once (one question more follows).
  for (const int n : {2, asked / 2, asked}) {
    // Names the stop position in a failure message, since the same two checks run for all three
    // positions.
    SCOPED_TRACE(n);
    int count = 0;
    // The callback keeps saying yes from the n-th question on. With n equal to asked, the yes
    // comes at the very last question, and the finished work must still be given up as a whole.
    EXPECT_FALSE(analyze_file(s, 2, 44100, [&] { return ++count >= n; }).has_value());
    EXPECT_LE(count, n + 1);
  }
  // A yes to the first question must give no result from a detector called directly, too;
  // otherwise a half-done key or tempo could pass for a real one.
  EXPECT_EQ(detect_key(s, 2, 44100, [] { return true; }), std::nullopt);
  EXPECT_EQ(detect_tempo(s, 2, 44100, [] { return true; }), std::nullopt);
}

// Input that cannot be analyzed gives an analysis with neither part, not an error. The zero
// channel count must not end in a division by zero.
TEST(AnalyzeFile, DegenerateInputsGiveAnEmptyAnalysis) {
  // The cases hold spans into these two vectors, so both must outlive the table. Read as two
  // channels, the silence is 88,200 frames, or 4 seconds.
  const std::vector<float> silence(22050 * 8, 0.0f);
  const std::vector<float> tone = chord_with_beat(22050, 1);
  struct Case {
    std::span<const float> samples;
    std::size_t channels;
    std::uint32_t rate;
  } cases[] = {
      {{}, 1, 44100},
      {tone, 0, 22050},
      {tone, 1, 4000},
      {silence, 2, 22050},
      {std::span<const float>(tone).first(7), 2, 22050},  // not even whole frames
  };
  for (const auto& c : cases) {
    // The tone at 4000 Hz would last 141,120 / 4000, about 35 seconds, so that case comes out
    // empty for its rate and not for being short.
    const Analysis a = analyze_file(c.samples, c.channels, c.rate);
    EXPECT_TRUE(a.empty()) << c.samples.size() << " samples, " << c.channels << " ch, " << c.rate << " Hz";
  }
}

// ---- the file format -------------------------------------------------------

TEST(AnalysisCacheFormat, WritesCompactJsonInFieldOrder) {
  AnalysisCache c;
  // An entry is written as an array of size, time and analysis. The quotes in the path must be
  // escaped, and the time may be negative.
  c.insert("/a/b \"c\".wav", 12, -5, Analysis{std::nullopt, tempo_120()});
  // The text is compared byte for byte: the member order, the lack of spaces, the .0 on whole
  // floats and the null for an absent part are all fixed here.
  EXPECT_EQ(c.to_json(),
            R"({"version":2,"entries":{"/a/b \"c\".wav":[12,-5,{"key":null,"tempo":{"bpm":120.0,"alt":60.0,"strength":1.5}}]}})");

  AnalysisCache k;
  // The largest unsigned and the smallest signed 64-bit number lose digits if they pass through a
  // double, so this holds the writer to true integers.
  k.insert("x", 18446744073709551615ull, std::numeric_limits<std::int64_t>::min(), Analysis{a_minor(), std::nullopt});
  // The gap must appear as 0.1, the short form of the float; widened to double first, it would
  // print as 0.10000000149011612.
  EXPECT_EQ(k.to_json(),
            R"({"version":2,"entries":{"x":[18446744073709551615,-9223372036854775808,{"key":{"tonic":9,"minor":true,"corr":0.8125,"gap":0.1,"tuning_cents":-3.5},"tempo":null}]}})");

  EXPECT_EQ(AnalysisCache{}.to_json(), R"({"version":2,"entries":{}})");
}

TEST(AnalysisCacheFormat, RoundTripsEveryField) {
  AnalysisCache c;
  c.insert("/music/Ünïcode ♯ 𝄞.flac", 1, 0, Analysis{a_minor(), tempo_120()});
  // A very small float, the largest finite one and one that is not exact in binary must each come
  // back as the same value.
  c.insert("/music/key only.wav", 2, 1700000000, Analysis{KeyResult{0, false, 1e-7f, 3.4028235e38f, 49.99f}, {}});
  c.insert("/music/tempo only.wav", 3, -1, Analysis{{}, Tempo{87.33333f, 174.66666f, 0.0f}});
  // Backslashes and a tab may not stand bare in a JSON string, so this path survives only if
  // writer and reader agree on the escapes.
  c.insert("C:\\Samples\\back\\slash\ttab.wav", 4, 4, Analysis{{}, tempo_120()});

  auto back = AnalysisCache::parse(c.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries, c.entries);
  EXPECT_EQ(back->version, 2u);
  // A cache fresh from the parser holds no change of its own; were it dirty, the next save would
  // write the file for nothing.
  EXPECT_FALSE(back->dirty);
}

// The reader is more lenient than the writer: unknown members, missing parts, any member order and
// records written as arrays are all accepted.
TEST(AnalysisCacheFormat, AcceptsWhatTheReaderRulesAllow) {
  const std::string tempo = R"({"bpm":120.0,"alt":60.0,"strength":1.5})";
  const std::string key = R"({"tonic":9,"minor":true,"corr":0.8125,"gap":0.1,"tuning_cents":-3.5})";
  struct Case {
    const char* what;
    std::string text;
    Analysis expected;
  } cases[] = {
      {"extra member in the analysis", R"({"version":2,"entries":{"p":[1,2,{"key":null,"tempo":)" + tempo + R"(,"x":[1]}]}})",
       {std::nullopt, tempo_120()}},
      {"analysis without key", R"({"version":2,"entries":{"p":[1,2,{"tempo":)" + tempo + "}]}}", {std::nullopt, tempo_120()}},
      {"empty analysis object", R"({"version":2,"entries":{"p":[1,2,{}]}})", {}},
      {"members in another order", R"({"entries":{"p":[1,2,{"tempo":null,"key":)" + key + R"(}]},"version":2})",
       {a_minor(), std::nullopt}},
      {"records as arrays", R"([2,{"p":[1,2,[[9,true,0.8125,0.1,-3.5],[120,60,1.5]]]}])", {a_minor(), tempo_120()}},
      {"white space around", " \n{ \"version\" : 2 , \"entries\" : { \"p\" : [ 1 , 2 , { } ] } }\t\n", {}},
  };
  for (const auto& c : cases) {
    auto r = AnalysisCache::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    ASSERT_EQ(r->entries.size(), 1u) << c.what;
    // An empty analysis is accepted from a file although insert never stores one. The parentheses
    // keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(r->entries.at("p"), (CacheEntry{1, 2, c.expected})) << c.what;
  }
}

// One bad entry costs the whole file; nothing is salvaged from the entries beside it.
TEST(AnalysisCacheFormat, RejectsTheWholeFileOnAnyError) {
  const std::string key = R"({"tonic":9,"minor":true,"corr":0.8125,"gap":0.1,"tuning_cents":-3.5})";
  // Valid by itself, so a case that contains it is refused for what stands around it. Twice in one
  // object, it makes the repeated path.
  const std::string good_entry = R"("ok":[1,2,{"key":null,"tempo":null}])";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"version 1", R"({"version":1,"entries":{)" + good_entry + "}}"},
      {"version 3", R"({"version":3,"entries":{)" + good_entry + "}}"},
      {"negative version", R"({"version":-2,"entries":{}})"},
      {"version missing", R"({"entries":{)" + good_entry + "}}"},
      {"entries missing", R"({"version":2})"},
      {"repeated version", R"({"version":2,"version":2,"entries":{}})"},
      {"repeated path", R"({"version":2,"entries":{)" + good_entry + "," + good_entry + "}}"},
      {"entry of two elements", R"({"version":2,"entries":{)" + good_entry + R"(,"p":[1,2]}})"},
      {"entry of four elements", R"({"version":2,"entries":{"p":[1,2,{},3]}})"},
      {"entry as object", R"({"version":2,"entries":{"p":{"size":1}}})"},
      {"negative size", R"({"version":2,"entries":{"p":[-1,2,{}]}})"},
      {"fractional time", R"({"version":2,"entries":{"p":[1,2.5,{}]}})"},
      {"key lacking a field", R"({"version":2,"entries":{"p":[1,2,{"key":{"tonic":9,"minor":true,"corr":0.8,"gap":0.1}}]}})"},
      {"tempo in a short array", R"({"version":2,"entries":{"p":[1,2,{"tempo":[120,60]}]}})"},
      {"null inside a key", R"({"version":2,"entries":{"p":[1,2,{"key":{"tonic":9,"minor":true,"corr":null,"gap":0.1,"tuning_cents":0}}]}})"},
      {"minor as number", R"({"version":2,"entries":{"p":[1,2,{"key":{"tonic":9,"minor":1,"corr":0.8,"gap":0.1,"tuning_cents":0}}]}})"},
      {"repeated key member", R"({"version":2,"entries":{"p":[1,2,{"key":null,"key":)" + key + "}]}}"},
      {"text after the value", R"({"version":2,"entries":{}} x)"},
      {"truncated", R"({"version":2,"entries":{"p":[1,2,{"key":nu)"},
      {"not JSON", "analysis"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(AnalysisCache::parse(c.text).ok()) << c.what;
}

// ---- lookup, insert, clear ---------------------------------------------------

TEST(AnalysisCache, LookupNeedsSizeAndTimeToMatch) {
  AnalysisCache c;
  const Analysis a{a_minor(), tempo_120()};
  c.insert("/s/kick.wav", 1000, 1700000000, a);
  EXPECT_EQ(c.lookup("/s/kick.wav", 1000, 1700000000), a);
  // The path comes as a temporary string here, so the lookup must go by its content and not by its
  // address.
  EXPECT_EQ(c.lookup(std::string("/s/kick.wav"), 1000, 1700000000), a);  // the same path text
  EXPECT_FALSE(c.lookup("/s/kick.wav", 1001, 1700000000));
  EXPECT_FALSE(c.lookup("/s/kick.wav", 1000, 1700000001));
  // Paths are compared as they are spelled: neither letter case nor a trailing slash is evened
  // out.
  EXPECT_FALSE(c.lookup("/s/Kick.wav", 1000, 1700000000));
  EXPECT_FALSE(c.lookup("/s/kick.wav/", 1000, 1700000000));
  // A changed file's entry stays until it is replaced.
  EXPECT_EQ(c.entries.size(), 1u);
  // A path has one entry at most, so this insert replaces the older size, time and analysis, and
  // the lookup with the old values fails from here on.
  c.insert("/s/kick.wav", 1001, 1700000005, Analysis{std::nullopt, tempo_120()});
  EXPECT_FALSE(c.lookup("/s/kick.wav", 1000, 1700000000));
  EXPECT_EQ(c.lookup("/s/kick.wav", 1001, 1700000005), (Analysis{std::nullopt, tempo_120()}));
}

TEST(AnalysisCache, EmptyAnalysesAreNeverStored) {
  AnalysisCache c;
  c.insert("/a.wav", 1, 1, Analysis{});
  EXPECT_TRUE(c.entries.empty());
  EXPECT_FALSE(c.dirty);

  c.insert("/b.wav", 1, 1, Analysis{{}, tempo_120()});
  // The insert before set the flag; it is cleared by hand so that the check below sees the effect
  // of the empty insert alone.
  c.dirty = false;
  c.insert("/b.wav", 2, 2, Analysis{});  // does not replace or remove
  EXPECT_FALSE(c.dirty);
  EXPECT_TRUE(c.lookup("/b.wav", 1, 1));
}

TEST(AnalysisCache, NonFinitePartsAreDroppedSoTheFileStaysReadable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  AnalysisCache c;
  // One value that is not finite drops the whole key result, while the tempo beside it is kept.
  c.insert("/a.wav", 1, 1, Analysis{KeyResult{0, false, nan, 0, 0}, tempo_120()});
  c.insert("/b.wav", 1, 1, Analysis{a_minor(), Tempo{inf, 0, 0}});
  // Both parts are dropped here, which leaves an empty analysis, and that is not stored at all.
  c.insert("/c.wav", 1, 1, Analysis{KeyResult{0, false, 0, 0, -inf}, Tempo{1, 2, nan}});
  EXPECT_EQ(c.lookup("/a.wav", 1, 1), (Analysis{std::nullopt, tempo_120()}));
  EXPECT_EQ(c.lookup("/b.wav", 1, 1), (Analysis{a_minor(), std::nullopt}));
  EXPECT_FALSE(c.lookup("/c.wav", 1, 1));
  // JSON has no spelling for NaN or infinity, and the reader refuses a null inside a key or tempo,
  // so one such value in the file would cost every entry.
  EXPECT_TRUE(AnalysisCache::parse(c.to_json()).ok());

  // Values that slipped in another way are written as absent, not as null fields.
  c.entries["/d.wav"] = CacheEntry{1, 1, Analysis{KeyResult{0, false, nan, 0, 0}, tempo_120()}};
  auto back = AnalysisCache::parse(c.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->entries.at("/d.wav").analysis, (Analysis{std::nullopt, tempo_120()}));
}

TEST(AnalysisCache, PathsThatAreNotTextAreNotCached) {
  AnalysisCache c;
  // The byte 0xFF never occurs in UTF-8, so this path cannot be written as JSON text and the
  // insert is ignored without marking a change.
  c.insert(std::string("/s/a\xFF.wav"), 1, 1, Analysis{a_minor(), {}});
  EXPECT_TRUE(c.entries.empty());
  EXPECT_FALSE(c.dirty);
  EXPECT_FALSE(c.lookup(std::string("/s/a\xFF.wav"), 1, 1));
  // These three bytes are the replacement character U+FFFD. The lookup proves that the path was
  // not stored under a repaired spelling, where two different files could meet.
  EXPECT_FALSE(c.lookup(std::string("/s/a\xEF\xBF\xBD.wav"), 1, 1));
}

// A cache of n entries in which entry i has the path /f/i, the size i and the time 0. The flag is
// cleared so that a test sees its own changes only. n must not exceed kAnalysisCacheLimit, or the
// inserts themselves would empty the cache on the way.
AnalysisCache cache_of(std::size_t n) {
  AnalysisCache c;
  for (std::size_t i = 0; i < n; ++i) c.insert("/f/" + std::to_string(i), i, 0, Analysis{{}, tempo_120()});
  c.dirty = false;
  return c;
}

TEST(AnalysisCache, TwentyThousandEntriesEmptyTheCacheOnTheNextInsert) {
  const Analysis a{a_minor(), {}};
  {
    AnalysisCache c = cache_of(kAnalysisCacheLimit);
    // The limit is checked before the entry goes in, so a full cache drops all it holds and ends
    // with the new entry alone.
    c.insert("/new.wav", 1, 1, a);
    EXPECT_EQ(c.entries.size(), 1u);
    EXPECT_TRUE(c.lookup("/new.wav", 1, 1));
    EXPECT_TRUE(c.dirty);
  }
  {
    AnalysisCache c = cache_of(kAnalysisCacheLimit);
    c.insert("/f/5", 5, 0, a);  // even replacing an existing path
    EXPECT_EQ(c.entries.size(), 1u);
  }
  {
    AnalysisCache c = cache_of(kAnalysisCacheLimit - 1);
    c.insert("/new.wav", 1, 1, a);
    // One below the limit there is still room: the cache may be exactly full, and it is the insert
    // after this one that would empty it.
    EXPECT_EQ(c.entries.size(), kAnalysisCacheLimit);
  }
  {
    AnalysisCache c = cache_of(kAnalysisCacheLimit - 1);
    c.insert("/f/7", 7, 0, a);
    // Replacing a path below the limit neither grows nor empties the cache.
    EXPECT_EQ(c.entries.size(), kAnalysisCacheLimit - 1);
    EXPECT_EQ(c.lookup("/f/7", 7, 0), a);
  }
  {
    AnalysisCache c = cache_of(kAnalysisCacheLimit);
    // A full cache is emptied even by an insert that stores nothing itself, and this leaves the
    // dirty flag unset.
    c.insert("/new.wav", 1, 1, Analysis{});
    EXPECT_TRUE(c.entries.empty());
    EXPECT_FALSE(c.dirty);
  }
}

TEST(AnalysisCache, ClearEmptiesAndMarksForSaving) {
  AnalysisCache c = cache_of(3);
  c.clear();
  EXPECT_TRUE(c.entries.empty());
  // cache_of left the flag cleared, so it is clear() that set it; without it the emptied cache
  // would never reach the file.
  EXPECT_TRUE(c.dirty);
  EXPECT_EQ(c.version, 2u);
  EXPECT_FALSE(c.lookup("/f/1", 1, 0));
}

// ---- the file ----------------------------------------------------------------

TEST(AnalysisCacheFile, SaveWritesOnlyWhenChangedAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Neither of the two folders exists yet, so the first real save has to create both.
  const auto file = dir.path() / "settings" / "nested" / "analysis_cache.json";

  AnalysisCache c;
  c.save_to(file);
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing changed, nothing written";

  c.insert("/s/a.wav", 10, 20, Analysis{a_minor(), tempo_120()});
  c.save_to(file);
  EXPECT_FALSE(c.dirty);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  // The lock file that guards saves from two windows stays; no temporary file does.
  EXPECT_EQ(names, (std::vector<std::string>{"analysis_cache.json", "analysis_cache.json.lock"}));
  EXPECT_EQ(read_file(file), c.to_json());

  AnalysisCache back = AnalysisCache::load_from(file);
  EXPECT_EQ(back.entries, c.entries);
  EXPECT_FALSE(back.dirty);

  // A clear is saved as an empty cache.
  back.clear();
  // A save merges with what the file holds, so the clear must be carried along as removals;
  // otherwise the entry on disk would come straight back.
  back.save_to(file);
  EXPECT_EQ(read_file(file), R"({"version":2,"entries":{}})");
}

TEST(AnalysisCacheFile, UnreadableFilesLoadAsEmpty) {
  TempDir dir;
  const std::string file = dir.str("analysis_cache.json");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"version 1", R"({"version":1,"entries":{"p":[1,2,{"key":null,"tempo":null}]}})"},
      {"two-element entry", R"({"version":2,"entries":{"p":[1,2]}})"},
      {"invalid UTF-8 outside strings", "{\"version\":2,\"entries\":{}}\xFF"},
      {"invalid UTF-8 in a path", "{\"version\":2,\"entries\":{\"a\xFF\":[1,2,{}]}}"},
      {"truncated", R"({"version":2,"entr)"},
  };
  for (const auto& c : cases) {
    // All cases share one file name, and each write replaces the bytes of the case before.
    write_file(file, c.bytes);
    AnalysisCache loaded = AnalysisCache::load_from(file);
    EXPECT_TRUE(loaded.entries.empty()) << c.what;
    EXPECT_FALSE(loaded.dirty) << c.what;
    EXPECT_EQ(read_file(file), c.bytes) << "a discarded file is not rewritten on load";
  }
  EXPECT_TRUE(AnalysisCache::load_from(dir.str("missing.json")).entries.empty());
  EXPECT_TRUE(AnalysisCache::load_from(dir.path()).entries.empty());  // a folder
}

TEST(AnalysisCacheFile, AFullCacheOfLongPathsIsWithinTheReadLimits) {
  TempDir dir;
  const auto file = dir.path() / "analysis_cache.json";
  AnalysisCache c;
  for (std::size_t i = 0; i < kAnalysisCacheLimit; ++i) {
    std::string path = "/" + std::to_string(i) + "/";
    // The number at the front keeps the paths distinct after the padding to 1000 bytes.
    path.resize(1000, 'x');
    c.insert(path, i, 1700000000, Analysis{a_minor(), tempo_120()});
  }
  c.save_to(file);
  // The paths alone come to 20,000 * 1000 = 20,000,000 bytes, a little under the 20,971,520 asked
  // for here; the other fields of the entries carry the file past it.
  EXPECT_GT(std::filesystem::file_size(file), std::uintmax_t{20} << 20);
  // If the reader's size limit were below what a full cache can write, this load would come back
  // empty.
  EXPECT_EQ(AnalysisCache::load_from(file).entries, c.entries);
}

TEST(AnalysisCacheFile, OversizedOrSpecialFilesLoadAsEmptyWithoutWaiting) {
  TempDir dir;
  const auto file = dir.path() / "analysis_cache.json";
  // 4 GiB in length with hardly any disk space behind it, so the size can be tested cheaply.
  ASSERT_TRUE(testing::make_sparse_file(file, off_t{4} << 30));
  AnalysisCache loaded;
  // The cache holds an entry before each load, so finding it empty afterwards proves that the load
  // replaced it.
  loaded.insert("/s/a.wav", 1, 2, Analysis{a_minor(), {}});
  const long growth = testing::peak_growth_mib([&] { loaded = AnalysisCache::load_from(file); });
  EXPECT_TRUE(loaded.entries.empty());
  // Less than 32 MiB of growth for a 4 GiB file shows that it is turned down without being read
  // into memory.
  EXPECT_LT(growth, 32);

  // mkfifo fails on a path that already exists, so the sparse file has to go first.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  loaded.insert("/s/a.wav", 1, 2, Analysis{a_minor(), {}});
  // A plain open of a FIFO for reading waits until somebody opens it for writing, which would hang
  // the program at start.
  EXPECT_TRUE(testing::returns_despite_fifo(file, [&] { loaded = AnalysisCache::load_from(file); }));
  EXPECT_TRUE(loaded.entries.empty());
}

TEST(AnalysisCacheFile, AFailedSaveKeepsTheCacheInMemory) {
  TempDir dir;
  write_file(dir.str("blocker"), "x");
  AnalysisCache c;
  c.insert("/s/a.wav", 1, 2, Analysis{a_minor(), {}});
  // The parent of the target is a regular file, so the folder cannot be created and the save fails
  // without touching that file.
  c.save_to(dir.path() / "blocker" / "analysis_cache.json");  // the folder is a file
  EXPECT_FALSE(c.dirty) << "not retried until the next change";
  EXPECT_TRUE(c.lookup("/s/a.wav", 1, 2));
  EXPECT_EQ(read_file(dir.str("blocker")), "x");
}

TEST(AnalysisCacheFile, TwoWindowsOnOneFileKeepEachOthersEntries) {
  TempDir dir;
  const auto file = dir.path() / "analysis_cache.json";
  const Analysis key_only{a_minor(), std::nullopt};
  const Analysis tempo_only{std::nullopt, tempo_120()};
  // No file exists yet, so both windows start empty and neither knows of the other's later
  // inserts.
  AnalysisCache a = AnalysisCache::load_from(file);
  AnalysisCache b = AnalysisCache::load_from(file);

  // Each window adds its own entry, and both add one for the same path: the
  // later save wins for that entry only.
  a.insert("/s/a.wav", 1, 1, key_only);
  a.insert("/s/both.wav", 5, 5, key_only);
  b.insert("/s/b.wav", 2, 2, tempo_only);
  b.insert("/s/both.wav", 5, 5, tempo_only);
  a.save_to(file);
  // The second save must read the file again and merge; writing its own memory alone would lose
  // /s/a.wav.
  b.save_to(file);
  AnalysisCache on_disk = AnalysisCache::load_from(file);
  EXPECT_EQ(on_disk.entries.size(), 3u);
  EXPECT_EQ(on_disk.lookup("/s/a.wav", 1, 1), key_only);
  EXPECT_EQ(on_disk.lookup("/s/b.wav", 2, 2), tempo_only);
  EXPECT_EQ(on_disk.lookup("/s/both.wav", 5, 5), tempo_only);
  // A save also takes in what the other window stored.
  EXPECT_EQ(b.lookup("/s/a.wav", 1, 1), key_only);

  // A window that changed nothing does not write.
  struct stat before {};
  // The inode tells whether the file was replaced: a save that renames a temporary file over the
  // old one leaves a different number.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  a.save_to(file);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Emptying the cache in one window removes what that window knew of; an
  // entry the other window stored meanwhile stays, and the other window's
  // later save does not bring the removed ones back.
  AnalysisCache c = AnalysisCache::load_from(file);
  c.clear();
  b.insert("/s/new.wav", 3, 3, key_only);
  c.save_to(file);
  // Cache b still holds the three older entries in memory, but its save applies just the pending
  // insert to the now empty file, which leaves one entry.
  b.save_to(file);
  on_disk = AnalysisCache::load_from(file);
  EXPECT_EQ(on_disk.entries.size(), 1u);
  EXPECT_EQ(on_disk.lookup("/s/new.wav", 3, 3), key_only);

  // A file that cannot be read is replaced by the window's own entries.
  write_file(file.string(), "{\"version\":2,");
  // The insert makes the cache dirty, without which the save would not write. As there is nothing
  // readable to merge with, all entries in memory go out, not just this one.
  a.insert("/s/c.wav", 4, 4, key_only);
  a.save_to(file);
  EXPECT_EQ(AnalysisCache::load_from(file).entries, a.entries);
}

TEST(AnalysisCacheFile, ASaveOnAWorkerKeepsWhatChangesMeanwhileAndTriesAgainAfterABusyLock) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "analysis_cache.json";
  const Analysis key_only{KeyResult{0, false, 0.9f, 0.1f, 0.0f}, std::nullopt};
  const Analysis tempo_only{std::nullopt, tempo_120()};
  AnalysisCache other;  // another window's entry, already in the file
  other.insert("/s/other.wav", 9, 9, key_only);
  other.save_to(file);

  AnalysisCache c;
  c.insert("/s/a.wav", 1, 1, key_only);
  c.insert("/s/gone.wav", 2, 2, key_only);
  // begin_save hands out the pending changes as a job and clears the flag. No second job is given
  // until end_save reports how the first one went.
  std::optional<CacheChanges> job = c.begin_save();
  ASSERT_TRUE(job);
  EXPECT_FALSE(c.dirty);
  EXPECT_FALSE(c.begin_save()) << "one save at a time";
  // Meanwhile, on the UI thread: one entry replaced and one new.
  c.insert("/s/a.wav", 1, 1, tempo_only);
  c.insert("/s/new.wav", 3, 3, key_only);

  // The lock is busy for the whole wait: nothing written, all pending again.
  {
    // The lock file is the cache file's name with .lock added, the one that saves take. It is
    // locked here through a second descriptor of the same process, so the lock must belong to the
    // open file and not to the process, or the save below would get it as well.
    const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(try_lock_whole_file(fd), LockResult::Locked);
    const std::string before = read_file(file.string());
    SaveLimits limits;
    // The deadline bounds the wait for the lock; without it the save could wait on a lock that
    // this very thread holds.
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    CacheEntries merged;
    EXPECT_EQ(save_cache_changes(file, *job, limits, &merged), SaveOutcome::Busy);
    EXPECT_EQ(read_file(file.string()), before);
    ::close(fd);
    c.end_save(SaveOutcome::Busy);
  }
  EXPECT_TRUE(c.dirty) << "a busy lock is tried again without waiting for another change";
  // The job's changes, a and gone, are joined with those made meanwhile, a and new. The path a was
  // in both and counts once.
  EXPECT_EQ(c.inserted, (std::unordered_set<std::string>{"/s/a.wav", "/s/gone.wav", "/s/new.wav"}));

  // Again, and this time it gets through while another change is made.
  job = c.begin_save();
  ASSERT_TRUE(job);
  // This insert comes after the job was taken, so it is not part of what is written and must stay
  // pending.
  c.insert("/s/late.wav", 4, 4, tempo_only);
  CacheEntries merged;
  ASSERT_EQ(save_cache_changes(file, *job, SaveLimits{}, &merged), SaveOutcome::Saved);
  c.end_save(SaveOutcome::Saved, std::move(merged));
  // The other window's entry came in, the late one stayed, and it alone is
  // still a change.
  EXPECT_EQ(c.entries.size(), 5u);
  EXPECT_EQ(c.lookup("/s/other.wav", 9, 9), key_only);
  EXPECT_EQ(c.lookup("/s/a.wav", 1, 1), tempo_only);
  EXPECT_EQ(c.lookup("/s/late.wav", 4, 4), tempo_only);
  EXPECT_TRUE(c.dirty);
  EXPECT_EQ(c.inserted, std::unordered_set<std::string>{"/s/late.wav"});
  // The file has other, a, gone and new; the late entry is in memory alone until the next save.
  EXPECT_EQ(AnalysisCache::load_from(file).entries.size(), 4u);
  c.save_to(file);
  EXPECT_EQ(AnalysisCache::load_from(file).entries, c.entries);

  // Emptied while a save is at work: what that save wrote goes with the next.
  c.insert("/s/b.wav", 5, 5, key_only);
  job = c.begin_save();
  ASSERT_TRUE(job);
  // The job was taken before the clear, so it still writes /s/b.wav to the file.
  c.clear();
  // The map was moved from above, which leaves its content unspecified; clearing it gives a known
  // state again.
  merged.clear();
  ASSERT_EQ(save_cache_changes(file, *job, SaveLimits{}, &merged), SaveOutcome::Saved);
  // The merged entries must not flow back into a cache that was emptied after the job began,
  // though they are now on disk and have to be removed by the next save.
  c.end_save(SaveOutcome::Saved, std::move(merged));
  EXPECT_TRUE(c.entries.empty());
  c.save_to(file);
  EXPECT_TRUE(AnalysisCache::load_from(file).entries.empty());
}

TEST(AnalysisCacheFile, LivesBesideTheConfiguration) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", nullptr);
  {
    // The inner scope ends this setting before the second half of the test, which needs a process
    // without any settings folder.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.str("cfg"));
    EXPECT_EQ(analysis_cache_path(), dir.path() / "cfg" / "quillendrift" / "analysis_cache.json");

    AnalysisCache c = AnalysisCache::load();
    EXPECT_TRUE(c.entries.empty());
    c.insert("/s/a.wav", 1, 2, Analysis{{}, tempo_120()});
    c.save();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "cfg" / "quillendrift" / "analysis_cache.json"));
    EXPECT_EQ(AnalysisCache::load().entries, c.entries);
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  // With neither variable there is no path at all; load then gives an empty cache and save does
  // nothing.
  EXPECT_FALSE(analysis_cache_path());
  AnalysisCache c;
  c.insert("/s/a.wav", 1, 2, Analysis{{}, tempo_120()});
  c.save();  // nowhere to write: ignored
  // The flag is cleared as after a failed save, so the program does not try again until the next
  // change.
  EXPECT_FALSE(c.dirty);
  EXPECT_TRUE(AnalysisCache::load().entries.empty());
}

}  // namespace
}  // namespace qd
