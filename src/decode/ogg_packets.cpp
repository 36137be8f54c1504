#include "decode/ogg_packets.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "decode/audio_file.h"

namespace qd::detail {

namespace {

constexpr long kReadSize = 1 << 16;

}  // namespace

OggPageReader::OggPageReader(const AudioFile& file, std::uint64_t from)
    : file_(file), read_at_(from), sync_offset_(from) {
  ogg_sync_init(&sync_);
}

OggPageReader::~OggPageReader() { ogg_sync_clear(&sync_); }

bool OggPageReader::next(ogg_page& page) {
  for (;;) {
    const long got = ogg_sync_pageseek(&sync_, &page);
    if (got < 0) {
      sync_offset_ += static_cast<std::uint64_t>(-got);  // bytes passed over
      continue;
    }
    if (got > 0) {
      page_offset_ = sync_offset_;
      sync_offset_ += static_cast<std::uint64_t>(got);
      return true;
    }
    char* buffer = ogg_sync_buffer(&sync_, kReadSize);
    if (buffer == nullptr) return false;
    const ssize_t n = file_.read_at(buffer, kReadSize, read_at_);
    if (n <= 0) return false;
    ogg_sync_wrote(&sync_, static_cast<long>(n));
    read_at_ += static_cast<std::uint64_t>(n);
  }
}

OggPacketReader::OggPacketReader(const AudioFile& file, std::uint64_t from, int serial)
    : pages_(file, from), serial_(serial) {
  ogg_stream_init(&stream_, serial);
}

OggPacketReader::~OggPacketReader() { ogg_stream_clear(&stream_); }

OggPacketReader::Got OggPacketReader::next(ogg_packet& packet) {
  for (;;) {
    if (started_) {
      const int r = ogg_stream_packetout(&stream_, &packet);
      if (r > 0) return Got::packet;
      if (r < 0) return Got::hole;
    }
    ogg_page page;
    if (!pages_.next(page)) return Got::end;
    if (ogg_page_bos(&page) != 0) return Got::other_start;
    if (ogg_page_serialno(&page) != serial_) continue;  // another stream's page
    if (!started_) {
      ogg_stream_reset_serialno(&stream_, serial_);
      started_ = true;
    }
    ogg_stream_pagein(&stream_, &page);
  }
}

namespace {

// What the survey keeps between pages.
struct SurveyState {
  std::set<int> serials;  // every stream begun
  std::set<int> open;     // streams of the current link not ended yet
  bool any = false;       // a page was counted
  bool last_begins = false;
  bool link_ended = false;  // every stream begun in the current link has ended
};

// What a page adds to a survey.
void count_page(OggSurvey& s, SurveyState& st, const ogg_page& page, std::uint64_t offset) {
  // A segment shorter than 255 bytes ends a packet.
  const long segments = page.header_len > 26 ? page.header[26] : 0;
  for (long i = 0; i < segments && 27 + i < page.header_len; ++i)
    if (page.header[27 + i] < 255) ++s.packets;
  const bool begins = ogg_page_bos(&page) != 0;
  const int serial = ogg_page_serialno(&page);
  if (!st.any) {
    s.links.push_back(0);
  } else if ((begins && !st.last_begins) || (st.link_ended && !begins)) {
    s.links.push_back(offset);
    st.open.clear();
  }
  st.any = true;
  st.last_begins = begins;
  st.link_ended = false;
  if (begins) {
    if (s.streams_begun == 0 && offset == 0) s.first_begins = true;
    ++s.streams_begun;
    if (!st.serials.insert(serial).second) s.serial_repeats = true;
    st.open.insert(serial);
  }
  if (ogg_page_eos(&page) != 0 && st.open.erase(serial) > 0 && st.open.empty()) st.link_ended = true;
}

// A window on the file for walking its pages.
class Window {
 public:
  explicit Window(const AudioFile& file) : file_(file), bytes_(kSize) {}
  // The `n` bytes at `at`, or null when the file ends before them.
  const unsigned char* at(std::uint64_t at, std::size_t n) {
    if (n > kSize) return nullptr;
    if (at < from_ || at + n > from_ + size_) {
      const ssize_t got = file_.read_at(bytes_.data(), kSize, at);
      if (got < 0) return nullptr;
      from_ = at;
      size_ = static_cast<std::size_t>(got);
      if (n > size_) return nullptr;
    }
    return bytes_.data() + (at - from_);
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 20;
  const AudioFile& file_;
  std::vector<unsigned char> bytes_;
  std::uint64_t from_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

OggSurvey survey_ogg(const AudioFile& file) {
  OggSurvey s;
  SurveyState state;
  // Pages follow one another: walked by their headers alone, each page that
  // begins a stream checked whole, as the sync checks every page. Where the
  // walk does not find the next page where the one before ends (damage,
  // bytes between pages), the sync takes over from there.
  Window window(file);
  std::uint64_t at = 0;
  for (;;) {
    const unsigned char* h = window.at(at, 27);
    if (h == nullptr) {
      if (at >= file.size()) return s;  // the last page ends the file
      break;
    }
    if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) break;
    const std::size_t segments = h[26];
    h = window.at(at, 27 + segments);  // may move the window
    if (h == nullptr) break;
    const unsigned char* table = h + 27;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += table[i];
    ogg_page page{};
    if ((h[5] & 0x02) != 0) {
      // A page that begins a stream counts only when its checksum holds.
      const unsigned char* whole = window.at(at, 27 + segments + body);
      if (whole == nullptr) break;
      std::vector<unsigned char> copy(whole, whole + 27 + segments + body);
      page.header = copy.data();
      page.header_len = static_cast<long>(27 + segments);
      page.body = copy.data() + page.header_len;
      page.body_len = static_cast<long>(body);
      const std::uint32_t stated = static_cast<std::uint32_t>(copy[22]) | static_cast<std::uint32_t>(copy[23]) << 8 |
                                   static_cast<std::uint32_t>(copy[24]) << 16 |
                                   static_cast<std::uint32_t>(copy[25]) << 24;
      ogg_page_checksum_set(&page);
      const std::uint32_t computed = static_cast<std::uint32_t>(copy[22]) |
                                     static_cast<std::uint32_t>(copy[23]) << 8 |
                                     static_cast<std::uint32_t>(copy[24]) << 16 |
                                     static_cast<std::uint32_t>(copy[25]) << 24;
      if (computed != stated) break;
      count_page(s, state, page, at);
    } else {
      // The header alone: what count_page reads of it.
      std::vector<unsigned char> header(h, h + 27);
      header.insert(header.end(), table, table + segments);
      page.header = header.data();
      page.header_len = static_cast<long>(header.size());
      count_page(s, state, page, at);
    }
    at += 27 + segments + body;
  }
  OggPageReader pages(file, at);
  ogg_page page;
  while (pages.next(page)) count_page(s, state, page, pages.page_offset());
  return s;
}

bool read_vorbis_headers(const AudioFile& file, int serial, VorbisHeaders& out) {
  out.packets.clear();
  OggPageReader pages(file, 0);
  ogg_stream_state stream{};
  ogg_stream_init(&stream, serial);
  ogg_page page;
  bool ok = false;
  while (!ok && pages.next(page)) {
    if (ogg_page_serialno(&page) != serial) continue;
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    int r;
    while (out.packets.size() < 3 && (r = ogg_stream_packetout(&stream, &packet)) != 0) {
      if (r < 0) {
        ogg_stream_clear(&stream);
        return false;
      }
      out.packets.emplace_back(reinterpret_cast<const char*>(packet.packet), static_cast<std::size_t>(packet.bytes));
    }
    ok = out.packets.size() == 3;
  }
  ogg_stream_clear(&stream);
  return ok;
}

}  // namespace qd::detail
