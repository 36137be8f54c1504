// Loudness measurement: K-weighting, 100 ms block powers, gated integrated
// loudness and loudness range, sample peak, RMS and interpolated true peak.
#include "loudness/loudness.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numbers>

#include "system/cpus.h"
#include "system/work_pool.h"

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

// After sound, silence lets the filter states decay toward zero through
// subnormal numbers, which cost a hundred times more per operation. A value
// below 1e-200 is far under anything a 32-bit float input can produce (its
// square would be under 1e-400), so it is set to zero between blocks.
inline void flush_tiny(double& v) {
  constexpr double kTiny = 1e-200;
  if (std::fabs(v) < kTiny) v = 0.0;
}

// The K-weighting of one channel, fed with its frames in order (all at once
// or piece by piece, which gives the same values): the weighted energy of
// every block, the raw sum of squares (for the RMS) and the sample peak.
// The channels' filters are independent, so each channel can run on a
// thread of its own; the energies of a block are summed over the channels
// afterwards. A NaN or infinite sample would turn the filter state into NaN
// or infinity for the rest of the track: it passes through the filter as
// silence and is left out of the sum of squares; it still counts for the
// sample peak.
class ChannelFilter {
 public:
  ChannelFilter(const KWeighting& kw, std::size_t block_len) : kw_(kw), block_len_(block_len) {}

