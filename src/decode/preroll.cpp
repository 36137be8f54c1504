// Which tracks the decoding library may decode in ranges on several
// threads, and how far back each range's fresh decoder has to start so that
// its samples are those of one decoder running from the start. Only codecs
// whose ranges the decoder's tests compare with the decode on one thread
// are here; every other codec decodes on one thread.
#include "decode/decode_paths.h"

namespace qd::detail {

std::optional<PrerollRule> range_preroll(const AVCodecParameters& par, const AVCodec& codec) {
  // A decoder that holds frames back would give a range's samples late.
  if ((codec.capabilities & AV_CODEC_CAP_DELAY) != 0) return std::nullopt;
  // PCM only converts: measured against the decode on one thread, ranges
  // made a ten-minute WAV load about a tenth slower, since the loudness
  // filters that follow the samples set the pace anyway.
  if (is_pcm(par.codec_id)) return PrerollRule{0, 0, 0, true};
  switch (par.codec_id) {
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

}  // namespace qd::detail
