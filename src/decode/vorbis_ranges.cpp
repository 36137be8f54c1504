// Ogg Vorbis's codec for decoding in ranges (RangeDecode, which holds the
// protocol). The calling thread reads the stream's pages with libogg as
// libvorbisfile reads them, and ranges are cut at page ends: after a packet
// that states a position. The first range is read by the libvorbisfile
// reader that decodes on one thread, straight from the start (it reads the
// file, so its work is the calling thread's); every other range by a fresh
// libvorbis decoder, which first decodes the last packet of the range
// before (its preroll: Vorbis blocks lap into the block before).
//
// Ranges are placed by packets, never by a seek to a frame: libvorbisfile's
// seek lands elsewhere than its straight read on streams whose granule
// positions do not begin at 0 or are irregular. A range begins after a
// packet that states a position, which its fresh decoder decodes first: from
// there both decoders hold the same position and the same block to lap
// into, so where they agree over the overlap (two packets) they agree from
// there on. The packets are numbered as libvorbisfile's stream state numbers
// them, so the first range's reader tells which packet each block came from.
#include <vorbis/codec.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/audio_file.h"
#include "decode/decode_paths.h"
#include "decode/ogg_packets.h"
#include "decode/ogg_vorbis.h"
#include "decode/range_protocol.h"
#include "i18n/i18n.h"

namespace qd::detail {

namespace {

constexpr std::int64_t kToTheEnd = RangeInput<int>::kToTheEnd;

// A libvorbis decoder of its own, set up from the stream's headers.
class BlockDecoder {
 public:
  static std::unique_ptr<BlockDecoder> make(const VorbisHeaders& headers) {
    std::unique_ptr<BlockDecoder> d(new BlockDecoder);
    for (std::size_t i = 0; i < headers.packets.size(); ++i) {
      ogg_packet p{};
      p.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(headers.packets[i].data()));
      p.bytes = static_cast<long>(headers.packets[i].size());
      p.b_o_s = i == 0 ? 1 : 0;
      p.packetno = static_cast<ogg_int64_t>(i);
      if (vorbis_synthesis_headerin(&d->info_, &d->comment_, &p) != 0) return nullptr;
    }
    if (vorbis_synthesis_init(&d->dsp_, &d->info_) != 0) return nullptr;
    d->dsp_ready_ = true;
    if (vorbis_block_init(&d->dsp_, &d->block_) != 0) return nullptr;
    d->block_ready_ = true;
    return d;
  }
  ~BlockDecoder() {
    if (block_ready_) vorbis_block_clear(&block_);
    if (dsp_ready_) vorbis_dsp_clear(&dsp_);
    vorbis_comment_clear(&comment_);
    vorbis_info_clear(&info_);
  }
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  std::size_t channels() const { return static_cast<std::size_t>(std::max(info_.channels, 0)); }
  long rate() const { return info_.rate; }
  // The block size a packet states, or below 0 when it is no audio packet.
  long block_size(ogg_packet& p) { return vorbis_packet_blocksize(&info_, &p); }

  void restart() { vorbis_synthesis_restart(&dsp_); }
  // Decodes a packet as libvorbisfile does: the frames it gives, at
  // `planes`, or -1 when libvorbis refuses it (no audio packet). Call
  // done() before the next packet.
  int decode(ogg_packet& p, float**& planes) {
    if (vorbis_synthesis(&block_, &p) != 0) return -1;
    vorbis_synthesis_blockin(&dsp_, &block_);
    return vorbis_synthesis_pcmout(&dsp_, &planes);
  }
  void done(int frames) { vorbis_synthesis_read(&dsp_, frames); }

 private:
  BlockDecoder() {
    vorbis_info_init(&info_);
    vorbis_comment_init(&comment_);
  }
  vorbis_info info_{};
  vorbis_comment comment_{};
  vorbis_dsp_state dsp_{};
  vorbis_block block_{};
  bool dsp_ready_ = false;
  bool block_ready_ = false;
};

// Decoders of finished ranges, for the next ones: a decoder that is set up
// has built its codebooks already.
class DecoderPool {
 public:
  explicit DecoderPool(const VorbisHeaders& headers) : headers_(headers) {}
  std::unique_ptr<BlockDecoder> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto d = std::move(free_.back());
        free_.pop_back();
        return d;
      }
    }
    return BlockDecoder::make(headers_);
  }
  void give(std::unique_ptr<BlockDecoder> d) {
    if (!d) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(d));
  }

 private:
  const VorbisHeaders& headers_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<BlockDecoder>> free_;
};

