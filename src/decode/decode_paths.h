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
SizeHint size_hint(const AVFormatContext* fmt, const AVStream* st, std::size_t channels, int rate,
                   std::uint64_t file_size);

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

// How a decode is spread over threads. The defaults suit the machine; the
// decoder's tests compare other plans with the decode on one thread.
struct RangePlan {
  bool sequential = false;        // the packet loop alone, as it always was
  unsigned threads = 0;           // 0: the machine's cores, at most 8
  std::size_t range_samples = 0;  // samples a range aims at; 0: the default
  int preroll = -1;               // packets a range decodes first and drops; -1: as the codec needs
  double min_seconds = -1.0;      // shorter tracks decode on one thread; below 0: the default
  std::size_t* ranges = nullptr;  // when set: the ranges the track was cut into (0: one thread)
};

// How many packets before its first one a range's fresh decoder must see so
// that it gives the samples one decoder running from the start gives:
// `packets`, plus as many more as hold `reach_bytes` of payload once
// `overhead_bytes` of every packet are taken off.
struct PrerollRule {
  int packets = 0;
  int reach_bytes = 0;
  int overhead_bytes = 0;
  // Decoding costs less than handing the ranges over (each range's samples
  // are copied once more into the track): on one thread unless the plan
  // names a thread count.
  bool cheap = false;
};

// The rule for a track whose ranges decode apart to the same samples, or
// none: then it decodes on one thread.
std::optional<PrerollRule> range_preroll(const AVCodecParameters& par, const AVCodec& codec);

// The decoding library's path on several threads: the container is read
// once, in order, and cut into ranges of packets that fresh decoders decode
// at the same time, each after its preroll; the ranges are appended to the
// track in order. The same track, errors and watcher calls as
// decode_packets.
Result<DecodedTrack> decode_packet_ranges(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan,
                                          const PrerollRule& rule);

// Ogg Vorbis on several threads: ranges of frames, each read by a reader of
// its own from its first frame; the same track, errors and watcher calls as
// decode_vorbis. `first` is a reader opened on `file`.
Result<DecodedTrack> decode_vorbis_ranges(std::unique_ptr<VorbisStream> first, const AudioFile& file,
                                          std::optional<std::uint32_t> bits, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan);

// True when the Ogg file holds one stream of one link: no page after the
// first begins a stream.
bool single_ogg_stream(const AudioFile& file);

// decode_file with the given plan.
Result<DecodedTrack> decode_file_planned(const std::string& path, const DecodeStop& should_stop,
                                         const DecodeWatch& watch, const RangePlan& plan);

// Ogg Vorbis through libvorbisfile, sample-exact.
Result<DecodedTrack> decode_vorbis(VorbisStream& vs, std::optional<std::uint32_t> bits,
                                   const DecodeStop& should_stop, const DecodeWatch& watch);

// Every other codec through the decoding library, packet by packet, from the
// stream `stream_index` of the opened container.
Result<DecodedTrack> decode_packets(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                    const DecodeWatch& watch);

}  // namespace detail
}  // namespace qd
