// Loudness measurement: K-weighting, 100 ms block powers, gated integrated
// loudness and loudness range, sample peak, RMS and interpolated true peak.
#include "loudness/loudness.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

namespace qd {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Loudness of a mean power: 10·log10(m) − 0.691, negative infinity for m ≤ 0.
float loudness_of(double mean_power) {
  if (mean_power <= 0.0) return kNegInf;
  return static_cast<float>(10.0 * std::log10(mean_power) - 0.691);
}

float amplitude_db(float level) { return level > 0.0f ? 20.0f * std::log10(level) : kNegInf; }

float power_db(double power) {
  return power > 0.0 ? static_cast<float>(10.0 * std::log10(power)) : kNegInf;
}

// ---------------------------------------------------------------------------
// K-weighting: a high shelf and a high pass, each a biquad in transposed
// direct form II, designed for the actual sample rate.

struct Biquad {
  double b0, b1, b2, a1, a2;
};

struct KWeighting {
  Biquad shelf;
  Biquad highpass;
};

KWeighting design_k_weighting(double fs) {
  KWeighting k{};
  {
    const double f0 = 1681.974450955533;
    const double q = 0.7071752369554196;
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double kk = std::tan(std::numbers::pi * f0 / fs);
    const double a0 = 1.0 + kk / q + kk * kk;
    k.shelf.b0 = (vh + vb * kk / q + kk * kk) / a0;
    k.shelf.b1 = 2.0 * (kk * kk - vh) / a0;
    k.shelf.b2 = (vh - vb * kk / q + kk * kk) / a0;
    k.shelf.a1 = 2.0 * (kk * kk - 1.0) / a0;
    k.shelf.a2 = (1.0 - kk / q + kk * kk) / a0;
  }
  {
    const double f0 = 38.13547087602444;
    const double q = 0.5003270373238773;
    const double kk = std::tan(std::numbers::pi * f0 / fs);
    const double a0 = 1.0 + kk / q + kk * kk;
    k.highpass.b0 = 1.0;
    k.highpass.b1 = -2.0;
    k.highpass.b2 = 1.0;
    k.highpass.a1 = 2.0 * (kk * kk - 1.0) / a0;
    k.highpass.a2 = (1.0 - kk / q + kk * kk) / a0;
  }
  return k;
}

// What the filter pass gives for one channel: the weighted energy of every
// block, the raw sum of squares (for the RMS) and the sample peak.
struct ChannelPass {
  std::vector<double> energy;
  double sum_sq = 0.0;
  float peak = 0.0f;
};

// After sound, silence lets the filter states decay toward zero through
// subnormal numbers, which cost a hundred times more per operation. A value
// below 1e-200 is far under anything a 32-bit float input can produce (its
// square would be under 1e-400), so it is set to zero between blocks.
inline void flush_tiny(double& v) {
  constexpr double kTiny = 1e-200;
  if (std::fabs(v) < kTiny) v = 0.0;
}

// K-weights channel `c` of the interleaved frames into per-block energies.
// The channels' filters are independent, so each channel is a task of its
// own; the energies of a block are summed over the channels afterwards.
// A NaN or infinite sample would turn the filter state into NaN or infinity
// for the rest of the track: it passes through the filter as silence and
// is left out of the sum of squares; it still counts for the sample peak.
void weight_channel(const float* data, std::size_t channels, std::size_t c, std::size_t frames,
                    std::size_t block_len, const KWeighting& kw, ChannelPass& out) {
  const Biquad h = kw.shelf;
  const Biquad q = kw.highpass;
  double s1 = 0.0, s2 = 0.0;  // shelf
  double t1 = 0.0, t2 = 0.0;  // high pass
  double sum_sq = 0.0;
  float peak = 0.0f;
  const float* p = data + c;
  const std::size_t blocks = out.energy.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t begin = b * block_len;
    const std::size_t end = std::min(frames, begin + block_len);
    double energy = 0.0;
    for (std::size_t f = begin; f < end; ++f, p += channels) {
      float x = *p;
      const float ax = std::fabs(x);
      if (ax > peak) peak = ax;  // NaN never compares greater
      if (!(ax <= FLT_MAX)) [[unlikely]] {
        x = 0.0f;
      } else {
        sum_sq += static_cast<double>(x) * static_cast<double>(x);
      }
      const double in = x;
      const double y1 = h.b0 * in + s1;
      s1 = h.b1 * in - h.a1 * y1 + s2;
      s2 = h.b2 * in - h.a2 * y1;
      const double y2 = q.b0 * y1 + t1;
      t1 = q.b1 * y1 - q.a1 * y2 + t2;
      t2 = q.b2 * y1 - q.a2 * y2;
      energy += y2 * y2;
    }
    out.energy[b] = energy;
    flush_tiny(s1);
    flush_tiny(s2);
    flush_tiny(t1);
    flush_tiny(t2);
  }
  out.sum_sq = sum_sq;
  out.peak = peak;
}

