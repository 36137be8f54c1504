// The file writers of the export: WAV, AIFF, FLAC and Ogg Vorbis.
// Each takes the final interleaved float buffer, its channel count and rate,
// and writes a complete file at `path` (created or truncated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "text/result.h"

namespace qd {

// bits: 16 (dithered), 24, or 32 (IEEE float, samples as they are).
// The file is created first and streamed through a buffered writer.
Status write_wav(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                 const std::string& path);

// The whole AIFF file in memory; bits 16 (dithered) or 24.
Result<std::vector<unsigned char>> aiff_bytes(std::span<const float> samples, std::size_t ch, std::uint32_t rate,
                                              unsigned bits);
Status write_aiff(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                  const std::string& path);

// The 10-byte 80-bit extended form of a sample rate, as AIFF stores it.
void aiff_rate_bytes(std::uint32_t rate, unsigned char out[10]);

// The whole FLAC stream in memory; bits 16 (dithered) or 24, block size 4096.
Result<std::vector<unsigned char>> flac_bytes(std::span<const float> samples, std::size_t ch, std::uint32_t rate,
                                              unsigned bits);
Status write_flac(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                  const std::string& path);

// Ogg Vorbis by quality; the quality is clamped to -0.1 .. 1.0 (libvorbis
// refuses anything lower). The stream serial number is random.
float clamp_ogg_quality(float quality);
Status write_ogg(std::span<const float> samples, std::size_t ch, std::uint32_t rate, float quality,
                 const std::string& path);

// Writes bytes to `path` in one go (create or truncate). Errors are the
// system's text.
Status write_whole_file(const std::string& path, std::span<const unsigned char> bytes);

}  // namespace qd
