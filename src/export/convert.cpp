/*
 * Turns float samples into 16-bit or 24-bit integers and separates interleaved frames into
 * channels. The 16-bit path adds noise before it clamps and rounds, passing the caller's generator
 * state from sample to sample; the 24-bit path leaves that state alone. float_to_pcm sizes a
 * vector for float_to_pcm_into to fill, and split_channels calls extract_channel once per channel.
 */
#include "export/convert.h"

#include <cmath>
#include <limits>

namespace qd {

namespace {

// Rounds half away from zero and converts, NaN giving 0; the value must
// already lie within the target range.
std::int32_t round_in_range(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::round(v));
}

float clamp_unit(float x) {
  if (x < -1.0f) return -1.0f;
  if (x > 1.0f) return 1.0f;
  return x;  // NaN stays NaN and becomes 0 when rounded
}

}  // namespace

std::int16_t dither_to_i16(float x, std::uint32_t& state) {
  const std::uint32_t r1 = xorshift32(state);
  const std::uint32_t r2 = xorshift32(r1);
  state = r2;
  constexpr float k2m32 = 0x1p-32f;
  constexpr float k2m15 = 0x1p-15f;
  // The difference of two values in 0 .. 1 has the triangular spread. For x = 0, the values 0.75
  // and 0 make y * 32767 about 0.75, which rounds to 1; 0.75 and 0.5 make it about 0.25, which
  // rounds to 0.
  const float noise = (static_cast<float>(r1) * k2m32 - static_cast<float>(r2) * k2m32) * k2m15;
  const float y = clamp_unit(x + noise);
  std::int32_t v = round_in_range(y * 32767.0f);
  if (v < -32768) v = -32768;
  if (v > 32767) v = 32767;
  return static_cast<std::int16_t>(v);
}

std::int32_t to_i24(float x) { return round_in_range(clamp_unit(x) * 8388607.0f); }

// `out` must have room for samples.size() values.
void float_to_pcm_into(std::span<const float> samples, unsigned bits, std::uint32_t& state, std::int32_t* out) {
  if (bits == 16) {
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = dither_to_i16(samples[i], state);
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = to_i24(samples[i]);
  }
}

std::vector<std::int32_t> float_to_pcm(std::span<const float> samples, unsigned bits, std::uint32_t& state) {
  std::vector<std::int32_t> out(samples.size());
  float_to_pcm_into(samples, bits, state, out.data());
  return out;
}

std::vector<float> extract_channel(std::span<const float> samples, std::size_t ch, std::size_t c, std::size_t first,
                                   std::size_t count) {
  std::vector<float> out;
  if (ch == 0 || c >= ch) return out;
  const std::size_t frames = samples.size() / ch;
  if (first >= frames) return out;
  // Compared by subtraction, so a huge count cannot overflow; first < frames holds here.
  if (count > frames - first) count = frames - first;
  out.resize(count);
  // With ch = 2, c = 1 and first = 3 this starts at sample 7, then reads 9, 11 and so on.
  const float* src = samples.data() + first * ch + c;
  for (std::size_t i = 0; i < count; ++i) out[i] = src[i * ch];
  return out;
}

std::vector<std::vector<float>> split_channels(std::span<const float> samples, std::size_t ch, std::size_t first,
                                               std::size_t count) {
  std::vector<std::vector<float>> out;
  out.reserve(ch);
  for (std::size_t c = 0; c < ch; ++c) out.push_back(extract_channel(samples, ch, c, first, count));
  return out;
}

}  // namespace qd
