/*
 * Renders a range of a track into a temporary file and gives that file its name only once it is
 * complete. Both ways in, export_region for a fixed path and ExportBatch for new names in a
 * folder, check the range and then use render_into, which shapes the channels, resamples, fades
 * and calls the format's writer. A batch keeps its rendered parts open until a commit names them
 * together and records one result each. export_to_new_file is a batch of one part. Running out of
 * memory during the work is caught and returned as an error text.
 */
#include "export/export.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "export/convert.h"
#include "export/file_out.h"
#include "export/naming.h"
#include "export/writers.h"
#include "i18n/i18n.h"
#include "mp3/mp3.h"

namespace qd {

// Samples after the last whole frame are dropped. Dividing by the channel count keeps the mix
// within the range of its inputs: 0.9, 0.6 and 0 give 0.5.
SampleVector mix_to_mono(std::span<const float> samples, std::size_t channels) {
  SampleVector out;
  if (channels == 0) return out;
  const std::size_t frames = samples.size() / channels;
  out.resize(frames);
  const float n = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* p = samples.data() + f * channels;
    float sum = p[0];
    for (std::size_t c = 1; c < channels; ++c) sum += p[c];
    out[f] = sum / n;
  }
  return out;
}

SampleVector first_two_channels(std::span<const float> samples, std::size_t channels) {
  SampleVector out;
  // With a single channel, the second sample read would belong to the next frame.
  if (channels < 2) return out;
  const std::size_t frames = samples.size() / channels;
  out.resize(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    out[2 * f] = samples[f * channels];
    out[2 * f + 1] = samples[f * channels + 1];
  }
  return out;
}

std::uint32_t snap_mp3_rate(std::uint32_t rate) {
  switch (rate) {
    case 8000: case 11025: case 12000: case 16000: case 22050: case 24000: case 32000: case 44100: case 48000:
      return rate;
    default:
      // 88200 is 8 × 11025 and becomes 44100; 96000 is no multiple and becomes 48000.
      return rate % 11025 == 0 ? 44100 : 48000;
  }
}

std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t src, std::uint32_t dst) {
  if (src == 0 || dst == 0) return 0;
  const double ratio = static_cast<double>(src) / static_cast<double>(dst);
  // 100 frames from 44100 to 48000 give 108.84, so 109.
  const double n = std::round(static_cast<double>(frames) / ratio);
  return saturate_cast<std::uint64_t>(n);
}

void apply_fades(std::span<float> samples, std::size_t channels, std::uint32_t rate, float fade_ms) {
  if (!(fade_ms > 0.0f) || channels == 0) return;
  const std::uint64_t frames = samples.size() / channels;
  const float len = fade_ms * static_cast<float>(rate) / 1000.0f;
  // Half the frames at most, so the two fades never meet and no sample is scaled twice: of 5
  // frames, 0 and 1 fade in, 4 and 3 fade out, and 2 stays. At 48000, 10 ms is 480 frames.
  const std::uint64_t n = std::min<std::uint64_t>(frames / 2, saturate_cast<std::uint64_t>(len));
  for (std::uint64_t i = 0; i < n; ++i) {
    // Runs from 0 to just below 1, so the first and the last frame become silent. When n is 0 the
    // loop is skipped and nothing is divided by it.
    const float g = static_cast<float>(i) / static_cast<float>(n);
    float* head = samples.data() + i * channels;
    float* tail = samples.data() + (frames - 1 - i) * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      head[c] *= g;
      tail[c] *= g;
    }
  }
}

