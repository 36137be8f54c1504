// Our own walk over the chunks of WAV (RIFF, RF64) and AIFF (FORM) files:
// RIFF INFO lists, bext, iXML, acid, cue, NAME and AUTH. It reads untrusted
// bytes and never fails: a read problem ends the walk and what was found so
// far stands.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

class AudioFile;

// The walk's own set of the thirteen track texts (`key` is never set).
struct ChunkTexts {
  std::string title, artist, album, year, track, genre, comment;
  std::string originator, originator_ref, origin_time, bpm, cues, key;

  bool operator==(const ChunkTexts&) const = default;
};

// One sub-chunk of a RIFF INFO list, in file order.
struct InfoEntry {
  std::string id;    // four bytes as found
  std::string text;  // tag_text of the data
};

enum class ChunkFormat : std::uint8_t { None, Wav, Aiff };

struct ChunkScan {
  ChunkFormat format = ChunkFormat::None;  // None: unknown header, no walk
  ChunkTexts texts;
  std::vector<InfoEntry> info;  // every entry of every LIST-INFO chunk read
};

// Where the walk reads from: only forward reads and forward skips.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Reads exactly n bytes; false when fewer are there or on an error.
  virtual bool read(char* out, std::size_t n) = 0;
  // Moves n bytes forward. Moving past the end is allowed (the next read
  // fails); false only when the position cannot be reached at all.
  virtual bool skip(std::uint64_t n) = 0;
};

// A source over bytes in memory.
class MemoryChunkSource final : public ChunkSource {
 public:
  explicit MemoryChunkSource(std::string_view bytes) : bytes_(bytes) {}
  bool read(char* out, std::size_t n) override;
  bool skip(std::uint64_t n) override;

 private:
  std::string_view bytes_;
  std::uint64_t pos_ = 0;
};

// Limits of the walk.
inline constexpr int kMaxChunkHeaders = 400;
inline constexpr std::uint32_t kMaxChunkRead = 0x3FFFFF;  // 4,194,303 bytes

ChunkScan walk_chunks(ChunkSource& src);
ChunkScan walk_chunk_bytes(std::string_view bytes);
// Opens the file itself (read only, and only a regular file); a file that
// cannot be opened gives an empty scan.
ChunkScan walk_chunk_file(const std::string& path);
// Walks an open file from its start.
ChunkScan walk_chunk_file(const AudioFile& file);

// The text of the first element <name>…</name> (exact name, no attributes),
// the five predefined entities decoded once, trimmed, CR and LF each made a
// space; none when absent or empty.
std::optional<std::string> ixml_element(std::string_view doc, std::string_view name);
std::optional<std::string> ixml_first_of(std::string_view doc, std::initializer_list<std::string_view> names);
// `note` when present, else the BWF_DESCRIPTION element.
std::optional<std::string> ixml_description(std::optional<std::string> note, std::string_view doc);

// A tempo as text: the whole number when within 0.05 of it, else one
// decimal (halves away from zero). Non-finite tempos give "".
std::string bpm_text(float tempo);

}  // namespace qd
