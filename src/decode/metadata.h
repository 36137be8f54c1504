// Tags and format facts of one audio file, read without decoding its audio:
// container tags first, then (for WAV and AIFF files) our own chunk walk,
// which only fills the texts the tags left empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/ogg_vorbis.h"
#include "text/result.h"

namespace qd {

// One file's facts. A plain value; empty texts mean "nothing found".
struct TrackMeta {
  std::optional<std::uint64_t> frames;  // as the container states it
  std::string title;
  std::string artist;
  std::string album;
  std::string year;  // at most four characters when taken from a date
  std::string track;
  std::string genre;
  std::string comment;  // white space normalised
  std::string originator;
  std::string originator_ref;
  std::string origin_time;  // date, a space, time
  std::string bpm;          // as written in the file
  std::string cues;         // number of cue points, decimal
  std::string key;          // as written in the file
  std::optional<std::uint32_t> bits_per_sample;
  std::uint64_t channels = 0;    // 0 when unknown
  std::uint32_t sample_rate = 0;  // 0 when unknown

  bool operator==(const TrackMeta&) const = default;
};

// The thirteen text fields in their fixed order (also the order of the
// file-list columns that show them).
enum class MetaText : std::uint8_t {
  Title, Artist, Album, Year, Track, Genre, Comment,
  Originator, OriginatorRef, OriginTime, Bpm, Cues, Key,
};
inline constexpr std::size_t kMetaTextCount = 13;

// The field names, in the order above: "title", "artist", ..., "key".
inline constexpr std::array<std::string_view, kMetaTextCount> kMetaTextNames = {
    "title",      "artist",         "album",       "year", "track", "genre", "comment",
    "originator", "originator_ref", "origin_time", "bpm",   "cues",  "key",
};

inline constexpr std::array<std::string TrackMeta::*, kMetaTextCount> kMetaTextMembers = {
    &TrackMeta::title,      &TrackMeta::artist,         &TrackMeta::album,
    &TrackMeta::year,       &TrackMeta::track,          &TrackMeta::genre,
    &TrackMeta::comment,    &TrackMeta::originator,     &TrackMeta::originator_ref,
    &TrackMeta::origin_time, &TrackMeta::bpm,           &TrackMeta::cues,
    &TrackMeta::key,
};

inline std::string& meta_text(TrackMeta& m, MetaText f) {
  return m.*kMetaTextMembers[static_cast<std::size_t>(f)];
}
inline const std::string& meta_text(const TrackMeta& m, MetaText f) {
  return m.*kMetaTextMembers[static_cast<std::size_t>(f)];
}

// Bytes as tag text: UTF-8 when valid, else each byte one ISO 8859-1
// character; then NULs and Unicode white space removed at both ends.
std::string tag_text(std::string_view bytes);

// Split at runs of Unicode white space, empty pieces dropped, joined with
// single spaces.
std::string normalize_whitespace(std::string_view text);

// Reads the tags and format facts of a file. Errors: the open/probe error
// text unchanged, "no audio track", "no audio parameters" (in the current
// interface language). Safe to call from any thread.
Result<TrackMeta> read_track_meta(const std::string& path);

// --- The tag pass, a pure function over the container's tags -------------

// What the tag reader identified a tag as.
enum class StdTag : std::uint8_t {
  None,  // not identified
  Title,
  Artist,
  AlbumArtist,
  Album,
  Genre,
  TrackNumber,
  Comment,
  RecordingDate,
  ReleaseDate,
  RecordingYear,
  OriginalRecordingYear,
  Other,  // identified, but nothing we show
};

struct ContainerTag {
  enum class ValueKind : std::uint8_t { Text, Integer, Other };

  std::string key;  // the container's own name for the tag
  ValueKind value_kind = ValueKind::Text;
  std::string text;       // the raw value when value_kind == Text
  std::int64_t integer = 0;  // the raw value when value_kind == Integer

  StdTag std = StdTag::None;
  std::string std_text;          // standard value of text and date kinds
  std::uint64_t std_number = 0;  // track number, or year of the year kinds
};

// Applies the tags in container order to the thirteen texts of `meta`
// (standard rules overwrite, raw keys only fill empty fields).
void apply_container_tags(const std::vector<ContainerTag>& tags, TrackMeta& meta);

// Builds a tag from a decoder dictionary entry: `generic_key` (compared
// case-insensitively) decides the standard kind, `raw_key` is kept for the
// raw-key table. `value` must already be tag text.
ContainerTag make_container_tag(std::string raw_key, std::string_view generic_key, std::string value);

// --- Vorbis comments (FLAC, Ogg Vorbis, Ogg Opus) ---------------------------------------
// The decoding library joins repeated fields into one value with ";" (so
// TITLE=First, TITLE=Second became "First;Second"), which a value that has
// a ";" of its own cannot be told from. These are read field by field.

// One tag per field, in file order, named as the decoding library names
// them (ALBUMARTIST is the album artist, TRACKNUMBER the track number,
// DESCRIPTION a comment). Fields with an empty value and embedded pictures
// are not tags.
std::vector<ContainerTag> vorbis_comment_tags(const std::vector<VorbisComment>& fields);

// The decoding library's name for a Vorbis comment field: "album_artist"
// for ALBUMARTIST, "track", "disc", "comment" for TRACKNUMBER, DISCNUMBER,
// DESCRIPTION; any other name as it is.
std::string_view vorbis_generic_name(std::string_view field);

// The Vorbis comment fields of a FLAC stream (native, or in Ogg when `ogg`)
// through libFLAC's metadata reader; none when the stream has no comment
// block or its metadata cannot be read.
std::optional<std::vector<VorbisComment>> read_flac_comments(const AudioFile& file, bool ogg);

// The comment fields of the first Opus stream of an Ogg file (its OpusTags
// packet); none when it has none or the packet cannot be read.
std::optional<std::vector<VorbisComment>> read_opus_comments(const AudioFile& file);

}  // namespace qd
