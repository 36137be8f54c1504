// The file writers of the export: WAV, AIFF, FLAC and Ogg Vorbis.
// Each takes the final interleaved float buffer, its channel count and rate.
// The forms with a FileOut write the whole file into it and leave the
// commit to the caller; the forms with a path write a complete file there
// (an existing file is replaced only by a complete one; see FileOut).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "text/result.h"

namespace qd {

class FileOut;

// bits: 16 (dithered), 24, or 32 (IEEE float, samples as they are).
// Streamed through the buffered writer.
Status write_wav(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits, FileOut& out);
Status write_wav(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                 const std::string& path);

// The whole AIFF file in memory; bits 16 (dithered) or 24.
Result<std::vector<unsigned char>> aiff_bytes(std::span<const float> samples, std::size_t ch, std::uint32_t rate,
                                              unsigned bits);
Status write_aiff(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits, FileOut& out);
Status write_aiff(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                  const std::string& path);

// The 10-byte 80-bit extended form of a sample rate, as AIFF stores it.
void aiff_rate_bytes(std::uint32_t rate, unsigned char out[10]);

// The whole FLAC stream in memory; bits 16 (dithered) or 24, block size 4096.
// Once `cancel` is set the encoding stops at the next block.
Result<std::vector<unsigned char>> flac_bytes(std::span<const float> samples, std::size_t ch, std::uint32_t rate,
                                              unsigned bits, const std::atomic<bool>* cancel = nullptr);
Status write_flac(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits, FileOut& out);
Status write_flac(std::span<const float> samples, std::size_t ch, std::uint32_t rate, unsigned bits,
                  const std::string& path);

// Ogg Vorbis by quality; the quality is clamped to -0.1 .. 1.0 (libvorbis
// refuses anything lower). The stream serial number is random. NaN reaches
// the encoder as 0 and infinities as -1 or 1.
float clamp_ogg_quality(float quality);
Status write_ogg(std::span<const float> samples, std::size_t ch, std::uint32_t rate, float quality, FileOut& out);
Status write_ogg(std::span<const float> samples, std::size_t ch, std::uint32_t rate, float quality,
                 const std::string& path);

// Writes bytes to `path` in one go (replacing it only when all went well).
// Errors are the system's text.
Status write_whole_file(const std::string& path, std::span<const unsigned char> bytes);

}  // namespace qd