// ---------------------------------------------------------------------------
// True peak: 32-tap Hann-windowed sinc interpolation at the fractional
// positions 0.25, 0.5 and 0.75 between each pair of frames of which at least
// one sample reaches 0.6 × the sample peak.

constexpr int kTaps = 32;
constexpr int kHalf = 15;       // taps before the left frame of the pair
constexpr int kLanes = 8;       // frame pairs computed side by side
constexpr std::size_t kChunk = 512;  // frame pairs per deinterleaved chunk

using Coefficients = std::array<std::array<float, kTaps>, 3>;

Coefficients interpolation_coefficients() {
  Coefficients co{};
  const double positions[3] = {0.25, 0.5, 0.75};
  for (int ph = 0; ph < 3; ++ph) {
    for (int j = 0; j < kTaps; ++j) {
      const double x = positions[ph] + kHalf - j;
      const double pix = std::numbers::pi * x;
      const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(pix) / pix;
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / 16.0);
      co[ph][j] = static_cast<float>(sinc * window);
    }
  }
  return co;
}

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// Interpolates the three positions for kLanes consecutive pairs; `src` points
// at the first tap of the first pair. Each lane sums its taps in order.
__attribute__((target_clones("avx2", "default"))) void interpolate_lanes(
    const Coefficients& co, const float* src, float* out /* 3 × kLanes */) {
  Lanes y0 = {}, y1 = {}, y2 = {};
  for (int j = 0; j < kTaps; ++j) {
    Lanes s;
    __builtin_memcpy(&s, src + j, sizeof(s));
    y0 += co[0][j] * s;
    y1 += co[1][j] * s;
    y2 += co[2][j] * s;
  }
  __builtin_memcpy(out, &y0, sizeof(y0));
  __builtin_memcpy(out + kLanes, &y1, sizeof(y1));
  __builtin_memcpy(out + 2 * kLanes, &y2, sizeof(y2));
}

