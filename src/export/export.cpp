#include "export/export.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <new>
#include <thread>
#include <vector>

#include "export/convert.h"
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

namespace {

constexpr int kTaps = 48;
constexpr double kPi = 3.14159265358979323846;

// Output frames [j0, j1). Sinc and window are computed once per output
// frame and shared by all channels; each tap's product keeps the order
// x * cutoff * sinc * window, summed in double over increasing input frames.
void resample_range(const float* in, std::int64_t in_frames, std::size_t ch, double ratio, double cutoff, float* out,
                    std::uint64_t j0, std::uint64_t j1) noexcept {
  double sinc[kTaps];
  double win[kTaps];
  for (std::uint64_t j = j0; j < j1; ++j) {
    const double pos = static_cast<double>(j) * ratio;
    const auto c = static_cast<std::int64_t>(std::floor(pos));
    const std::int64_t k0 = std::max<std::int64_t>(c - 23, 0);
    const std::int64_t k1 = std::min<std::int64_t>(c + 24, in_frames - 1);
    const int n = static_cast<int>(std::max<std::int64_t>(k1 - k0 + 1, 0));
    for (int i = 0; i < n; ++i) {
      const double t = pos - static_cast<double>(k0 + i);
      const double u = cutoff * t;
      sinc[i] = std::fabs(u) < 1e-9 ? 1.0 : std::sin(kPi * u) / (kPi * u);
      win[i] = 0.42 + 0.5 * std::cos(kPi * t / 24.0) + 0.08 * std::cos(2.0 * kPi * t / 24.0);
    }
    float* dst = out + j * ch;
    const float* src = in + static_cast<std::size_t>(k0) * ch;
    for (std::size_t ci = 0; ci < ch; ++ci) {
      double acc = 0.0;
      for (int i = 0; i < n; ++i) {
        acc += static_cast<double>(src[static_cast<std::size_t>(i) * ch + ci]) * cutoff * sinc[i] * win[i];
      }
      dst[ci] = static_cast<float>(acc);
    }
  }
}

}  // namespace

Result<SampleVector> resample(std::span<const float> samples, std::size_t channels, std::uint32_t src,
                              std::uint32_t dst) {
  using R = Result<SampleVector>;
  SampleVector out;
  if (channels == 0 || samples.size() < channels) return R(std::move(out));
  const std::uint64_t frames = samples.size() / channels;
  const std::uint64_t out_frames = resampled_frames(frames, src, dst);
  if (out_frames > kMaxResampledSamples / channels) {
    return R::failure(fmt::format(fmt::runtime(tr("Die Zielrate {} Hz ergibt zu viele Samples für den Export",
                                                  "The target rate {} Hz gives too many samples for the export")),
                                  dst));
  }
  out.resize(out_frames * channels);
  if (out_frames == 0) return R(std::move(out));
  const double ratio = static_cast<double>(src) / static_cast<double>(dst);
  const double cutoff = std::min(1.0, static_cast<double>(dst) / static_cast<double>(src));
  const auto in_frames = static_cast<std::int64_t>(frames);

  // Work of about 48 taps × 3 trig calls per output frame: split long
  // buffers over the available cores. Every frame is computed the same way
  // whichever thread does it.
  constexpr std::uint64_t kMinFramesPerThread = 16384;
  const unsigned hw = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const auto parts = static_cast<unsigned>(std::min<std::uint64_t>(hw, (out_frames + kMinFramesPerThread - 1) /
                                                                           kMinFramesPerThread));
  std::vector<std::thread> workers;
  const std::uint64_t step = (out_frames + parts - 1) / parts;
  std::uint64_t inline_from = 0;
  for (unsigned p = 1; p < parts; ++p) {
    const std::uint64_t a = p * step;
    const std::uint64_t b = std::min(out_frames, a + step);
    if (a >= b) break;
    try {
      workers.emplace_back(resample_range, samples.data(), in_frames, channels, ratio, cutoff, out.data(), a, b);
    } catch (...) {
      // No thread to be had: this one does the rest.
      inline_from = a;
      break;
    }
  }
  resample_range(samples.data(), in_frames, channels, ratio, cutoff, out.data(), 0, std::min(step, out_frames));
  if (inline_from != 0) {
    resample_range(samples.data(), in_frames, channels, ratio, cutoff, out.data(), inline_from, out_frames);
  }
  for (auto& w : workers) w.join();
  return R(std::move(out));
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

Status export_region_impl(const DecodedTrack& track, std::uint64_t start, std::uint64_t end,
                          const Settings& settings, const std::string& path) {
  const std::size_t ch = track.channels;
  const std::uint64_t frames = track.frames();
  const std::uint64_t stop = std::min(end, frames);
  if (ch == 0 || start >= stop) return Status::failure(tr("leerer Bereich", "empty region"));

  const std::span<const float> cut(track.samples.data() + start * ch, (stop - start) * ch);
  SampleVector buf;
  std::size_t buf_ch = ch;
  if (settings.mono && ch != 1) {
    buf = mix_to_mono(cut, ch);
    buf_ch = 1;
  } else if (settings.format == ExportFormat::Mp3 && ch >= 3) {
    buf = first_two_channels(cut, ch);
    buf_ch = 2;
  } else {
    buf.assign(cut.begin(), cut.end());
  }

  std::uint32_t rate = settings.rate == 0 ? track.sample_rate : settings.rate;
  if (settings.format == ExportFormat::Mp3) rate = snap_mp3_rate(rate);
  if (rate != track.sample_rate) {
    auto r = resample(buf, buf_ch, track.sample_rate, rate);
    if (!r) return Status::failure(r.error());
    buf = std::move(*r);
  }

  apply_fades(buf, buf_ch, rate, settings.fade_ms);

  switch (settings.format) {
    case ExportFormat::Wav: return write_wav(buf, buf_ch, rate, wav_bits(settings.depth), path);
    case ExportFormat::Aiff: return write_aiff(buf, buf_ch, rate, integer_bits(settings.depth), path);
    case ExportFormat::Flac: return write_flac(buf, buf_ch, rate, integer_bits(settings.depth), path);
    case ExportFormat::Ogg: return write_ogg(buf, buf_ch, rate, settings.ogg_quality, path);
    case ExportFormat::Mp3: {
      auto bytes = mp3_encode(buf, buf_ch, rate, snap_mp3_kbps(settings.mp3_kbps));
      if (!bytes) return Status::failure(bytes.error());
      return write_whole_file(path, *bytes);
    }
  }
  return Status::failure(tr("unbekanntes Format", "unknown format"));
}

}  // namespace

Status export_region(const DecodedTrack& track, std::uint64_t start, std::uint64_t end, const Settings& settings,
                     const std::string& path) {
  try {
    return export_region_impl(track, start, end, settings, path);
  } catch (const std::bad_alloc&) {
    return Status::failure(tr("nicht genug Arbeitsspeicher für den Export", "not enough memory for the export"));
  }
}

}  // namespace qd
