// Ogg Vorbis through libvorbisfile, which honours the granule positions of
// the stream: exactly the frames the encoder stored, without the priming
// and padding of the first and last packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

class AudioFile;

// One field of a Vorbis comment block, as stored: "NAME=value".
struct VorbisComment {
  std::string name;   // as written (not case-folded)
  std::string value;  // raw bytes
};

// "NAME=value" split at its first "="; none without a name.
std::optional<VorbisComment> split_vorbis_comment(std::string_view field);

// Where each channel of the decoding library's layout (FL FR FC LFE BL BR,
// then the sides) lies in a Vorbis block of `channels` (1 to 8): index c of
// the result is the Vorbis channel that gives channel c. Null for more
// channels, which have no defined layout and stay as stored.
const unsigned char* vorbis_channel_order(std::size_t channels);

class VorbisStream {
 public:
  // Opens the stream over `file`, which must outlive the result; nullptr
  // when libvorbisfile cannot read it.
  static std::unique_ptr<VorbisStream> open(const AudioFile& file);
  // The same, where libvorbisfile cannot read the file whole or would take
  // links for one: libvorbisfile finds links by their serial numbers, so
  // links that share one (files joined that an encoder numbered alike, a
  // file joined to itself) would be one stream to it, decoded with the
  // first link's set-up and counted by the last link's positions. Here each
  // link (`links`: where each begins, as survey_ogg finds them) is read on
  // its own, as if it were a file, and the track is the links in order up
  // to the first that cannot be read or that changes the rate or channels.
  // nullptr when the first link cannot be read.
  static std::unique_ptr<VorbisStream> open_links(const AudioFile& file, const std::vector<std::uint64_t>& links);
  ~VorbisStream();
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;

  // Rate and channels of the first link.
  std::size_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }
  // Frames of the links that make up the track, as the stream states them
  // (a chained stream ends before the first link whose rate or channel
  // count differs). Counted from the first frame a straight read gives: a
  // stream cut without re-encoding holds audio before the position its
  // first page states, which the read gives too.
  std::uint64_t frames() const { return frames_; }
  // Links in the file (a chained stream has more than one).
  int file_links() const { return file_links_; }
  // The comment fields of the first link, in file order.
  std::vector<VorbisComment> comments() const;

  // The next decoded block of the track as planar channels, in the
  // decoding library's channel order (as every other format is decoded):
  // its frame count, 0 at the end of the track, or -1 after a hole in the
  // data (the block is skipped, decoding goes on) or -2 on an error that
  // ends it. At most `most` frames.
  long read(float**& planes, long most = 4096);
  // The number of the Ogg packet whose samples the last read gave, as the
  // stream state of its link numbers them from the first audio page on.
  std::int64_t last_packet() const;

  // Lowers frames() to what `packets` audio packets can hold at most. A
  // muxer may state a last position far past the stream's end (an Ogg
  // stream cut without re-encoding whose first page states a position below
  // zero has been seen ending 2^32 frames further on).
  void bound_by_packets(std::uint64_t packets);

  // Where the audio pages of the first link begin, and its serial number.
  std::uint64_t data_offset() const { return data_offset_; }
  int serial() const { return serial_; }

 private:
  struct State;
  VorbisStream() = default;
  // Opens the bytes [begin, end) of the file as a part of the track; false
  // when libvorbisfile cannot read them or they do not continue the
  // track's rate and channels.
  bool add_part(const AudioFile& file, std::uint64_t begin, std::uint64_t end);

  std::vector<std::unique_ptr<State>> parts_;  // read one after another
  std::size_t reading_ = 0;                    // the part read now
  std::size_t channels_ = 0;
  std::uint32_t rate_ = 0;
  std::uint64_t frames_ = 0;
  int file_links_ = 0;
  std::uint64_t data_offset_ = 0;
  int serial_ = 0;
  std::vector<float*> ordered_;  // the planes of the last block, reordered
};

}  // namespace qd
