// Which path decodes a track: one of the one-thread paths, which are the
// reference, or a decode in ranges on several threads, which gives the
// same samples; and why.
#pragma once

#include <optional>
#include <string_view>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "decode/range_plan.h"

namespace qd::detail {

enum class DecodePath {
  packets,        // the decoding library's packet loop, one thread
  vorbis,         // Ogg Vorbis through libvorbisfile, one thread
  packet_ranges,  // the decoding library in ranges
  vorbis_ranges,  // Ogg Vorbis in ranges
};

enum class RouteReason {
  ranges,                 // decodes in ranges
  sequential_plan,        // the plan asks for one thread
  one_cpu,                // one usable CPU: threads would only take turns on it
  address_space_limited,  // threads' stacks and arenas would take the samples' room
  short_track,            // starting threads costs more than they save
  unknown_length,         // the buffer grows as it decodes; ranges in flight add to its peak
  cheap_codec,            // decoding costs less than handing ranges over (PCM)
  codec_not_in_ranges,    // the codec's ranges do not decode apart (AAC, Opus, a decoder that holds frames back)
  no_decoder,             // no decoder for the codec: the packet loop fails with the text
  several_ogg_streams,    // chained or multiplexed Ogg: libvorbisfile finds links by serial number
};

std::string_view route_reason_text(RouteReason reason);

// How many packets before its first one a range's fresh decoder must see so
// that it gives the samples one decoder running from the start gives:
// `packets`, plus as many more as hold `reach_bytes` of payload once
// `overhead_bytes` of every packet are taken off. The same counted forward
// from a range's start, and one packet more, is the overlap over which two
// decoders that saw the same packets end in the same state.
struct PrerollRule {
  int packets = 0;
  int reach_bytes = 0;
  int overhead_bytes = 0;
};

// What the router knows of a track.
struct TrackFacts {
  unsigned cpus = 1;                   // usable by the process
  bool address_space_limited = false;  // RLIMIT_AS is set
  double seconds = -1.0;               // stated length; below 0: not stated
  // Ogg Vorbis read through libvorbisfile.
  bool vorbisfile = false;
  bool one_ogg_stream = false;  // one link of one stream, no stream begins again
  // Every other track: the decoding library's codec.
  AVCodecID codec = AV_CODEC_ID_NONE;
  bool has_decoder = false;
  bool decoder_delays = false;  // the decoder may hold frames back
};

struct Route {
  DecodePath path = DecodePath::packets;
  RouteReason reason = RouteReason::sequential_plan;
  PrerollRule rule;  // for packet_ranges
};

// Decides the path. A plan that names a thread count asks for ranges
// whatever the machine, a short length aside: one CPU, an address-space
// limit, an unstated length and a cheap codec then decode in ranges too,
// so that tests can compare them with one thread.
Route route_track(const TrackFacts& facts, const RangePlan& plan);

}  // namespace qd::detail
