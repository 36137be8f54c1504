// The pages and packets of an Ogg file, read in order with libogg the way
// libvorbisfile reads them: pages found by the same sync from a given
// offset, one logical stream's packets numbered as its stream state
// numbers them.
#pragma once

#include <ogg/ogg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qd {

class AudioFile;

namespace detail {

// Finds the pages of a file one after another from an offset, passing over
// bytes that do not form a page (a damaged page among them).
class OggPageReader {
 public:
  OggPageReader(const AudioFile& file, std::uint64_t from);
  ~OggPageReader();
  OggPageReader(const OggPageReader&) = delete;
  OggPageReader& operator=(const OggPageReader&) = delete;

  // The next page, valid until the next call; false at the end of the file
  // or on a read error (which ends the file, as for libvorbisfile).
  bool next(ogg_page& page);
  // Where the page last returned begins in the file.
  std::uint64_t page_offset() const { return page_offset_; }

 private:
  const AudioFile& file_;
  std::uint64_t read_at_;      // where the next read begins
  std::uint64_t sync_offset_;  // file offset of the sync's next unread byte
  std::uint64_t page_offset_ = 0;
  ogg_sync_state sync_{};
};

// The packets of one logical stream from an offset on: the stream state
// starts afresh at the first page of `serial` from there (a packet that
// began before it is lost, as it is to libvorbisfile after it moves to
// that offset).
class OggPacketReader {
 public:
  enum class Got {
    packet,      // `packet` holds the next packet, valid until the next call
    hole,        // pages are missing: the packet count went on past them
    end,         // the end of the file
    other_start  // a page that begins a stream: the file holds more than one
  };

  OggPacketReader(const AudioFile& file, std::uint64_t from, int serial);
  ~OggPacketReader();
  OggPacketReader(const OggPacketReader&) = delete;
  OggPacketReader& operator=(const OggPacketReader&) = delete;

  Got next(ogg_packet& packet);

 private:
  OggPageReader pages_;
  int serial_;
  bool started_ = false;
  ogg_stream_state stream_{};
};

// The stream-beginning pages of an Ogg file, by a pass over all its pages:
// a page that begins a stream counts when its checksum holds, as it does
// for the sync; the others are walked by their headers. The packet count
// takes in damaged pages too, so it may be higher than a reader's.
struct OggSurvey {
  int streams_begun = 0;       // pages that begin a stream
  bool first_begins = false;   // the file's first page begins a stream, at offset 0
  bool serial_repeats = false; // a stream begins with the serial number of one before it
  std::uint64_t packets = 0;   // packets that end on a page, of every stream
  // Where each link begins: the file's start; a page that begins a stream
  // after a page that does not; and, where every stream begun in a link
  // has ended, the page after (a link whose first page is damaged or
  // missing begins there).
  std::vector<std::uint64_t> links;
  // One logical stream of one link: the first page begins it, no other does.
  bool one_stream() const { return first_begins && streams_begun == 1; }
};
OggSurvey survey_ogg(const AudioFile& file);

// The three header packets of the Vorbis stream `serial`, as stored.
struct VorbisHeaders {
  std::vector<std::string> packets;
};
// False when the stream does not have three header packets before its first
// hole or the end of the file.
bool read_vorbis_headers(const AudioFile& file, int serial, VorbisHeaders& out);

}  // namespace detail
}  // namespace qd
