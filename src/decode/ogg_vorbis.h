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

class VorbisStream {
 public:
  // Opens the stream over `file`, which must outlive the result; nullptr
  // when libvorbisfile cannot read it.
  static std::unique_ptr<VorbisStream> open(const AudioFile& file);
  ~VorbisStream();
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;

  // Rate and channels of the first link.
  std::size_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }
  // Frames of the links that make up the track: a chained stream ends
  // before the first link whose rate or channel count differs.
  std::uint64_t frames() const { return frames_; }
  // Links in the file (a chained stream has more than one).
  int file_links() const { return file_links_; }
  // The comment fields of the first link, in file order.
  std::vector<VorbisComment> comments() const;

  // The next decoded block of the track (never past frames()) as planar
  // channels, in the decoding library's channel order (as every other
  // format is decoded): its frame count, 0 at the end of the track, or -1 after a hole in the data (the
  // block is skipped, decoding goes on) or -2 on an error that ends it.
  // At most `most` frames.
  long read(float**& planes, long most = 4096);

  // Moves to `frame` of the track (counted over its links): the next read
  // begins there. False when libvorbisfile cannot. Without `lap` the
  // decoder then forgets the block before, into which the next one laps
  // (for tests that must see the difference).
  bool seek(std::uint64_t frame, bool lap = true);

 private:
  struct State;
  VorbisStream() = default;
  std::unique_ptr<State> state_;
  std::size_t channels_ = 0;
  std::uint32_t rate_ = 0;
  std::uint64_t frames_ = 0;
  int links_ = 0;  // links in the track
  int file_links_ = 0;
  std::uint64_t delivered_ = 0;  // frames read so far
  std::vector<float*> ordered_;  // the planes of the last block, reordered
};

}  // namespace qd
