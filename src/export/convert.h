// Sample conversions used by the file writers: dithered 16-bit, 24-bit,
// and splitting interleaved frames into one vector per channel.
#pragma once

#include "text/numeric.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qd {

// Fixed dither seeds, one per writer, so that exports are reproducible.
inline constexpr std::uint32_t kWavDitherSeed = 0x12345678u;
inline constexpr std::uint32_t kAiffDitherSeed = 0x9E3779B9u;
inline constexpr std::uint32_t kFlacDitherSeed = 0xABCD1234u;

// One xorshift step on 32 bits: s ^= s << 13; s ^= s >> 17; s ^= s << 5.
constexpr std::uint32_t xorshift32(std::uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// One float sample to 16 bits with triangular dither of one step either
// way; advances `state` by two generator steps. NaN counts as silence.
std::int16_t dither_to_i16(float x, std::uint32_t& state);

// One float sample to a 24-bit integer in -8388607 .. 8388607, no dither.
// NaN gives 0.
std::int32_t to_i24(float x);

// A buffer to 32-bit integers: dither_to_i16 (sign-extended) when bits is
// 16, to_i24 otherwise. The dither state carries over from call to call, so
// converting a buffer piecewise gives the same values as in one go.
std::vector<std::int32_t> float_to_pcm(std::span<const float> samples, unsigned bits, std::uint32_t& state);
void float_to_pcm_into(std::span<const float> samples, unsigned bits, std::uint32_t& state, std::int32_t* out);

// Channel `c` of the frames first .. first + count - 1 of an interleaved
// buffer with `ch` channels, in frame order.
std::vector<float> extract_channel(std::span<const float> samples, std::size_t ch, std::size_t c, std::size_t first,
                                   std::size_t count);

// extract_channel for every channel 0 .. ch - 1.
std::vector<std::vector<float>> split_channels(std::span<const float> samples, std::size_t ch, std::size_t first,
                                               std::size_t count);

}  // namespace qd