  // The next `frames` samples of the channel, `stride` floats apart. Kept
  // out of line: inlined into the stream's worker loop, the filter states
  // were kept on the stack, which put a store and a load into the recurrence
  // of every sample and made the filters of a streamed track 60 % slower.
  [[gnu::noinline]] void run(const float* p, std::size_t stride, std::size_t frames) {
    const Biquad h = kw_.shelf;
    const Biquad q = kw_.highpass;
    double s1 = s1_, s2 = s2_;  // shelf
    double t1 = t1_, t2 = t2_;  // high pass
    double sum_sq = sum_sq_;
    double energy = energy_;
    float peak = peak_;
    while (frames > 0) {
      const std::size_t n = std::min(frames, block_len_ - in_block_);
      for (std::size_t f = 0; f < n; ++f, p += stride) {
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
      frames -= n;
      in_block_ += n;
      if (in_block_ == block_len_) {
        energies_.push_back(energy);
        energy = 0.0;
        in_block_ = 0;
        flush_tiny(s1);
        flush_tiny(s2);
        flush_tiny(t1);
        flush_tiny(t2);
      }
    }
    s1_ = s1, s2_ = s2, t1_ = t1, t2_ = t2;
    sum_sq_ = sum_sq;
    energy_ = energy;
    peak_ = peak;
  }

  // After the last frame: the energy of the incomplete last block.
  void close() {
    if (in_block_ > 0) energies_.push_back(energy_);
    energy_ = 0.0;
    in_block_ = 0;
  }

  const std::vector<double>& energies() const { return energies_; }
  double sum_sq() const { return sum_sq_; }
  float peak() const { return peak_; }
  void reserve(std::size_t blocks) { energies_.reserve(blocks); }

 private:
  KWeighting kw_;
  std::size_t block_len_;
  double s1_ = 0.0, s2_ = 0.0, t1_ = 0.0, t2_ = 0.0;
  double sum_sq_ = 0.0;
  double energy_ = 0.0;      // of the current block so far
  std::size_t in_block_ = 0;  // frames of the current block so far
  float peak_ = 0.0f;
  std::vector<double> energies_;  // of the finished blocks
};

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
// calling thread among them and the others from the program's work pool.
// Tasks must not throw.
template <typename Task>
void run_tasks(std::size_t count, unsigned threads, const Task& task) {
  parallel_for(count, threads, [&task](std::size_t i) { task(i); });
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

// The true peak in ranges of whole chunks of frame pairs, about four per
// thread, each measured on its own; the largest result is the true peak.
class TruePeakRanges {
 public:
  TruePeakRanges(const float* data, std::size_t channels, std::size_t frames, float peak,
                 unsigned threads)
      : data_(data), channels_(channels), frames_(frames), peak_(peak) {
    const std::size_t pairs = frames > 0 ? frames - 1 : 0;
    const std::size_t chunks = (pairs + kChunk - 1) / kChunk;
    const std::size_t per_range = (chunks + 4 * threads - 1) / (4 * std::max(1u, threads));
    range_pairs_ = std::max<std::size_t>(1, per_range) * kChunk;
    results_.assign(peak > 0.0f ? (pairs + range_pairs_ - 1) / range_pairs_ : 0, peak);
  }
  std::size_t count() const { return results_.size(); }
  void measure(std::size_t i) {
    const std::size_t begin = i * range_pairs_;
    results_[i] = true_peak_range(co_, data_, channels_, frames_, peak_, begin, begin + range_pairs_);
  }
  float result() const {
    float t = peak_ > 0.0f ? peak_ : 0.0f;
    for (float r : results_) {
      if (r > t) t = r;  // NaN never compares greater
    }
    return t;
  }

 private:
  const Coefficients co_ = interpolation_coefficients();
  const float* data_;
  std::size_t channels_, frames_;
  float peak_;
  std::size_t range_pairs_ = kChunk;
  std::vector<float> results_;
};

// The block energies summed over the channels in channel order, then the
// sums of squares and peaks; samples of an incomplete last frame count for
// the peak and the RMS.
Passes combine(const std::vector<ChannelFilter>& ch, std::size_t blocks, const float* tail,
               std::size_t tail_len) {
  Passes out;
  out.energy.assign(blocks, 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    double e = 0.0;
    for (const ChannelFilter& c : ch) e += c.energies()[b];
    out.energy[b] = e;
  }
  for (const ChannelFilter& c : ch) {
    out.sum_sq += c.sum_sq();
    if (c.peak() > out.peak) out.peak = c.peak();
  }
  for (std::size_t i = 0; i < tail_len; ++i) {
    const float ax = std::fabs(tail[i]);
    if (ax > out.peak) out.peak = ax;
    if (std::isfinite(ax)) out.sum_sq += static_cast<double>(tail[i]) * static_cast<double>(tail[i]);
  }
  return out;
}

// The filter pass of every channel, the sample peak, the sum of squares and
// the true peak. With more than one thread the channels' filters run side
// by side, and the true peak (which needs the sample peak first) runs on
// ranges of frame pairs beside them; every value is summed in the same order
// as on one thread, so the results are the same bit for bit.
Passes measure_passes(const float* data, std::size_t n, std::size_t channels, std::size_t frames,
                      std::size_t block_len, std::size_t blocks, const KWeighting& kw,
                      unsigned threads) {
  std::vector<ChannelFilter> ch(channels, ChannelFilter(kw, block_len));
  for (ChannelFilter& c : ch) c.reserve(blocks);
  const std::size_t whole = frames * channels;
  auto filter = [&](std::size_t c) {
    ch[c].run(data + c, channels, frames);
    ch[c].close();
  };

  if (threads <= 1) {
    for (std::size_t c = 0; c < channels; ++c) filter(c);
    Passes out = combine(ch, blocks, data + whole, n - whole);
    TruePeakRanges tp(data, channels, frames, out.peak, 1);
    for (std::size_t i = 0; i < tp.count(); ++i) tp.measure(i);
    out.true_peak = tp.result();
    return out;
  }

  // The sample peak first, in as many pieces as there are threads.
  std::vector<float> piece_peak(threads, 0.0f);
  const std::size_t piece = (n + threads - 1) / threads;
  run_tasks(threads, threads, [&](std::size_t i) {
    const std::size_t begin = std::min(n, i * piece);
    piece_peak[i] = sample_peak(data + begin, std::min(n, begin + piece) - begin);
  });
  float peak = 0.0f;
  for (float p : piece_peak) peak = std::max(peak, p);

  // Then the filters and the true peak side by side: the channels first,
  // since each takes longest, then the ranges of the true peak.
  TruePeakRanges tp(data, channels, frames, peak, threads);
  run_tasks(channels + tp.count(), threads, [&](std::size_t i) {
    if (i < channels) return filter(i);
    tp.measure(i - channels);
  });
  Passes out = combine(ch, blocks, data + whole, n - whole);
  out.true_peak = tp.result();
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

unsigned loudness_threads() { return usable_cpus(); }

namespace {

// The result for a signal that cannot be measured.
LoudnessResult empty_result(std::uint32_t sample_rate) {
  LoudnessResult r;
  r.block_len = sample_rate / 10;
  r.sample_peak_db = kNegInf;
  r.rms_db = kNegInf;
  r.true_peak_db = kNegInf;
  return r;
}

bool measurable(std::size_t n, std::size_t channels, std::uint32_t sample_rate) {
  return channels > 0 && sample_rate >= 10 && n >= channels;
}

// Everything that follows from the passes over the n samples: the levels,
// the series, the gated loudness and the range.
LoudnessResult assemble(const Passes& passes, std::size_t n, std::size_t frames,
                        std::uint32_t sample_rate) {
  LoudnessResult r = empty_result(sample_rate);
  const std::size_t block_len = r.block_len;
  const std::size_t g = (frames + block_len - 1) / block_len;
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

}  // namespace

// ---------------------------------------------------------------------------
// The stream: pieces of about kPieceSamples samples, read where the pusher
// put them, go through a ring of kPieces slots to the lanes. A lane is one
// pass over every piece in order: each filter lane runs the filters of its
// share of the channels, the beside lane the beside pass. The lanes run as
// tasks of the program's work pool (a few pieces per turn, so that a newer
// load's work gets in between), or on the pusher's thread when it finds
// the ring full and a lane idle: it never waits for a pool thread to find
// time for it, only for a lane that runs elsewhere.

struct LoudnessStream::Impl {
  static constexpr std::size_t kPieceSamples = std::size_t{1} << 18;  // rounded down to whole frames
  static constexpr std::size_t kPieces = 64;
  static constexpr unsigned kPiecesPerTurn = 8;

  struct Piece {
    const float* data = nullptr;
    std::size_t count = 0;  // samples in it
    unsigned pending = 0;   // lanes that have yet to run over it
  };
  struct Lane {
    std::uint64_t next = 0;  // the piece it runs next
    bool busy = false;       // a thread runs it now
    bool queued = false;     // a pool task for it is queued
  };

  std::size_t channels;
  std::uint32_t sample_rate;
  unsigned threads;
  bool measurable_params;
  Beside beside;
  std::vector<ChannelFilter> filters;
  std::size_t pushed = 0;  // samples
  // A piece would have begun inside a frame: nothing more is measured on the
  // way, and finish() starts from the beginning.
  bool broken = false;

  std::vector<Piece> ring;
  std::size_t piece_size = 0;   // samples: whole frames
  std::uint64_t published = 0;  // pieces handed to the lanes so far
  bool filling = false;         // the producer holds slot published % kPieces
  bool ending = false;          // the lanes stop after the piece they run
  bool failed = false;          // a filter lane could not finish (out of memory)
  std::mutex mutex;
  std::condition_variable freed;  // a lane ran a piece, or was left
  // The filter lanes, then the beside lane. With one thread, no lanes: the
  // pusher runs everything as it publishes.
  std::vector<Lane> lanes;
  std::size_t filter_lanes = 0;
  bool beside_lane = false;
  // The lanes' tasks: before the decode's other work of the same rank, since
  // the end of the load waits for them.
  WorkBatch batch{WorkPriority{WorkPool::current().rank, true}};

  Impl(std::size_t ch, std::uint32_t rate, unsigned t, Beside b)
      : channels(ch),
        sample_rate(rate),
        threads(std::max(1u, t)),
        measurable_params(ch > 0 && rate >= 10),
        beside(std::move(b)) {
    if (!measurable_params) return;
    filters.assign(channels, ChannelFilter(design_k_weighting(rate), rate / 10));
    ring.resize(kPieces);
    piece_size = std::max<std::size_t>(1, kPieceSamples / channels) * channels;
    // One thread is left for the producer.
    filter_lanes = std::min<std::size_t>(channels, threads - 1);
    beside_lane = beside && threads > 1;
    lanes.resize(filter_lanes + (beside_lane ? 1 : 0));
  }

  ~Impl() { stop_lanes(); }

  void stop_lanes() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ending = true;
    }
    batch.cancel();
  }

  // Runs the filters of channels c ≡ w (mod `of`) over a piece.
  void run_piece(std::span<const float> p, std::size_t w, std::size_t of) {
    const std::size_t frames = p.size() / channels;
    for (std::size_t c = w; c < channels; c += of) filters[c].run(p.data() + c, channels, frames);
  }

  void run_beside(std::span<const float> p) noexcept {
    try {
      beside(p);
    } catch (...) {
      // It must not throw; if it does, what it made is its own affair.
    }
  }

  bool behind(const Lane& lane) const { return lane.next < published && !ending; }

  // Runs lane `l`, which the caller has claimed, over up to `limit` pieces.
  // Lock held, released around the work.
  void run_lane(std::unique_lock<std::mutex>& lock, std::size_t l, unsigned limit) {
    for (unsigned n = 0; n < limit && behind(lanes[l]); ++n) {
      Piece& p = ring[lanes[l].next % kPieces];
      const std::span<const float> samples(p.data, p.count);
      lock.unlock();
      bool ok = true;
      if (l < filter_lanes) {
        try {
          run_piece(samples, l, filter_lanes);
        } catch (...) {
          ok = false;
        }
      } else {
        run_beside(samples);
      }
      lock.lock();
      if (!ok) failed = true;
      --p.pending;
      ++lanes[l].next;
      freed.notify_all();
    }
  }

  // Queues a pool task for lane `l` unless it runs or is queued. Lock held.
  void queue_lane(std::size_t l) {
    Lane& lane = lanes[l];
    if (lane.busy || lane.queued || !behind(lane)) return;
    lane.queued = true;
    try {
      batch.post([this, l] { lane_turn(l); });
    } catch (...) {
      lane.queued = false;  // the producer runs it when it needs the room
    }
  }

  // Lets go of a lane the caller ran; one that is still behind is queued
  // again. Lock held.
  void leave_lane(std::size_t l) {
    lanes[l].busy = false;
    queue_lane(l);
    freed.notify_all();
  }

  void lane_turn(std::size_t l) noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    lanes[l].queued = false;
    if (lanes[l].busy) return;  // the producer runs it
    lanes[l].busy = true;
    run_lane(lock, l, kPiecesPerTurn);
    leave_lane(l);
  }

  // Runs lanes that are behind and idle on the calling thread, one piece at
  // a time, until `done`; waits only while the lanes that are behind run
  // elsewhere. Lock held.
  template <typename Done>
  void help_until(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
      bool ran = false;
      for (std::size_t l = 0; l < lanes.size() && !done(); ++l) {
        if (lanes[l].busy || !behind(lanes[l])) continue;
        lanes[l].busy = true;
        run_lane(lock, l, 1);
        leave_lane(l);
        ran = true;
      }
      if (!ran && !done()) freed.wait(lock);
    }
  }

