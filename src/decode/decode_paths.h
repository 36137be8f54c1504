// What the decoding paths share inside the decoder: the library's error
// texts and the codec facts the dispatcher routes by. Not for callers
// outside the decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "decode/decoder.h"
#include "decode/range_plan.h"
#include "decode/route.h"

namespace qd {

class AudioFile;
class VorbisStream;

namespace detail {

// The decoding library's text for an error code, as UTF-8.
std::string av_error_text(int err);
// Errors of the byte source itself (the file went away, a read failed), as
// opposed to errors about the data.
bool is_io_error(int err);
bool is_pcm(AVCodecID id);
bool is_ogg(const AVFormatContext* fmt);

// The channels a layout names (0 when it names none).
std::size_t channel_count(const AVChannelLayout& layout);

// Writes a decoded frame as interleaved 32-bit floats. False for a sample
// format that is not converted.
bool convert_frame(const AVFrame* frame, std::size_t ch, float* out);

// What the container says about the track's size, in samples (frames ×
// channels): `expected` for reserving the buffer, `stated` only when the
// header states the length (not a guess from the bit rate), so that the
// memory check may refuse the file before decoding.
struct SizeHint {
  double expected = 0.0;
  std::optional<std::uint64_t> stated;
};
// `most`: the most frames the file's bytes can hold (most_frames), which the
// stated length never passes.
SizeHint size_hint(const AVFormatContext* fmt, const AVStream* st, std::size_t channels, int rate,
                   std::optional<double> most);

// The most frames of the track `st` that the file's bytes can hold: for
// uncompressed and fixed-width codecs what the bytes give, for MPEG audio
// its smallest frames end to end, for codecs whose packets decode to a
// known most its packets (counted in Ogg pages or the container's table,
// else a byte each). None for a codec of unknown reach.
std::optional<double> most_frames(const ProbedFile& probed, const AVStream* st, std::size_t channels);

class SampleSink;
struct CodecCtx;

// Refuses a track whose stated length does not fit the sink's budget (a
// native FLAC header that states more than its last frame shows is taken
// at the smaller length), then reserves what the container says. False,
// with the sink's error set, when it does not fit.
bool reserve_for_track(SampleSink& sink, const ProbedFile& probed, const AVStream* st, std::size_t channels);

// Opens a decoder for the track; the library's error code on failure.
int open_decoder(CodecCtx& dec, const AVCodec* codec, const AVCodecParameters* par, AVRational time_base);

// Finds the decoder for the track's codec and opens it into `dec`: the
// codec, or the text the decode fails with when there is no decoder for it
// or the library cannot open it.
Result<const AVCodec*> open_track_decoder(const AVStream& st, CodecCtx& dec);

// What a decode did: the path, why, and in how many ranges.
struct DecodeReport {
  Route route;
  std::size_t ranges = 0;     // ranges the track was cut into (0: one thread)
  // Ranges whose start did not prove itself and that the decoder of the
  // range before decoded again, going on.
  std::size_t redecoded = 0;
  // Ogg Vorbis: the rest of the track came from a reader that read on from
  // the start of the file, where the ranges could not go on.
  bool resumed_from_start = false;
  // Ranges whose samples were decoded where they lie in the track: without
  // a copy (`in_place`), moved down in the track (`moved`), or copied
  // (every other range; `held_back` of them waited for a later commit).
  std::size_t in_place = 0;
  std::size_t moved = 0;
  std::size_t held_back = 0;
};

// The decoding library's path on several threads: the container is read
// once, in order, and cut into ranges of packets that fresh decoders decode
// at the same time, each after its preroll; the ranges are appended to the
// track in order, each once its start proved itself. The same track, errors
// and watcher calls as decode_packets.
Result<DecodedTrack> decode_packet_ranges(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan,
                                          const PrerollRule& rule, DecodeReport* report);

// Ogg Vorbis on several threads: the pages are read once, in order, and cut
// into ranges of packets at page ends; the first range is read by `first`
// (libvorbisfile, as on one thread), every other by a fresh libvorbis
// decoder after a packet of preroll, each once its start proved itself. The
// same track, errors and watcher calls as decode_vorbis. `first` is a
// reader opened on `file`.
Result<DecodedTrack> decode_vorbis_ranges(std::unique_ptr<VorbisStream> first, const AudioFile& file,
                                          std::optional<std::uint32_t> bits, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan, DecodeReport* report);

// decode_file with the given plan; `report`, when given, tells what the
// decode did.
Result<DecodedTrack> decode_file_planned(const std::string& path, const DecodeStop& should_stop,
                                         const DecodeWatch& watch, const RangePlan& plan,
                                         DecodeReport* report = nullptr);

// Checks the stated length of an Ogg Vorbis track against the budget and
// reserves it; false, with the sink's error set, when it does not fit.
bool reserve_for_vorbis(SampleSink& sink, const VorbisStream& vs);

enum class VorbisRead { ended, stopped, too_large };
// Reads `vs` on to its end into the sink, leaving out its first `skip`
// frames: a hole is skipped, an error ends the track with what came before.
VorbisRead read_vorbis(VorbisStream& vs, SampleSink& sink, std::uint64_t skip, const DecodeStop& should_stop);

// Ogg Vorbis through libvorbisfile, sample-exact.
Result<DecodedTrack> decode_vorbis(VorbisStream& vs, std::optional<std::uint32_t> bits,
                                   const DecodeStop& should_stop, const DecodeWatch& watch);

// Every other codec through the decoding library, packet by packet, from the
// stream `stream_index` of the opened container.
Result<DecodedTrack> decode_packets(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                    const DecodeWatch& watch);

}  // namespace detail
}  // namespace qd