// The packets of one range, copied into one run of bytes.
class OggRun {
 public:
  void clear() {
    bytes_.clear();
    packets_.clear();
  }
  std::size_t size() const { return packets_.size(); }
  // `number`: the packet's number in the stream, as its stream state counts.
  void append(const ogg_packet& p, std::int64_t number) {
    Record r{bytes_.size(), static_cast<std::size_t>(std::max(p.bytes, 0L)), p.granulepos, number, p.b_o_s,
             p.e_o_s};
    bytes_.insert(bytes_.end(), p.packet, p.packet + r.size);
    packets_.push_back(r);
  }
  void append(const OggRun& from, std::size_t i) {
    ogg_packet p = from.packet(i);
    append(p, p.packetno);
  }
  int bytes_of(std::size_t i) const { return static_cast<int>(packets_[i].size); }
  ogg_packet packet(std::size_t i) const {
    const Record& r = packets_[i];
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(bytes_.data()) + r.offset;
    p.bytes = static_cast<long>(r.size);
    p.granulepos = r.granulepos;
    p.packetno = r.packetno;
    p.b_o_s = r.bos;
    p.e_o_s = r.eos;
    return p;
  }
  std::int64_t number(std::size_t i) const { return packets_[i].packetno; }

 private:
  struct Record {
    std::size_t offset;
    std::size_t size;
    std::int64_t granulepos;
    std::int64_t packetno;
    long bos, eos;
  };
  std::vector<unsigned char> bytes_;
  std::vector<Record> packets_;
};


// Whether libvorbis can take a packet's position into its count of the
// stream's position without ever counting into "no position" (-1) or
// past the largest one. From such a count on, decoders that began at
// other packets part (each counts what it decoded since it began, and
// trims by it where the position is unknown), however alike they were over
// an overlap.
bool plausible_position(std::int64_t granulepos) {
  constexpr std::int64_t kFarthest = std::int64_t{1} << 62;
  return granulepos >= -1 && granulepos <= kFarthest;
}

// Interleaves `frames` frames of planar Vorbis channels in the decoding
// library's channel order.
void interleave(float* const* planes, std::size_t ch, std::size_t from, std::size_t frames, float* out) {
  const unsigned char* order = vorbis_channel_order(ch);
  for (std::size_t c = 0; c < ch; ++c) {
    const float* src = planes[order != nullptr ? order[c] : c] + from;
    for (std::size_t i = 0; i < frames; ++i) out[i * ch + c] = src[i];
  }
}

// The libvorbisfile reader of the one-thread decode, reading straight from
// the start, with the block it read past the packets asked for last.
class ReferenceReader {
 public:
  explicit ReferenceReader(VorbisStream& vs) : vs_(vs) {}

  // Reads the blocks of the packets numbered below `limit` into `out`.
  void read_until(std::int64_t limit, RangeOutput& out, const RangeScheduler& scheduler) {
    const std::size_t ch = vs_.channels();
    for (;;) {
      if (carry_frames_ > 0) {
        if (carry_packet_ >= limit) return;
        float* to = out.extend_frames(carry_packet_, carry_frames_, ch, vs_.rate());
        if (to == nullptr) return;  // no room: the decode hands over
        std::memcpy(to, carry_.data(), carry_frames_ * ch * sizeof(float));
        carry_frames_ = 0;
      }
      if (ended_ || scheduler.cancelled()) return;
      float** planes = nullptr;
      const long n = vs_.read(planes);
      if (n == -1) continue;  // a hole
      if (n <= 0) {
        // An error ends the track, as the end of the file does; the end
        // before the packets asked for too.
        ended_ = true;
        if (n < 0 || limit != kToTheEnd) out.note(limit, DecodeEvent::ended);
        return;
      }
      const auto frames = static_cast<std::size_t>(n);
      const std::int64_t packet = vs_.last_packet();
      if (packet >= limit) {
        carry_.resize(frames * ch);
        for (std::size_t c = 0; c < ch; ++c)
          for (std::size_t i = 0; i < frames; ++i) carry_[i * ch + c] = planes[c][i];
        carry_frames_ = frames;
        carry_packet_ = packet;
        return;
      }
      float* at = out.extend_frames(packet, frames, ch, vs_.rate());
      if (at == nullptr) return;  // no room: the decode hands over
      for (std::size_t c = 0; c < ch; ++c)
        for (std::size_t i = 0; i < frames; ++i) at[i * ch + c] = planes[c][i];
    }
  }