// The true peak over the frame pairs [begin, end) of the signal (begin a
// multiple of kChunk), at least `peak`. Every pair's interpolated values
// depend only on the samples around it, so ranges can be measured apart and
// their results combined by taking the largest.
float true_peak_range(const Coefficients& co, const float* data, std::size_t channels,
                      std::size_t frames, float peak, std::size_t begin, std::size_t end) {
  float t = peak;
  const float threshold = 0.6f * peak;
  const std::size_t pairs = std::min(end, frames > 0 ? frames - 1 : 0);

  // Deinterleaved samples of one chunk with kHalf frames before it and the
  // frames its last lane group reaches after it; zero outside the signal,
  // which leaves the sums as if those taps were left out.
  constexpr std::size_t kBufLen = kHalf + kChunk + kLanes + kTaps;
  std::array<float, kBufLen> buf;
  std::array<bool, kChunk + 1> hot;
  float out[3 * kLanes];

  for (std::size_t a = begin; a < pairs; a += kChunk) {
    const std::size_t n_pairs = std::min(kChunk, pairs - a);
    for (std::size_t c = 0; c < channels; ++c) {
      // Which frames of the chunk (and the one after) reach the threshold.
      bool any = false;
      const float* p = data + a * channels + c;
      for (std::size_t i = 0; i <= n_pairs; ++i, p += channels) {
        const bool h = std::fabs(*p) >= threshold;
        hot[i] = h;
        any |= h;
      }
      if (!any) continue;

      // Fill buf[i] with frame a − kHalf + i.
      buf.fill(0.0f);
      const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(a) - kHalf;
      const std::size_t lo = first < 0 ? static_cast<std::size_t>(-first) : 0;
      const std::size_t last_needed = a + n_pairs + kLanes + kTaps - kHalf;  // exclusive
      const std::size_t hi_frame = std::min(frames, last_needed);
      for (std::size_t i = lo; static_cast<std::size_t>(first + static_cast<std::ptrdiff_t>(i)) < hi_frame;
           ++i) {
        const std::size_t f = static_cast<std::size_t>(first + static_cast<std::ptrdiff_t>(i));
        buf[i] = data[f * channels + c];
      }

      for (std::size_t g = 0; g < n_pairs; g += kLanes) {
        const std::size_t lanes = std::min<std::size_t>(kLanes, n_pairs - g);
        bool group_hot = false;
        for (std::size_t l = 0; l < lanes; ++l) group_hot |= hot[g + l] | hot[g + l + 1];
        if (!group_hot) continue;
        interpolate_lanes(co, buf.data() + g, out);
        for (std::size_t l = 0; l < lanes; ++l) {
          if (!(hot[g + l] | hot[g + l + 1])) continue;
          for (int ph = 0; ph < 3; ++ph) {
            const float v = std::fabs(out[ph * kLanes + l]);
            if (v > t) t = v;  // NaN never compares greater
          }
        }
      }
    }
  }
  return t;
}

// ---------------------------------------------------------------------------
// The passes over the samples, on the calling thread or spread over several.

// Runs task(i) for every i in [0, count) on up to `threads` threads, the
// calling thread among them; each thread takes the next task in order. A
// thread the system refuses leaves its share to the others. Tasks must not
// throw.
template <typename Task>
void run_tasks(std::size_t count, unsigned threads, const Task& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  std::vector<std::thread> pool;
  const std::size_t extra = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, count);
  pool.reserve(extra);
  for (std::size_t t = 1; t < extra + 1 && t < count; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;
    }
  }
  work();
  for (std::thread& th : pool) th.join();
}

// Below this many samples the work is not worth a thread.
constexpr std::size_t kParallelMinSamples = std::size_t{1} << 17;

// The largest absolute value of the samples (NaN passed over).
float sample_peak(const float* data, std::size_t n) {
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float ax = std::fabs(data[i]);
    if (ax > peak) peak = ax;
  }
  return peak;
}

struct Passes {
  std::vector<double> energy;  // weighted energy per block, all channels
  double sum_sq = 0.0;         // raw squares of all finite samples
  float peak = 0.0f;           // sample peak
  float true_peak = 0.0f;      // at least `peak`
};

