/*
 * Estimates the musical key of audio and reads keys out of text. detect_key_impl collects spectral
 * peaks from evenly spaced frames, drops those of very quiet frames, estimates the tuning and sums
 * the rest into twelve pitch classes; key_from_chroma then correlates that sum with 24 rotated key
 * profiles. Pitch classes count semitones from C = 0 throughout, as indexes into the name and
 * Camelot tables. parse_key reads one key name, and key_from_text looks for one inside a longer
 * text.
 */
#include "key/key.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <vector>

#include "text/numeric.h"
#include "fft/fft.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr std::array<float, 12> kMajorProfile = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f,
                                                 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
constexpr std::array<float, 12> kMinorProfile = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f,
                                                 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};

constexpr std::array<std::string_view, 12> kNoteNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                         "F#", "G",  "G#", "A",  "A#", "B"};
// Indexed by the tonic's pitch class. A minor key and its relative major share the number: A minor
// at index 9 is 8A and C major at index 0 is 8B.
constexpr std::array<std::string_view, 12> kCamelotMinor = {"5A", "12A", "7A", "2A", "9A", "4A",
                                                            "11A", "6A", "1A", "8A", "3A", "10A"};
constexpr std::array<std::string_view, 12> kCamelotMajor = {"8B", "3B", "10B", "5B", "12B", "7B",
                                                            "2B", "9B", "4B", "11B", "6B", "1B"};

struct Candidate {
  std::size_t tonic;
  bool minor;
  float r;
};

// NaN ranks below every number, so the comparison stays a strict ordering.
float rank_value(float r) { return std::isnan(r) ? -std::numeric_limits<float>::infinity() : r; }

// Correlation coefficient of two twelve-value profiles. Scale and offset cancel out, so only the
// shape of the chroma counts. Input without spread, or with a NaN, gives 0.
float pearson(const std::array<float, 12>& x, const std::array<float, 12>& q) {
  float sx = 0.0f;
  float sq = 0.0f;
  for (std::size_t i = 0; i < 12; ++i) {
    sx += x[i];
    sq += q[i];
  }
  const float mx = sx / 12.0f;
  const float mq = sq / 12.0f;
  float num = 0.0f;
  float dx = 0.0f;
  float dq = 0.0f;
  for (std::size_t i = 0; i < 12; ++i) {
    const float a = x[i] - mx;
    const float b = q[i] - mq;
    num += a * b;
    dx += a * a;
    dq += b * b;
  }
  if (!(dx > 0.0f) || !(dq > 0.0f)) return 0.0f;
  return num / std::sqrt(dx * dq);
}

struct Peak {
  float pitch;
  float weight;
};

// Analysis frames between two questions to the caller's stop.
constexpr std::size_t kFramesPerStopCheck = 32;

