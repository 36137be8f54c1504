// Ogg Vorbis on several threads. The track's length is known from its
// granule positions, so it is cut into ranges of frames up front; each
// range is decoded by a libvorbisfile reader of its own that moves to the
// range's first frame (libvorbisfile decodes the block before it to lap
// into, as the decode from the start has it) and reads to its last. The
// ranges are appended in order. A range that meets a hole, an error or an
// early end shows that the stream is damaged there: the rest of the track
// then comes from a reader that reads on from the start of the file, as on
// one thread, so that the result is the same.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "decode/audio_file.h"
#include "decode/decode_paths.h"
#include "decode/ogg_vorbis.h"
#include "decode/range_buffers.h"
#include "decode/range_scheduler.h"
#include "decode/sample_sink.h"
#include "i18n/i18n.h"
#include "system/cpus.h"

namespace qd::detail {

namespace {

constexpr std::size_t kRangeSamples = std::size_t{1} << 18;
constexpr unsigned kMaxThreads = 8;

// Readers of the file, one per thread at most, kept for the next range: an
// opened reader has read the headers and built the codebooks already.
class ReaderPool {
 public:
  explicit ReaderPool(const AudioFile& file) : file_(file) {}
  std::unique_ptr<VorbisStream> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto r = std::move(free_.back());
        free_.pop_back();
        return r;
      }
    }
    return VorbisStream::open(file_);
  }
  void give(std::unique_ptr<VorbisStream> r) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(r));
  }

 private:
  const AudioFile& file_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<VorbisStream>> free_;
};

struct Range {
  std::uint64_t first = 0;  // frames of the track
  std::uint64_t end = 0;
  Floats out;
  bool whole = false;  // read from `first` to `end` without a hole or an error
};

// Interleaves a block of planes at `out`.
void interleave(float* const* planes, std::size_t ch, std::size_t frames, float* out) {
  for (std::size_t c = 0; c < ch; ++c) {
    const float* src = planes[c];
    for (std::size_t i = 0; i < frames; ++i) out[i * ch + c] = src[i];
  }
}

void decode_range(Range& r, VorbisStream& vs, std::size_t ch, std::size_t expected, bool lap,
                  const RangeScheduler& scheduler) {
  if (!vs.seek(r.first, lap)) return;
  std::uint64_t left = r.end - r.first;
  while (left > 0) {
    if (scheduler.cancelled()) return;
    float** planes = nullptr;
    const long n = vs.read(planes, static_cast<long>(std::min<std::uint64_t>(left, 4096)));
    if (n <= 0) return;  // a hole, an error or the end before the range's end
    const auto frames = static_cast<std::size_t>(n);
    interleave(planes, ch, frames, r.out.grow(frames * ch, expected));
    left -= frames;
  }
  r.whole = true;
}

}  // namespace

bool single_ogg_stream(const AudioFile& file) {
  // Each link, and each stream of a multiplexed file, begins with a page
  // that says so; the file's first page begins the first. A stray match
  // inside a packet counts too: the file then decodes on one thread.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<char> buf(kChunk + 5);
  std::uint64_t offset = 0;
  std::size_t carry = 0;  // bytes kept from the chunk before
  for (;;) {
    const ssize_t got = file.read_at(buf.data() + carry, kChunk, offset);
    if (got < 0) return false;
    const std::size_t n = carry + static_cast<std::size_t>(got);
    const std::string_view text(buf.data(), n);
    for (std::size_t at = text.find("OggS"); at != std::string_view::npos; at = text.find("OggS", at + 1)) {
      if (at + 5 >= n) break;
      const std::uint64_t where = offset - carry + at;
      if (where > 0 && (static_cast<unsigned char>(text[at + 5]) & 0x02) != 0) return false;
    }
    if (got == 0) return true;
    offset += static_cast<std::uint64_t>(got);
    carry = std::min<std::size_t>(n, 5);
    std::memmove(buf.data(), buf.data() + n - carry, carry);
  }
}