// The filter pass of every channel, the sample peak, the sum of squares and
// the true peak. With more than one thread the channels' filters run side
// by side, and the true peak (which needs the sample peak first) runs on
// ranges of frame pairs beside them; every value is summed in the same order
// as on one thread, so the results are the same bit for bit.
Passes measure_passes(const float* data, std::size_t n, std::size_t channels, std::size_t frames,
                      std::size_t block_len, std::size_t blocks, const KWeighting& kw,
                      unsigned threads) {
  std::vector<ChannelPass> ch(channels);
  for (ChannelPass& c : ch) c.energy.assign(blocks, 0.0);
  const std::size_t whole = frames * channels;
  const Coefficients co = interpolation_coefficients();
  const std::size_t pairs = frames > 0 ? frames - 1 : 0;

  Passes out;
  if (threads <= 1) {
    for (std::size_t c = 0; c < channels; ++c) {
      weight_channel(data, channels, c, frames, block_len, kw, ch[c]);
      if (ch[c].peak > out.peak) out.peak = ch[c].peak;
    }
    // Samples of an incomplete last frame count for the peak as well.
    out.peak = std::max(out.peak, sample_peak(data + whole, n - whole));
    out.true_peak = out.peak > 0.0f
                        ? true_peak_range(co, data, channels, frames, out.peak, 0, pairs)
                        : 0.0f;
  } else {
    // The sample peak first, in as many pieces as there are threads.
    std::vector<float> piece_peak(threads, 0.0f);
    const std::size_t piece = (n + threads - 1) / threads;
    run_tasks(threads, threads, [&](std::size_t i) {
      const std::size_t begin = std::min(n, i * piece);
      piece_peak[i] = sample_peak(data + begin, std::min(n, begin + piece) - begin);
    });
    for (float p : piece_peak) out.peak = std::max(out.peak, p);

    // Then the filters and the true peak: the channels first, since each
    // takes longest, then ranges of whole chunks of frame pairs.
    const std::size_t chunks = (pairs + kChunk - 1) / kChunk;
    const std::size_t range_chunks =
        std::max<std::size_t>(1, (chunks + 4 * threads - 1) / (4 * threads));
    const std::size_t ranges = out.peak > 0.0f ? (chunks + range_chunks - 1) / range_chunks : 0;
    std::vector<float> range_peak(ranges, 0.0f);
    run_tasks(channels + ranges, threads, [&](std::size_t i) {
      if (i < channels) {
        weight_channel(data, channels, i, frames, block_len, kw, ch[i]);
        return;
      }
      const std::size_t begin = (i - channels) * range_chunks * kChunk;
      range_peak[i - channels] = true_peak_range(co, data, channels, frames, out.peak, begin,
                                                 begin + range_chunks * kChunk);
    });
    out.true_peak = out.peak > 0.0f ? out.peak : 0.0f;
    for (float t : range_peak) {
      if (t > out.true_peak) out.true_peak = t;  // NaN never compares greater
    }
  }

  // Block energies summed over the channels in channel order, then the sums
  // of squares, likewise.
  out.energy.assign(blocks, 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    double e = 0.0;
    for (const ChannelPass& c : ch) e += c.energy[b];
    out.energy[b] = e;
  }
  for (const ChannelPass& c : ch) out.sum_sq += c.sum_sq;
  // Samples of an incomplete last frame count for the RMS too.
  for (std::size_t i = whole; i < n; ++i) {
    const double x = data[i];
    if (std::isfinite(x)) out.sum_sq += x * x;
  }
  return out;
}

// ---------------------------------------------------------------------------

float largest_finite(const std::vector<float>& values, bool& found) {
  float best = kNegInf;
  found = false;
  for (float v : values) {
    if (!std::isfinite(v)) continue;
    if (!found || v > best) best = v;
    found = true;
  }
  return best;
}

std::size_t round_index(float x) {
  const float r = std::round(x);
  return r > 0.0f ? static_cast<std::size_t>(r) : 0;
}

// Mean of the block powers first .. last, summed in order.
double mean_power(const std::vector<double>& power, std::size_t first, std::size_t last) {
  double s = 0.0;
  for (std::size_t i = first; i <= last; ++i) s += power[i];
  return s / static_cast<double>(last - first + 1);
}

// The full windows of `len` blocks, one ending at every block from len − 1 on.
struct Windows {
  std::vector<double> power;
  std::vector<float> loudness;
};

Windows windows_of(const std::vector<double>& power, std::size_t len) {
  Windows w;
  for (std::size_t i = len - 1; i < power.size(); ++i) {
    w.power.push_back(mean_power(power, i + 1 - len, i));
    w.loudness.push_back(loudness_of(w.power.back()));
  }
  return w;
}

// The windows above −70 LUFS and above the loudness of their mean power less
// `relative_lu` (both strictly); empty when none.
std::vector<std::size_t> gate(const Windows& w, float relative_lu) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < w.power.size(); ++i) {
    if (w.loudness[i] > -70.0f) {
      sum += w.power[i];
      ++count;
    }
  }
  std::vector<std::size_t> kept;
  if (count == 0) return kept;
  const float threshold = loudness_of(sum / static_cast<double>(count)) - relative_lu;
  for (std::size_t i = 0; i < w.power.size(); ++i) {
    if (w.loudness[i] > -70.0f && w.loudness[i] > threshold) kept.push_back(i);
  }
  return kept;
}

}  // namespace

