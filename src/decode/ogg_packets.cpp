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

OggSurvey survey_ogg(const AudioFile& file) {
  OggSurvey s;
  OggPageReader pages(file, 0);
  std::set<int> serials;
  ogg_page page;
  while (pages.next(page)) {
    // A segment shorter than 255 bytes ends a packet.
    const long segments = page.header_len > 26 ? page.header[26] : 0;
    for (long i = 0; i < segments && 27 + i < page.header_len; ++i)
      if (page.header[27 + i] < 255) ++s.packets;
    if (ogg_page_bos(&page) == 0) continue;
    if (s.streams_begun == 0 && pages.page_offset() == 0) s.first_begins = true;
    ++s.streams_begun;
    if (!serials.insert(ogg_page_serialno(&page)).second) s.serial_repeats = true;
  }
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
