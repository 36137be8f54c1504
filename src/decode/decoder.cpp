// Decoding a whole file: opens its container, picks the track and hands it
// to the decoding path for its codec.
#include "decode/decoder.h"

#include <sys/resource.h>

#include "decode/decode_paths.h"
#include "decode/ogg_packets.h"
#include "decode/ogg_vorbis.h"
#include "i18n/i18n.h"
#include "system/cpus.h"

namespace qd {

double track_duration_secs(const DecodedTrack& track) {
  const double rate = track.sample_rate == 0 ? 1.0 : static_cast<double>(track.sample_rate);
  return static_cast<double>(track.frames()) / rate;
}

namespace {

// Whether the probed track is the Ogg Vorbis stream that libvorbisfile reads
// first: the first Vorbis stream of an Ogg file.
bool first_vorbis_track(const ProbedFile& probed, int stream_index) {
  const AVFormatContext* fmt = probed.format();
  if (!detail::is_ogg(fmt) || stream_index < 0 || static_cast<unsigned>(stream_index) >= fmt->nb_streams)
    return false;
  const AVCodecParameters* par = fmt->streams[stream_index]->codecpar;
  if (par->codec_id != AV_CODEC_ID_VORBIS) return false;
  // The library lists the streams in the order their first pages come, as
  // libvorbisfile meets them: it reads the first Vorbis stream.
  for (int i = 0; i < stream_index; ++i)
    if (fmt->streams[i]->codecpar->codec_id == AV_CODEC_ID_VORBIS) return false;
  return true;
}

// The reader's rate and channels are those the decoding library found.
std::unique_ptr<VorbisStream> if_same_layout(std::unique_ptr<VorbisStream> vs, const AVCodecParameters& par) {
  if (!vs) return nullptr;
  if (par.sample_rate > 0 && static_cast<std::uint32_t>(par.sample_rate) != vs->rate()) return nullptr;
  if (par.ch_layout.nb_channels > 0 && static_cast<std::size_t>(par.ch_layout.nb_channels) != vs->channels())
    return nullptr;
  return vs;
}

}  // namespace

std::unique_ptr<VorbisStream> open_vorbis_track(const ProbedFile& probed, int stream_index) {
  if (!first_vorbis_track(probed, stream_index)) return nullptr;
  return if_same_layout(VorbisStream::open(probed.file()), *probed.format()->streams[stream_index]->codecpar);
}

Result<DecodedTrack> decode_file(const std::string& path, const DecodeStop& should_stop,
                                 const DecodeWatch& watch) {
  return detail::decode_file_planned(path, should_stop, watch, {});
}

Result<DecodedTrack> decode_file_one_thread(const std::string& path, const DecodeStop& stop) {
  detail::RangePlan plan;
  plan.sequential = true;
  return detail::decode_file_planned(path, stop, {}, plan);
}

namespace detail {

namespace {

// Where the address space is limited, the threads' stacks and the
// allocator's per-thread arenas would take room that the memory budget
// counts on for the samples.
bool address_space_limited() {
  rlimit rl{};
  return ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
}

double stated_seconds(const AVFormatContext* fmt, const AVStream* st) {
  if (st->duration > 0 && st->time_base.den > 0 && st->time_base.num > 0)
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
  if (fmt->duration > 0) return static_cast<double>(fmt->duration) / AV_TIME_BASE;
  return -1.0;  // not stated
}

}  // namespace

Result<DecodedTrack> decode_file_planned(const std::string& path, const DecodeStop& should_stop,
                                         const DecodeWatch& watch, const RangePlan& plan, DecodeReport* report) {
  using R = Result<DecodedTrack>;
  DecodeReport unused;
  if (report == nullptr) report = &unused;
  *report = DecodeReport{};
  auto probed = open_and_probe(path);
  if (!probed) return R::failure(probed.error());
  AVFormatContext* fmt = probed->format();

  const int stream_index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index < 0) return R::failure(tr("keine Audiospur", "no audio track"));
  const AVCodecParameters* par = fmt->streams[stream_index]->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO) {
    return R::failure(tr("keine Audioparameter", "no audio parameters"));
  }

  TrackFacts facts;
  facts.cpus = usable_cpus();
  facts.address_space_limited = address_space_limited();
  // The decoding library ignores the granule positions of Ogg Vorbis: its
  // tracks start with the encoder's priming and end with its padding.
  std::unique_ptr<VorbisStream> vs;
  std::optional<OggSurvey> survey;
  if (first_vorbis_track(*probed, stream_index)) {
    survey = survey_ogg(probed->file());
    // Links that share a serial number are one stream to libvorbisfile,
    // and a link it cannot read makes it refuse the whole file: then each
    // link is read on its own, up to the first that cannot be.
    const AVCodecParameters& track_par = *par;
    if (!survey->serial_repeats) vs = if_same_layout(VorbisStream::open(probed->file()), track_par);
    if (!vs) vs = if_same_layout(VorbisStream::open_links(probed->file(), survey->links), track_par);
  }
  if (vs) {
    vs->bound_by_packets(survey->packets);
    facts.vorbisfile = true;
    facts.one_ogg_stream = vs->file_links() == 1 && survey->one_stream();
    facts.seconds = vs->frames() > 0 ? static_cast<double>(vs->frames()) / vs->rate() : -1.0;
  } else {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    facts.codec = par->codec_id;
    facts.has_decoder = codec != nullptr;
    facts.decoder_delays = codec != nullptr && (codec->capabilities & AV_CODEC_CAP_DELAY) != 0;
    facts.seconds = stated_seconds(fmt, fmt->streams[stream_index]);
  }
  report->route = route_track(facts, plan);
  switch (report->route.path) {
    case DecodePath::vorbis_ranges:
      return decode_vorbis_ranges(std::move(vs), probed->file(), codec_bits_per_sample(*par), should_stop, watch,
                                  plan, report);
    case DecodePath::vorbis:
      return decode_vorbis(*vs, codec_bits_per_sample(*par), should_stop, watch);
    case DecodePath::packet_ranges:
      return decode_packet_ranges(path, *probed, stream_index, should_stop, watch, plan, report->route.rule, report);
    case DecodePath::packets:
      break;
  }
  return decode_packets(*probed, stream_index, should_stop, watch);
}

}  // namespace detail

}  // namespace qd
