#include "decode/ogg_vorbis.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "decode/audio_file.h"
#include "decode/ogg_packets.h"

namespace qd {

std::optional<VorbisComment> split_vorbis_comment(std::string_view field) {
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return VorbisComment{std::string(field.substr(0, eq)), std::string(field.substr(eq + 1))};
}

namespace {

// Where each channel of the decoding library's layout (FL FR FC LFE BL BR,
// then the sides) is found in a Vorbis stream of 1 to 8 channels, whose
// order is L C R, then the rear or side channels, then LFE.
constexpr unsigned char kFromVorbisOrder[8][8] = {
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

// The stream position of the first frame a straight read of the first link
// gives, from its packets up to the first that states a position: each
// block decodes to the overlap of its window with the one before, the first
// to nothing, and where the stated position is smaller than what the
// blocks add up to, libvorbis drops the excess from that block's frames.
// None when no packet states a position before the stream ends or a hole.
std::optional<std::int64_t> first_frame_position(const AudioFile& file, std::uint64_t from, int serial,
                                                  const vorbis_info* info) {
  detail::OggPacketReader reader(file, from, serial);
  std::int64_t counted = 0, given = 0;
  long before = -1;  // block size of the block before
  ogg_packet p;
  for (int i = 0; i < 100000; ++i) {
    const auto got = reader.next(p);
    if (got != detail::OggPacketReader::Got::packet) return std::nullopt;
    const long block = vorbis_packet_blocksize(const_cast<vorbis_info*>(info), &p);
    if (block < 0) continue;  // not audio: libvorbis refuses it
    const std::int64_t out = before < 0 ? 0 : (before + block) / 4;
    counted += out;
    given += out;
    before = block;
    if (p.granulepos == -1) continue;
    if (p.granulepos < 0) return std::nullopt;  // a position no stream states
    if (counted > p.granulepos && p.e_o_s == 0) given -= std::min(counted - p.granulepos, out);
    if (p.e_o_s != 0) return 0;  // the first page is the last: it begins at zero
    return p.granulepos - given;
  }
  return std::nullopt;
}

}  // namespace

const unsigned char* vorbis_channel_order(std::size_t channels) {
  return channels >= 1 && channels <= 8 ? kFromVorbisOrder[channels - 1] : nullptr;
}

struct VorbisStream::State {
  State(const AudioFile& file, std::uint64_t begin, std::uint64_t end) : cursor(file, begin, end), begin(begin) {}
  ~State() {
    if (opened) ov_clear(&vf);
  }

  FileCursor cursor;
  std::uint64_t begin;  // where its bytes begin in the file
  OggVorbis_File vf{};
  bool opened = false;
  int links = 0;  // its links that continue the track

  static std::size_t read(void* ptr, std::size_t size, std::size_t nmemb, void* source) {
    auto* s = static_cast<State*>(source);
    if (size == 0 || nmemb == 0) return 0;
    const ssize_t n = s->cursor.read(ptr, nmemb > SIZE_MAX / size ? SIZE_MAX : size * nmemb);
    if (n < 0) {
      errno = EIO;  // vorbisfile tells a read error from the end by errno
      return 0;
    }
    return static_cast<std::size_t>(n) / size;
  }

  static int seek(void* source, ogg_int64_t offset, int whence) {
    return static_cast<State*>(source)->cursor.seek(offset, whence) ? 0 : -1;
  }

