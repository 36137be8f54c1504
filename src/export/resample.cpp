#include "export/resample.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <numeric>
#include <thread>

#include "export/export.h"
#include "export/file_out.h"
#include "i18n/i18n.h"
#include "system/cpus.h"

namespace qd {

namespace {

constexpr int kTaps = Resampler::kTaps;
constexpr double kPi = 3.14159265358979323846;
// Rows are kept for common periods up to this many output frames (about
// 3 MB of weights); beyond it every frame computes its own weights.
constexpr std::uint64_t kMaxPhases = 4096;
// A row's weights are moved along their slope by at most this many input
// frames; the rounding of pos grows to that only hours into a track, and
// from there on frames compute their own weights.
constexpr double kMaxShift = 1e-7;
// Mono and stereo input is read in blocks of this many frames per channel,
// turned into doubles once, one plane per channel.
constexpr std::int64_t kBlockFrames = 8192;

// Taps 0, 8, 16, ... go to s0, taps 1, 9, 17, ... to s1, and so on, each in
// increasing order; the sample is ((s0 + s1) + (s2 + s3)) + ((s4 + s5) +
// (s6 + s7)). Every kernel below adds in exactly this order, so the vector
// width of the machine never changes a result.
[[gnu::always_inline]] inline float sum8(const double* s) {
  return static_cast<float>(((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])));
}

// Interleaved input of any channel count, taps lo .. hi - 1 only; x points
// at tap lo.
void dot_any(const float* x, std::size_t ch, const double* w, int lo, int hi, float* out) noexcept {
  for (std::size_t c = 0; c < ch; ++c) {
    double s[8] = {};
    for (int i = lo; i < hi; ++i) {
      s[i & 7] += static_cast<double>(x[static_cast<std::size_t>(i - lo) * ch + c]) * w[i];
    }
    out[c] = sum8(s);
  }
}

// The weights of one frame: h + d * dh, tap by tap.
struct Weights {
  const double* h;
  const double* dh;
  double d;
};

// Two doubles at a time (every x86-64 has them).
struct Narrow {
  // One plane: q0 holds s0, s1; q1 s2, s3; q2 s4, s5; q3 s6, s7.
  struct Sums {
    __m128d q0 = _mm_setzero_pd(), q1 = _mm_setzero_pd(), q2 = _mm_setzero_pd(), q3 = _mm_setzero_pd();
    [[gnu::always_inline]] void add(const double* x, __m128d w0, __m128d w1, __m128d w2, __m128d w3) {
      q0 = _mm_add_pd(q0, _mm_mul_pd(_mm_loadu_pd(x), w0));
      q1 = _mm_add_pd(q1, _mm_mul_pd(_mm_loadu_pd(x + 2), w1));
      q2 = _mm_add_pd(q2, _mm_mul_pd(_mm_loadu_pd(x + 4), w2));
      q3 = _mm_add_pd(q3, _mm_mul_pd(_mm_loadu_pd(x + 6), w3));
    }
    [[gnu::always_inline]] float sum() const {
      double s[8];
      _mm_storeu_pd(s, q0);
      _mm_storeu_pd(s + 2, q1);
      _mm_storeu_pd(s + 4, q2);
      _mm_storeu_pd(s + 6, q3);
      return sum8(s);
    }
  };
  [[gnu::always_inline]] static __m128d weight(const Weights& w, __m128d d, int i) {
    return _mm_add_pd(_mm_loadu_pd(w.h + i), _mm_mul_pd(d, _mm_loadu_pd(w.dh + i)));
  }
  static void dot1(const double* x, const Weights& w, float* out) {
    const __m128d d = _mm_set1_pd(w.d);
    Sums a;
    for (int i = 0; i < kTaps; i += 8) {
      a.add(x + i, weight(w, d, i), weight(w, d, i + 2), weight(w, d, i + 4), weight(w, d, i + 6));
    }
    out[0] = a.sum();
  }
  static void dot2(const double* x0, const double* x1, const Weights& w, float* out) {
    const __m128d d = _mm_set1_pd(w.d);
    Sums a, b;
    for (int i = 0; i < kTaps; i += 8) {
      const __m128d w0 = weight(w, d, i), w1 = weight(w, d, i + 2), w2 = weight(w, d, i + 4),
                    w3 = weight(w, d, i + 6);
      a.add(x0 + i, w0, w1, w2, w3);
      b.add(x1 + i, w0, w1, w2, w3);
    }
    out[0] = a.sum();
    out[1] = b.sum();
  }
};

// Four doubles at a time, for machines with AVX2. Each call does a whole
// frame, so the call itself costs little.
#define QD_AVX2 __attribute__((target("avx2")))
struct Wide {
  QD_AVX2 [[gnu::always_inline]] static inline __m256d weight(const Weights& w, __m256d d, int i) {
    return _mm256_add_pd(_mm256_loadu_pd(w.h + i), _mm256_mul_pd(d, _mm256_loadu_pd(w.dh + i)));
  }
  // a holds s0 .. s3 of one plane, b s4 .. s7.
  QD_AVX2 [[gnu::always_inline]] static inline void add(__m256d& a, __m256d& b, const double* x, __m256d wa,
                                                        __m256d wb) {
    a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(x), wa));
    b = _mm256_add_pd(b, _mm256_mul_pd(_mm256_loadu_pd(x + 4), wb));
  }
  QD_AVX2 [[gnu::always_inline]] static inline float sum(__m256d a, __m256d b) {
    double s[8];
    _mm256_storeu_pd(s, a);
    _mm256_storeu_pd(s + 4, b);
    return sum8(s);
  }
  QD_AVX2 static void dot1(const double* x, const Weights& w, float* out) {
    const __m256d d = _mm256_set1_pd(w.d);
    __m256d a = _mm256_setzero_pd(), b = a;
    for (int i = 0; i < kTaps; i += 8) add(a, b, x + i, weight(w, d, i), weight(w, d, i + 4));
    out[0] = sum(a, b);
  }
  QD_AVX2 static void dot2(const double* x0, const double* x1, const Weights& w, float* out) {
    const __m256d d = _mm256_set1_pd(w.d);
    __m256d a0 = _mm256_setzero_pd(), b0 = a0, a1 = a0, b1 = a0;
    for (int i = 0; i < kTaps; i += 8) {
      const __m256d wa = weight(w, d, i), wb = weight(w, d, i + 4);
      add(a0, b0, x0 + i, wa, wb);
      add(a1, b1, x1 + i, wa, wb);
    }
    out[0] = sum(a0, b0);
    out[1] = sum(a1, b1);
  }
};
#undef QD_AVX2

