// read_track_meta: the decoder's container facts and tags, then our own
// chunk walk for WAV and AIFF files.
#include <algorithm>
#include <bit>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "decode/chunks.h"
#include "decode/decoder.h"
#include "decode/metadata.h"
#include "decode/ogg_vorbis.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

namespace {

std::uint64_t channel_count(const AVChannelLayout& l) {
  if (l.nb_channels <= 0) return 0;
  switch (l.order) {
    case AV_CHANNEL_ORDER_NATIVE:
      return static_cast<std::uint64_t>(std::popcount(l.u.mask));
    case AV_CHANNEL_ORDER_AMBISONIC: {
      // (order + 1)² channels carry the sound field; extra ones do not count.
      std::uint64_t side = 1;
      while ((side + 1) * (side + 1) <= static_cast<std::uint64_t>(l.nb_channels)) ++side;
      return side * side;
    }
    case AV_CHANNEL_ORDER_UNSPEC:
    case AV_CHANNEL_ORDER_CUSTOM:
      return static_cast<std::uint64_t>(l.nb_channels);
  }
  return 0;
}

std::optional<std::uint64_t> frames_of(const AVFormatContext& fmt, const AVStream& st, std::uint32_t rate) {
  if (rate == 0) return std::nullopt;
  const AVRational per_frame{1, static_cast<int>(rate)};
  std::int64_t n = AV_NOPTS_VALUE;
  if (st.duration != AV_NOPTS_VALUE && st.time_base.num > 0 && st.time_base.den > 0)
    n = av_rescale_q(st.duration, st.time_base, per_frame);
  else if (fmt.duration != AV_NOPTS_VALUE)
    n = av_rescale_q(fmt.duration, AVRational{1, AV_TIME_BASE}, per_frame);
  if (n == AV_NOPTS_VALUE || n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

void append_dict(const AVDictionary* dict, std::vector<ContainerTag>& out) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    std::string key = e->key ? e->key : "";
    std::string_view generic = key;
    out.push_back(make_container_tag(key, generic, tag_text(e->value ? e->value : "")));
  }
}

// The library's tags that the Vorbis comments do not have (compared by
// name, letter case aside): an ID3v2 tag in front of a FLAC stream, say.
void append_missing(const AVDictionary* dict, const std::vector<VorbisComment>& comments,
                    std::vector<ContainerTag>& out) {
  if (av_dict_count(dict) == 0) return;
  std::vector<std::string> names;
  names.reserve(comments.size() * 2);
  for (const VorbisComment& c : comments) {
    names.push_back(text::ascii_lower(c.name));
    names.push_back(text::ascii_lower(vorbis_generic_name(c.name)));
  }
  std::sort(names.begin(), names.end());
  std::vector<ContainerTag> found;
  append_dict(dict, found);
  for (ContainerTag& t : found)
    if (!std::binary_search(names.begin(), names.end(), text::ascii_lower(t.key))) out.push_back(std::move(t));
}

// Whether the stream `index` is the first of its codec in the file (the
// order in which the streams begin).
bool first_of_its_codec(const AVFormatContext& fmt, int index) {
  for (int i = 0; i < index; ++i)
    if (fmt.streams[i]->codecpar->codec_id == fmt.streams[index]->codecpar->codec_id) return false;
  return true;
}

// The decoder's generic name for each RIFF INFO id it identifies.
std::string_view info_generic_key(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"INAM", "title"}, {"IART", "artist"}, {"IPRD", "album"}, {"IGNR", "genre"},
      {"ICMT", "comment"}, {"ICRD", "date"}, {"IPRT", "track"}, {"ITRK", "track"},
  };
  for (const auto& [k, v] : kMap)
    if (k == id) return v;
  return {};
}

bool walks_chunks(const std::string& path) {
  const auto ext = file_extension(path);
  if (!ext) return false;
  const std::string e = text::ascii_lower(*ext);
  return e == "wav" || e == "wave" || e == "aif" || e == "aiff" || e == "aifc";
}

}  // namespace

Result<TrackMeta> read_track_meta(const std::string& path) {
  auto probed = open_and_probe(path);
  if (!probed) return Result<TrackMeta>::failure(probed.error());
  AVFormatContext* fmt = probed->format();

  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return Result<TrackMeta>::failure(tr("keine Audiospur", "no audio track"));
  const AVStream* st = fmt->streams[index];
  const AVCodecParameters* par = st->codecpar;
  if (!par || par->codec_type != AVMEDIA_TYPE_AUDIO)
    return Result<TrackMeta>::failure(tr("keine Audioparameter", "no audio parameters"));

  TrackMeta meta;
  meta.sample_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
  meta.channels = channel_count(par->ch_layout);
  meta.bits_per_sample = codec_bits_per_sample(*par);
  meta.frames = frames_of(*fmt, *st, meta.sample_rate);

  // RIFF/WAVE tags come from our own INFO reader: the decoder folds the
  // bext description and date into its generic comment and date tags,
  // which would let bext win over a real comment.
  const std::string_view container = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";
  const bool is_wav = container == "wav";
  const bool walk = walks_chunks(path);
  ChunkScan scan;
  if (walk || is_wav) scan = walk_chunk_file(probed->file());

  // Vorbis comments field by field (the decoding library joins repeated
  // fields with ";"); the library's tags when they cannot be read.
  std::optional<std::vector<VorbisComment>> comments;
  if (auto vs = open_vorbis_track(*probed, index)) {
    comments = vs->comments();
    // Exactly the frames that decoding gives.
    meta.frames = vs->frames();
  } else if (par->codec_id == AV_CODEC_ID_FLAC && (container == "flac" || container == "ogg")) {
    comments = read_flac_comments(probed->file(), container == "ogg");
  } else if (par->codec_id == AV_CODEC_ID_OPUS && container == "ogg" && first_of_its_codec(*fmt, index)) {
    comments = read_opus_comments(probed->file());
  }

  std::vector<ContainerTag> tags;
  if (comments) {
    tags = vorbis_comment_tags(*comments);
    append_missing(fmt->metadata, *comments, tags);
    append_missing(st->metadata, *comments, tags);
  } else if (is_wav) {
    for (const InfoEntry& e : scan.info) tags.push_back(make_container_tag(e.id, info_generic_key(e.id), e.text));
    // The decoder keeps an ID3 chunk's tags only when the header gave no
    // INFO or bext tags; its bext reading always leaves "time_reference".
    // Without our own INFO list and without bext, what it holds is the ID3
    // chunk (or an INFO list past our walk's limits): those are real tags.
    if (scan.info.empty() && av_dict_get(fmt->metadata, "time_reference", nullptr, 0) == nullptr)
      append_dict(fmt->metadata, tags);
  } else {
    append_dict(fmt->metadata, tags);
    append_dict(st->metadata, tags);
  }
  apply_container_tags(tags, meta);

  if (walk) {
    const ChunkTexts& c = scan.texts;
    const std::string* from[kMetaTextCount] = {
        &c.title,      &c.artist,         &c.album,       &c.year, &c.track, &c.genre, &c.comment,
        &c.originator, &c.originator_ref, &c.origin_time, &c.bpm,  &c.cues,  &c.key,
    };
    for (std::size_t i = 0; i < kMetaTextCount; ++i) {
      std::string& field = meta.*kMetaTextMembers[i];
      if (field.empty()) field = *from[i];
    }
  }
  return meta;
}

}  // namespace qd