std::optional<KeyResult> detect_key_impl(std::span<const float> samples, std::size_t channels,
                                         std::uint32_t sample_rate, const std::function<bool()>& stop) {
  if (sample_rate < 8000 || channels == 0) return std::nullopt;
  const std::size_t frames = samples.size() / channels;

  // Analysis frame: about 185 ms, a power of two from 2048 to 32768 points.
  const std::size_t r = round_to<std::size_t>(static_cast<float>(sample_rate) / 5.4f);
  // At 44,100 Hz r is 8167 and n becomes 8192, or 186 ms.
  std::size_t n = r == 0 ? 1 : std::bit_ceil(r);
  n = std::clamp<std::size_t>(n, 2048, 32768);
  if (frames < 4 * n) return std::nullopt;
  const std::size_t hop = n / 2;

  const std::vector<float> window = hann_window(n);
  const FftPlan plan(n);
  const std::size_t n_hops = (frames - n) / hop;
  // Long recordings are thinned out. 7999 hops keep step 1, while 10,000 give step 2 and 5000
  // frames, so the loop runs fewer than 8000 times whatever the length.
  std::size_t step = n_hops / 4000;
  if (step == 0) step = 1;

  const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(n);
  // At 44,100 Hz a bin is 5.38 Hz wide, which gives bins 13 to 371. The ceiling is at least 1, so
  // lo - 1 below can't wrap.
  const std::size_t lo = saturate_cast<std::size_t>(std::ceil(65.0f / bin_width));
  std::size_t hi = saturate_cast<std::size_t>(2000.0f / bin_width);
  // Leaves room for the right neighbour: hi + 1 is at most n / 2 - 1, the last element of mag.
  hi = std::min(hi, n / 2 - 2);

  std::vector<float> re(n);
  std::vector<float> im(n);
  std::vector<float> mag(n / 2);
  std::vector<Peak> peaks;
  struct FrameMax {
    float max;
    // Index into peaks where this frame's peaks begin; they end where the next frame's begin.
    // Every analysed frame therefore needs an entry, pushed before its peaks, even if it adds
    // none.
    std::size_t first_peak;
  };
  std::vector<FrameMax> frame_max;
  frame_max.reserve(n_hops / step + 1);

  for (std::size_t j = 0, frame = 0; j < n_hops; j += step, ++frame) {
    if (stop && frame % kFramesPerStopCheck == 0 && stop()) return std::nullopt;
    windowed_mono_frame(samples, channels, j * hop, window, re, im);
    plan.transform(re, im);
    if (lo > hi) {
      frame_max.push_back({0.0f, peaks.size()});
      continue;
    }
    for (std::size_t k = lo - 1; k <= hi + 1; ++k) {
      mag.at(k) = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    }
    float m_max = 0.0f;
    for (std::size_t k = lo; k <= hi; ++k) {
      if (!std::isnan(mag[k]) && mag[k] > m_max) m_max = mag[k];
    }
    frame_max.push_back({m_max, peaks.size()});
    if (!(m_max > 0.0f)) continue;
    const float threshold = 0.05f * m_max;
    for (std::size_t k = lo; k <= hi; ++k) {
      const float m = mag[k];
      // Strict on the left and not on the right, so two equal neighbouring maxima count once, at
      // the lower bin.
      if (!(m > mag[k - 1] && m >= mag[k + 1] && m > threshold)) continue;
      const float a = std::log(mag[k - 1] + 1e-12f);
      const float c0 = std::log(m + 1e-12f);
      const float c = std::log(mag[k + 1] + 1e-12f);
      // Vertex of the parabola through the three log magnitudes, as an offset in bins. For logs
      // -1, 0 and -0.5 it is -0.25 / -1.5, about 0.17 towards the louder right neighbour.
      float p = ((a - c) * 0.5f) / (a - 2.0f * c0 + c + 1e-12f);
      p = std::isnan(p) ? 0.0f : std::clamp(p, -0.5f, 0.5f);
      const float f = (static_cast<float>(k) + p) * bin_width;
      // MIDI note scale with a fraction: 440 Hz is 69, 880 Hz is 81.
      const float pitch = 12.0f * std::log2(f / 440.0f) + 69.0f;
      const float weight = std::sqrt(m) / (f / 1500.0f + 1.0f);
      peaks.push_back({pitch, weight});
    }
  }

  float global_max = 0.0f;
  for (const FrameMax& fm : frame_max) {
    if (!std::isnan(fm.max) && fm.max > global_max) global_max = fm.max;
  }
  if (!(global_max > 0.0f)) return std::nullopt;

  // Keep the peaks of frames that are not far quieter than the loudest one.
  const float gate = 0.003f * global_max;
  std::vector<Peak> kept;
  kept.reserve(peaks.size());
  for (std::size_t f = 0; f < frame_max.size(); ++f) {
    if (!(frame_max[f].max >= gate)) continue;
    const std::size_t end = f + 1 < frame_max.size() ? frame_max[f + 1].first_peak : peaks.size();
    for (std::size_t p = frame_max[f].first_peak; p < end; ++p) kept.push_back(peaks.at(p));
  }
  if (kept.size() < 50) return std::nullopt;

  // Tuning: the weighted circular mean of the peaks' deviation from the
  // nearest equal-tempered pitch.
  double s_sum = 0.0;
  double c_sum = 0.0;
  for (const Peak& p : kept) {
    // Deviations wrap round: +0.49 and -0.49 lie close together, yet their plain mean would be 0.
    // As angles on a circle they average to half a semitone.
    const float d = p.pitch - std::round(p.pitch);
    const float theta = kTwoPiF * d;
    s_sum += static_cast<double>(p.weight) * static_cast<double>(std::sin(theta));
    c_sum += static_cast<double>(p.weight) * static_cast<double>(std::cos(theta));
  }
  const float tuning = static_cast<float>(std::atan2(s_sum, c_sum) / (2.0 * std::numbers::pi));

  std::array<float, 12> chroma{};
  for (const Peak& p : kept) {
    // With a tuning of 0.45 a peak at 69.6 becomes 69.15 and counts as A; rounded without the
    // correction it would land on A#.
    const long long pitch = round_to<long long>(p.pitch - tuning);
    const long long pc = ((pitch % 12) + 12) % 12;
    chroma.at(static_cast<std::size_t>(pc)) += p.weight;
  }
  float total = 0.0f;
  for (const float v : chroma) total += v;
  if (!(total > 0.0f)) return std::nullopt;
  for (float& v : chroma) v /= total;

  return key_from_chroma(chroma, tuning);
}