Result<DecodedTrack> decode_vorbis_ranges(std::unique_ptr<VorbisStream> first, const AudioFile& file,
                                          std::optional<std::uint32_t> bits, const DecodeStop& should_stop,
                                          const DecodeWatch& watch, const RangePlan& plan) {
  using R = Result<DecodedTrack>;
  DecodedTrack track;
  track.bits_per_sample = bits;
  const std::size_t ch = first->channels();
  const std::uint32_t rate = first->rate();
  const std::uint64_t frames = first->frames();

  const unsigned threads =
      plan.threads > 0 ? plan.threads : std::min(usable_cpus(), kMaxThreads);
  const std::size_t range_samples = plan.range_samples > 0 ? plan.range_samples : kRangeSamples;
  const std::uint64_t range_frames = std::max<std::uint64_t>(range_samples / ch, 1);
  const std::size_t expected = static_cast<std::size_t>(range_frames) * ch;

  FloatsPool buffers;
  ReaderPool readers(file);
  std::deque<Range> ranges;
  SampleSink sink(track.samples, watch);
  const std::uint64_t total = frames > UINT64_MAX / ch ? UINT64_MAX : frames * ch;
  if (!sink.fits(total)) return R::failure(sink.error());
  sink.reserve(static_cast<double>(total));

  bool too_large = false;
  std::optional<std::uint64_t> damaged_from;  // the first range that was not read whole
  const auto append = [&](const float* samples, std::size_t n) -> bool {
    if (sink.append(samples, n, ch, rate)) return true;
    too_large = true;
    return false;
  };

  {
    RangeScheduler scheduler(std::size_t{threads} + 2);
  RangeThreads helpers(scheduler, threads - 1);
    readers.give(std::move(first));
    for (std::uint64_t at = 0; at < frames; at += range_frames) {
      if (should_stop && should_stop()) {
        scheduler.end();
        return R::failure(tr("abgebrochen", "stopped"));
      }
      if (scheduler.ended()) break;
      ranges.push_back(Range{at, std::min(frames, at + range_frames), {}, false});
      if (plan.ranges != nullptr) ++*plan.ranges;
      Range* r = &ranges.back();
      scheduler.add(
          [&, r] {
            r->out = buffers.take();
            std::unique_ptr<VorbisStream> vs = readers.take();
            if (!vs) return;  // not whole: decoded on one thread from here
            decode_range(*r, *vs, ch, expected, plan.preroll != 0, scheduler);
            readers.give(std::move(vs));
          },
          [&, r] {
            if (!r->whole) {
              damaged_from = r->first;
              return false;
            }
            const bool ok = append(r->out.data.get(), r->out.size);
            buffers.give(std::move(r->out));
            return ok;
          });
    }
    try {
      scheduler.finish();
    } catch (...) {
        throw;
    }
  }
  if (too_large) return R::failure(sink.error());

  if (damaged_from) {
    // The rest as on one thread, by a reader that reads on from the start
    // (the frames before the damage were appended already): holes skipped,
    // an error or the end of the data ends the track.
    std::unique_ptr<VorbisStream> vs = VorbisStream::open(file);
    std::uint64_t skip = *damaged_from;
    for (; vs;) {
      if (should_stop && should_stop()) return R::failure(tr("abgebrochen", "stopped"));
      float** planes = nullptr;
      const long n = vs->read(planes);
      if (n == -1) continue;
      if (n <= 0) break;
      auto got = static_cast<std::size_t>(n);
      std::size_t from = 0;
      if (skip > 0) {
        from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, got));
        skip -= from;
        if (from == got) continue;
      }
      const std::size_t count = got - from;
      const bool ok = sink.append(count * ch, ch, rate, [&](float* out) {
        std::vector<float*> shifted(planes, planes + ch);
        for (float*& p : shifted) p += from;
        interleave(shifted.data(), ch, count, out);
        return true;
      }) == SampleSink::Appended::yes;
      if (!ok) return R::failure(sink.error());
    }
  }
  if (track.samples.empty()) return R::failure(tr("keine Audiodaten", "no audio data"));
  track.channels = ch;
  track.sample_rate = rate;
  return R(std::move(track));
}

}  // namespace qd::detail
