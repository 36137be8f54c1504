// Decoding a whole audio file into memory, and the waveform overview.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "decode/big_buffer.h"
#include "decode/sample_buffer.h"
#include "text/result.h"

struct AVFormatContext;
struct AVCodecParameters;

namespace qd {

class AudioFile;

// A whole decoded file, interleaved 32-bit floats. Never changed once built;
// shared read-only through DecodedTrackPtr.
struct DecodedTrack {
  SampleBuffer samples;
  std::optional<std::uint32_t> bits_per_sample;
  std::size_t channels = 0;
  std::uint32_t sample_rate = 0;

  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};
using DecodedTrackPtr = std::shared_ptr<const DecodedTrack>;

double track_duration_secs(const DecodedTrack& track);

// One (min, max) pair per 256 frames, for channel 0 and (when present) 1,
// and coarser overviews built from them, so that a view of a long track
// reads few pairs per pixel.
// Held in large-buffer memory: a view of a long track reads a few pairs per
// pixel column from all over the overview, and huge pages spare it most of
// the address translations.
using WavePairs = std::vector<std::pair<float, float>, BigBufferAllocator<std::pair<float, float>>>;

struct WavePeaks {
  std::vector<WavePairs> channels;
  // coarse[l][c]: one pair per 4,096 frames (l = 0) and per 65,536 frames
  // (l = 1) of channel c: the smallest minimum and the largest maximum of the
  // 16 pairs of the level below, passing over values that are not numbers
  // (a pair of nothing but non-numbers stays NaN). Empty when not built.
  std::vector<std::vector<WavePairs>> coarse;
};
using WavePeaksPtr = std::shared_ptr<const WavePeaks>;

inline constexpr std::size_t kWavePeakBucket = 256;
// Pairs of one level that make one pair of the next coarser level.
inline constexpr std::size_t kWaveCoarseFactor = 16;
inline constexpr std::size_t kWaveCoarseLevels = 2;

// Looks only at the name: one of the fourteen supported extensions.
bool is_supported_audio_file(const std::string& path);

// The extension of the path's last component (text after its last dot), or
// nullopt when the name has none. Not lower-cased, not checked for UTF-8.
std::optional<std::string> file_extension(const std::string& path);

// An opened container reader over a file. Owns the file, the byte source and
// the format context.
class ProbedFile {
 public:
  ProbedFile() = default;
  ProbedFile(ProbedFile&&) noexcept;
  ProbedFile& operator=(ProbedFile&&) noexcept;
  ProbedFile(const ProbedFile&) = delete;
  ProbedFile& operator=(const ProbedFile&) = delete;
  ~ProbedFile();

  AVFormatContext* format() const { return fmt_; }
  // The open file, for readers of parts of the container that the decoding
  // library reads poorly (Vorbis comments, Ogg Vorbis itself).
  const AudioFile& file() const;

  struct Io;

