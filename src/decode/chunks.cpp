/*
 * Gathers the texts of WAV and AIFF chunks into one ChunkScan. walk_chunks checks the twelve-byte
 * header, then goes from chunk to chunk: used_chunk picks a rule by id, and apply_chunk hands the
 * loaded bytes to that rule's reader. The walk sees only a ChunkSource, so memory and files take
 * the same path. The readers share one ChunkTexts, so chunk order matters: some fields are
 * replaced by a later chunk, others are set only while still empty. iXML elements are found by
 * plain text search, without parsing the document.
 */
#include "decode/chunks.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "decode/audio_file.h"
#include "decode/byte_order.h"
#include "decode/metadata.h"
#include "text/text.h"

namespace qd {

bool MemoryChunkSource::read(char* out, std::size_t n) {
  // skip() may have left pos_ past the end, so that is tested first; the subtraction would wrap
  // otherwise. A failed read leaves pos_ where it was.
  if (pos_ > bytes_.size() || bytes_.size() - pos_ < n) return false;
  if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool MemoryChunkSource::skip(std::uint64_t n) {
  // Stops at UINT64_MAX instead of wrapping round to a position inside the bytes.
  pos_ = (UINT64_MAX - pos_ < n) ? UINT64_MAX : pos_ + n;
  return true;
}

namespace {

// Reads a file with a small buffer of its own.
class FileChunkSource final : public ChunkSource {
 public:
  explicit FileChunkSource(const AudioFile& file) : cursor_(file, file.size()) {}

  bool read(char* out, std::size_t n) override {
    // Serve from the buffer first, then read the rest straight through.
    const std::size_t have = buf_len_ - buf_pos_;
    if (have >= n) {
      std::memcpy(out, buf_ + buf_pos_, n);
      buf_pos_ += n;
      return true;
    }
    std::memcpy(out, buf_ + buf_pos_, have);
    buf_pos_ = buf_len_ = 0;
    out += have;
    n -= have;
    // A remainder of 4096 bytes or more goes straight to the caller. The buffer is empty by now,
    // so the cursor stands exactly where the next read begins.
    if (n >= sizeof buf_) return read_fully(out, n);
    // A read may return fewer bytes than asked for, hence the loop. It asks for as much as the
    // buffer still holds, and what comes beyond n serves later small reads such as chunk headers.
    while (buf_len_ < n) {
      const ssize_t r = cursor_.read(buf_ + buf_len_, sizeof buf_ - buf_len_);
      if (r <= 0) return false;
      buf_len_ += static_cast<std::size_t>(r);
    }
    std::memcpy(out, buf_, n);
    buf_pos_ = n;
    return true;
  }

  bool skip(std::uint64_t n) override {
    const std::size_t have = buf_len_ - buf_pos_;
    if (n <= have) {
      buf_pos_ += static_cast<std::size_t>(n);
      return true;
    }
    n -= have;
    buf_pos_ = buf_len_ = 0;
    // The cursor is already past the buffered bytes, so only the rest is sought: with 100 bytes
    // buffered, a skip of 5000 seeks 4900. The limit keeps the cast from turning negative, which
    // would move backwards.
    return n <= static_cast<std::uint64_t>(INT64_MAX) && cursor_.seek(static_cast<std::int64_t>(n), SEEK_CUR);
  }

 private:
  bool read_fully(char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t r = cursor_.read(out, n);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  FileCursor cursor_;
  char buf_[4096];
  std::size_t buf_pos_ = 0, buf_len_ = 0;
};

// Sub-chunks of a RIFF INFO list (`data` is the whole LIST chunk data,
// beginning with "INFO"). Sizes are cut at the end of the chunk.
void read_info_list(std::string_view data, ChunkScan& scan) {
  ChunkTexts& t = scan.texts;
  const std::uint64_t size = data.size();
  std::uint64_t pos = 4;
  // Needs a whole eight-byte sub-chunk header. Positions are 64-bit, so adding a 32-bit size
  // cannot wrap.
  while (pos + 8 <= size) {
    const std::string_view id = data.substr(pos, 4);
    const std::uint32_t sub = le32(data.data() + pos + 4);
    const std::uint64_t start = pos + 8;
    const std::uint64_t end = std::min<std::uint64_t>(start + sub, size);
    std::string text = tag_text(data.substr(start, end - start));
    // An empty text leaves an earlier value alone; of several filled entries with the same id, the
    // last one wins.
    if (!text.empty()) {
      if (id == "INAM") t.title = text;
      else if (id == "IART") t.artist = text;
      else if (id == "IPRD") t.album = text;
      else if (id == "ICRD") t.year = std::string(text::first_chars(text, 4));
      else if (id == "IGNR") t.genre = text;
      else if (id == "IPRT" || id == "ITRK") t.track = text;
    }
    // Entries with an unknown id or an empty text are listed too. The text is moved only here,
    // after the fields above took their copies.
    scan.info.push_back(InfoEntry{std::string(id), std::move(text)});
    // Sub-chunks start on even offsets: size 5 with data at 12 puts the next at 18. The uncut size
    // is used, so an entry reaching past the end also ends the loop.
    pos = start + sub + (sub & 1u);
  }
}

// Fields sit at fixed offsets, the last ending at 330 + 8 = 338. The caller must ensure that
// length, since substr throws when its start lies past the end.
void read_bext(std::string_view d, ChunkTexts& t) {
  std::string desc = normalize_whitespace(tag_text(d.substr(0, 256)));
  if (!desc.empty()) t.comment = std::move(desc);
  t.originator = tag_text(d.substr(256, 32));
  t.originator_ref = tag_text(d.substr(288, 32));
  const std::string when = tag_text(d.substr(320, 10)) + " " + tag_text(d.substr(330, 8));
  // Trimming removes the joining space when the date or the time is empty.
  t.origin_time = std::string(text::trim(when));
}

// Sets a field only while it is empty, so a value from an earlier chunk stays.
void fill(std::string& field, std::optional<std::string> value) {
  if (field.empty() && value) field = std::move(*value);
}

void read_ixml(std::string_view data, ChunkTexts& t) {
  const std::string doc = tag_text(data);
  if (t.comment.empty()) {
    auto desc = ixml_description(ixml_element(doc, "NOTE"), doc);
    if (desc) t.comment = normalize_whitespace(*desc);
  }
  fill(t.bpm, ixml_first_of(doc, {"BPM", "TEMPO", "MUSICAL_TEMPO"}));
  fill(t.originator, ixml_element(doc, "BWF_ORIGINATOR"));
  fill(t.originator_ref, ixml_element(doc, "BWF_ORIGINATOR_REFERENCE"));
  if (t.origin_time.empty()) {
    const std::string when = ixml_element(doc, "BWF_ORIGINATION_DATE").value_or("") + " " +
                             ixml_element(doc, "BWF_ORIGINATION_TIME").value_or("");
    t.origin_time = std::string(text::trim(when));
  }
}

enum class Used : std::uint8_t { No, List, Bext, Ixml, Acid, Cue, Name, Auth };

// Which chunk rule applies, and the chunk's minimum size.
Used used_chunk(ChunkFormat f, std::string_view id, std::uint32_t& min_size) {
  min_size = 0;
  if (f == ChunkFormat::Wav) {
    // Room for "INFO" and one sub-chunk header: 4 + 8.
    if (id == "LIST") return min_size = 12, Used::List;
    if (id == "bext") return min_size = 338, Used::Bext;
    if (id == "iXML") return Used::Ixml;
    if (id == "acid") return min_size = 24, Used::Acid;
    if (id == "cue ") return min_size = 4, Used::Cue;
  } else {
    if (id == "NAME") return Used::Name;
    if (id == "AUTH") return Used::Auth;
  }
  return Used::No;
}

// Expects d to have at least the minimum size from used_chunk: the Acid and Cue cases read at
// fixed offsets without a check of their own.
void apply_chunk(Used which, std::string_view d, ChunkScan& scan) {
  ChunkTexts& t = scan.texts;
  switch (which) {
    case Used::List:
      if (d.substr(0, 4) == "INFO") read_info_list(d, scan);
      break;
    case Used::Bext:
      read_bext(d, t);
      break;
    case Used::Ixml:
      read_ixml(d, t);
      break;
    case Used::Acid: {
      const float tempo = std::bit_cast<float>(le32(d.data() + 20));
      // The finite and range tests drop tempos that carry no information, such as 0, and a tempo
      // found earlier is kept.
      if (std::isfinite(tempo) && tempo >= 20.0f && tempo <= 400.0f && t.bpm.empty())
        t.bpm = bpm_text(tempo);
      break;
    }
    case Used::Cue: {
      const std::uint32_t count = le32(d.data());
      if (count >= 1 && count <= 99999) t.cues = std::to_string(count);
      break;
    }
    case Used::Name:
      t.title = tag_text(d);
      break;
    case Used::Auth:
      t.artist = tag_text(d);
      break;
    case Used::No:
      break;
  }
}

}  // namespace

ChunkScan walk_chunks(ChunkSource& src) {
  ChunkScan scan;
  char head[12];
  // Bytes 4 to 7, the overall size, are not used; the walk goes on until the source runs out or
  // the header limit is reached.
  if (!src.read(head, sizeof head)) return scan;
  const std::string_view magic(head, 4), kind(head + 8, 4);
  if ((magic == "RIFF" || magic == "RF64") && kind == "WAVE") {
    scan.format = ChunkFormat::Wav;
  } else if (magic == "FORM" && (kind == "AIFF" || kind == "AIFC")) {
    scan.format = ChunkFormat::Aiff;
  } else {
    return scan;
  }
  const bool little = scan.format == ChunkFormat::Wav;

  std::string data;
  for (int i = 0; i < kMaxChunkHeaders; ++i) {
    char ch[8];
    if (!src.read(ch, sizeof ch)) break;
    const std::string_view id(ch, 4);
    const std::uint32_t size = little ? le32(ch + 4) : be32(ch + 4);
    const std::uint64_t pad = size & 1u;
    std::uint32_t min_size = 0;
    const Used which = used_chunk(scan.format, id, min_size);
    // The size limit bounds the memory a header can ask for. A larger chunk is passed over like
    // one without a rule.
    if (which != Used::No && size <= kMaxChunkRead) {
      data.resize(size);
      if (!src.read(data.data(), size)) break;
      // A chunk below its minimum size is read, and so passed, but not applied.
      if (size >= min_size) apply_chunk(which, data, scan);
      if (pad && !src.skip(1)) break;
    } else if (!src.skip(std::uint64_t(size) + pad)) {
      break;
    }
  }
  return scan;
}

ChunkScan walk_chunk_bytes(std::string_view bytes) {
  MemoryChunkSource src(bytes);
  return walk_chunks(src);
}

ChunkScan walk_chunk_file(const std::string& path) {
  auto file = open_audio_file(path);
  if (!file) return {};
  return walk_chunk_file(*file);
}

ChunkScan walk_chunk_file(const AudioFile& file) {
  FileChunkSource src(file);
  return walk_chunks(src);
}

std::optional<std::string> ixml_element(std::string_view doc, std::string_view name) {
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  const std::size_t a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t from = a + open.size();
  const std::size_t b = doc.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view raw = doc.substr(from, b - from);

  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string decoded;
  decoded.reserve(raw.size());
  // Goes over the input once and never looks at its own output again, so "&amp;lt;" becomes "&lt;"
  // and not "<".
  for (std::size_t i = 0; i < raw.size();) {
    bool hit = false;
    if (raw[i] == '&') {
      for (const auto& [ref, ch] : kEntities) {
        if (raw.substr(i, ref.size()) == ref) {
          decoded.push_back(ch);
          i += ref.size();
          hit = true;
          break;
        }
      }
    }
    // An ampersand that starts none of the five references is copied as it stands.
    if (!hit) decoded.push_back(raw[i++]);
  }

  std::string out(text::trim(decoded));
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> ixml_first_of(std::string_view doc,
                                         std::initializer_list<std::string_view> names) {
  // The order of names decides, not the order of the elements in the document.
  for (std::string_view name : names)
    if (auto v = ixml_element(doc, name)) return v;
  return std::nullopt;
}

std::optional<std::string> ixml_description(std::optional<std::string> note, std::string_view doc) {
  if (note) return note;
  return ixml_element(doc, "BWF_DESCRIPTION");
}

std::string bpm_text(float tempo) {
  if (!std::isfinite(tempo)) return {};
  const double t = tempo;
  const double whole = std::round(t) + 0.0;  // no "-0"
  // 127.97 is 0.03 from 128 and gives "128". Floats from 2^23 up are whole and return here, so the
  // integer cast below stays in range.
  if (std::fabs(t - whole) < 0.05) return fmt::format("{:.0f}", whole);
  // Round to tenths ourselves (halves away from zero), then print exactly.
  const double tenths = std::round(t * 10.0);
  // The digits come from the magnitude and the sign is printed apart, or -0.3 would lose it with
  // units at 0. For 128.25, tenths is 1283, units 128 and frac 3: "128.3".
  const double mag = std::fabs(tenths);
  const auto units = static_cast<unsigned long long>(mag / 10.0);
  const auto frac = static_cast<unsigned>(mag - double(units) * 10.0);
  return fmt::format("{}{}.{}", tenths < 0 ? "-" : "", units, frac);
}

}  // namespace qd