bool LoudnessResult::is_finite_at(const std::vector<float>& series, double frame) const {
  if (series.empty() || block_len == 0) return false;
  const double q = frame / static_cast<double>(block_len);
  std::size_t i = 0;
  if (q >= static_cast<double>(series.size())) {
    i = series.size() - 1;
  } else if (q > 0.0) {
    i = static_cast<std::size_t>(q);
  }
  return std::isfinite(series[i]);
}

LoudnessResult analyze_loudness(std::span<const float> samples, std::size_t channels,
                                std::uint32_t sample_rate) {
  const unsigned threads = samples.size() < kParallelMinSamples ? 1 : loudness_threads();
  return analyze_loudness(samples, channels, sample_rate, threads);
}

unsigned loudness_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

LoudnessResult analyze_loudness(std::span<const float> samples, std::size_t channels,
                                std::uint32_t sample_rate, unsigned threads) {
  LoudnessResult r;
  r.block_len = sample_rate / 10;
  r.sample_peak_db = kNegInf;
  r.rms_db = kNegInf;
  r.true_peak_db = kNegInf;
  const std::size_t n = samples.size();
  if (channels == 0 || sample_rate < 10 || n < channels) return r;

  const std::size_t frames = n / channels;
  const std::size_t block_len = r.block_len;
  const std::size_t g = (frames + block_len - 1) / block_len;
  const float* data = samples.data();

  const Passes passes = measure_passes(data, n, channels, frames, block_len, g,
                                      design_k_weighting(sample_rate), threads);
  r.sample_peak_db = amplitude_db(passes.peak);
  r.rms_db = power_db(passes.sum_sq / static_cast<double>(n));
  if (passes.peak > 0.0f) r.true_peak_db = amplitude_db(passes.true_peak);
  const std::vector<double>& energy = passes.energy;

  // Short clips: one loudness for the whole clip.
  if (frames < 4 * block_len) {
    double total = 0.0;
    for (double e : energy) total += e;
    const float v = loudness_of(total / static_cast<double>(frames));
    r.momentary.assign(g, v);
    r.short_term.assign(g, v);
    if (std::isfinite(v)) {
      r.integrated = v;
      r.max_momentary = v;
      r.max_short_term = v;
    }
    r.is_short = true;
    return r;
  }

  std::vector<double> power(g);
  for (std::size_t i = 0; i < g; ++i) {
    const std::size_t len = std::min(block_len, frames - i * block_len);
    power[i] = energy[i] / static_cast<double>(len);
  }

  r.momentary.resize(g);
  r.short_term.resize(g);
  for (std::size_t i = 0; i < g; ++i) {
    r.momentary[i] = loudness_of(mean_power(power, i >= 3 ? i - 3 : 0, i));
    r.short_term[i] = loudness_of(mean_power(power, i >= 29 ? i - 29 : 0, i));
  }

  // Integrated loudness over the 400 ms windows.
  {
    const Windows w = windows_of(power, 4);
    bool found = false;
    const float max_m = largest_finite(w.loudness, found);
    if (found) r.max_momentary = max_m;
    const std::vector<std::size_t> kept = gate(w, 10.0f);
    if (!kept.empty()) {
      double sum = 0.0;
      for (std::size_t i : kept) sum += w.power[i];
      r.integrated = loudness_of(sum / static_cast<double>(kept.size()));
    }
  }

  // Loudness range over the 3 s windows.
  if (g > 29) {
    const Windows w = windows_of(power, 30);
    bool found = false;
    const float max_s = largest_finite(w.loudness, found);
    if (found) r.max_short_term = max_s;
    std::vector<float> values;
    for (std::size_t i : gate(w, 20.0f)) values.push_back(w.loudness[i]);
    if (values.size() >= 2) {
      std::sort(values.begin(), values.end());
      const float m1 = static_cast<float>(values.size() - 1);
      const std::size_t hi = std::min(values.size() - 1, round_index(0.95f * m1));
      const std::size_t lo = std::min(values.size() - 1, round_index(0.1f * m1));
      r.lra = values[hi] - values[lo];
    }
  }
  return r;
}

}  // namespace qd
