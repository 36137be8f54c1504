#include "export/export.h"

#include <sys/stat.h>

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
      return rate % 11025 == 0 ? 44100 : 48000;
  }
}

std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t src, std::uint32_t dst) {
  if (src == 0 || dst == 0) return 0;
  const double ratio = static_cast<double>(src) / static_cast<double>(dst);
  const double n = std::round(static_cast<double>(frames) / ratio);
  return saturate_cast<std::uint64_t>(n);
}

void apply_fades(std::span<float> samples, std::size_t channels, std::uint32_t rate, float fade_ms) {
  if (!(fade_ms > 0.0f) || channels == 0) return;
  const std::uint64_t frames = samples.size() / channels;
  const float len = fade_ms * static_cast<float>(rate) / 1000.0f;
  const std::uint64_t n = std::min<std::uint64_t>(frames / 2, saturate_cast<std::uint64_t>(len));
  for (std::uint64_t i = 0; i < n; ++i) {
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

  const std::span<const float> cut(track.samples.data() + start * ch, (stop - start) * ch);
  SampleVector buf;
  std::size_t buf_ch = ch;
  bool shaped = true;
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
    buf = std::move(*r);
  } else if (!shaped) {
    buf.assign(cut.begin(), cut.end());
  }

  apply_fades(buf, buf_ch, rate, settings.fade_ms);
  if (cancelled(cancel)) return Status::failure(export_cancelled_text());

  switch (settings.format) {
    case ExportFormat::Wav: return write_wav(buf, buf_ch, rate, wav_bits(settings.depth), out);
    case ExportFormat::Aiff: return write_aiff(buf, buf_ch, rate, integer_bits(settings.depth), out);
    case ExportFormat::Flac: return write_flac(buf, buf_ch, rate, integer_bits(settings.depth), out);
    case ExportFormat::Ogg: return write_ogg(buf, buf_ch, rate, settings.ogg_quality, out);
    case ExportFormat::Mp3: {
      auto bytes = mp3_encode(buf, buf_ch, rate, snap_mp3_kbps(settings.mp3_kbps), cancel);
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
  const std::uint64_t stop = std::min(end, track.frames());
  if (track.channels == 0 || start >= stop) return Status::failure(empty_region_text());
  // The temporary file comes first, before the work.
  FileOut out(buffer_size(settings));
  out.set_cancel(cancel);
  if (auto s = out.open(path); !s) return s;
  if (auto s = render_into(track, start, stop, settings, out, cancel); !s) return s;
  return out.commit();
}

Result<std::string> export_to_new_file_impl(const DecodedTrack& track, std::uint64_t start, std::uint64_t end,
                                            const Settings& settings, const std::string& folder,
                                            std::string_view stem, const std::atomic<bool>* cancel,
                                            std::size_t kept_tail) {
  using R = Result<std::string>;
  const std::uint64_t stop = std::min(end, track.frames());
  if (track.channels == 0 || start >= stop) return R::failure(empty_region_text());
  const char* ext = extension(settings.format);
  for (unsigned long long n = 1;; ++n) {
    const std::string path = output_candidate(folder, stem, ext, n, kept_tail);
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0) continue;  // taken
    // The temporary file comes before the reservation: whenever the process
    // ends, a reserved name never stands without a temporary file that names
    // it, and the next start removes both (remove_stale_exports).
    FileOut out(buffer_size(settings));
    out.set_cancel(cancel);
    if (auto s = out.open(path); !s) return R::failure(s.error());
    const Reservation reserved = reserve_output_name(path);
    if (reserved == Reservation::Taken) continue;  // taken meanwhile; the temporary file goes
    if (reserved == Reservation::Refused) return R::failure(system_error_text(errno));
    // From here on a failure gives the name back before the temporary file
    // goes, for the same reason.
    Status st = Status::failure({});
    try {
      st = render_into(track, start, stop, settings, out, cancel);
      if (st) st = out.commit();
    } catch (...) {
      discard_empty_output(path);
      throw;
    }
    if (!st) {
      discard_empty_output(path);
      return R::failure(st.error());
    }
    return path;
  }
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
  try {
    return export_to_new_file_impl(track, start, end, settings, folder, stem, cancel, kept_tail);
  } catch (const std::bad_alloc&) {
    return Result<std::string>::failure(out_of_memory_text());
  }
}

}  // namespace qd