 private:
  VorbisStream& vs_;
  std::vector<float> carry_;
  std::size_t carry_frames_ = 0;
  std::int64_t carry_packet_ = 0;
  bool ended_ = false;
};

// Whether the decoder that ends a range gave a block for each packet of its
// overlap, the first `overlap` own packets of the next range `next`. Only
// then did it take them in: a decoder that libvorbis refuses further blocks
// (a page stating an absurd position can leave it so) gives nothing, as may
// a fresh one for other reasons, and two decoders in other states would
// agree over an overlap of nothing.
bool gave_blocks(const RangeOutput& continued, const RangeInput<OggRun>& next, std::size_t overlap) {
  if (continued.events.size() != overlap) return false;
  for (std::size_t i = 0; i < overlap; ++i) {
    const DecodeEvent& e = continued.events[i];
    if (e.kind != DecodeEvent::frames || e.count <= 0 || e.packet != next.packets.number(next.preroll + i))
      return false;
  }
  return true;
}

// A range's decoder: a libvorbis decoder of its own, or the reader that
// decodes on one thread (the first range's, and whichever ranges it decodes
// again after it).
struct VorbisDecoder {
  std::unique_ptr<BlockDecoder> block;
  ReferenceReader* reader = nullptr;
};

class VorbisCodec {
 public:
  using Packet = ogg_packet;
  using Packets = OggRun;
  using Decoder = VorbisDecoder;
  using Input = RangeInput<OggRun>;
  using Result = RangeResult<VorbisDecoder>;
  enum class Read { packet, end, stop };

  VorbisCodec(VorbisStream& first, const AudioFile& file, const VorbisHeaders& headers)
      : ch_(first.channels()),
        rate_(first.rate()),
        decoders_(headers),
        reference_(first),
        reader_(file, first.data_offset(), first.serial()) {}

  // Fails when the stream's own decoders cannot be set up as libvorbisfile
  // set up its reader; then the track decodes on one thread.
  bool prepare() {
    block_sizes_ = decoders_.take();
    return block_sizes_ && block_sizes_->channels() == ch_ && block_sizes_->rate() == static_cast<long>(rate_);
  }

  // ---- reading ----
  Read read() {
    for (;;) {
      const auto got = reader_.next(packet_);
      if (got == OggPacketReader::Got::hole) continue;  // the packet numbers go on past it
      if (got == OggPacketReader::Got::end) return Read::end;
      // A page that begins another stream, or a position no stream can
      // state: what follows is not what libvorbisfile reads on from here.
      if (got == OggPacketReader::Got::other_start || !plausible_position(packet_.granulepos)) return Read::stop;
      return Read::packet;
    }
  }
  const ogg_packet& packet() const { return packet_; }
  PacketFacts facts(const ogg_packet& p) {
    ogg_packet q = p;
    const long block = block_sizes_->block_size(q);
    PacketFacts f;
    f.number = p.packetno;
    f.bytes = static_cast<int>(std::max(p.bytes, 0L));
    // A range begins after a packet that states a position and is audio;
    // the first that does may give no block at all (libvorbis drops what
    // lies before the position it states), so the first range ends after
    // the second.
    f.cut_before = may_cut_;
    if (block >= 0) {
      // Each block gives a quarter of itself and of the block before.
      if (before_ >= 0) {
        f.frames = static_cast<double>(before_ + block) / 4.0;
        f.expected = (before_ + block) / 4;
      }
      before_ = block;
    }
    if (block >= 0 && p.granulepos != -1) ++positions_;
    may_cut_ = block >= 0 && p.granulepos != -1 && p.e_o_s == 0 && positions_ >= 2;
    return f;
  }
  // A Vorbis block laps into the one before: one packet of preroll brings a
  // fresh decoder to the same block to lap into, and an overlap of that and
  // one packet more proves it.
  PrerollRule rule() const { return PrerollRule{1, 0, 0}; }
  std::size_t channels() const { return ch_; }

