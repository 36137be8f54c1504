// What the decoding paths share inside the decoder: the library's error
// texts and the codec facts the dispatcher routes by. Not for callers
// outside the decoder.
//
// THE DECODER'S PARTS
//
//   decoder.h/.cpp          decode_file: opens the file, picks the track,
//                           routes it (route.h) to one of the paths below.
//   probe.cpp, audio_file.* open_and_probe: the file (regular files only)
//                           and the decoding library's container reader.
//   route.h/.cpp            which path decodes a track, and why.
//   One thread, the reference:
//     decode_packets.cpp    the decoding library's packet loop (PacketLoop,
//                           TrackAppender); what a stated length may be
//                           (size_hint, most_frames, reserve_for_track).
//     decode_vorbis.cpp     Ogg Vorbis through libvorbisfile (read_vorbis).
//     ogg_vorbis.*          libvorbisfile over a file, or over each link of
//                           it (VorbisStream).
//     ogg_packets.*         Ogg pages and packets read as libvorbisfile
//                           reads them; the survey of a file's links.
//   In ranges, on several threads, to the samples of one thread:
//     range_protocol.h      the protocol, written once (RangeDecode): cut,
//                           preroll, overlap, proof, redo, commit, hand-over.
//     packet_ranges.cpp     the decoding library's codec for it.
//     vorbis_ranges.cpp     Ogg Vorbis's codec for it.
//     range_scheduler.*     runs the ranges' work and commits them in order.
//     range_output.h        what a decoder gave for a run of packets, and
//                           the proof's comparison (same_start).
//     range_placer.*        where each range's samples go in the track
//                           (regions, spills, the carry).
//     range_buffers.h       sample buffers of ranges and their pools; the
//                           Region handle.
//     range_plan.h          how many threads and how long a range.
//   Shared by every path:
//     track_layout.*        a track's layout, where a change ends it.
//     sample_sink.*         the track's buffer, shown to the watcher.
//     sample_claim.*        the decode's share of memory, every buffer of
//     memory_budget.*       samples counted; the budget for all decodes.
//     sample_buffer.*, big_buffer.h  the track's buffer memory.
//   wave_peaks.cpp          the waveform overview.
//
// WHICH THREAD RUNS WHAT (a decode in ranges)
//
//   calling thread   opens and probes the file, surveys Ogg pages, reads the
//   (the load's)     packets and cuts the ranges (RangeDecode::read), and
//                    works along on ranges while it waits for room or for the
//                    last ones. It alone runs work that reads the file: the
//                    first Ogg Vorbis range (libvorbisfile) and the ranges
//                    that reader decodes again, and the rest of a track
//                    decoded on one thread after the ranges.
//   range decoders   the work of every other range (preroll, own packets,
//   (pool threads    overlap) and its redo: CPU work on packets copied into
//    and the caller) memory, never a read of the file.
//   committer        whichever thread finished the range the track waits
//                    for: proves starts, runs the layout, places samples in
//                    the track and shows them to the watcher. One commit at
//                    a time, in order; never a read of the file.
//   loudness lanes   the watcher's filters and overview (src/loudness),
//                    following the samples the commits show: on pool
//                    threads; on the committer's when the ring of pieces is
//                    full and a lane idle; on the load's thread for what is
//                    left at the end. With one usable CPU there are no lanes:
//                    the thread that shows the samples runs the filters.
//   pool             src/system/work_pool: the threads that help the
//                    ranges and the loudness lanes, one fewer than usable
//                    CPUs (the calling thread makes up the last); only CPU
//                    work.
//
// On one thread (the reference path) the calling thread decodes and shows
// the samples itself; the loudness lanes run as above.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "decode/av_handles.h"
#include "decode/decoder.h"
#include "decode/range_buffers.h"
#include "decode/range_plan.h"
#include "decode/route.h"
#include "decode/sample_sink.h"
#include "decode/track_layout.h"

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
// The most frames one packet of the codec decodes to (AAC, Opus, Vorbis,
// FLAC, ALAC); none when not known.
std::optional<double> most_frames_per_packet(const AVCodecParameters& par);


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
  // The decode's claim on memory could not grow for the ranges' samples:
  // they ended there, and the rest came from one thread.
  bool handed_over = false;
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
// `path` is read again from the start where the rest is decoded on one
// thread (the decode's claim on memory could not grow for the ranges).
Result<DecodedTrack> decode_packet_ranges(const std::string& path, ProbedFile& probed, int stream_index,
                                          const DecodeStop& should_stop, const DecodeWatch& watch,
                                          const RangePlan& plan, const PrerollRule& rule, DecodeReport* report);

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

// Appends a track's decoded blocks, in order, to its sink through the
// track's layout (TrackLayout): a block goes in, waits for the next, or ends
// the track. The first `skip` samples that would go in are passed over: the
// track holds them already (a decode in ranges that a thread goes on with
// from the start of the file).
class TrackAppender {
 public:
  TrackAppender(SampleSink& sink, TrackLayout& layout, std::uint64_t skip);
  enum class Took { going_on, ended };
  // A block of `frames` frames of `layout`, which `fill` writes at the
  // pointer it is given (false: it could not be converted, which ends the
  // track before it). ended when the track ends here.
  Took block(std::size_t frames, Layout layout, const std::function<bool(float*)>& fill);
  // The stream ended, or decoding did: the blocks held go in or out.
  // False when they do not fit.
  bool finish();
  bool too_large() const { return too_large_; }

 private:
  bool append(std::size_t n, std::size_t channels, const std::function<bool(float*)>& fill);
  bool place_held(const TrackLayout::Step& step);

  SampleSink& sink_;
  TrackLayout& layout_;
  std::uint64_t skip_;
  // The blocks the layout holds, in the order held, and one block read
  // again: a block or two, which the claim on memory leaves aside as it
  // leaves the decoder's own buffers.
  Floats held_[2];
  Floats scratch_;
  bool too_large_ = false;
};

// The decoding library's packet loop on one thread over the stream
// `stream_index` of an opened container, into a TrackAppender.
class PacketLoop {
 public:
  PacketLoop(ProbedFile& probed, int stream_index) : probed_(probed), stream_index_(stream_index) {}
  // The decoder, to be opened before run().
  CodecCtx& decoder() { return dec_; }
  enum class Ended { ended, stopped, too_large };
  Ended run(TrackAppender& out, const DecodeStop& should_stop);
  // The read error that ended the track, if one did.
  const std::string& read_error() const { return read_error_; }

 private:
  ProbedFile& probed_;
  int stream_index_;
  CodecCtx dec_;
  std::string read_error_;
};

// The track decoded into `track` with the layout it got, or the decode's
// error: the read error that ended it when it holds nothing, else "no audio
// data" when it holds nothing or has no channels or rate.
Result<DecodedTrack> track_or_error(DecodedTrack& track, const TrackLayout& layout, const std::string& read_error);

// Every other codec through the decoding library, packet by packet, from the
// stream `stream_index` of the opened container.
Result<DecodedTrack> decode_packets(ProbedFile& probed, int stream_index, const DecodeStop& should_stop,
                                    const DecodeWatch& watch);

}  // namespace detail
}  // namespace qd
