// The real-time render callback. Runs on the audio thread: never blocks
// (the track lock is only tried), never allocates, reads each shared setting
// once per period.
#include <algorithm>
#include <cmath>

#include "engine/engine.h"

namespace qd {

float to_output_f32(float x) noexcept {
  if (std::isnan(x)) return 0.0f;
  return std::clamp(x, -1.0f, 1.0f);
}

std::int32_t to_output_i32(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float v = std::clamp(x, -1.0f, 1.0f) * 2147483648.0f;
  if (v >= 2147483648.0f) return 2147483647;
  return static_cast<std::int32_t>(v);  // in range: -2^31 .. below 2^31
}

std::int16_t to_output_i16(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float v = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);
}

namespace {

void pick_up_track(RenderState& st) noexcept {
  PlaybackShared& sh = *st.shared;
  if (sh.generation.load() == st.cached_generation) return;
  std::unique_lock<std::mutex> lock(sh.track_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // busy: keep the old track this period
  st.current = sh.track;
  // Read under the lock, where Engine::load moves it on with the track.
  st.cached_generation = sh.generation.load();
}

// Stores what a period that played leaves behind: the advanced position
// and, when the track ended, the stopped and ended flags. Only while the
// track of the period is still the current one (the generation unchanged),
// checked and stored under the lock that Engine::load changes the shared
// state under; when the lock is busy a load is under way and the period's
// results are dropped. Never waits.
void store_period_results(RenderState& st, double p_start, double p, bool ended) noexcept {
  PlaybackShared& sh = *st.shared;
  std::unique_lock<std::mutex> lock(sh.track_mutex, std::try_to_lock);
  if (!lock.owns_lock() || sh.generation.load() != st.cached_generation) return;
  if (ended) {
    bool expected = true;
    sh.playing.compare_exchange_strong(expected, false);
    sh.reached_end.store(true);
  }
  // A seek by the interface during the period wins.
  sh.position.compare_exchange(p_start, p);
}

template <typename Out, typename Convert>
void render(RenderState& st, Out* out, std::size_t n, Convert convert) noexcept {
  pick_up_track(st);
  PlaybackShared& sh = *st.shared;
  const std::size_t out_ch = st.output_channels;
  const DecodedTrack* track = st.current.get();

  std::size_t written = 0;  // samples of `out` filled so far
  float peak_l = 0.0f, peak_r = 0.0f;

  if (track != nullptr && out_ch > 0 && sh.playing.load()) {
    double p = sh.position.load();
    const double p_start = p;
    const double speed = sh.speed.load();
    const float g = sh.volume.load();
    const bool looping = sh.looping.load();
    const std::uint64_t loop_start = sh.loop_start.load();
    const std::uint64_t loop_end = sh.loop_end.load();

    const std::size_t c = track->channels;
    const std::uint64_t F = c == 0 ? 0 : track->samples.size() / c;
    const float* s = track->samples.data();

    std::uint64_t S = 0, E = F;
    if (loop_end > loop_start + 1) {
      S = loop_start;
      E = std::min(loop_end, F);
    }
    const std::uint64_t diff = E - S;
    const double L = diff == 0 ? 1.0 : static_cast<double>(diff);
    const double Sd = static_cast<double>(S), Ed = static_cast<double>(E), Fd = static_cast<double>(F);
    const double step = static_cast<double>(track->sample_rate) * speed / st.output_rate;

    bool ended = false;
    while (written < n) {
      if (looping && p >= Ed) {
        double r = std::fmod(p - Ed, L);
        if (r < 0.0) r += L;
        p = Sd + r;
      }
      if (!(p < Fd)) {
        // p >= F, or NaN: the track is over.
        ended = true;
        p = 0.0;
        break;
      }
      const std::uint64_t i0 = p > 0.0 ? static_cast<std::uint64_t>(p) : 0;
      const std::uint64_t i1 = std::min<std::uint64_t>(i0 + 1, F - 1);
      const float f = static_cast<float>(p - static_cast<double>(i0));
      const float* a = s + i0 * c;
      const float* b = s + i1 * c;

      const std::size_t frame_len = std::min(out_ch, n - written);
      Out* o = out + written;
      if (c == 1) {
        const float y = (1.0f - f) * a[0] + f * b[0];
        const float v = convert(y * g);
        for (std::size_t k = 0; k < frame_len; ++k) o[k] = v;
        const float ay = std::fabs(y);
        if (ay > peak_l) peak_l = ay;
        if (ay > peak_r) peak_r = ay;
      } else {
        const float l = (1.0f - f) * a[0] + f * b[0];
        const float r = (1.0f - f) * a[1] + f * b[1];
        if (out_ch == 1) {
          o[0] = convert((l + r) * 0.5f * g);
        } else {
          o[0] = convert(l * g);
          if (frame_len > 1) o[1] = convert(r * g);
          for (std::size_t k = 2; k < frame_len; ++k) o[k] = convert(0.0f);
        }
        const float al = std::fabs(l), ar = std::fabs(r);
        if (al > peak_l) peak_l = al;
        if (ar > peak_r) peak_r = ar;
      }
      written += frame_len;
      p += step;
    }

    store_period_results(st, p_start, p, ended);
  }

  const Out silence = convert(0.0f);
  for (std::size_t i = written; i < n; ++i) out[i] = silence;

  sh.peak_l.raise_to(peak_l);
  sh.peak_r.raise_to(peak_r);
}

}  // namespace

void render_f32(RenderState& state, float* out, std::size_t n) noexcept {
  render(state, out, n, to_output_f32);
}

void render_i32(RenderState& state, std::int32_t* out, std::size_t n) noexcept {
  render(state, out, n, to_output_i32);
}

void render_i16(RenderState& state, std::int16_t* out, std::size_t n) noexcept {
  render(state, out, n, to_output_i16);
}

}  // namespace qd