  // ---- decoders ----
  bool first_reads_file() const { return true; }
  bool reads_file(const VorbisDecoder& d) const { return d.reader != nullptr; }
  std::unique_ptr<VorbisDecoder> first_decoder() {
    auto d = std::make_unique<VorbisDecoder>();
    d->reader = &reference_;
    return d;
  }
  std::unique_ptr<VorbisDecoder> make_decoder() {
    auto d = std::make_unique<VorbisDecoder>();
    d->block = decoders_.take();
    if (!d->block) return nullptr;
    d->block->restart();
    return d;
  }
  void recycle(std::unique_ptr<VorbisDecoder> d) {
    if (d) decoders_.give(std::move(d->block));
  }
  bool decode(VorbisDecoder& d, const Input& in, std::size_t from, std::size_t to, RangeOutput* out, bool drain,
              const RangeScheduler& scheduler) const;
  bool took_in(const Input& before, const Result& before_res, const Input& next) const {
    // libvorbisfile may pass over packets at the start of a stream: its
    // reader must have given a block for the packet the range's decoder
    // took as its preroll, or the two hold other blocks to lap into.
    const bool lapped_alike = !before_res.decoder || !reads_file(*before_res.decoder) || next.preroll == 0 ||
                              before_res.last_given == next.packets.number(next.preroll - 1);
    return lapped_alike && gave_blocks(before_res.next, next, before.overlap);
  }

 private:
  const std::size_t ch_;
  const std::uint32_t rate_;
  // Any thread, each with a lock of its own.
  mutable DecoderPool decoders_;
  // The first range's work and the work of ranges it decodes again: the
  // calling thread's.
  mutable ReferenceReader reference_;
  // The reading thread's.
  OggPacketReader reader_;
  ogg_packet packet_{};
  std::unique_ptr<BlockDecoder> block_sizes_;  // for block sizes only
  long before_ = -1;      // block size of the last audio packet
  bool may_cut_ = false;  // a range may begin with the next packet
  int positions_ = 0;     // audio packets that stated a position
};

bool VorbisCodec::decode(VorbisDecoder& d, const Input& in, std::size_t from, std::size_t to, RangeOutput* out,
                         bool, const RangeScheduler& scheduler) const {
  if (d.reader != nullptr) {
    // The reader reads the blocks of the packets numbered below the limit.
    d.reader->read_until(to <= in.own_end_index() ? in.own_end : in.limit, *out, scheduler);
    return true;
  }
  BlockDecoder& b = *d.block;
  bool audio = false;
  for (std::size_t i = from; i < to; ++i) {
    if (scheduler.cancelled()) return false;  // never committed
    ogg_packet p = in.packets.packet(i);
    float** planes = nullptr;
    const int n = b.decode(p, planes);
    audio = n >= 0;
    if (n <= 0) continue;
    if (out != nullptr) {
      const auto frames = static_cast<std::size_t>(n);
      float* at = out->add_frames(p.packetno, frames, ch_, rate_);
      if (at == nullptr) return audio;  // no room: the decode hands over
      interleave(planes, ch_, 0, frames, at);
    }
    b.done(n);
  }
  return audio;
}

}  // namespace

Result<DecodedTrack> decode_vorbis_ranges(std::unique_ptr<VorbisStream> first, const AudioFile& file,
                                          std::optional<std::uint32_t> bits, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan, DecodeReport* report) {
  using R = Result<DecodedTrack>;
  VorbisHeaders headers;
  std::optional<VorbisCodec> codec;
  if (read_vorbis_headers(file, first->serial(), headers)) {
    codec.emplace(*first, file, headers);
    if (!codec->prepare()) codec.reset();
  }
  if (!codec) {
    // The stream's own decoders cannot be set up as libvorbisfile set up
    // its reader: on one thread.
    if (report != nullptr) report->ranges = 0;
    return decode_vorbis(*first, bits, should_stop, watch);
  }
  DecodedTrack track;
  track.bits_per_sample = bits;
  SampleSink sink(track.samples, watch);
  if (!reserve_for_vorbis(sink, *first)) return R::failure(sink.error());
  RangesEnd end;
  {
    RangeDecode<VorbisCodec> ranges(*codec, sink, should_stop, plan, report);
    end = ranges.run();
  }
  if (end.stopped) return R::failure(tr("abgebrochen", "stopped"));
  if (end.handed_over || end.rest_elsewhere) {
    // The rest as on one thread, by a reader that reads on from the start
    // (the frames the track holds are the ones it gives first).
    if (report != nullptr) {
      report->resumed_from_start = end.rest_elsewhere;
      report->handed_over = end.handed_over;
    }
    if (auto vs = VorbisStream::open(file)) {
      switch (read_vorbis(*vs, sink, track.samples.size() / first->channels(), should_stop)) {
        case VorbisRead::stopped: return R::failure(tr("abgebrochen", "stopped"));
        case VorbisRead::too_large: return R::failure(sink.error());
        case VorbisRead::ended: break;
      }
    }
  }
  if (track.samples.empty()) return R::failure(tr("keine Audiodaten", "no audio data"));
  track.channels = first->channels();
  track.sample_rate = first->rate();
  return R(std::move(track));
}

}  // namespace qd::detail
