// Ogg Vorbis, sample-exact through libvorbisfile.
#include "decode/decode_paths.h"
#include "decode/ogg_vorbis.h"
#include "decode/sample_sink.h"
#include "i18n/i18n.h"

namespace qd::detail {

bool reserve_for_vorbis(SampleSink& sink, const VorbisStream& vs) {
  const std::size_t ch = vs.channels();
  const std::uint64_t total = vs.frames() > UINT64_MAX / ch ? UINT64_MAX : vs.frames() * ch;
  if (!sink.fits(total)) return false;
  // A little room: a page of audio before the first stated position, a
  // last block.
  sink.reserve(static_cast<double>(total) + 8192.0 * static_cast<double>(ch));
  return true;
}

VorbisRead read_vorbis(VorbisStream& vs, SampleSink& sink, std::uint64_t skip, const DecodeStop& should_stop) {
  const std::size_t ch = vs.channels();
  for (;;) {
    if (should_stop && should_stop()) return VorbisRead::stopped;
    float** planes = nullptr;
    const long n = vs.read(planes);
    if (n == -1) continue;  // a hole: decoding goes on
    if (n <= 0) return VorbisRead::ended;
    auto frames = static_cast<std::size_t>(n);
    std::size_t from = 0;
    if (skip > 0) {
      from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, frames));
      skip -= from;
      if (from == frames) continue;
    }
    frames -= from;
    const bool ok = sink.append(frames * ch, ch, vs.rate(), [&](float* out) {
      for (std::size_t c = 0; c < ch; ++c) {
        const float* src = planes[c] + from;
        for (std::size_t i = 0; i < frames; ++i) out[i * ch + c] = src[i];
      }
      return true;
    }) == SampleSink::Appended::yes;
    if (!ok) return VorbisRead::too_large;
  }
}

// The same rules as the packet loop (a hole is skipped, an error ends the
// track with what came before it).
Result<DecodedTrack> decode_vorbis(VorbisStream& vs, std::optional<std::uint32_t> bits,
                                   const DecodeStop& should_stop, const DecodeWatch& watch) {
  using R = Result<DecodedTrack>;
  DecodedTrack track;
  track.bits_per_sample = bits;
  SampleSink sink(track.samples, watch);
  if (!reserve_for_vorbis(sink, vs)) return R::failure(sink.error());
  switch (read_vorbis(vs, sink, 0, should_stop)) {
    case VorbisRead::stopped: return R::failure(tr("abgebrochen", "stopped"));
    case VorbisRead::too_large: return R::failure(sink.error());
    case VorbisRead::ended: break;
  }
  if (track.samples.empty()) return R::failure(tr("keine Audiodaten", "no audio data"));
  track.channels = vs.channels();
  track.sample_rate = vs.rate();
  return R(std::move(track));
}

}  // namespace qd::detail