namespace {

unsigned wav_bits(SampleDepth d) {
  switch (d) {
    case SampleDepth::Pcm16: return 16;
    case SampleDepth::Pcm24: return 24;
    case SampleDepth::Float32: return 32;
  }
  return 24;
}

// AIFF and FLAC are written as integers here, so Float32 falls back to 24 bits.
unsigned integer_bits(SampleDepth d) { return d == SampleDepth::Pcm16 ? 16 : 24; }

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

// Everything but the commit: the file is complete in `out` when this
// succeeds.
Status render_into(const DecodedTrack& track, std::uint64_t start, std::uint64_t stop, const Settings& settings,
                   FileOut& out, const std::atomic<bool>* cancel) {
  const std::size_t ch = track.channels;

  std::uint32_t rate = settings.rate == 0 ? track.sample_rate : settings.rate;
  if (settings.format == ExportFormat::Mp3) rate = snap_mp3_rate(rate);
  const bool resampling = rate != track.sample_rate;

  // Relies on the callers having checked that channels is not 0 and start < stop <=
  // track.frames(); otherwise the span would reach outside the samples.
  const std::span<const float> cut(track.samples.data() + start * ch, (stop - start) * ch);
  SampleVector buf;
  std::size_t buf_ch = ch;
  // True while `buf` holds the samples to go on with, false while they are still only in `cut`.
  bool shaped = true;
  // Tested before the MP3 case, so a mono MP3 of a six-channel track mixes all six channels rather
  // than the first two.
  if (settings.mono && ch != 1) {
    buf = mix_to_mono(cut, ch);
    buf_ch = 1;
  } else if (settings.format == ExportFormat::Mp3 && ch >= 3) {
    buf = first_two_channels(cut, ch);
    buf_ch = 2;
  } else {
    shaped = false;
  }
  if (resampling) {
    // The resampler reads the cut where it lies unless the channels were
    // shaped: no copy of the whole region first.
    auto r = resample(shaped ? std::span<const float>(buf) : cut, buf_ch, track.sample_rate, rate, 0, cancel);
    if (!r) return Status::failure(r.error());
    // `buf` may be what the resampler was reading, so it is replaced only after the call has
    // returned.
    buf = std::move(*r);
  } else if (!shaped) {
    // The fades work in place and the track is const, so they need a copy.
    buf.assign(cut.begin(), cut.end());
  }

  // After resampling, because the fade length is counted in frames of the output rate.
  apply_fades(buf, buf_ch, rate, settings.fade_ms);
  if (cancelled(cancel)) return Status::failure(export_cancelled_text());

  switch (settings.format) {
    case ExportFormat::Wav: return write_wav(buf, buf_ch, rate, wav_bits(settings.depth), out);
    case ExportFormat::Aiff: return write_aiff(buf, buf_ch, rate, integer_bits(settings.depth), out);
    case ExportFormat::Flac: return write_flac(buf, buf_ch, rate, integer_bits(settings.depth), out);
    case ExportFormat::Ogg: return write_ogg(buf, buf_ch, rate, settings.ogg_quality, out);
    case ExportFormat::Mp3: {
      auto bytes = mp3_encode(buf, buf_ch, rate, snap_mp3_kbps(settings.mp3_kbps), cancel);
      // A stop requested during encoding is reported as a cancellation, whatever text the encoder
      // gave.
      if (!bytes) return Status::failure(cancelled(cancel) ? export_cancelled_text() : bytes.error());
      return out.write(bytes->data(), bytes->size());
    }
  }
  return Status::failure(tr("unbekanntes Format", "unknown format"));
}

std::string empty_region_text() { return tr("leerer Bereich", "empty region"); }

std::size_t buffer_size(const Settings& settings) {
  return settings.format == ExportFormat::Wav ? std::size_t{1} << 16 : std::size_t{8192};
}

std::string out_of_memory_text() {
  return tr("nicht genug Arbeitsspeicher für den Export", "not enough memory for the export");
}

Status export_region_impl(const DecodedTrack& track, std::uint64_t start, std::uint64_t end,
                          const Settings& settings, const std::string& path, const std::atomic<bool>* cancel) {
  // For a track of 1000 frames, 200 .. 5000 becomes 200 .. 1000; a start at or past the end is
  // then caught as an empty region.
  const std::uint64_t stop = std::min(end, track.frames());
  if (track.channels == 0 || start >= stop) return Status::failure(empty_region_text());
  // The temporary file comes first, before the work.
  FileOut out(buffer_size(settings));
  out.set_cancel(cancel);
  if (auto s = out.open(path); !s) return s;
  // On this return the destructor of `out` closes and removes the temporary file, and `path` is
  // untouched.
  if (auto s = render_into(track, start, stop, settings, out, cancel); !s) return s;
  return out.commit();
}

}  // namespace

Status export_region(const DecodedTrack& track, std::uint64_t start, std::uint64_t end, const Settings& settings,
                     const std::string& path, const std::atomic<bool>* cancel) {
  try {
    return export_region_impl(track, start, end, settings, path, cancel);
  } catch (const std::bad_alloc&) {
    return Status::failure(out_of_memory_text());
  }
}

Result<std::string> export_to_new_file(const DecodedTrack& track, std::uint64_t start, std::uint64_t end,
                                       const Settings& settings, const std::string& folder, std::string_view stem,
                                       const std::atomic<bool>* cancel, std::size_t kept_tail) {
  using R = Result<std::string>;
  try {
    ExportBatch batch(folder);
    if (Status s = batch.add(track, start, end, settings, stem, cancel, kept_tail); !s)
      return R::failure(s.error());
    std::vector<R> done = batch.commit();
    if (done.empty()) return R::failure(out_of_memory_text());
    return std::move(done.front());
  } catch (const std::bad_alloc&) {
    return R::failure(out_of_memory_text());
  }
}