 private:
  friend Result<ProbedFile> open_and_probe(const std::string& path);
  AVFormatContext* fmt_ = nullptr;
  std::unique_ptr<Io> io_;
};

// Opens the file (only a regular file is read) and its container: the
// demuxer the extension names, else the one probing finds.
Result<ProbedFile> open_and_probe(const std::string& path);

class VorbisStream;

// libvorbisfile over the probed file when the track `stream_index` is the
// Ogg Vorbis stream that it reads (the first Vorbis stream of the file, of
// the same rate and channels); nullptr otherwise, or when libvorbisfile
// cannot read it. Decoding and the tags read that track the same way.
std::unique_ptr<VorbisStream> open_vorbis_track(const ProbedFile& probed, int stream_index);

// Asked between packets (between blocks for Ogg Vorbis, between ranges
// for Ogg Vorbis on several threads) while a file decodes; returning true
// ends decoding at once with a failure and frees what was decoded so far.
// A loader whose result became stale uses it to stop early.
using DecodeStop = std::function<bool()>;

// Shown each run of samples as it is appended to the track (interleaved,
// whole frames, with the channel count and the sample rate): in the order
// of the track, one call at a time, on one of the decoding threads (a
// decode on several threads appends its ranges in order, so the runs shown
// always continue the ones before).
using DecodeSamples =
    std::function<void(std::span<const float> samples, std::size_t channels, std::uint32_t sample_rate)>;

// What a caller sees of a track while it decodes. The loader measures the
// loudness and builds the overview this way while the file is still being
// decoded, on other threads, reading the samples where the decoder put them.
struct DecodeWatch {
  // Each run as it is appended. Its samples stay where they are, unchanged,
  // until `release` is called.
  DecodeSamples appended;
  // Called before the samples shown so far move (the buffer grows when the
  // track is longer than its header said) and before decode_file returns or
  // throws; once it has returned, nothing may read them any more. Must not
  // throw.
  std::function<void()> release;
};

// Decodes the default audio track. Ogg Vorbis goes through libvorbisfile,
// which is sample-exact; everything else through the decoding library.
// Tracks of a few seconds and more decode on all cores (at most 8) where
// the codec allows it, to the same samples as on one thread; `stop` is
// asked on the calling thread only, which alone reads the file. A file
// whose samples would not fit into the memory the system can give fails
// before decoding (or, when its length is not stated, as soon as the
// samples outgrow it) with a text that says how much it needs; a length
// the header states counts only as far as the file's bytes can hold it.
// The track is the first layout's whole run (track_layout.h); a read error
// after good audio ends it as the end of the file does.
Result<DecodedTrack> decode_file(const std::string& path, const DecodeStop& stop = {},
                                 const DecodeWatch& watch = {});

// As decode_file, on the calling thread alone: for work nobody waits for
// (the folder's background analysis), which then costs the least processor
// time and memory and leaves the other CPUs to the loads.
Result<DecodedTrack> decode_file_one_thread(const std::string& path, const DecodeStop& stop = {});

// The bits per sample a track's codec parameters state: the PCM width for
// PCM codecs, the raw (else coded) width for lossless codecs, none for lossy
// codecs and ADPCM.
std::optional<std::uint32_t> codec_bits_per_sample(const AVCodecParameters& par);

// Convenience for callers that share the result.
inline Result<DecodedTrackPtr> decode_file_shared(const std::string& path,
                                                 const DecodeStop& stop = {}) {
  auto r = decode_file(path, stop);
  if (!r) return Result<DecodedTrackPtr>::failure(r.error());
  return Result<DecodedTrackPtr>(std::make_shared<const DecodedTrack>(std::move(*r)));
}

// The 256-frame overview with its coarser levels.
WavePeaks compute_wave_peaks(const DecodedTrack& track);
// (Re)builds `coarse` from `channels`.
void build_coarse_wave_peaks(WavePeaks& peaks);

// Builds the overview of a track from its samples as they arrive, in order:
// the same pairs as compute_wave_peaks gives for the whole track.
class WavePeaksBuilder {
 public:
  // `expected_frames` only reserves room.
  explicit WavePeaksBuilder(std::size_t channels, std::size_t expected_frames = 0);

  // Interleaved samples that continue those appended before. A run begins
  // at a frame; samples after its last whole frame are passed over.
  void append(std::span<const float> samples);
  // Whole frames appended so far.
  std::size_t frames() const { return frames_; }
  // The overview with its coarser levels. Call once.
  WavePeaks finish();

 private:
  template <std::size_t Ch>
  void run(const float* s, std::size_t frames);
  void close_bucket();

  WavePeaks peaks_;
  std::size_t channels_;
  std::size_t frames_ = 0;
  std::size_t in_bucket_ = 0;  // frames of the current bucket so far
  float lo_[2], hi_[2];        // of the current bucket
};

}  // namespace qd