// Reads "+12", "8", "08" as an unsigned number; anything else fails.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

KeyMode mode_of_word(std::string_view word) {
  if (word.empty() || word == "maj" || word == "dur" || word == "major") return KeyMode::Major;
  if (word == "m" || word == "min" || word == "moll" || word == "minor") return KeyMode::Minor;
  return KeyMode::NotAKey;
}

// Leaves out the lone "m" and the empty word that mode_of_word accepts, so key_from_text needs the
// mode spelt out.
bool is_mode_word(std::string_view lower) {
  return lower == "dur" || lower == "min" || lower == "maj" || lower == "moll" || lower == "minor" ||
         lower == "major";
}

}  // namespace

std::string_view note_name(std::size_t pitch_class) { return kNoteNames[pitch_class % 12]; }

std::string key_label(std::size_t pitch_class, bool minor) {
  std::string out(note_name(pitch_class));
  out += minor ? " Moll" : " Dur";
  return out;
}

std::string_view camelot_code(std::size_t pitch_class, bool minor) {
  return minor ? kCamelotMinor[pitch_class % 12] : kCamelotMajor[pitch_class % 12];
}

std::string KeyResult::label() const { return key_label(tonic, minor); }

std::string KeyResult::relative_label() const {
  const std::size_t t = tonic % 12;
  return minor ? key_label((t + 3) % 12, false) : key_label((t + 9) % 12, true);
}

std::string_view KeyResult::camelot() const { return camelot_code(tonic, minor); }

KeyResult key_from_chroma(const std::array<float, 12>& chroma, float tuning_semitones) {
  std::vector<Candidate> cands;
  cands.reserve(24);
  for (std::size_t t = 0; t < 12; ++t) {
    for (const bool minor : {false, true}) {
      const std::array<float, 12>& profile = minor ? kMinorProfile : kMajorProfile;
      std::array<float, 12> q{};
      // Puts the tonic's weight at pitch class t: for t = 9 profile[0] goes to q[9] and profile[3]
      // to q[0].
      for (std::size_t i = 0; i < 12; ++i) q[(t + i) % 12] = profile[i];
      cands.push_back({t, minor, pearson(chroma, q)});
    }
  }
  // Stable, so ties keep the order of construction: lower tonic first, major before minor. A
  // chroma of zeros makes all correlations 0 and yields C major with gap 0.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return rank_value(a.r) > rank_value(b.r);
  });

  const Candidate& win = cands.front();
  const std::size_t rel_tonic = win.minor ? (win.tonic + 3) % 12 : (win.tonic + 9) % 12;
  float r2 = win.r;
  // The relative key shares the winner's notes and doesn't count as runner-up. If C major has 0.9,
  // A minor 0.85 and G major 0.7, gap is 0.2. Only one candidate can be passed over, so a
  // runner-up is always found.
  for (std::size_t i = 1; i < cands.size(); ++i) {
    if (cands[i].tonic != rel_tonic || cands[i].minor == win.minor) {
      r2 = cands[i].r;
      break;
    }
  }
  KeyResult k;
  k.tonic = win.tonic;
  k.minor = win.minor;
  k.corr = win.r;
  k.gap = win.r - r2;
  k.tuning_cents = 100.0f * tuning_semitones;
  return k;
}

