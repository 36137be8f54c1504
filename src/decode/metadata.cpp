// The text helpers and the tag pass. Pure functions: no file or decoder.
#include "decode/metadata.h"

#include <charconv>

#include "text/text.h"

namespace qd {

std::string tag_text(std::string_view bytes) {
  std::string s = text::is_valid_utf8(bytes) ? std::string(bytes) : text::latin1_to_utf8(bytes);
  // NULs and white space may alternate at either end ("Title\0\0 \0").
  std::string_view v = s;
  // Runs until a pass removes nothing, since taking off one kind can uncover the other. "Title\0\0
  // \0" has 9 bytes: the first pass drops the last NUL and the space (7 left), the second the two
  // NULs (5 left), and the third changes nothing and ends the loop.
  for (;;) {
    const std::size_t before = v.size();
    while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    v = text::trim(v);
    if (v.size() == before) break;
  }
  // The view points into the local `s`, so the result has to be a copy.
  return std::string(v);
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view piece : text::split_whitespace(text)) {
    // `out` is empty only before the first piece, because the pieces themselves are never empty;
    // so no space leads or trails.
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

namespace {

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters lie
// outside a-z and pass through unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Raw keys (upper-cased) and the field each one fills.
struct RawKey {
  std::string_view key;
  std::string TrackMeta::*field;
  // Keep only the first four characters, so that "2004-05-01" fills the year with "2004".
  bool first_four = false;
};
// Keys must be written in upper case here, as the lookup upper-cases only the tag's key. Each key
// appears once, so the order of the rows does not matter.
constexpr RawKey kRawKeys[] = {
    {"INAM", &TrackMeta::title},  {"TIT2", &TrackMeta::title},
    {"TITLE", &TrackMeta::title}, {"IART", &TrackMeta::artist},
    {"TPE1", &TrackMeta::artist}, {"ARTIST", &TrackMeta::artist},
    {"IPRD", &TrackMeta::album},  {"TALB", &TrackMeta::album},
    {"ALBUM", &TrackMeta::album}, {"IGNR", &TrackMeta::genre},
    {"TCON", &TrackMeta::genre},  {"GENRE", &TrackMeta::genre},
    {"ITRK", &TrackMeta::track},  {"IPRT", &TrackMeta::track},
    {"TRCK", &TrackMeta::track},  {"TRACKNUMBER", &TrackMeta::track},
    {"ICRD", &TrackMeta::year, true}, {"DATE", &TrackMeta::year, true},
    {"YEAR", &TrackMeta::year, true}, {"TYER", &TrackMeta::year, true},
    {"TDRC", &TrackMeta::year, true}, {"KEY", &TrackMeta::key},
    {"TKEY", &TrackMeta::key},    {"INITIALKEY", &TrackMeta::key},
};

// The tag's raw value as text; none for other kinds and for text that is blank after trimming. An
// integer 0 gives "0", which counts as a value.
std::optional<std::string> raw_text(const ContainerTag& tag) {
  std::string s;
  switch (tag.value_kind) {
    case ContainerTag::ValueKind::Text:
      s = std::string(text::trim(tag.text));
      break;
    case ContainerTag::ValueKind::Integer:
      s = std::to_string(tag.integer);
      break;
    case ContainerTag::ValueKind::Other:
      return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  return s;
}

// Applies the standard rule; false when the tag goes on to the raw keys.
bool apply_standard(const ContainerTag& tag, TrackMeta& m) {
  // Replaces whatever the field holds, so the last of several such tags wins.
  auto set_trimmed = [&](std::string& field) { field = std::string(text::trim(tag.std_text)); };
  switch (tag.std) {
    case StdTag::Title: set_trimmed(m.title); return true;
    case StdTag::Artist: set_trimmed(m.artist); return true;
    case StdTag::Album: set_trimmed(m.album); return true;
    case StdTag::Genre: set_trimmed(m.genre); return true;
    case StdTag::TrackNumber: m.track = std::to_string(tag.std_number); return true;
    case StdTag::AlbumArtist:
      // Stands in for a missing artist only. A later Artist tag still overwrites it, so the artist
      // wins in either order.
      if (!m.artist.empty()) return false;
      set_trimmed(m.artist);
      return true;
    case StdTag::Comment:
      if (!m.comment.empty()) return false;
      m.comment = normalize_whitespace(tag.std_text);
      return true;
    case StdTag::RecordingDate:
    case StdTag::ReleaseDate:
      // Dates and years share one field, and the first to fill it stays. A refused tag goes on to
      // the raw keys, which leave a filled year alone too.
      if (!m.year.empty()) return false;
      m.year = std::string(text::first_chars(tag.std_text, 4));
      return true;
    case StdTag::RecordingYear:
    case StdTag::OriginalRecordingYear:
      if (!m.year.empty()) return false;
      m.year = std::to_string(tag.std_number);
      return true;
    case StdTag::None:
    case StdTag::Other:
      return false;
  }
  return false;
}

void apply_raw_key(const ContainerTag& tag, TrackMeta& m) {
  const auto raw = raw_text(tag);
  if (!raw) return;
  const std::string key = ascii_upper(tag.key);
  for (const RawKey& rk : kRawKeys) {
    if (rk.key != key) continue;
    std::string& field = m.*rk.field;
    // An earlier value stays. The search ends at the matching key whether or not the field was
    // written.
    if (field.empty()) field = rk.first_four ? std::string(text::first_chars(*raw, 4)) : *raw;
    return;
  }
}

// The leading decimal number of "n" or "n/m"; none without leading digits
// or when it does not fit.
std::optional<std::uint64_t> leading_number(std::string_view s) {
  std::uint64_t n = 0;
  // "3/12" gives 3, as parsing stops at the slash. No leading space or sign is accepted, so
  // callers trim first.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return n;
}

// Only `key` is folded, so `lower` must already be in lower case.
bool key_is(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

void apply_container_tags(const std::vector<ContainerTag>& tags, TrackMeta& meta) {
  for (const ContainerTag& tag : tags) {
    if (apply_standard(tag, meta)) continue;
    apply_raw_key(tag, meta);
  }
}

ContainerTag make_container_tag(std::string raw_key, std::string_view generic_key, std::string value) {
  ContainerTag tag;
  tag.key = std::move(raw_key);
  tag.value_kind = ContainerTag::ValueKind::Text;
  // `value` is empty or unspecified after the move; the code below reads `tag.text` instead.
  tag.text = std::move(value);

  static constexpr std::pair<std::string_view, StdTag> kTextKinds[] = {
      {"title", StdTag::Title},   {"artist", StdTag::Artist},   {"album_artist", StdTag::AlbumArtist},
      {"album", StdTag::Album},   {"genre", StdTag::Genre},     {"comment", StdTag::Comment},
      {"date", StdTag::RecordingDate},
  };
  for (const auto& [name, kind] : kTextKinds) {
    if (key_is(generic_key, name)) {
      tag.std = kind;
      // Both copies are needed: the standard rule reads `std_text`, and the raw-key pass reads
      // `text` when that rule declines the tag.
      tag.std_text = tag.text;
      return tag;
    }
  }
  if (key_is(generic_key, "track")) {
    // A value such as "A1" leaves the kind at None, so a TRACKNUMBER field still reaches the
    // raw-key table and fills the track as written.
    if (auto n = leading_number(text::trim(tag.text))) {
      tag.std = StdTag::TrackNumber;
      tag.std_number = *n;
    }
  }
  return tag;
}

// The result views either the static table or the caller's `field`, which must then outlive it.
std::string_view vorbis_generic_name(std::string_view field) {
  // The library's names for the fields whose generic name differs.
  static constexpr std::pair<std::string_view, std::string_view> kGeneric[] = {
      {"albumartist", "album_artist"}, {"tracknumber", "track"}, {"discnumber", "disc"}, {"description", "comment"}};
  for (const auto& [name, g] : kGeneric)
    if (key_is(field, name)) return g;
  return field;
}

std::vector<ContainerTag> vorbis_comment_tags(const std::vector<VorbisComment>& fields) {
  std::vector<ContainerTag> tags;
  tags.reserve(fields.size());
  for (const VorbisComment& f : fields) {
    if (f.name.empty() || f.value.empty()) continue;
    if (key_is(f.name, "metadata_block_picture")) continue;
    tags.push_back(make_container_tag(f.name, vorbis_generic_name(f.name), tag_text(f.value)));
  }
  return tags;
}

}  // namespace qd
