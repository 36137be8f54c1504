// Loudness measurement: K-weighting, 100 ms block powers, gated integrated
// loudness and loudness range, sample peak, RMS and interpolated true peak.
#include "loudness/loudness.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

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

struct ChannelState {
  double s1 = 0.0, s2 = 0.0;  // shelf
  double t1 = 0.0, t2 = 0.0;  // high pass
  double energy = 0.0;        // weighted energy of the current block
  double sum_sq = 0.0;        // raw squares, for the RMS
  float peak = 0.0f;
};

// A NaN or infinite sample would turn the filter state into NaN or infinity
// for the rest of the track: the filter takes it as silence, and it stays
// out of the sum of squares; it still counts for the sample peak.
[[gnu::cold]] float filter_input_slow(float) { return 0.0f; }

// After sound, silence lets the filter states decay toward zero through
// subnormal numbers, which cost a hundred times more per operation. A value
// below 1e-200 is far under anything a 32-bit float input can produce (its
// square would be under 1e-400), so it is set to zero between blocks.
inline void flush_tiny(ChannelState& st) {
  constexpr double kTiny = 1e-200;
  for (double* v : {&st.s1, &st.s2, &st.t1, &st.t2}) {
    if (std::fabs(*v) < kTiny) *v = 0.0;
  }
}

inline void process_sample(const KWeighting& kw, ChannelState& st, float x) {
  const float ax = std::fabs(x);
  if (ax > st.peak) st.peak = ax;  // NaN never compares greater
  if (!(ax <= FLT_MAX)) {
    x = filter_input_slow(x);
  } else {
    st.sum_sq += static_cast<double>(x) * static_cast<double>(x);
  }
  const double in = x;
  const Biquad& h = kw.shelf;
  const double y1 = h.b0 * in + st.s1;
  st.s1 = h.b1 * in - h.a1 * y1 + st.s2;
  st.s2 = h.b2 * in - h.a2 * y1;
  const Biquad& p = kw.highpass;
  const double y2 = p.b0 * y1 + st.t1;
  st.t1 = p.b1 * y1 - p.a1 * y2 + st.t2;
  st.t2 = p.b2 * y1 - p.a2 * y2;
  st.energy += y2 * y2;
}

// One pass over the whole frames: K-weighting into per-block energies, and
// the per-channel peaks and raw sums of squares. C is the channel count when
// it is known at compile time (the states then live in a local array), or 0.
template <std::size_t C>
void weight_blocks_n(const float* data, std::size_t channels, std::size_t frames,
                     std::size_t block_len, const KWeighting& kw,
                     std::vector<double>& block_energy, ChannelState* states) {
  std::array<ChannelState, (C > 0 ? C : 1)> local{};
  ChannelState* st = C > 0 ? local.data() : states;
  const std::size_t ch = C > 0 ? C : channels;
  const std::size_t blocks = block_energy.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t begin = b * block_len;
    const std::size_t end = std::min(frames, begin + block_len);
    const float* p = data + begin * ch;
    for (std::size_t f = begin; f < end; ++f, p += ch) {
      for (std::size_t c = 0; c < ch; ++c) process_sample(kw, st[c], p[c]);
    }
    double e = 0.0;
    for (std::size_t c = 0; c < ch; ++c) {
      e += st[c].energy;
      st[c].energy = 0.0;
      flush_tiny(st[c]);
    }
    block_energy[b] = e;
  }
  if constexpr (C > 0) std::copy(local.begin(), local.end(), states);
}

void weight_blocks(const float* data, std::size_t channels, std::size_t frames,
                   std::size_t block_len, const KWeighting& kw,
                   std::vector<double>& block_energy, std::vector<ChannelState>& states) {
  ChannelState* st = states.data();
  switch (channels) {
    case 1: return weight_blocks_n<1>(data, channels, frames, block_len, kw, block_energy, st);
    case 2: return weight_blocks_n<2>(data, channels, frames, block_len, kw, block_energy, st);
    case 3: return weight_blocks_n<3>(data, channels, frames, block_len, kw, block_energy, st);
    case 4: return weight_blocks_n<4>(data, channels, frames, block_len, kw, block_energy, st);
    case 5: return weight_blocks_n<5>(data, channels, frames, block_len, kw, block_energy, st);
    case 6: return weight_blocks_n<6>(data, channels, frames, block_len, kw, block_energy, st);
    case 8: return weight_blocks_n<8>(data, channels, frames, block_len, kw, block_energy, st);
    default: return weight_blocks_n<0>(data, channels, frames, block_len, kw, block_energy, st);
  }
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

float true_peak(const float* data, std::size_t channels, std::size_t frames, float peak) {
  float t = peak;
  if (frames < 2) return t;
  const float threshold = 0.6f * peak;
  const Coefficients co = interpolation_coefficients();
  const std::size_t pairs = frames - 1;

  // Deinterleaved samples of one chunk with kHalf frames before it and the
  // frames its last lane group reaches after it; zero outside the signal,
  // which leaves the sums as if those taps were left out.
  constexpr std::size_t kBufLen = kHalf + kChunk + kLanes + kTaps;
  std::array<float, kBufLen> buf;
  std::array<bool, kChunk + 1> hot;
  float out[3 * kLanes];

  for (std::size_t a = 0; a < pairs; a += kChunk) {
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

  // Filter pass with the per-channel peaks and sums of squares.
  std::vector<double> energy(g, 0.0);
  std::vector<ChannelState> states(channels);
  weight_blocks(data, channels, frames, block_len, design_k_weighting(sample_rate), energy,
                states);
  float peak = 0.0f;
  double sum_sq = 0.0;
  for (const ChannelState& st : states) {
    if (st.peak > peak) peak = st.peak;
    sum_sq += st.sum_sq;
  }
  // Samples of an incomplete last frame count for the peak and the RMS only.
  for (std::size_t i = frames * channels; i < n; ++i) {
    const float ax = std::fabs(data[i]);
    if (ax > peak) peak = ax;
    if (std::isfinite(ax)) sum_sq += static_cast<double>(data[i]) * static_cast<double>(data[i]);
  }
  r.sample_peak_db = amplitude_db(peak);
  r.rms_db = power_db(sum_sq / static_cast<double>(n));
  if (peak > 0.0f) r.true_peak_db = amplitude_db(true_peak(data, channels, frames, peak));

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
