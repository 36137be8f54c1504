/*
 * Estimates the tempo of interleaved audio, or reads it from a name. The samples become band
 * levels per hop, then an onset curve of their rises, whose autocorrelation peaks turn into scored
 * tempo candidates. These are sorted strongest first and handed to pick_tempo, which relies on
 * that order to settle between a tempo and its half. Input that is too short, silent or without a
 * peak gives no result, as does a stop by the caller.
 */
#include "tempo/tempo.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/numeric.h"
#include "fft/fft.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr std::size_t kBands = 24;

// NaN ranks below every number, so the comparison stays a strict ordering.
float rank_value(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }

// Hops between two questions to the caller's stop.
constexpr std::size_t kHopsPerStopCheck = 256;

std::optional<Tempo> detect_tempo_impl(std::span<const float> samples, std::size_t channels,
                                       std::uint32_t sample_rate, const std::function<bool()>& stop) {
  if (channels == 0 || sample_rate < 8000) return std::nullopt;
  const std::size_t frames = samples.size() / channels;
  const float rate = static_cast<float>(sample_rate);

  // About 86 onset values per second.
  const std::size_t hop = std::clamp<std::size_t>(round_to<std::size_t>(rate / 86.0f), 128, 2048);
  // At least two hops long, so neighbouring frames overlap by half or more, and a power of two: a
  // hop of 513 gives 2048.
  const std::size_t n = std::bit_ceil(2 * hop);
  if (frames < 200 * hop + n) return std::nullopt;
  const std::vector<float> window = hann_window(n);
  const FftPlan plan(n);

  // 24 logarithmic bands from 50 Hz to min(0.45·rate, 8000) Hz, as bin edges.
  float f_hi = (rate * 0.5f) * 0.9f;
  if (f_hi > 8000.0f) f_hi = 8000.0f;
  const float bin_width = rate / static_cast<float>(n);
  std::array<std::size_t, kBands + 1> edges{};
  for (std::size_t i = 0; i <= kBands; ++i) {
    const float e = std::pow(f_hi / 50.0f, static_cast<float>(i) / 24.0f) * 50.0f / bin_width;
    edges[i] = round_to<std::size_t>(e);
  }
  std::array<std::size_t, kBands> band_first{};
  std::array<std::size_t, kBands> band_last{};
  for (std::size_t k = 0; k < kBands; ++k) {
    // Bin 0, the constant offset, is kept out, and the last bin stays below half the rate. Both
    // ends are inclusive, so neighbouring bands share their edge bin, and a low band narrower than
    // one bin still gets bins to sum.
    band_first[k] = std::max<std::size_t>(edges[k], 1);
    band_last[k] = std::min(std::max(edges[k + 1], edges[k] + 1), n / 2 - 1);
  }

  // Band magnitudes of every hop.
  const std::size_t m_frames = (frames - n) / hop;
  std::vector<float> bands(m_frames * kBands);
  std::vector<float> re(n);
  std::vector<float> im(n);
  for (std::size_t j = 0; j < m_frames; ++j) {
    // Asked before the first hop too. A stop returns the same empty result as a track without a
    // tempo.
    if (stop && j % kHopsPerStopCheck == 0 && stop()) return std::nullopt;
    windowed_mono_frame(samples, channels, j * hop, window, re, im);
    plan.transform(re, im);
    float* const row = bands.data() + j * kBands;
    for (std::size_t k = 0; k < kBands; ++k) {
      float power = 0.0f;
      for (std::size_t b = band_first[k]; b <= band_last[k]; ++b) power += re[b] * re[b] + im[b] * im[b];
      row[k] = band_last[k] < band_first[k] ? 0.0f : std::sqrt(power);
    }
  }

  float top = 0.0f;
  for (const float v : bands) {
    if (!std::isnan(v) && v > top) top = v;
  }
  // Silence ends here, which also keeps the division by top below valid.
  if (!(top > 0.0f)) return std::nullopt;
  // Levels are taken relative to the loudest one, so the track's overall gain cancels out. The
  // logarithm lets quiet bands count: the top level becomes ln(401), about 6.0, and one 400 times
  // weaker still gets ln(2), about 0.69.
  for (float& v : bands) v = std::log(v * 400.0f / top + 1.0f);

  // Onset curve: the summed rise of the compressed band levels.
  std::vector<float> onset(m_frames, 0.0f);
  for (std::size_t j = 1; j < m_frames; ++j) {
    const float* const cur = bands.data() + j * kBands;
    const float* const prev = cur - kBands;
    float sum = 0.0f;
    for (std::size_t k = 0; k < kBands; ++k) {
      const float rise = cur[k] - prev[k];
      if (rise > 0.0f) sum += rise;
    }
    onset[j] = sum;
  }

  // Remove the local mean over about one second.
  const float fps = rate / static_cast<float>(hop);
  const std::size_t width = std::max<std::size_t>(saturate_cast<std::size_t>(fps), 8);
  const std::size_t half = width / 2;
  // Prefix sums give each local mean from one subtraction. The window is cut at both ends of the
  // track, so the sum is divided by the v - u values really in it; half is at least 4, which keeps
  // that count above zero.
  std::vector<float> prefix(m_frames + 1, 0.0f);
  for (std::size_t j = 0; j < m_frames; ++j) prefix[j + 1] = prefix[j] + onset[j];
  std::vector<float> detr(m_frames);
  for (std::size_t j = 0; j < m_frames; ++j) {
    const std::size_t u = j < half ? 0 : j - half;
    const std::size_t v = std::min(j + half, m_frames);
    const float mean = (prefix[v] - prefix[u]) / static_cast<float>(v - u);
    const float d = onset[j] - mean;
    detr[j] = d > 0.0f ? d : 0.0f;
  }

  // Lags of 45 … 210 BPM.
  const std::size_t lag_max = saturate_cast<std::size_t>(std::ceil(60.0f * fps / 45.0f));
  // Lags up to 2 * lag_max are looked up below; with this length every entry of ac is computed
  // from at least half of the curve.
  if (m_frames < 4 * lag_max) return std::nullopt;
  const std::size_t lag_min = std::max<std::size_t>(saturate_cast<std::size_t>(std::floor(60.0f * fps / 210.0f)), 2);

  float energy = 0.0f;
  for (const float d : detr) energy += d * d;
  if (energy < 1e-9f) energy = 1e-9f;
  const float mf = static_cast<float>(m_frames);
  std::vector<float> ac(2 * lag_max + 1, 0.0f);
  for (std::size_t lag = 0; lag < ac.size() && lag < m_frames; ++lag) {
    float sum = 0.0f;
    const std::size_t count = m_frames - lag;
    for (std::size_t j = 0; j < count; ++j) sum += detr[j] * detr[j + lag];
    // Longer lags sum fewer products, so each sum is scaled up by m_frames / count. Without that,
    // slow tempos would score lower merely for their lag.
    ac[lag] = (mf / static_cast<float>(count)) * sum / energy;
  }

  std::vector<TempoCandidate> cands;
  // Support from a multiple of the lag. Multiples beyond the table count as 0: with lag_max 115,
  // lag 43 is backed by 86 and 172, but lag 60 only by 120, since 240 exceeds 230.
  const auto harmonic = [&](float lag) -> float {
    const std::size_t l = round_to<std::size_t>(lag);
    if (l > 2 * lag_max) return 0.0f;
    const float v = ac.at(l);
    return v > 0.0f ? v : 0.0f;
  };
  for (std::size_t lag = lag_min; lag <= lag_max; ++lag) {
    const float prev = ac.at(lag - 1);
    const float cur = ac.at(lag);
    const float next = ac.at(lag + 1);
    // Strict on the left only, so a flat top of equal values yields one candidate, at its first
    // lag.
    if (!(cur > prev && cur >= next)) continue;
    // A parabola through the three points places the peak between whole lags. For 0.6, 0.8, 0.7 at
    // lag 43, den is -0.3 and delta 0.17, so the lag becomes 43.17.
    const float den = prev - 2.0f * cur + next;
    float delta = std::fabs(den) > 1e-9f ? 0.5f * (prev - next) / den : 0.0f;
    delta = std::isnan(delta) ? 0.0f : std::clamp(delta, -0.5f, 0.5f);
    const float refined = static_cast<float>(lag) + delta;
    const float score = cur + 0.5f * harmonic(2.0f * refined) + 0.25f * harmonic(4.0f * refined);
    cands.push_back({60.0f * fps / refined, score});
  }
  if (cands.empty()) return std::nullopt;
  // Equal scores stay in order of rising lag, so the faster tempo comes first.
  std::stable_sort(cands.begin(), cands.end(), [](const TempoCandidate& a, const TempoCandidate& b) {
    return rank_value(a.score) > rank_value(b.score);
  });
  return pick_tempo(cands);
}

}  // namespace

