// Decoding a whole file: opens its container, picks the track and hands it
// to the decoding path for its codec.
#include "decode/decoder.h"

#include <sys/resource.h>

#include "decode/decode_paths.h"
#include "decode/ogg_vorbis.h"
#include "i18n/i18n.h"
#include "system/cpus.h"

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
  return detail::decode_file_planned(path, should_stop, watch, {});
}

namespace detail {

namespace {

// Shorter tracks decode on one thread: starting threads would cost more
// than they save.
constexpr double kMinParallelSeconds = 4.0;

// Where the address space is limited, the threads' stacks and the
// allocator's per-thread arenas would take room that the memory budget
// counts on for the samples: such a process decodes on one thread.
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
                                         const DecodeWatch& watch, const RangePlan& plan) {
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
  if (plan.ranges != nullptr) *plan.ranges = 0;
  // With one CPU to use, the threads of a decode in ranges would only take
  // turns on it, each range paying for its preroll.
  const bool parallel =
      !plan.sequential && (plan.threads > 0 || (usable_cpus() > 1 && !address_space_limited()));
  const double min_secs = plan.min_seconds >= 0.0 ? plan.min_seconds : kMinParallelSeconds;
  if (auto vs = open_vorbis_track(*probed, stream_index)) {
    // A chained stream is read on one thread: libvorbisfile finds its
    // links by their serial numbers, and where two links share one, a
    // reader that moves to a frame lands elsewhere than one reading on.
    if (parallel && vs->file_links() == 1 && vs->frames() > 0 &&
        static_cast<double>(vs->frames()) >= min_secs * vs->rate() && single_ogg_stream(probed->file())) {
      return decode_vorbis_ranges(std::move(vs), probed->file(), codec_bits_per_sample(*par), should_stop, watch,
                                  plan);
    }
    return decode_vorbis(*vs, codec_bits_per_sample(*par), should_stop, watch);
  }
  if (parallel) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    // A track whose length is not stated grows its buffer as it decodes;
    // the ranges in flight would add to that peak, so it decodes on one
    // thread unless the plan names a thread count.
    const double secs = stated_seconds(fmt, fmt->streams[stream_index]);
    if (codec != nullptr && (secs < 0.0 ? plan.threads > 0 : secs >= min_secs)) {
      if (auto rule = range_preroll(*par, *codec); rule && (!rule->cheap || plan.threads > 0)) {
        return decode_packet_ranges(*probed, stream_index, should_stop, watch, plan, *rule);
      }
    }
  }
  return decode_packets(*probed, stream_index, should_stop, watch);
}

}  // namespace detail

}  // namespace qd
