// The comments of an Ogg Opus stream (its OpusTags packet), read field by
// field from the Ogg pages.
#include <cstring>
#include <string_view>

#include "decode/audio_file.h"
#include "decode/byte_order.h"
#include "decode/metadata.h"

namespace qd {

namespace {

// A comment packet larger than this is not read (cover art in the tags).
constexpr std::size_t kMaxPacket = std::size_t{32} << 20;
// Pages looked at before the comment packet must have been found.
constexpr int kMaxPages = 1024;

// The Ogg pages of a file, one at a time, and the packets of one stream.
class OggPages {
 public:
  explicit OggPages(const AudioFile& file) : file_(file) {}

  struct Page {
    std::uint32_t serial = 0;
    bool bos = false;
    bool continued = false;
    std::string lacing;
    std::string body;
  };

  // The next page, or false at the end of the file or on damage.
  bool next(Page& page) {
    unsigned char h[27];
    if (file_.read_at(h, sizeof h, pos_) != static_cast<ssize_t>(sizeof h)) return false;
    if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) return false;
    page.continued = (h[5] & 1) != 0;
    page.bos = (h[5] & 2) != 0;
    page.serial = le32(reinterpret_cast<const char*>(h) + 14);
    page.lacing.resize(h[26]);
    if (file_.read_at(page.lacing.data(), page.lacing.size(), pos_ + 27) != static_cast<ssize_t>(page.lacing.size()))
      return false;
    std::size_t body = 0;
    for (unsigned char l : page.lacing) body += l;
    page.body.resize(body);
    const std::uint64_t at = pos_ + 27 + page.lacing.size();
    if (file_.read_at(page.body.data(), body, at) != static_cast<ssize_t>(body)) return false;
    pos_ = at + body;
    return true;
  }

 private:
  const AudioFile& file_;
  std::uint64_t pos_ = 0;
};

std::optional<std::vector<VorbisComment>> parse_opus_tags(std::string_view p) {
  constexpr std::string_view kMagic = "OpusTags";
  if (!p.starts_with(kMagic)) return std::nullopt;
  p.remove_prefix(kMagic.size());
  auto take_length = [&](std::uint32_t& n) {
    if (p.size() < 4) return false;
    n = le32(p.data());
    p.remove_prefix(4);
    return true;
  };
  std::uint32_t vendor = 0, count = 0;
  if (!take_length(vendor) || vendor > p.size()) return std::nullopt;
  p.remove_prefix(vendor);
  if (!take_length(count)) return std::nullopt;
  std::vector<VorbisComment> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t n = 0;
    if (!take_length(n) || n > p.size()) break;  // a damaged list: what came before it
    if (auto c = split_vorbis_comment(p.substr(0, n))) out.push_back(std::move(*c));
    p.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::optional<std::vector<VorbisComment>> read_opus_comments(const AudioFile& file) {
  OggPages pages(file);
  OggPages::Page page;
  std::optional<std::uint32_t> serial;
  int packets = 0;  // whole packets of the stream so far
  std::string packet;
  for (int i = 0; i < kMaxPages && pages.next(page); ++i) {
    if (!serial) {
      // The first stream whose first packet is an Opus header.
      if (page.bos && std::string_view(page.body).starts_with("OpusHead")) serial = page.serial;
      if (!serial) continue;
    } else if (page.serial != *serial) {
      continue;
    }
    std::size_t at = 0;
    for (unsigned char l : page.lacing) {
      if (packets == 1) {
        if (packet.size() + l > kMaxPacket) return std::nullopt;
        packet.append(page.body, at, l);
      }
      at += l;
      if (l < 255 && ++packets == 2) return parse_opus_tags(packet);
    }
  }
  return std::nullopt;
}

}  // namespace qd
