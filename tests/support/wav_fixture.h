// Test and benchmark fixtures: a 16-bit PCM WAV writer and a signal in
// which both the key and the tempo detection find something.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace qd::testing {

// Interleaved samples in -1 … 1 as a 16-bit PCM WAV file.
inline void write_wav16(const std::string& path, const std::vector<float>& samples, std::uint16_t channels,
                        std::uint32_t rate) {
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string b = "RIFF";
  le(b, 36 + data_bytes, 4);
  b += "WAVEfmt ";
  le(b, 16, 4);
  le(b, 1, 2);
  le(b, channels, 2);
  le(b, rate, 4);
  le(b, rate * channels * 2, 4);
  le(b, channels * 2u, 2);
  le(b, 16, 2);
  b += "data";
  le(b, data_bytes, 4);
  b.reserve(b.size() + data_bytes);
  for (float x : samples) {
    const long v = std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    le(b, static_cast<std::uint32_t>(v) & 0xFFFF, 2);
  }
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// A small real WAV file as sample folders hold them: 20 ms of a 16-bit
// 44.1 kHz stereo tone (about 3.6 KB) with a RIFF INFO list naming it.
inline std::string small_wav_bytes(const std::string& title) {
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  constexpr std::uint32_t kFrames = 882;
  std::string info = "INFO";
  for (const auto& [id, text] : {std::pair<const char*, std::string>{"INAM", title}, {"ISFT", "quillendrift test"}}) {
    std::string value = text + '\0';
    if (value.size() % 2) value += '\0';
    info += id;
    le(info, static_cast<std::uint32_t>(value.size()), 4);
    info += value;
  }
  std::string b = "RIFF";
  le(b, static_cast<std::uint32_t>(4 + 24 + 8 + info.size() + 8 + kFrames * 4), 4);
  b += "WAVEfmt ";
  le(b, 16, 4);
  le(b, 1, 2);
  le(b, 2, 2);
  le(b, 44100, 4);
  le(b, 44100 * 4, 4);
  le(b, 4, 2);
  le(b, 16, 2);
  b += "LIST";
  le(b, static_cast<std::uint32_t>(info.size()), 4);
  b += info;
  b += "data";
  le(b, kFrames * 4, 4);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0)));
    le(b, static_cast<std::uint16_t>(v), 2);
    le(b, static_cast<std::uint16_t>(v), 2);
  }
  return b;
}

// `count` small real WAV files in `dir`, the i-th named `name(i)`.
template <typename Name>
void write_small_wavs(const std::filesystem::path& dir, std::size_t count, Name name) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string file = name(i);
    const std::string bytes = small_wav_bytes(std::filesystem::path(file).stem().string());
    std::ofstream((dir / file).string(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// `seconds` of a triad on `root` Hz (root, minor third, fifth) with a
// decaying click on every beat at `bpm`; channel c at 1 / (c + 1) level.
inline std::vector<float> chord_with_beat(std::uint32_t rate, std::size_t channels, double seconds = 6.4,
                                          double root = 220.0, double bpm = 120.0) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> s(frames * channels);
  const auto beat = static_cast<std::size_t>(rate * 60.0 / bpm);
  const double ratios[] = {1.0, 1.18921, 1.49831};
  for (std::size_t i = 0; i < frames; ++i) {
    double v = 0;
    for (double r : ratios) v += 0.2 * std::sin(2 * std::numbers::pi * root * r * static_cast<double>(i) / rate);
    const std::size_t in_beat = i % beat;
    if (in_beat < rate / 100) v += 0.5 * std::exp(-static_cast<double>(in_beat) / (rate / 400.0));
    for (std::size_t c = 0; c < channels; ++c) s[i * channels + c] = static_cast<float>(v / static_cast<double>(c + 1));
  }
  return s;
}

}  // namespace qd::testing