  static long tell(void* source) { return static_cast<long>(static_cast<State*>(source)->cursor.pos()); }
};

bool VorbisStream::add_part(const AudioFile& file, std::uint64_t begin, std::uint64_t end) {
  auto part = std::make_unique<State>(file, begin, end);
  State& st = *part;
  const ov_callbacks callbacks{&State::read, &State::seek, nullptr, &State::tell};
  errno = 0;
  if (ov_open_callbacks(&st, &st.vf, nullptr, 0, callbacks) != 0) return false;
  st.opened = true;

  const vorbis_info* first = ov_info(&st.vf, 0);
  if (first == nullptr || first->channels <= 0 || first->rate <= 0) return false;
  const bool leads = parts_.empty();
  if (leads) {
    channels_ = static_cast<std::size_t>(first->channels);
    rate_ = static_cast<std::uint32_t>(first->rate);
  } else if (static_cast<std::size_t>(first->channels) != channels_ || static_cast<std::uint32_t>(first->rate) != rate_) {
    return false;
  }
  const long links = ov_streams(&st.vf);
  std::uint64_t frames = 0;
  for (int i = 0; i < links; ++i) {
    const vorbis_info* info = ov_info(&st.vf, i);
    if (info == nullptr || info->channels != first->channels || info->rate != first->rate) break;
    const ogg_int64_t n = ov_pcm_total(&st.vf, i);
    if (n > 0) frames += static_cast<std::uint64_t>(n);
    st.links = i + 1;
  }
  const std::uint64_t data_offset = st.vf.dataoffsets != nullptr && st.vf.dataoffsets[0] > 0
                                        ? begin + static_cast<std::uint64_t>(st.vf.dataoffsets[0])
                                        : begin;
  const int serial = static_cast<int>(st.vf.serialnos != nullptr ? st.vf.serialnos[0] : st.vf.current_serialno);
  // libvorbisfile counts the first link from the position its first audio
  // page states less the blocks before it on that page, and never from
  // below zero; a straight read gives what those blocks decode to, which is
  // more where the page states a smaller position (a cut).
  if (st.vf.pcmlengths != nullptr) {
    if (const auto start = first_frame_position(file, data_offset, serial, first)) {
      const std::int64_t stated_start = st.vf.pcmlengths[0];
      // The start lies at most the first page's blocks below its position.
      if (*start < stated_start && stated_start - INT64_MAX / 2 < *start)
        frames += static_cast<std::uint64_t>(stated_start - *start);
    }
  }
  // libvorbisfile 1.3.7 leaves a chained stream positioned in its last
  // link after opening it; reading would begin there.
  if (links > 1 && ov_pcm_seek(&st.vf, 0) != 0) return false;
  if (leads) {
    data_offset_ = data_offset;
    serial_ = serial;
  }
  frames_ = frames > UINT64_MAX - frames_ ? UINT64_MAX : frames_ + frames;
  file_links_ += static_cast<int>(links);
  parts_.push_back(std::move(part));
  return true;
}

std::unique_ptr<VorbisStream> VorbisStream::open(const AudioFile& file) {
  std::unique_ptr<VorbisStream> vs(new VorbisStream);
  if (!vs->add_part(file, 0, file.size())) return nullptr;
  return vs;
}

std::unique_ptr<VorbisStream> VorbisStream::open_links(const AudioFile& file,
                                                       const std::vector<std::uint64_t>& links) {
  std::unique_ptr<VorbisStream> vs(new VorbisStream);
  for (std::size_t i = 0; i < links.size() || i == 0; ++i) {
    const std::uint64_t begin = i < links.size() ? links[i] : 0;
    const std::uint64_t end = i + 1 < links.size() ? links[i + 1] : file.size();
    if (!vs->add_part(file, begin, end)) break;
  }
  if (vs->parts_.empty()) return nullptr;
  // The links not read count as links of the file all the same.
  vs->file_links_ = std::max(vs->file_links_, static_cast<int>(links.size()));
  return vs;
}

VorbisStream::~VorbisStream() = default;

std::vector<VorbisComment> VorbisStream::comments() const {
  std::vector<VorbisComment> out;
  vorbis_comment* vc = ov_comment(&parts_.front()->vf, 0);
  if (vc == nullptr) return out;
  for (int i = 0; i < vc->comments; ++i) {
    if (vc->user_comments[i] == nullptr || vc->comment_lengths[i] < 0) continue;
    const std::string_view field(vc->user_comments[i], static_cast<std::size_t>(vc->comment_lengths[i]));
    if (auto c = split_vorbis_comment(field)) out.push_back(std::move(*c));
  }
  return out;
}

void VorbisStream::bound_by_packets(std::uint64_t packets) {
  // Each packet gives at most half its block.
  vorbis_info* info = ov_info(&parts_.front()->vf, 0);
  const int block = info != nullptr ? vorbis_info_blocksize(info, 1) : 0;
  const std::uint64_t most_per_packet = block > 0 ? static_cast<std::uint64_t>(block) / 2 : 4096;
  if (packets < UINT64_MAX / most_per_packet) frames_ = std::min(frames_, packets * most_per_packet);
}

std::int64_t VorbisStream::last_packet() const { return parts_[reading_]->vf.vd.sequence; }

long VorbisStream::read(float**& planes, long most) {
  int link = 0;
  float** decoded = nullptr;
  long n = 0;
  for (;;) {
    State& part = *parts_[reading_];
    n = ov_read_float(&part.vf, &decoded, static_cast<int>(std::clamp(most, 1L, 4096L)), &link);
    if (n == OV_HOLE) return -1;
    if (n < 0) return -2;
    if (n > 0) {
      if (link >= part.links) return 0;  // a link of another rate or channels
      break;
    }
    // The end of this part: the next part goes on.
    if (reading_ + 1 >= parts_.size()) return 0;
    ++reading_;
  }
  if (channels_ > 8) {
    planes = decoded;  // no layout is defined for more: as stored
  } else {
    ordered_.resize(channels_);
    const unsigned char* order = vorbis_channel_order(channels_);
    for (std::size_t c = 0; c < channels_; ++c) ordered_[c] = decoded[order[c]];
    planes = ordered_.data();
  }
  return n;
}

}  // namespace qd