// ---------------------------------------------------------------------------

namespace {

// Open files a batch holds at most before it commits what it has.
constexpr std::size_t kMaxBatchParts = 64;

}  // namespace

// Kept behind a unique_ptr, so the FileOut stays at one address while the list of parts grows.
struct ExportBatch::Part {
  explicit Part(std::size_t buffer_size) : out(buffer_size) {}
  FileOut out;
};

ExportBatch::ExportBatch(std::string folder) : folder_(std::move(folder)) {}

// Defined here, where Part is a complete type, as destroying its unique_ptr requires.
ExportBatch::~ExportBatch() = default;  // the parts' temporary files go with them

Status ExportBatch::add(const DecodedTrack& track, std::uint64_t start, std::uint64_t end,
                        const Settings& settings, std::string_view stem, const std::atomic<bool>* cancel,
                        std::size_t kept_tail) {
  const std::uint64_t stop = std::min(end, track.frames());
  if (track.channels == 0 || start >= stop) return Status::failure(empty_region_text());
  try {
    // The 65th part triggers the commit of the first 64; their results wait in results_ for
    // commit().
    if (parts_.size() >= kMaxBatchParts) commit_pending();
    parts_.reserve(parts_.size() + 1);
    // Room for the results of all waiting parts and this one, obtained before the costly
    // rendering.
    results_.reserve(results_.size() + parts_.size() + 1);
    const char* ext = extension(settings.format);
    // The first name free now, for the temporary file to carry (what the
    // file is finally named is decided by the commit: the first name free
    // then).
    std::string first;
    for (unsigned long long n = 1; first.empty(); ++n) {
      std::string candidate = output_candidate(folder_, stem, ext, n, kept_tail);
      struct stat existing;
      // lstat does not follow links, so a dangling symbolic link counts as taken. Any failure ends
      // the search; if the folder is missing, the open below reports it.
      if (::lstat(candidate.c_str(), &existing) != 0) first = std::move(candidate);
    }
    auto part = std::make_unique<Part>(buffer_size(settings));
    part->out.set_cancel(cancel);
    // The folder and stem are copied because the names are asked for at the commit, when the
    // caller's stem may be gone.
    part->out.name_by([folder = folder_, stem = std::string(stem), ext, kept_tail](unsigned long long n) {
      return output_candidate(folder, stem, ext, n, kept_tail);
    });
    Status opened = part->out.open(first);
    const int err = opened ? 0 : part->out.open_errno();
    // The process or the system has no descriptor left. Committing closes those of the waiting
    // parts, so a retry makes sense only when there are some.
    if ((err == EMFILE || err == ENFILE) && !parts_.empty()) {
      // The open files of the parts waiting: commit them, then try again.
      commit_pending();
      opened = part->out.open(first);
    }
    if (!opened) return opened;
    Status st = render_into(track, start, stop, settings, part->out, cancel);
    if (!st) return st;  // the temporary file goes with the part
    // The capacity survives a commit_pending() in between, since clear() does not release it.
    parts_.push_back(std::move(part));  // capacity reserved above: cannot throw
    return ok_status();
  } catch (const std::bad_alloc&) {
    return Status::failure(out_of_memory_text());
  }
}

void ExportBatch::commit_pending() {
  if (parts_.empty()) return;
  // Done before any file gets its name, so that the list need not grow between naming the files
  // and recording them.
  results_.reserve(results_.size() + parts_.size());
  std::vector<FileOut*> outs;
  outs.reserve(parts_.size());
  // Same order as parts_, so done[i] below belongs to parts_[i].
  for (const auto& p : parts_) outs.push_back(&p->out);
  const std::vector<Status> done = FileOut::commit_all(outs);
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (done[i]) {
      // target() is now the name the file really got, which can differ from the one found free in
      // add().
      results_.emplace_back(parts_[i]->out.target());
    } else {
      results_.push_back(Result<std::string>::failure(done[i].error()));
    }
  }
  parts_.clear();  // a failed part's temporary file goes with it
}

std::vector<Result<std::string>> ExportBatch::commit() {
  // Results of earlier automatic commits come first, so the order of adding is kept: after 65
  // successful adds, 64 are already recorded and this call appends the last.
  commit_pending();
  std::vector<Result<std::string>> out = std::move(results_);
  // Leaves the batch empty, so a later commit() does not report these parts again.
  results_.clear();
  return out;
}

}  // namespace qd