std::optional<Tempo> detect_tempo(std::span<const float> samples, std::size_t channels,
                                  std::uint32_t sample_rate, const std::function<bool()>& stop) noexcept {
  // Failed allocations and exceptions thrown by stop end here as "no tempo", because the function
  // is noexcept.
  try {
    return detect_tempo_impl(samples, channels, sample_rate, stop);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Tempo> pick_tempo(std::span<const TempoCandidate> sorted) {
  if (sorted.empty()) return std::nullopt;
  float bpm = sorted.front().bpm;
  float score = sorted.front().score;
  // Prefer half the tempo while the slower reading is nearly as strong.
  while (bpm / 2.0f >= 55.0f) {
    const float target = bpm / 2.0f;
    const TempoCandidate* found = nullptr;
    // The first match within 3 % is also the strongest, given the sort order. From 140 with score
    // 1.0, a candidate at 70.5 with 0.9 is taken; half of that is below 55, so the loop ends.
    for (const TempoCandidate& c : sorted) {
      if (std::fabs(c.bpm - target) <= 0.03f * target) {
        found = &c;
        break;
      }
    }
    if (found == nullptr || !(found->score >= 0.85f * score)) break;
    bpm = found->bpm;
    score = found->score;
  }
  // Folds what is left into 55 to 200 whether or not a candidate backs it: 48 becomes 96, 210
  // becomes 105.
  if (bpm < 55.0f) bpm *= 2.0f;
  while (bpm > 200.0f) bpm *= 0.5f;

  float mean = 0.0f;
  for (const TempoCandidate& c : sorted) mean += c.score;
  mean /= static_cast<float>(sorted.size());

  Tempo t;
  t.bpm = bpm;
  t.alt = bpm < 100.0f ? bpm * 2.0f : bpm * 0.5f;
  // How far the top candidate stands above the average, even when a slower reading was chosen. A
  // lone candidate with a positive score gives 1.
  t.strength = mean > 0.0f ? sorted.front().score / mean : 0.0f;
  return t;
}

std::optional<float> bpm_from_name(std::string_view name) {
  const std::string lower = text::to_lower(name);
  const std::size_t at = lower.find("bpm");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view before = text::trim_end(std::string_view(lower).substr(0, at));
  std::size_t start = before.size();
  // Walks back from the first "bpm" over digits and dots: "Song 128 BPM" yields "128". A dot
  // joined to the number is taken along, so "v2.128bpm" reads as 2.128 and fails the range check
  // below.
  while (start > 0 && ((before[start - 1] >= '0' && before[start - 1] <= '9') || before[start - 1] == '.')) {
    --start;
  }
  const std::string_view run = before.substr(start);
  if (run.empty() || run == "." || std::count(run.begin(), run.end(), '.') > 1) return std::nullopt;
  float value = 0.0f;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  if (!(value >= 30.0f && value <= 300.0f)) return std::nullopt;
  return value;
}

}  // namespace qd
