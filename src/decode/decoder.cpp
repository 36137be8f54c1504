// Decoding a whole file: opens its container, picks the track and hands it
// to the decoding path for its codec.
#include "decode/decoder.h"

#include "decode/decode_paths.h"
#include "decode/ogg_vorbis.h"
#include "i18n/i18n.h"

namespace qd {

double track_duration_secs(const DecodedTrack& track) {
  const double rate = track.sample_rate == 0 ? 1.0 : static_cast<double>(track.sample_rate);
  return static_cast<double>(track.frames()) / rate;
}

std::unique_ptr<VorbisStream> open_vorbis_track(const ProbedFile& probed, int stream_index) {
  const AVFormatContext* fmt = probed.format();
  if (!detail::is_ogg(fmt) || stream_index < 0 || static_cast<unsigned>(stream_index) >= fmt->nb_streams)
    return nullptr;
  const AVCodecParameters* par = fmt->streams[stream_index]->codecpar;
  if (par->codec_id != AV_CODEC_ID_VORBIS) return nullptr;
  // The library lists the streams in the order their first pages come, as
  // libvorbisfile meets them: it reads the first Vorbis stream.
  for (int i = 0; i < stream_index; ++i)
    if (fmt->streams[i]->codecpar->codec_id == AV_CODEC_ID_VORBIS) return nullptr;
  auto vs = VorbisStream::open(probed.file());
  if (!vs) return nullptr;
  if (par->sample_rate > 0 && static_cast<std::uint32_t>(par->sample_rate) != vs->rate()) return nullptr;
  if (par->ch_layout.nb_channels > 0 && static_cast<std::size_t>(par->ch_layout.nb_channels) != vs->channels())
    return nullptr;
  return vs;
}

Result<DecodedTrack> decode_file(const std::string& path, const DecodeStop& should_stop,
                                 const DecodeWatch& watch) {
  using R = Result<DecodedTrack>;
  auto probed = open_and_probe(path);
  if (!probed) return R::failure(probed.error());
  AVFormatContext* fmt = probed->format();

  const int stream_index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return R::failure(tr("keine Audiospur", "no audio track"));
  const AVCodecParameters* par = fmt->streams[stream_index]->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO) {
    return R::failure(tr("keine Audioparameter", "no audio parameters"));
  }

  // The decoding library ignores the granule positions of Ogg Vorbis: its
  // tracks start with the encoder's priming and end with its padding.
  if (auto vs = open_vorbis_track(*probed, stream_index)) {
    return detail::decode_vorbis(*vs, codec_bits_per_sample(*par), should_stop, watch);
  }
  return detail::decode_packets(*probed, stream_index, should_stop, watch);
}

}  // namespace qd
