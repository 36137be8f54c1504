/*
 * Checks how tag texts and format facts are read from audio data, from single text helpers up to
 * whole files. Small byte builders assemble RIFF and AIFF chunks in memory; walk_chunk_bytes turns
 * these into ChunkTexts and a list of INFO entries, while lists of container tags go through
 * apply_container_tags into a TrackMeta. The MetaFiles tests then write real files into one shared
 * temporary directory and compare what read_track_meta reports, in several tests also with what
 * decode_file plays. They need ffmpeg, oggenc, metaflac, vorbiscomment and flac as runnable
 * programs. The interface language is shared state, so tests that compare error texts set it
 * first.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "decode/chunks.h"
#include "decode/decoder.h"
#include "decode/metadata.h"
#include "i18n/i18n.h"
#include "support/child_peak.h"
#include "support/misnamed.h"
#include "support/run_program.h"

using namespace qd;
using namespace std::string_literals;

namespace {

// ---- byte builders for RIFF and AIFF files ---------------------------------

std::string le32(std::uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 0x00020001 becomes the bytes 01 00 02 00.
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Highest byte first, as AIFF sizes and ID3v2.3 frame sizes are stored: 18 becomes 00 00 00 12 in
// hex.
std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * (3 - i)));
  return s;
}

// A chunk with its header and pad byte; `size` overrides the stated size.
std::string chunk(std::string_view id, std::string_view data, bool little = true,
                  std::optional<std::uint32_t> size = std::nullopt) {
  // The stated size leaves out the pad byte: "Kick 01" states 7 but takes 8 bytes after the
  // header. An overriding size changes the header alone, so a chunk can claim more than it holds.
  const auto n = size.value_or(static_cast<std::uint32_t>(data.size()));
  std::string out(id);
  out += little ? le32(n) : be32(n);
  out += data;
  // Padding follows the real data length, not the stated one, so whatever is appended next starts
  // at an even offset.
  if (data.size() % 2) out += '\0';
  return out;
}

// The size after the magic counts "WAVE" and the chunks but not the first eight bytes, so a file
// with no chunks states 4. It is written little-endian for any magic, "RIFX" included.
std::string wav(const std::vector<std::string>& chunks, std::string_view magic = "RIFF") {
  std::string body = "WAVE";
  for (const auto& c : chunks) body += c;
  return std::string(magic) + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// The form header is big-endian, and the chunks passed in must be too: callers build them with
// little = false, or the walk would misread their sizes.
std::string aiff(const std::vector<std::string>& chunks) {
  std::string body = "AIFF";
  for (const auto& c : chunks) body += c;
  return "FORM" + be32(static_cast<std::uint32_t>(body.size())) + body;
}

// An INFO sub-chunk (padded like any chunk).
std::string info(std::string_view id, std::string_view text) { return chunk(id, text); }

// The entries come from info() and are already padded, so they can simply be joined after the
// four-byte list type.
std::string list_info(const std::vector<std::string>& subs) {
  std::string data = "INFO";
  for (const auto& s : subs) data += s;
  return chunk("LIST", data);
}

// Fills with NUL up to n bytes, and cuts a longer text to n, so a field keeps its fixed width
// either way.
std::string padded(std::string_view s, std::size_t n) {
  std::string out(s);
  out.resize(n, '\0');
  return out;
}

// The fixed fields take 256 + 32 + 32 + 10 + 8 = 338 bytes. A larger total adds NUL bytes after
// them, and a smaller one cuts into the time: 337 loses its last byte.
std::string bext(std::string_view desc, std::string_view orig, std::string_view ref, std::string_view date,
                 std::string_view time, std::size_t total = 602) {
  std::string d = padded(desc, 256) + padded(orig, 32) + padded(ref, 32) + padded(date, 10) + padded(time, 8);
  d.resize(total, '\0');
  return chunk("bext", d);
}

// The tempo is the last four bytes of a 24-byte chunk, at offset 20. Its bits are copied into an
// integer first so that le32 can store them little-endian on any host.
std::string acid(float tempo) {
  std::string d(24, '\0');
  std::uint32_t bits;
  std::memcpy(&bits, &tempo, 4);
  d.replace(20, 4, le32(bits));
  return chunk("acid", d);
}

// States `count` cue points but holds at most three 24-byte entries, so cue(99999) has 4 + 72
// bytes of data. The count expected by the tests therefore has to come from the first field, not
// from the chunk's length.
std::string cue(std::uint32_t count) { return chunk("cue ", le32(count) + std::string(24 * std::min(count, 3u), '\0')); }

std::string ixml(std::string_view body) { return chunk("iXML", "<BWFXML>"s + std::string(body) + "</BWFXML>"); }

// PCM format for the hand-built files: the first word packs format 1 with two channels, the last
// one a block of 4 bytes with 16 bits per sample. The byte rate agrees: 44100 * 4 = 176400.
const std::string kFmt = chunk("fmt ", le32(0x00020001) + le32(44100) + le32(176400) + le32(0x00100004));

}  // namespace

// ---- text helpers -----------------------------------------------------------

TEST(TagText, DecodesUtf8OrLatin1AndStripsNulAndWhiteSpace) {
  // Inputs with a NUL need the `s` suffix, since a plain literal would end at the first NUL when
  // turned into a string. The literal is split before "e" because a hex escape would otherwise
  // take that letter as another digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},  // not UTF-8: each byte one Latin-1 character
      {"Title\0\0\0\0"s, "Title"},
      {"\0 \0 Gr\xC3\xBC\xC3\x9F" "e\xC2\xA0\0\t"s, "Gr\xC3\xBC\xC3\x9F" "e"},
      {"a\0b"s, "a\0b"s},  // inner NUL stays
      {"\0\0"s, ""},
      {"Caf\xE9 \xA0", "Caf\xC3\xA9"},  // Latin-1 NBSP at the end is trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(tag_text(c.in), c.out) << c.in;
}

TEST(TagText, NormalizeWhitespaceJoinsWithSingleSpaces) {
  // The three bytes E3 80 80 are U+3000, the ideographic space, so runs of white space are joined
  // by character and not just for ASCII.
  EXPECT_EQ(normalize_whitespace("  a\r\n\tb \xE3\x80\x80 c  "), "a b c");
  EXPECT_EQ(normalize_whitespace(" \n "), "");
}

// ---- the tag pass -------------------------------------------------------------

namespace {

// The key is needed twice in one call, as the name in the file and as the standard name. Moving
// from a copy keeps `key` intact whatever order the arguments are evaluated in.
ContainerTag generic(std::string key, std::string value) {
  std::string k = key;
  return make_container_tag(std::move(k), key, std::move(value));
}

// Gives the tag no standard name, unlike generic(). The precedence tests rely on this difference:
// a raw tag fills a field that is still empty but does not replace a standard one.
ContainerTag raw(std::string key, std::string value) { return make_container_tag(std::move(key), "", std::move(value)); }

// Starts from an empty TrackMeta, so the result depends on the given tags and their order alone.
TrackMeta pass(const std::vector<ContainerTag>& tags) {
  TrackMeta m;
  apply_container_tags(tags, m);
  return m;
}

}  // namespace

TEST(TagPass, PrecedenceAndDuplicates) {
  // The rule differs by field: the last standard title wins, even when empty, while the first
  // date, the first key and the first non-blank comment stay. The artist beats the album artist in
  // either order. Years are cut by characters, not bytes: five two-byte letters leave four, which
  // is eight bytes. "03/12" loses both its leading zero and the total.
  struct Case {
    const char* what;
    std::vector<ContainerTag> tags;
    MetaText field;
    std::string expect;
  } cases[] = {
      {"album artist alone", {generic("album_artist", "AA")}, MetaText::Artist, "AA"},
      {"artist after album artist", {generic("album_artist", "AA"), generic("artist", "A")}, MetaText::Artist, "A"},
      {"artist before album artist", {generic("artist", "A"), generic("album_artist", "AA")}, MetaText::Artist, "A"},
      {"later title wins", {generic("title", "one"), generic("TITLE", "two")}, MetaText::Title, "two"},
      {"empty later title clears", {generic("title", "one"), generic("title", "")}, MetaText::Title, ""},
      {"standard beats earlier raw", {raw("TIT2", "raw"), generic("title", "std")}, MetaText::Title, "std"},
      {"raw only fills", {generic("title", "std"), raw("TIT2", "raw")}, MetaText::Title, "std"},
      {"first non-blank comment", {generic("comment", " \n "), generic("comment", "a \n b"), generic("comment", "c")},
       MetaText::Comment, "a b"},
      {"date gives four characters", {generic("date", "2019-05-04")}, MetaText::Year, "2019"},
      {"short date taken whole", {generic("date", "19")}, MetaText::Year, "19"},
      {"date counts characters", {generic("date", "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC")}, MetaText::Year,
       "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC"},
      {"first date wins", {generic("date", "2001"), generic("date", "2002"), raw("YEAR", "2003")}, MetaText::Year,
       "2001"},
      {"raw year key", {raw("TYER", "1999-x")}, MetaText::Year, "1999"},
      {"track n/m", {generic("track", "03/12")}, MetaText::Track, "3"},
      {"track without number", {generic("track", "A1")}, MetaText::Track, ""},
      {"raw track key fills", {raw("ITRK", " 7 ")}, MetaText::Track, "7"},
      {"initialkey upper-cased for lookup", {raw("initialkey", "Am")}, MetaText::Key, "Am"},
      {"first key wins", {raw("TKEY", "C"), raw("KEY", "D")}, MetaText::Key, "C"},
      {"unknown key ignored", {raw("COMPOSER", "x")}, MetaText::Title, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(meta_text(pass(c.tags), c.field), c.expect) << c.what;
}

TEST(TagPass, TypedValues) {
  // These tags are filled in by hand instead of by make_container_tag, to reach values that are
  // not plain text.
  ContainerTag year;
  year.key = "TORY";
  // No text value is set here; the year has to come from std_number.
  year.std = StdTag::OriginalRecordingYear;
  year.std_number = 1987;
  ContainerTag number;
  number.key = "TRCK";
  number.value_kind = ContainerTag::ValueKind::Integer;
  number.integer = -4;
  ContainerTag blob;
  blob.key = "TITLE";
  // A value that is neither text nor a number gives nothing, so the title stays empty although the
  // key matches.
  blob.value_kind = ContainerTag::ValueKind::Other;
  const TrackMeta m = pass({year, number, blob});
  EXPECT_EQ(m.year, "1987");
  EXPECT_EQ(m.track, "-4");
  EXPECT_EQ(m.title, "");
}

TEST(TagPass, VorbisCommentFieldsOneTagEach) {
  // Names are repeated in different letter case, and blank, empty and picture fields are mixed in,
  // so that both the filtering and the later precedence rules show in one list.
  const std::vector<VorbisComment> fields = {
      {"TITLE", "First"},       {"title", "Second"},   {"COMMENT", " "},          {"Comment", "c1"},
      {"COMMENT", "c2"},        {"ALBUMARTIST", "AA"}, {"ALBUM", "x;y"},          {"TRACKNUMBER", "3/12"},
      {"DESCRIPTION", "d"},     {"GENRE", ""},         {"METADATA_BLOCK_PICTURE", "AAAA"}, {"INITIALKEY", "Am"},
      {"DATE", "2019-05-04"},   {"GENRE", "Ambient"},
  };
  const std::vector<ContainerTag> tags = vorbis_comment_tags(fields);
  // Of the 14 fields the empty GENRE and the picture are dropped, which leaves 12. The blank
  // COMMENT is kept here and passed over later by the tag pass. A wrong count stops the test
  // before tags[1] is read.
  ASSERT_EQ(tags.size(), fields.size() - 2);  // no empty value, no picture
  EXPECT_EQ(tags[1].key, "title");  // the name as written
  const TrackMeta m = pass(tags);
  EXPECT_EQ(m.title, "Second");
  // The blank comment is skipped and "c1" taken; "c2" and the DESCRIPTION come too late.
  EXPECT_EQ(m.comment, "c1");
  EXPECT_EQ(m.artist, "AA");
  EXPECT_EQ(m.album, "x;y");
  EXPECT_EQ(m.track, "3");
  EXPECT_EQ(m.key, "Am");
  EXPECT_EQ(m.year, "2019");
  EXPECT_EQ(m.genre, "Ambient");

  // The album artist only stands in for a missing artist; DESCRIPTION is a
  // comment like COMMENT.
  const TrackMeta n = pass(vorbis_comment_tags({{"ALBUMARTIST", "AA"}, {"ARTIST", "A"}, {"DESCRIPTION", " d  e "}}));
  // ARTIST replaces the album artist although it comes after it, and the comment has its inner run
  // of spaces joined.
  EXPECT_EQ(n.artist, "A");
  EXPECT_EQ(n.comment, "d e");
}

// ---- chunk walk ---------------------------------------------------------------

TEST(ChunkWalk, InfoList) {
  const auto scan = walk_chunk_bytes(wav({kFmt, list_info({info("INAM", "Kick 01"), info("ICMT", "a comment"),
                                                           info("IART", "Someone"), info("ICRD", "2021-02-03"),
                                                           info("IPRT", "5")})}));
  EXPECT_EQ(scan.format, ChunkFormat::Wav);
  EXPECT_EQ(scan.texts.title, "Kick 01");  // odd length 7: the pad byte is skipped
  EXPECT_EQ(scan.texts.artist, "Someone");
  EXPECT_EQ(scan.texts.year, "2021");
  EXPECT_EQ(scan.texts.track, "5");
  EXPECT_EQ(scan.texts.comment, "");  // ICMT is not taken by the walk
  // Entries are indexed in file order below, so a wrong count must stop the test here.
  ASSERT_EQ(scan.info.size(), 5u);    // but every entry is listed for the tag pass
  EXPECT_EQ(scan.info[1].id, "ICMT");
  EXPECT_EQ(scan.info[1].text, "a comment");
}

TEST(ChunkWalk, DamagedInfoListStaysInsideItsChunk) {
  // IART claims 100 bytes but the list ends after 6: cut at the chunk's end,
  // and the following cue chunk is still read.
  std::string data = "INFO" + info("INAM", "\xE9t\xE9") + "IART" + le32(100) + "Abcdef";
  // The size of the LIST chunk itself is right; the false one is inside it. The walk can therefore
  // step from the LIST header to the cue chunk, whatever the entry claims.
  const auto scan = walk_chunk_bytes(wav({chunk("LIST", data), cue(2)}));
  EXPECT_EQ(scan.texts.title, "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(scan.texts.artist, "Abcdef");
  EXPECT_EQ(scan.texts.cues, "2");

  // A LIST of fewer than 12 bytes, or not INFO, is not read.
  EXPECT_TRUE(walk_chunk_bytes(wav({chunk("LIST", "INFOINAM")})).info.empty());
  // This list has 14 bytes, enough for the list type and one entry header (4 + 8 = 12), so it is
  // its type "adtl" that keeps it from being read.
  EXPECT_TRUE(walk_chunk_bytes(wav({chunk("LIST", "adtl" + info("INAM", "x"))})).info.empty());
}

TEST(ChunkWalk, AcidAndCue) {
  // Tempos of 20 and 400 still count, while 0, 500 and NaN leave the text empty. Cue counts run
  // from 1 to 99999; 0 and 100000 give no text. An acid chunk of 23 bytes ends one byte before the
  // tempo does.
  struct Case {
    std::string chunk;
    std::string bpm, cues;
  } cases[] = {
      {acid(128.0f), "128", ""},    {acid(127.46f), "127.5", ""}, {acid(0.0f), "", ""},
      {acid(500.0f), "", ""},       {acid(20.0f), "20", ""},      {acid(400.0f), "400", ""},
      {acid(NAN), "", ""},          {cue(0), "", ""},             {cue(12), "", "12"},
      {cue(99999), "", "99999"},    {cue(100000), "", ""},
      {chunk("acid", std::string(23, '\0')), "", ""},  // too short
  };
  for (const auto& c : cases) {
    // Every case gets a fresh walk over a WAV with just the format chunk and the chunk under test,
    // so no earlier text can fill the field.
    const auto t = walk_chunk_bytes(wav({kFmt, c.chunk})).texts;
    EXPECT_EQ(t.bpm, c.bpm);
    EXPECT_EQ(t.cues, c.cues);
  }
}

TEST(ChunkWalk, Bext) {
  // One byte short of the 338 bytes of fixed fields, the chunk is ignored as a whole: not even the
  // description, which is complete, is taken.
  EXPECT_EQ(walk_chunk_bytes(wav({bext("desc", "o", "r", "2020-01-01", "10:11:12", 337)})).texts,
            ChunkTexts{});
  // 338 bytes is the shortest bext chunk that is read. White space in the description is joined,
  // the Latin-1 byte E9 becomes UTF-8, and date and time are put together with one space.
  const auto t = walk_chunk_bytes(wav({bext(" Rain \r\n on   roof ", "Orig", "Ref\xE9", "2020-01-01", "10:11:12", 338)}))
                     .texts;
  EXPECT_EQ(t.comment, "Rain on roof");
  EXPECT_EQ(t.originator, "Orig");
  EXPECT_EQ(t.originator_ref, "Ref\xC3\xA9");
  EXPECT_EQ(t.origin_time, "2020-01-01 10:11:12");
  // An empty date and time give an empty origination time, not " ".
  EXPECT_EQ(walk_chunk_bytes(wav({bext("", "", "", "", "")})).texts.origin_time, "");
}

TEST(IXml, Elements) {
  // Entities are decoded once, so "&amp;amp;" gives "&amp;" and not "&", and numeric ones such as
  // "&#38;" stay as written. CR and LF become one space each, which leaves two in "a  b". A blank
  // element, one with attributes, one without an end tag and one in other letter case count as
  // absent. A stray end tag in front does not hide the first real element.
  struct Case {
    std::string doc, name;
    std::optional<std::string> expect;
  } cases[] = {
      {"<NOTE>Rain &amp;amp; thunder</NOTE>", "NOTE", "Rain &amp; thunder"},
      {"<NOTE>&lt;a&gt; &quot;b&quot; &apos;c&apos; &#38;</NOTE>", "NOTE", "<a> \"b\" 'c' &#38;"},
      {"<NOTE> a\r\nb </NOTE>", "NOTE", "a  b"},
      {"<NOTE>  </NOTE>", "NOTE", std::nullopt},
      {"<NOTE id=\"1\">x</NOTE>", "NOTE", std::nullopt},
      {"<NOTE>x", "NOTE", std::nullopt},
      {"<note>x</note>", "NOTE", std::nullopt},
      {"</NOTE><NOTE>first</NOTE><NOTE>second</NOTE>", "NOTE", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(ixml_element(c.doc, c.name), c.expect) << c.doc;

  // The order of the names decides, not the order in the document: BPM is asked for first and wins
  // although TEMPO stands before it.
  EXPECT_EQ(ixml_first_of("<TEMPO>90</TEMPO><BPM>100</BPM>", {"BPM", "TEMPO"}), "100");
  EXPECT_EQ(ixml_first_of("<X>1</X>", {"BPM", "TEMPO"}), std::nullopt);
  // The first argument is a note that was already found; BWF_DESCRIPTION is a fallback for when
  // there is none.
  EXPECT_EQ(ixml_description(std::nullopt, "<BWF_DESCRIPTION>d</BWF_DESCRIPTION>"), "d");
  EXPECT_EQ(ixml_description("n", "<BWF_DESCRIPTION>d</BWF_DESCRIPTION>"), "n");
}

TEST(ChunkWalk, IXmlFillsAndChunkOrderDecides) {
  const std::string x = ixml(
      "<NOTE>a\r\nb</NOTE><TEMPO>120.000</TEMPO><BWF_ORIGINATOR>IX</BWF_ORIGINATOR>"
      "<BWF_ORIGINATOR_REFERENCE>IXR</BWF_ORIGINATOR_REFERENCE><BWF_ORIGINATION_TIME>09:00:00</BWF_ORIGINATION_TIME>");
  auto t = walk_chunk_bytes(wav({x})).texts;
  // The element reader alone would give two spaces here, one for CR and one for LF. The walk joins
  // white space afterwards, as it does for the bext description.
  EXPECT_EQ(t.comment, "a b");
  // The tempo text is kept as written, with its zeros; it does not pass through the rounding used
  // for the binary acid tempo.
  EXPECT_EQ(t.bpm, "120.000");
  EXPECT_EQ(t.originator, "IX");
  EXPECT_EQ(t.originator_ref, "IXR");
  // Without a date the time stands alone, with no space in front.
  EXPECT_EQ(t.origin_time, "09:00:00");

  // bext after iXML replaces the originator fields and the description.
  t = walk_chunk_bytes(wav({x, bext("B", "BO", "", "", "")})).texts;
  EXPECT_EQ(t.comment, "B");
  EXPECT_EQ(t.originator, "BO");
  // The empty reference in bext overwrites the "IXR" that iXML had set: a later bext replaces even
  // with nothing.
  EXPECT_EQ(t.originator_ref, "");
  // iXML after bext only adds what bext left empty.
  t = walk_chunk_bytes(wav({bext("", "BO", "", "", ""), x})).texts;
  // The bext description was empty, so the note may fill the comment; the originator from bext
  // stays.
  EXPECT_EQ(t.comment, "a b");
  EXPECT_EQ(t.originator, "BO");
  EXPECT_EQ(t.originator_ref, "IXR");  // set (empty) by bext, so iXML fills it
  // acid and iXML tempo: the first one stays.
  EXPECT_EQ(walk_chunk_bytes(wav({acid(98.47f), x})).texts.bpm, "98.5");
  EXPECT_EQ(walk_chunk_bytes(wav({x, acid(98.47f)})).texts.bpm, "120.000");
}

TEST(ChunkWalk, AiffNameAndAuth) {
  // The bext chunk holds 400 bytes, more than the 338 a WAV file would need, so the empty comment
  // comes from the file type and not from the chunk being too short.
  auto t = walk_chunk_bytes(aiff({chunk("COMM", std::string(18, '\0'), false), chunk("NAME", "Snare", false),
                                  chunk("AUTH", "Me", false), chunk("bext", std::string(400, 'x'), false)}))
               .texts;
  EXPECT_EQ(t.title, "Snare");  // odd-length NAME: pad byte skipped before AUTH
  EXPECT_EQ(t.artist, "Me");
  EXPECT_EQ(t.comment, "");  // WAV chunks mean nothing in AIFF
  // A later empty NAME still sets.
  t = walk_chunk_bytes(aiff({chunk("NAME", "A", false), chunk("NAME", "", false)})).texts;
  EXPECT_EQ(t.title, "");
  // ...and NAME means nothing in WAV.
  EXPECT_EQ(walk_chunk_bytes(wav({chunk("NAME", "A")})).texts.title, "");
}

TEST(ChunkWalk, HeadersDecide) {
  EXPECT_EQ(walk_chunk_bytes(wav({cue(3)}, "RF64")).texts.cues, "3");
  EXPECT_EQ(walk_chunk_bytes(wav({cue(3)}, "RIFX")).format, ChunkFormat::None);
  std::string aifc = aiff({chunk("NAME", "c", false)});
  // The form type sits at offset 8, after "FORM" and its size. The new type has the same length,
  // so the sizes stay right.
  aifc.replace(8, 4, "AIFC");
  EXPECT_EQ(walk_chunk_bytes(aifc).texts.title, "c");
  EXPECT_EQ(walk_chunk_bytes("RIFF").format, ChunkFormat::None);
  EXPECT_EQ(walk_chunk_bytes("").format, ChunkFormat::None);
}

TEST(ChunkWalk, Limits) {
  // 400 chunk headers are read; a bext chunk as the 401st is not.
  std::vector<std::string> chunks(399, chunk("junk", "ab"));
  // With 399 junk chunks in front, cue is the 400th chunk and still read, and bext is the 401st.
  chunks.push_back(cue(4));
  chunks.push_back(bext("late", "", "", "", ""));
  auto t = walk_chunk_bytes(wav(chunks)).texts;
  EXPECT_EQ(t.cues, "4");
  EXPECT_EQ(t.comment, "");
  // One junk chunk less makes bext the 400th, which proves that its place and not its content kept
  // it out.
  chunks.erase(chunks.begin());
  EXPECT_EQ(walk_chunk_bytes(wav(chunks)).texts.comment, "late");

  // A used chunk over 0x3FFFFF bytes is skipped unread; the walk goes on.
  const std::string big = "INFO" + info("INAM", "big") + std::string(kMaxChunkRead, 'x');
  t = walk_chunk_bytes(wav({chunk("LIST", big), cue(5)})).texts;
  EXPECT_EQ(t.title, "");
  EXPECT_EQ(t.cues, "5");
  // "INFO" takes 4 bytes and the padded INAM entry 12, so this data is exactly kMaxChunkRead bytes
  // long: the limit itself is still read. The list above has 16 bytes more.
  const std::string fits = "INFO" + info("INAM", "fits") + std::string(kMaxChunkRead - 16, 'x');
  EXPECT_EQ(walk_chunk_bytes(wav({chunk("LIST", fits)})).texts.title, "fits");

  // Sizes beyond the file end the walk; what came before stands.
  t = walk_chunk_bytes(wav({cue(6), chunk("data", "", true, 0xFFFFFFFF), acid(100.0f)})).texts;
  EXPECT_EQ(t.cues, "6");
  EXPECT_EQ(t.bpm, "");
  std::string cut = wav({cue(7), bext("d", "", "", "", "")});
  // The bext chunk now states 602 bytes but has 502 left. The fixed fields are still complete, yet
  // a chunk running past the end is not read at all.
  cut.resize(cut.size() - 100);
  t = walk_chunk_bytes(cut).texts;
  EXPECT_EQ(t.cues, "7");
  EXPECT_EQ(t.comment, "");
}

TEST(ChunkWalk, FileMatchesMemory) {
  // The data chunk is long and has an odd size, so the walk over the file must skip both its
  // content and its pad byte to find the bext, cue and acid chunks behind it.
  const std::string bytes = wav({kFmt, list_info({info("INAM", "T")}), chunk("data", std::string(100001, '\1')),
                                 bext("D", "O", "R", "2001-01-01", "01:02:03"), cue(9), acid(140.0f)});
  const qd::testing::TempDir tmp;
  const std::string path = tmp.file("walk.wav");
  qd::testing::write_bytes(path, bytes);
  const auto from_file = walk_chunk_file(path);
  const auto from_memory = walk_chunk_bytes(bytes);
  EXPECT_EQ(from_file.texts, from_memory.texts);
  EXPECT_EQ(from_file.texts.bpm, "140");
  EXPECT_EQ(from_file.texts.comment, "D");
  // A file that cannot be opened looks like one of unknown format; the walk gives no error of its
  // own.
  EXPECT_EQ(walk_chunk_file("/nonexistent/x.wav").format, ChunkFormat::None);
}

TEST(BpmText, RoundsToWholeOrOneDecimal) {
  // Rounds to one decimal with halves away from zero, then drops a zero decimal: 119.97 becomes
  // 120.0 and so "120", 127.25 becomes "127.3" and -3.25 becomes "-3.3". A value rounding to zero
  // has no minus sign, and infinity gives no text. Negative values show that no tempo range is
  // applied here.
  struct Case {
    float tempo;
    const char* text;
  } cases[] = {
      {128.0f, "128"}, {119.97f, "120"}, {127.46f, "127.5"}, {98.47f, "98.5"}, {127.25f, "127.3"},
      {120.04f, "120"}, {120.06f, "120.1"}, {-3.25f, "-3.3"}, {-0.01f, "0"}, {INFINITY, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bpm_text(c.tempo), c.text) << c.tempo;
}

// ---- whole files written by ffmpeg ------------------------------------------

namespace {

bool run_ffmpeg(std::vector<std::string> args) { return qd::testing::ffmpeg(std::move(args)) == 0; }

// All tests of this fixture share one directory, created once for the suite. File names must
// differ between tests, since mkfifo and copy_file fail on a name that already exists.
class MetaFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new qd::testing::TempDir;
    dir_ = tmp_->path().string();
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  // A 0.1 s stereo sine at 44.1 kHz (4410 frames) written with `opts`.
  static std::string make(const std::string& name, std::vector<std::string> opts) {
    // ffmpeg applies options to the next file named, so `opts` must stand between the input and
    // the output path to act on the output.
    const std::string path = dir_ + "/" + name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=f=440:d=0.1:r=44100", "-ac", "2"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(path);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
    // failure the path is still returned, and the caller's own checks fail on it.
    EXPECT_TRUE(run_ffmpeg(args)) << "ffmpeg could not write " << name;
    return path;
  }

  static inline qd::testing::TempDir* tmp_ = nullptr;
  static inline std::string dir_;
};

}  // namespace

TEST_F(MetaFiles, OneReadPerContainer) {
  struct Case {
    std::string name;
    std::vector<std::string> opts;
    TrackMeta expect;  // texts and format facts; frames checked separately
    // False for MP3, where the frame count may differ from the 4410 written by up to 2048.
    bool exact_frames = true;
  };
  // Fills in the facts shared by the cases. The bit depth is a parameter because the lossy
  // formats, MP3 and Vorbis, are expected to report none.
  auto meta = [](std::optional<std::uint32_t> bits, auto&& fill) {
    TrackMeta m;
    m.frames = 4410;
    m.channels = 2;
    m.sample_rate = 44100;
    m.bits_per_sample = bits;
    fill(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"tags.wav",
       {"-c:a", "pcm_s16le", "-metadata", "title=Wav Title", "-metadata", "comment=tag comment", "-metadata",
        "date=2019-05-04", "-metadata", "track=3/12", "-metadata", "description=bext desc", "-metadata",
        "originator=Orig", "-write_bext", "1"},
       meta(16u,
            [](TrackMeta& m) {
              m.title = "Wav Title";
              m.comment = "tag comment";  // the tag comment wins over the bext description
              m.year = "2019";
              m.track = "3";
              m.originator = "Orig";
            })},
      {"bext.wav",
       {"-c:a", "pcm_s24le", "-metadata", "description=bext  only", "-write_bext", "1"},
       meta(24u, [](TrackMeta& m) { m.comment = "bext only"; })},
      {"tags.aiff",
       {"-c:a", "pcm_s16be", "-metadata", "title=Aiff Title", "-metadata", "author=Someone"},
       meta(16u,
            [](TrackMeta& m) {
              m.title = "Aiff Title";
              m.artist = "Someone";  // from the AUTH chunk
            })},
      {"tags.flac",
       {"-metadata", "title=Flac", "-metadata", "album_artist=AA", "-metadata", "INITIALKEY=Am", "-metadata",
        "date=2020-01-01", "-metadata", "comment=  two\n lines "},
       meta(16u,
            [](TrackMeta& m) {
              m.title = "Flac";
              m.artist = "AA";
              m.key = "Am";
              m.year = "2020";
              m.comment = "two lines";
            })},
      {"tags.mp3",
       {"-c:a", "libmp3lame", "-metadata", "title=Mp3", "-metadata", "TKEY=F#m", "-metadata", "album_artist=AA",
        "-metadata", "artist=A", "-metadata", "genre=Ambient"},
       meta(std::nullopt,
            [](TrackMeta& m) {
              m.title = "Mp3";
              m.key = "F#m";
              m.artist = "A";
              m.genre = "Ambient";
            }),
       false},
      {"tags.ogg",
       {"-c:a", "libvorbis", "-metadata", "title=Ogg", "-metadata", "initialkey=Am", "-metadata", "album=Alb"},
       meta(std::nullopt,
            [](TrackMeta& m) {
              m.title = "Ogg";
              m.key = "Am";
              m.album = "Alb";
            })},
      {"tags.m4a",
       {"-c:a", "alac", "-metadata", "title=M4a", "-metadata", "artist=X", "-metadata", "track=7"},
       meta(16u,
            [](TrackMeta& m) {
              m.title = "M4a";
              m.artist = "X";
              m.track = "7";
            })},
      {"tags.mka", {"-c:a", "pcm_s24le", "-metadata", "title=Mka"}, meta(24u, [](TrackMeta& m) { m.title = "Mka"; })},
      {"plain.caf", {"-c:a", "pcm_s16le"}, meta(16u, [](TrackMeta&) {})},
  };
  for (const auto& c : cases) {
    const auto r = read_track_meta(make(c.name, c.opts));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    TrackMeta got = *r;
    if (!c.exact_frames) {
      ASSERT_TRUE(got.frames.has_value()) << c.name;
      EXPECT_NEAR(double(*got.frames), 4410.0, 2048.0) << c.name;
      // The count was checked with its tolerance above. Taking over the expected one lets the
      // comparison of the whole struct below cover everything else.
      got.frames = c.expect.frames;
    }
    EXPECT_EQ(got, c.expect) << c.name;
    // Compares the texts again one by one, so that a failure names the field that differs.
    for (std::size_t i = 0; i < kMetaTextCount; ++i)
      EXPECT_EQ(meta_text(got, MetaText(i)), meta_text(c.expect, MetaText(i))) << c.name << " " << kMetaTextNames[i];
  }
}

TEST_F(MetaFiles, WavTagsComeFromInfoNotFromBext) {
  // bext after the INFO list: the decoder's own tag reading would turn its
  // description into the comment and its date into the year.
  const std::string path = dir_ + "/order.wav";
  {
    // The format chunk has to come before the audio data. The INFO list has a comment but no date,
    // so a year could only come from the bext date.
    const std::string bytes = wav({kFmt, list_info({info("INAM", "T"), info("ICMT", "tag comment")}),
                                   bext("bext desc", "O", "", "2001-02-03", "04:05:06"),
                                   chunk("data", std::string(16, '\0'))});
    qd::testing::write_bytes(path, bytes);
  }
  const auto r = read_track_meta(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "T");
  EXPECT_EQ(r->comment, "tag comment");
  EXPECT_EQ(r->year, "");
  EXPECT_EQ(r->originator, "O");
  EXPECT_EQ(r->origin_time, "2001-02-03 04:05:06");
  // 16 bytes of audio at 4 bytes per frame.
  EXPECT_EQ(r->frames, 4u);
  EXPECT_EQ(r->bits_per_sample, 16u);
}

TEST_F(MetaFiles, WavId3ChunkCountsWhenNoInfoOrBext) {
  // An ID3v2.3 tag with one TIT2 frame, as taggers put into an "id3 " chunk.
  auto id3 = [](std::string_view title) {
    // The leading zero byte states the text encoding, Latin-1, and counts toward the frame size.
    // The `s` suffix keeps it from ending the literal.
    const std::string text = "\x00"s + std::string(title);
    const std::string frame = "TIT2" + be32(static_cast<std::uint32_t>(text.size())) + "\0\0"s + text;
    const auto n = static_cast<std::uint32_t>(frame.size());
    // The tag size is stored with seven bits per byte, the top bit clear: 200 would be 0, 0, 1,
    // 72, since 128 + 72 = 200. The frame size above is a plain 32-bit number in ID3v2.3, so the
    // two cannot share a builder.
    const std::string size = {char(n >> 21 & 0x7f), char(n >> 14 & 0x7f), char(n >> 7 & 0x7f), char(n & 0x7f)};
    return chunk("id3 ", "ID3\x03\x00\x00"s + size + frame);
  };
  const std::string data = chunk("data", std::string(16, '\0'));
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string title, comment;
  };
  // The audio and the ID3 chunk are the same in all three cases. With bext present the title stays
  // empty: the ID3 tag is left out as a whole, not used to fill the gaps.
  const std::vector<Case> cases = {
      {"id3_only.wav", {kFmt, data, id3("Id3 Title")}, "Id3 Title", ""},
      {"id3_info.wav", {kFmt, list_info({info("INAM", "Info Title")}), data, id3("Id3 Title")}, "Info Title", ""},
      {"id3_bext.wav", {kFmt, bext("desc", "", "", "", ""), data, id3("Id3 Title")}, "", "desc"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    qd::testing::write_bytes(path, wav(c.chunks));
    const auto r = read_track_meta(path);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->title, c.title) << c.name;
    EXPECT_EQ(r->comment, c.comment) << c.name;
  }
}

TEST_F(MetaFiles, ExtensionDecidesWhetherChunksAreWalked) {
  // The same WAV bytes under another name: INFO tags still read (the
  // container is RIFF), the bext chunk walk is not.
  const std::string wav_path = make("walk.wav", {"-c:a", "pcm_s16le", "-metadata", "title=T", "-metadata",
                                                 "description=D", "-write_bext", "1"});
  const std::string other = dir_ + "/walk.mka";
  std::filesystem::copy_file(wav_path, other);
  const auto a = read_track_meta(wav_path), b = read_track_meta(other);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->comment, "D");
  EXPECT_EQ(b->title, "T");
  EXPECT_EQ(b->comment, "");
}

namespace {

// The Ogg page checksum (polynomial 0x04C11DB7, no reflection, start 0).
std::uint32_t ogg_crc(std::string_view page) {
  // Takes each byte into the top eight bits and shifts it out, highest bit first. A single byte 01
  // reaches the top bit after seven shifts, and the eighth leaves the polynomial itself,
  // 0x04C11DB7. The four checksum bytes in the page must be zero when this runs.
  std::uint32_t crc = 0;
  for (unsigned char b : page) {
    crc ^= std::uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// An Ogg Opus file with its comment packet (the second page, as ffmpeg
// writes it) replaced by one holding `fields`.
std::string with_opus_tags(const std::string& ogg, const std::vector<std::string>& fields) {
  // After the magic come the length and name of the writer, the number of fields, and then each
  // field with its own length, the numbers little-endian.
  std::string packet = "OpusTags" + le32(6) + "tester" + le32(static_cast<std::uint32_t>(fields.size()));
  for (const auto& f : fields) packet += le32(static_cast<std::uint32_t>(f.size())) + f;
  // A page is a 27-byte header whose last byte gives the number of segments, a table with one
  // length byte per segment, and the segments. One segment of 19 bytes ends the page 27 + 1 + 19 =
  // 47 bytes after its start.
  auto page_end = [&](std::size_t at) {
    const auto segs = static_cast<unsigned char>(ogg[at + 26]);
    std::size_t body = 0;
    for (std::size_t i = 0; i < segs; ++i) body += static_cast<unsigned char>(ogg[at + 27 + i]);
    return at + 27 + segs + body;
  };
  const std::size_t second = page_end(0), third = page_end(second);
  // The first 26 header bytes are kept, so the serial and sequence numbers still fit the pages
  // around this one. The segment count and everything after it are built anew.
  std::string page = ogg.substr(second, 26);
  // A packet is stored as segments of 255 bytes closed by a shorter one: 300 bytes give 255 and
  // 45, and 510 give 255, 255 and 0. That last zero is needed, or the packet would seem to go on
  // in the next page. The number of segments is a single byte, so the packet must stay under 65025
  // bytes.
  std::string lacing(packet.size() / 255, '\xFF');
  lacing.push_back(static_cast<char>(packet.size() % 255));
  page += static_cast<char>(lacing.size());
  page += lacing + packet;
  // The checksum covers the page with its own field, bytes 22 to 25, set to zero. It must be
  // cleared before the sum is taken and filled in after.
  for (int i = 22; i < 26; ++i) page[static_cast<std::size_t>(i)] = 0;
  const std::uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) page[static_cast<std::size_t>(22 + i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return ogg.substr(0, second) + page + ogg.substr(third);
}

}  // namespace

// Repeated fields as taggers write them: each one is a tag of its own, in
// file order, and a value with ";" in it stays whole.
TEST_F(MetaFiles, RepeatedVorbisCommentFields) {
  // The expected results follow from the order here: the last title and the last artist win, and
  // the blank comment is passed over for "c1".
  const std::vector<std::string> fields = {"TITLE=First", "TITLE=Second", "COMMENT= ", "COMMENT=c1",
                                           "COMMENT=c2",  "ARTIST=A",     "ARTIST=B",  "ALBUM=x;y"};
  const std::string wav = dir_ + "/fields.wav";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.1:r=44100", "-ac", "2", "-c:a", "pcm_s16le", wav}));
  auto run = [](std::vector<std::string> args) { return qd::testing::run_program(args) == 0; };

  const std::string flac = dir_ + "/fields.flac";
  ASSERT_TRUE(run_ffmpeg({"-i", wav, "-c:a", "flac", flac}));
  std::vector<std::string> metaflac = {"metaflac", "--remove-all-tags"};
  for (const auto& f : fields) metaflac.push_back("--set-tag=" + f);
  metaflac.push_back(flac);
  ASSERT_TRUE(run(metaflac));

  const std::string ogg = dir_ + "/fields.ogg";
  ASSERT_TRUE(run({"oggenc", "-Q", "-o", ogg, wav}));
  std::vector<std::string> vorbiscomment = {"vorbiscomment", "-w"};
  for (const auto& f : fields) vorbiscomment.insert(vorbiscomment.end(), {"-t", f});
  vorbiscomment.push_back(ogg);
  ASSERT_TRUE(run(vorbiscomment));

  // FLAC in Ogg, tagged by the encoder.
  const std::string oga = dir_ + "/fields.oga";
  std::vector<std::string> flac_cli = {"flac", "-s", "--ogg", "-o", oga};
  for (const auto& f : fields) flac_cli.insert(flac_cli.end(), {"-T", f});
  flac_cli.push_back(wav);
  ASSERT_TRUE(run(flac_cli));

  // Opus in Ogg.
  const std::string opus = dir_ + "/fields.opus.ogg";
  ASSERT_TRUE(run_ffmpeg({"-i", wav, "-c:a", "libopus", "-f", "ogg", opus}));
  qd::testing::write_bytes(opus, with_opus_tags(qd::testing::read_bytes(opus), fields));
  const auto decoded = decode_file(opus);
  ASSERT_TRUE(decoded.ok()) << decoded.error();  // the page rewritten is a sound one

  for (const std::string& path : {flac, ogg, oga, opus}) {
    const auto r = read_track_meta(path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_EQ(r->title, "Second") << path;
    EXPECT_EQ(r->comment, "c1") << path;
    EXPECT_EQ(r->artist, "B") << path;
    EXPECT_EQ(r->album, "x;y") << path;
    // Opus works at 48 kHz, so a tenth of a second is not 4410 frames there.
    if (path != opus) {
      EXPECT_EQ(r->frames, 4410u) << path;
    }
    EXPECT_EQ(r->channels, 2u) << path;
  }
}

// The length shown is the length that plays. FFmpeg counted only the last
// link of a chained Ogg Vorbis file (13,230 and 11,025 frames here).
TEST_F(MetaFiles, ChainedOggVorbisFrames) {
  auto make = [](const std::string& name, const std::string& src) {
    const std::string wav = dir_ + "/" + name + ".wav", ogg = dir_ + "/" + name + ".ogg";
    EXPECT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", src, "-c:a", "pcm_s16le", wav}));
    EXPECT_EQ(qd::testing::run_program({"oggenc", "-Q", "-o", ogg, wav}), 0);
    return qd::testing::read_bytes(ogg);
  };
  // Whole Ogg files put end to end form a chained stream. The first has 0.5 * 44100 = 22050
  // frames, the second 0.3 * 44100 = 13230. The third differs from the first in both rate and
  // channel count, so its frames do not count.
  const std::string a = make("link_a", "sine=f=440:d=0.5:r=44100");
  const std::string b = make("link_b", "sine=f=330:d=0.3:r=44100");
  const std::string c = make("link_c", "sine=f=220:d=0.5:r=22050,pan=stereo|c0=c0|c1=c0");
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t frames;
  } cases[] = {
      {"same_layout.ogg", a + b, 22050 + 13230},
      {"layout_change.ogg", a + c, 22050},  // the track ends at the change
  };
  for (const auto& cs : cases) {
    const std::string path = dir_ + "/" + cs.name;
    qd::testing::write_bytes(path, cs.bytes);
    const auto r = read_track_meta(path);
    ASSERT_TRUE(r.ok()) << cs.name << ": " << r.error();
    EXPECT_EQ(r->frames, cs.frames) << cs.name;
    EXPECT_EQ(r->sample_rate, 44100u) << cs.name;
  }
}

// The folder scan of misnamed files: each of twelve contents under each of
// the fourteen extensions gives the length, format and title that the same
// bytes give without an extension (found by probing alone).
TEST_F(MetaFiles, MisnamedFilesListAsProbingFindsThem) {
  qd::testing::TempDir dir;
  const auto contents = qd::testing::make_contents(dir);
  ASSERT_EQ(contents.size(), 12u);
  for (const auto& content : contents) {
    const auto ref = read_track_meta(content.plain);
    ASSERT_TRUE(ref.ok()) << content.kind << ": " << ref.error();
    // Makes sure the reference really has a title; otherwise the comparisons below could pass with
    // two empty texts.
    EXPECT_EQ(ref->title, "Misnamed " + content.kind);
    EXPECT_TRUE(ref->frames.has_value()) << content.kind;
    for (const char* ext : qd::testing::kAudioExtensions) {
      SCOPED_TRACE(content.kind + " as ." + ext);
      const auto r = read_track_meta(qd::testing::misnamed_copy(dir, content, ext));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->frames, ref->frames);
      EXPECT_EQ(r->sample_rate, ref->sample_rate);
      EXPECT_EQ(r->channels, ref->channels);
      EXPECT_EQ(r->bits_per_sample, ref->bits_per_sample);
      EXPECT_EQ(r->title, ref->title);
    }
  }
}

namespace {

// An ID3v2.3 tag of Latin-1 text frames.
std::string id3v2_tag(const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, value] : frames) {
    const std::string data = std::string(1, '\0') + value;
    body += id + be32(static_cast<std::uint32_t>(data.size())) + std::string(2, '\0') + data;
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string size;
  // The four size bytes carry seven bits each, highest first, as ID3v2 asks for the tag size.
  for (int shift : {21, 14, 7, 0}) size.push_back(static_cast<char>((n >> shift) & 0x7F));
  // The length is given because the literal contains NUL bytes and would be cut after the version
  // number without it.
  return std::string("ID3\x03\x00\x00", 6) + size + body;
}

}  // namespace

// A FLAC stream behind an ID3v2 tag: the Vorbis comments first, then what
// the ID3v2 tag has that they do not (a title here; its artist loses to the
// comments' artist). Without comments the ID3v2 tag gives everything.
TEST_F(MetaFiles, FlacWithId3v2InFront) {
  const std::string tagged = make("id3_src_tagged.flac", {"-c:a", "flac", "-metadata", "artist=Vorbis Artist",
                                                          "-metadata", "TRACKNUMBER=4"});
  const std::string bare = make("id3_src_bare.flac", {"-c:a", "flac", "-fflags", "+bitexact"});
  // Removes whatever comments the encoder still wrote, so that the texts of the bare file can come
  // from the ID3v2 tag alone.
  ASSERT_EQ(qd::testing::run_program({"metaflac", "--remove-all-tags", bare}), 0);
  const std::string id3 = id3v2_tag({{"TIT2", "Title from ID3"}, {"TPE1", "Artist from ID3"}, {"TRCK", "9"}});
  struct Case {
    const char* name;
    std::string src;
    const char* title;
    const char* artist;
    const char* track;
  } cases[] = {
      {"id3_tagged.flac", tagged, "Title from ID3", "Vorbis Artist", "4"},
      {"id3_bare.flac", bare, "Title from ID3", "Artist from ID3", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name;
    qd::testing::write_bytes(path, id3 + qd::testing::read_bytes(c.src));
    const auto r = read_track_meta(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->artist, c.artist);
    EXPECT_EQ(r->track, c.track);
    EXPECT_EQ(r->frames, 4410u);
    // The tag in front must not disturb the audio either: decoding has to give the same length as
    // the listing.
    const auto t = decode_file(path);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->frames(), 4410u);
  }
}

// 20,000 comment fields: every one still counts by the rules for repeated
// fields (the last title, the first non-blank comment), and the file still
// decodes. How long it takes is measured in bench_metadata.
TEST_F(MetaFiles, FlacWithManyComments) {
  const std::string path = make("many.flac", {"-c:a", "flac"});
  std::string fields = "TITLE=First\nCOMMENT=early\n";
  for (int i = 0; i < 20000; ++i) fields += "FIELD" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
  fields += "TITLE=Last\nCOMMENT=late\nINITIALKEY=Am\nALBUM=a;b\n";
  // metaflac reads the fields from a text file with one NAME=value per line, so the command line
  // need not hold thousands of them.
  const std::string list = dir_ + "/many_fields.txt";
  qd::testing::write_bytes(list, fields);
  ASSERT_EQ(qd::testing::run_program({"metaflac", "--remove-all-tags", "--import-tags-from=" + list, path}), 0);
  const auto r = read_track_meta(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "Last");
  EXPECT_EQ(r->comment, "early");
  EXPECT_EQ(r->key, "Am");
  EXPECT_EQ(r->album, "a;b");
  EXPECT_EQ(r->frames, 4410u);
  EXPECT_EQ(r->channels, 2u);
  const auto t = decode_file(path);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->frames(), 4410u);
}

// What the list says of an Ogg Vorbis file is what plays: with two Vorbis
// streams, the track is the one the decoding library picks (the 48 kHz one
// here, the second in the file). Two copies of one stream (the same serial
// number twice) play whole; the list gives the length the file states,
// which counts the last copy only: finding such joins takes a pass over
// every page of the file, which the tags of a folder are not worth.
TEST_F(MetaFiles, OggVorbisTrackAndLengthAgreeWithDecoding) {
  const std::string two = dir_ + "/two_streams.ogg";
  // Three seconds of the first stream would be 132300 frames at 44100 Hz, against 144000 for the
  // second at 48000 Hz. Rate and length therefore both show which stream was taken.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=3", "-f", "lavfi", "-i", "anoisesrc=r=48000:d=3",
                          "-map", "0", "-map", "1", "-c:a", "libvorbis", "-q:a:0", "0", "-q:a:1", "9", two}));
  const std::string wav = dir_ + "/one_link.wav", one = dir_ + "/one_link.ogg", same = dir_ + "/same_serial.ogg";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-c:a", "pcm_s16le", wav}));
  ASSERT_EQ(qd::testing::run_program({"oggenc", "-Q", "-o", one, wav}), 0);
  qd::testing::write_bytes(same, qd::testing::read_bytes(one) + qd::testing::read_bytes(one));
  for (const std::string& path : {two, same}) {
    SCOPED_TRACE(path);
    const auto m = read_track_meta(path);
    ASSERT_TRUE(m.ok()) << m.error();
    const auto t = decode_file(path);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->sample_rate, 48000u);
    EXPECT_EQ(m->sample_rate, 48000u);
    EXPECT_EQ(m->frames, 144000u);
    // The joined file plays 2 * 144000 = 288000 frames while the listing says 144000; the
    // difference is expected here, not an error.
    EXPECT_EQ(t->frames(), path == same ? 288000u : 144000u);
  }
}

TEST_F(MetaFiles, HostileFilesStaySmall) {
  // A LIST/INFO chunk whose one entry claims about 2 GB, before and after
  // the audio; FFmpeg's RIFF reader would allocate and zero all of it.
  const std::string huge_info = chunk("LIST", "INFO" "INAM" + le32(0x7FFFFF00) + std::string(40, 'x'), true, 0x7FFFFFF0);
  const std::string data = chunk("data", std::string(16, '\1'));
  const std::string before = dir_ + "/bomb_before.wav", after = dir_ + "/bomb_after.wav";
  qd::testing::write_bytes(before, wav({kFmt, huge_info, data}));
  qd::testing::write_bytes(after, wav({kFmt, data, huge_info}));
  for (const std::string& path : {before, after}) {
    // Reading in a child process makes the peak memory that of this one call, apart from what
    // earlier tests used.
    const auto run = qd::testing::run_in_child([&] {
      const auto r = read_track_meta(path);
      return r ? "title " + r->title : "error " + r.error();
    });
    ASSERT_TRUE(run.finished) << path;
    // Either outcome is accepted, a title or a refusal, but a refusal must come with a message.
    EXPECT_NE(run.text, "error ") << path;
    EXPECT_LT(run.peak_bytes, std::uint64_t{100} << 20) << path;
  }
}

TEST_F(MetaFiles, OnlyRegularFilesAreRead) {
  set_ui_language(Language::English);
  const std::string fifo = dir_ + "/fifo.wav";
  // Opening a FIFO for reading normally waits until something opens it for writing, so both
  // readers must look at the file type before they open it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string result;
  EXPECT_TRUE(qd::testing::returns_despite_fifo(fifo, [&] {
    const auto r = read_track_meta(fifo);
    const auto scan = walk_chunk_file(fifo);
    // Joins both outcomes in one string: the message has to come from read_track_meta, and "
    // walked" is added if the chunk walk accepted the FIFO as a known format.
    result = (r ? std::string("read") : r.error()) + (scan.format == ChunkFormat::None ? "" : " walked");
  }));
  EXPECT_EQ(result, "not a regular file");
}

TEST_F(MetaFiles, Errors) {
  set_ui_language(Language::English);
  const auto missing = read_track_meta(dir_ + "/missing.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());

  const std::string junk = dir_ + "/junk.wav";
  // Neither a RIFF header nor any other known format, so the extension alone must not make the
  // read succeed.
  qd::testing::write_bytes(junk, std::string(64, 'z'));
  EXPECT_FALSE(read_track_meta(junk).ok());

  const std::string video = dir_ + "/video.mka";
  // A sound Matroska file with a picture stream and no audio: it opens, and the failure comes from
  // looking for a track.
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1", "-c:v", "ffv1", "-f", "matroska", video}));
  const auto v = read_track_meta(video);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "no audio track");
  // The message is made in the language set at the time of the call. German stays set after this
  // test, so others that compare messages must set their language themselves.
  set_ui_language(Language::German);
  EXPECT_EQ(read_track_meta(video).error(), "keine Audiospur");
}
