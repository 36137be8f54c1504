#include "decode/route.h"

#include "decode/decode_paths.h"

namespace qd::detail {

namespace {

// Shorter tracks decode on one thread: starting threads would cost more
// than they save.
constexpr double kMinParallelSeconds = 4.0;

// Only codecs whose ranges the decoder's tests compare with the decode on
// one thread are here; every other codec decodes on one thread.
std::optional<PrerollRule> preroll_rule(AVCodecID codec) {
  if (is_pcm(codec)) return PrerollRule{};
  switch (codec) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
      // Every frame stands alone.
      return PrerollRule{};
    case AV_CODEC_ID_MP3:
      // A frame's main data may begin up to 511 bytes back, in the frames
      // before it (the bit reservoir), and its first granule overlaps the
      // frame before. So the frame before the range must decode whole,
      // which needs its own reservoir: the packets holding 511 bytes of
      // payload before it (a frame's header, check word and side
      // information take up to 38 bytes), and one more for safety.
      return PrerollRule{2, 511, 38};
    // Not AAC: its noise substitution draws from a generator whose state
    // depends on every frame since the start, so a range decoded apart
    // differs from the first noisy band on.
    default:
      return std::nullopt;
  }
}

Route one_thread(const TrackFacts& facts, RouteReason reason) {
  return Route{facts.vorbisfile ? DecodePath::vorbis : DecodePath::packets, reason, {}};
}

}  // namespace

std::string_view route_reason_text(RouteReason reason) {
  switch (reason) {
    case RouteReason::ranges: return "in ranges";
    case RouteReason::sequential_plan: return "one thread asked for";
    case RouteReason::one_cpu: return "one usable CPU";
    case RouteReason::address_space_limited: return "address space limited";
    case RouteReason::short_track: return "short track";
    case RouteReason::unknown_length: return "length not stated";
    case RouteReason::cheap_codec: return "codec cheaper than ranges";
    case RouteReason::codec_not_in_ranges: return "codec does not decode in ranges";
    case RouteReason::no_decoder: return "no decoder";
    case RouteReason::several_ogg_streams: return "several Ogg streams";
  }
  return "?";
}

Route route_track(const TrackFacts& facts, const RangePlan& plan) {
  if (plan.sequential) return one_thread(facts, RouteReason::sequential_plan);
  const bool forced = plan.threads > 0;
  if (!forced && facts.cpus <= 1) return one_thread(facts, RouteReason::one_cpu);
  if (!forced && facts.address_space_limited) return one_thread(facts, RouteReason::address_space_limited);
  const double min_secs = plan.min_seconds >= 0.0 ? plan.min_seconds : kMinParallelSeconds;
  if (facts.vorbisfile) {
    if (!facts.one_ogg_stream) return one_thread(facts, RouteReason::several_ogg_streams);
    // Its length comes from its granule positions: without them it is
    // not known.
    if (facts.seconds <= 0.0) return one_thread(facts, RouteReason::unknown_length);
    if (facts.seconds < min_secs) return one_thread(facts, RouteReason::short_track);
    return Route{DecodePath::vorbis_ranges, RouteReason::ranges, {}};
  }
  if (!facts.has_decoder) return one_thread(facts, RouteReason::no_decoder);
  const auto rule = preroll_rule(facts.codec);
  // A decoder that holds frames back would give a range's samples late.
  if (!rule || facts.decoder_delays) return one_thread(facts, RouteReason::codec_not_in_ranges);
  if (facts.seconds < 0.0) {
    if (!forced) return one_thread(facts, RouteReason::unknown_length);
  } else if (facts.seconds < min_secs) {
    return one_thread(facts, RouteReason::short_track);
  }
  // PCM only converts: measured against the decode on one thread, ranges
  // made a ten-minute WAV load about a tenth slower, since the loudness
  // filters that follow the samples set the pace anyway.
  if (!forced && is_pcm(facts.codec)) return one_thread(facts, RouteReason::cheap_codec);
  return Route{DecodePath::packet_ranges, RouteReason::ranges, *rule};
}

}  // namespace qd::detail
