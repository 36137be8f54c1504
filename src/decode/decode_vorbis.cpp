// Ogg Vorbis, sample-exact through libvorbisfile.
#include "decode/decode_paths.h"
#include "decode/ogg_vorbis.h"
#include "decode/sample_sink.h"
#include "i18n/i18n.h"

namespace qd::detail {

// The same rules as the packet loop (a hole is skipped, an error ends the
// track with what came before it).
Result<DecodedTrack> decode_vorbis(VorbisStream& vs, std::optional<std::uint32_t> bits,
                                   const DecodeStop& should_stop, const DecodeWatch& watch) {
  using R = Result<DecodedTrack>;
  DecodedTrack track;
  track.bits_per_sample = bits;
  const std::size_t ch = vs.channels();
  SampleSink sink(track.samples, watch);
  const std::uint64_t total = vs.frames() > UINT64_MAX / ch ? UINT64_MAX : vs.frames() * ch;
  if (!sink.fits(total)) return R::failure(sink.error());
  sink.reserve(static_cast<double>(total));
  for (;;) {
    if (should_stop && should_stop()) return R::failure(tr("abgebrochen", "stopped"));
    float** planes = nullptr;
    const long n = vs.read(planes);
    if (n == -1) continue;
    if (n <= 0) break;
    const auto frames = static_cast<std::size_t>(n);
    const bool ok = sink.append(frames * ch, ch, vs.rate(), [&](float* out) {
      for (std::size_t c = 0; c < ch; ++c) {
        const float* src = planes[c];
        for (std::size_t i = 0; i < frames; ++i) out[i * ch + c] = src[i];
      }
      return true;
    }) == SampleSink::Appended::yes;
    if (!ok) return R::failure(sink.error());
  }
  if (track.samples.empty()) return R::failure(tr("keine Audiodaten", "no audio data"));
  track.channels = ch;
  track.sample_rate = vs.rate();
  return R(std::move(track));
}

}  // namespace qd::detail