  bool all_caught_up() const {
    return std::all_of(lanes.begin(), lanes.end(), [this](const Lane& lane) { return lane.next == published; }) &&
           std::none_of(lanes.begin(), lanes.end(), [](const Lane& lane) { return lane.busy; });
  }

  // Hands the slot being filled to the lanes, running here what no lane
  // does.
  void publish() {
    Piece& p = ring[published % kPieces];
    filling = false;
    const std::span<const float> samples(p.data, p.count);
    if (filter_lanes == 0) run_piece(samples, 0, 1);
    if (beside && !beside_lane) run_beside(samples);
    if (lanes.empty()) {
      ++published;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    p.pending = static_cast<unsigned>(lanes.size());
    ++published;
    for (std::size_t l = 0; l < lanes.size(); ++l) queue_lane(l);
  }

  void push(const float* data, std::size_t n) {
    while (n > 0 && measurable_params && !broken) {
      if (filling) {
        const Piece& open = ring[published % kPieces];
        if (open.data + open.count != data) publish();  // not where the piece goes on
      }
      Piece& p = ring[published % kPieces];
      if (!filling) {
        if (pushed % channels != 0) {
          broken = true;
          break;
        }
        std::unique_lock<std::mutex> lock(mutex);
        help_until(lock, [&] { return p.pending == 0; });
        filling = true;
        p.data = data;
        p.count = 0;
      }
      const std::size_t take = std::min(n, piece_size - p.count);
      p.count += take;
      pushed += take;
      data += take;
      n -= take;
      if (p.count == piece_size) publish();
    }
    pushed += n;
  }

  // Publishes the piece being filled, if any.
  void flush() {
    if (filling) publish();
  }

  // Until every piece published has been through every lane.
  void catch_up() {
    std::unique_lock<std::mutex> lock(mutex);
    help_until(lock, [&] { return all_caught_up(); });
  }

  void release() noexcept {
    if (!measurable_params) return;
    flush();
    catch_up();
  }
};

LoudnessStream::LoudnessStream(std::size_t channels, std::uint32_t sample_rate, unsigned threads,
                               Beside beside)
    : impl_(std::make_unique<Impl>(channels, sample_rate, threads, std::move(beside))) {}

LoudnessStream::~LoudnessStream() = default;

void LoudnessStream::push(std::span<const float> samples) { impl_->push(samples.data(), samples.size()); }

void LoudnessStream::release() noexcept { impl_->release(); }

LoudnessResult LoudnessStream::finish(std::span<const float> all) {
  Impl& s = *impl_;
  if (s.measurable_params) {
    s.flush();
    s.catch_up();
  }
  s.stop_lanes();
  const std::size_t n = all.size();
  if (!measurable(n, s.channels, s.sample_rate)) return empty_result(s.sample_rate);
  if (n != s.pushed || s.failed || s.broken) return analyze_loudness(all, s.channels, s.sample_rate, s.threads);

  const std::size_t frames = n / s.channels;
  const std::size_t whole = frames * s.channels;
  const std::size_t block_len = s.sample_rate / 10;
  const std::size_t g = (frames + block_len - 1) / block_len;
  for (ChannelFilter& f : s.filters) f.close();
  Passes passes = combine(s.filters, g, all.data() + whole, n - whole);
  TruePeakRanges tp(all.data(), s.channels, frames, passes.peak, s.threads);
  run_tasks(tp.count(), s.threads, [&](std::size_t i) { tp.measure(i); });
  passes.true_peak = tp.result();
  return assemble(passes, n, frames, s.sample_rate);
}

LoudnessResult analyze_loudness(std::span<const float> samples, std::size_t channels,
                                std::uint32_t sample_rate, unsigned threads) {
  const std::size_t n = samples.size();
  if (!measurable(n, channels, sample_rate)) return empty_result(sample_rate);
  const std::size_t frames = n / channels;
  const std::size_t block_len = sample_rate / 10;
  const std::size_t g = (frames + block_len - 1) / block_len;
  const Passes passes = measure_passes(samples.data(), n, channels, frames, block_len, g,
                                      design_k_weighting(sample_rate), threads);
  return assemble(passes, n, frames, sample_rate);
}

}  // namespace qd