constexpr double kNoSlope[kTaps] = {};

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

Resampler::Resampler(std::size_t channels, std::uint32_t src, std::uint32_t dst, std::uint64_t out_frames)
    : ch_(channels),
      ratio_(static_cast<double>(src) / static_cast<double>(dst)),
      cutoff_(std::min(1.0, static_cast<double>(dst) / static_cast<double>(src))) {
  rot_.resize(6 * kTaps);
  const double b = kPi * cutoff_;
  for (int i = 0; i < kTaps; ++i) {
    rot_[i] = std::cos(i * b);
    rot_[kTaps + i] = std::sin(i * b);
    rot_[2 * kTaps + i] = std::cos(i * kPi / 24.0);
    rot_[3 * kTaps + i] = std::sin(i * kPi / 24.0);
    rot_[4 * kTaps + i] = std::cos(i * 2.0 * kPi / 24.0);
    rot_[5 * kTaps + i] = std::sin(i * 2.0 * kPi / 24.0);
  }
  const std::uint32_t g = std::gcd(src, dst);
  step_ = src / g;
  phases_ = dst / g;
  // A row costs about what one frame of its own costs: worth it only when
  // every row serves at least one frame.
  if (phases_ > kMaxPhases || out_frames < phases_) return;
  rows_.resize((phases_ + 1) * 2 * kTaps);
  row_pos_.resize(phases_ + 1);
  for (std::uint64_t p = 0; p <= phases_; ++p) {
    row_pos_[p] = static_cast<double>(p) / static_cast<double>(phases_);
    double* row = rows_.data() + p * 2 * kTaps;
    frame_weights(row_pos_[p] + 23.0, row, row + kTaps);
  }
}