// Exceptions, a failed allocation or one thrown by stop among them, end as an empty result;
// leaving a noexcept function they would terminate the program.
std::optional<KeyResult> detect_key(std::span<const float> samples, std::size_t channels,
                                    std::uint32_t sample_rate, const std::function<bool()>& stop) noexcept {
  try {
    return detect_key_impl(samples, channels, sample_rate, stop);
  } catch (...) {
    return std::nullopt;
  }
}

ParsedKey parse_key(std::string_view text) {
  const std::string_view t = text::trim(text);
  const std::string l = text::to_lower(t);

  // Camelot code: a number from 1 to 12 and "A" (minor) or "B" (major).
  if (!l.empty() && (l.back() == 'a' || l.back() == 'b')) {
    const std::string_view num = text::trim(std::string_view(l).substr(0, l.size() - 1));
    // For "08a" num is "08", v is 8 and the code "8A" is found at index 9, A minor. "Bb" also ends
    // in b, but its rest is no number and falls through to the letter names.
    if (const auto v = read_unsigned(num); v && *v >= 1 && *v <= 12) {
      const bool minor = l.back() == 'a';
      const auto& table = minor ? kCamelotMinor : kCamelotMajor;
      const std::string code = std::to_string(*v) + (minor ? "A" : "B");
      for (std::size_t pc = 0; pc < 12; ++pc) {
        if (table[pc] == code) return {pc, minor ? KeyMode::Minor : KeyMode::Major};
      }
    }
  }

  // Letter name, one optional accidental, optional mode word.
  std::size_t pos = 0;
  char32_t first = 0;
  if (!text::next_code_point(t, pos, first)) return {};
  if (first >= U'a' && first <= U'z') first = first - U'a' + U'A';
  // B and H both give 11, so "H moll" is B minor.
  static constexpr int kLetterValue[8] = {9, 11, 0, 2, 4, 5, 7, 11};  // A … H
  if (first < U'A' || first > U'H') return {};
  int pitch = kLetterValue[first - U'A'];

  std::string_view rest = text::trim_start(t.substr(pos));
  std::size_t after = 0;
  char32_t acc = 0;
  if (!rest.empty() && text::next_code_point(rest, after, acc)) {
    if (acc == U'#' || acc == text::kSharp) {
      ++pitch;
      rest.remove_prefix(after);
    } else if (acc == U'b' || acc == text::kFlat) {
      // A flat counts only at the end or before a space, M or m: "Bbm" gives 10, minor. Otherwise
      // it stays in rest, which then fails as a mode word.
      const bool ends = after == rest.size();
      const char next = ends ? '\0' : rest[after];
      if (ends || next == ' ' || next == 'M' || next == 'm') {
        --pitch;
        rest.remove_prefix(after);
      }
    }
  }
  const KeyMode mode = mode_of_word(text::to_lower(text::trim(rest)));
  if (mode == KeyMode::NotAKey) return {};
  // Cb reaches -1 and becomes 11; B# reaches 12 and becomes 0.
  return {static_cast<std::size_t>((pitch % 12 + 12) % 12), mode};
}

ParsedKey key_from_text(std::string_view name) {
  constexpr std::string_view kSeparators = "(),-.[]_";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view piece = text::trim(name.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const std::vector<std::string_view> words = text::split_whitespace(piece);
    // From "Song (A moll).wav" the pieces "Song" and "wav" are skipped and "A moll" is read. "2
    // min" passes this test, but parse_key rejects it, and the search goes on.
    if (words.size() != 2 || !is_mode_word(text::to_lower(words[1]))) continue;
    std::string joined(words[0]);
    joined += ' ';
    joined += words[1];
    if (const ParsedKey k = parse_key(joined); k.is_key()) return k;
  }
  return {};
}

std::optional<std::string> key_label_from_text(std::string_view name) {
  const ParsedKey k = key_from_text(name);
  if (!k.is_key()) return std::nullopt;
  return key_label(k.pitch_class, k.mode == KeyMode::Minor);
}

}  // namespace qd