// The weights of taps i = 0 .. 47 at t = t0 - i, and (when dh is given)
// their slopes dh/dt. sin and cos of the three angles at t0 are computed
// once; the taps follow by the addition formulas.
void Resampler::frame_weights(double t0, double* h, double* dh) const noexcept {
  const double* cb = rot_.data();
  const double* sb = cb + kTaps;
  const double* c1 = sb + kTaps;
  const double* s1 = c1 + kTaps;
  const double* c2 = s1 + kTaps;
  const double* s2 = c2 + kTaps;
  double sa, ca, sw1, cw1, sw2, cw2;
  ::sincos(kPi * (cutoff_ * t0), &sa, &ca);
  ::sincos(kPi * t0 / 24.0, &sw1, &cw1);
  ::sincos(2.0 * kPi * t0 / 24.0, &sw2, &cw2);
  const double c = cutoff_;
  for (int i = 0; i < kTaps; ++i) {
    const double t = t0 - i;
    const double u = c * t;
    // sin(pi u); near the centre, where it is divided by a small pi u, from
    // sin itself, so that the weight keeps its relative precision.
    const double sn = std::fabs(u) < 0.5 ? std::sin(kPi * u) : sa * cb[i] - ca * sb[i];
    const double sinc = std::fabs(u) < 1e-9 ? 1.0 : sn / (kPi * u);
    const double w = 0.42 + 0.5 * (cw1 * c1[i] + sw1 * s1[i]) + 0.08 * (cw2 * c2[i] + sw2 * s2[i]);
    h[i] = c * sinc * w;
    if (dh == nullptr) continue;
    const double cs = ca * cb[i] + sa * sb[i];  // cos(pi u)
    const double dsinc = std::fabs(u) < 1e-4 ? -kPi * kPi * u / 3.0 : (kPi * u * cs - sn) / (kPi * u * u);
    const double dw = -0.5 * (kPi / 24.0) * (sw1 * c1[i] - cw1 * s1[i]) -
                      0.08 * (2.0 * kPi / 24.0) * (sw2 * c2[i] - cw2 * s2[i]);
    dh[i] = c * (c * dsinc * w + sinc * dw);
  }
}

// The frame loop, for one set of kernels.
struct Resampler::Frames {
  // Walks the output frames: pos and its whole part as the formula has them,
  // the exact position beside them, and the weights of each frame.
  struct Walk {
    const Resampler& rs;
    std::uint64_t j;
    std::uint64_t whole;  // exact position: whole + part / phases
    std::uint64_t part;
    double pos = 0.0;
    std::int64_t c = 0;

    Walk(const Resampler& r, std::uint64_t j0) : rs(r), j(j0) {
      const auto n = static_cast<unsigned __int128>(j0) * rs.step_;
      whole = static_cast<std::uint64_t>(n / rs.phases_);
      part = static_cast<std::uint64_t>(n % rs.phases_);
      place();
    }
    void place() {
      pos = static_cast<double>(j) * rs.ratio_;
      c = static_cast<std::int64_t>(pos);  // pos >= 0: the cast is floor
    }
    void next() {
      ++j;
      whole += rs.step_ / rs.phases_;
      part += rs.step_ % rs.phases_;
      if (part >= rs.phases_) {
        part -= rs.phases_;
        ++whole;
      }
      place();
    }
    // The 48 weights of the current frame: a row, moved along its slope, or
    // the frame's own weights, made in `buf`.
    Weights weights(double* buf) const {
      const double f = pos - static_cast<double>(c);
      if (!rs.rows_.empty()) {
        // pos is the exact position rounded: the row of the exact position,
        // moved along its slope by the difference.
        std::uint64_t row = rs.phases_ + 1;
        if (static_cast<std::uint64_t>(c) == whole) {
          row = part;
        } else if (part == 0 && static_cast<std::uint64_t>(c) + 1 == whole) {
          row = rs.phases_;
        }
        const double d = row <= rs.phases_ ? f - rs.row_pos_[row] : 1.0;
        if (std::fabs(d) <= kMaxShift) {
          const double* r = rs.rows_.data() + row * 2 * kTaps;
          return Weights{r, r + kTaps, d};
        }
      }
      rs.frame_weights(f + 23.0, buf, nullptr);
      return Weights{buf, kNoSlope, 0.0};
    }
  };

  template <typename K>
  static void run(const Resampler& rs, const float* in, std::int64_t in_first, std::int64_t in_count,
                  std::int64_t in_total, float* out, std::uint64_t j0, std::uint64_t j1) noexcept {
    alignas(32) double w[kTaps];
    const std::size_t ch = rs.ch_;
    const std::int64_t in_end = std::min(in_total, in_first + in_count);
    Walk at(rs, j0);
    if (ch > 2) {
      for (; at.j < j1; at.next(), out += ch) {
        const Weights wt = at.weights(w);
        if (wt.h != w) {
          for (int i = 0; i < kTaps; ++i) w[i] = wt.h[i] + wt.d * wt.dh[i];
        }
        // Taps outside the track are left out.
        const std::int64_t k0 = at.c - 23;
        const auto lo = static_cast<int>(std::clamp<std::int64_t>(std::max<std::int64_t>(0, in_first) - k0, 0, kTaps));
        const auto hi = static_cast<int>(std::clamp<std::int64_t>(in_end - k0, lo, kTaps));
        const std::int64_t first = std::max<std::int64_t>(k0 + lo - in_first, 0);
        dot_any(in + static_cast<std::size_t>(first) * ch, ch, w, lo, hi, out);
      }
      return;
    }
    // Frames a block always holds: the 48 taps of the first frame, and pos
    // moves at most ratio + 1 frames further per frame.
    alignas(32) double plane[2][kBlockFrames];
    const auto per_block = static_cast<std::uint64_t>(
        std::max(1.0, std::floor(static_cast<double>(kBlockFrames - kTaps - 2) / rs.ratio_)));
    while (at.j < j1) {
      const std::uint64_t jb = std::min(j1, at.j + per_block);
      // The block's input: frames [first, first + kBlockFrames), zero
      // outside the track, which leaves those taps out of the sums.
      const std::int64_t first = at.c - 23;
      const std::int64_t last = first + kBlockFrames;
      const std::int64_t a = std::min(std::max({first, in_first, std::int64_t{0}}), last);
      const std::int64_t b = std::min(std::max(in_end, a), last);
      for (std::size_t c = 0; c < ch; ++c) {
        double* p = plane[c];
        std::fill(p, p + (a - first), 0.0);
        const float* x = in + static_cast<std::size_t>(a - in_first) * ch + c;
        for (std::int64_t k = a; k < b; ++k, x += ch) p[k - first] = static_cast<double>(*x);
        std::fill(p + (b - first), p + kBlockFrames, 0.0);
      }
      for (; at.j < jb; at.next(), out += ch) {
        const Weights wt = at.weights(w);
        const std::int64_t o = at.c - 23 - first;
        if (ch == 1) {
          K::dot1(plane[0] + o, wt, out);
        } else {
          K::dot2(plane[0] + o, plane[1] + o, wt, out);
        }
      }
    }
  }
};

void Resampler::render(const float* in, std::int64_t in_first, std::int64_t in_count, std::int64_t in_total,
                       float* out, std::uint64_t j0, std::uint64_t j1, bool wide) const noexcept {
  if (wide && have_avx2()) {
    Frames::run<Wide>(*this, in, in_first, in_count, in_total, out, j0, j1);
  } else {
    Frames::run<Narrow>(*this, in, in_first, in_count, in_total, out, j0, j1);
  }
}

Result<SampleVector> resample(std::span<const float> samples, std::size_t channels, std::uint32_t src,
                              std::uint32_t dst, unsigned threads, const std::atomic<bool>* cancel) {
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
  const Resampler rs(channels, src, dst, out_frames);
  const auto in_frames = static_cast<std::int64_t>(frames);

  // Pieces of the output go to whichever thread is free next, so a core
  // that other work slows down takes fewer of them. Every frame is computed
  // the same way whichever thread does it.
  constexpr std::uint64_t kPiece = 1 << 15;
  const std::uint64_t pieces = (out_frames + kPiece - 1) / kPiece;
  std::atomic<std::uint64_t> next{0};
  auto work = [&] {
    for (std::uint64_t p; (p = next.fetch_add(1)) < pieces;) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) break;
      const std::uint64_t a = p * kPiece;
      const std::uint64_t b = std::min(out_frames, a + kPiece);
      rs.render(samples.data(), 0, in_frames, in_frames, out.data() + a * channels, a, b);
    }
  };
  if (threads == 0) threads = std::min(8u, usable_cpus());
  const auto helpers = static_cast<unsigned>(std::min<std::uint64_t>(threads, pieces / 4 + 1) - 1);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      workers.emplace_back(work);
    } catch (...) {
      break;  // no thread to be had: fewer hands do the same work
    }
  }
  work();
  for (auto& t : workers) t.join();
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return R::failure(export_cancelled_text());
  return R(std::move(out));
}

}  // namespace qd
