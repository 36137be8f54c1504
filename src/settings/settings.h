// The export settings: file format, sample depth, target rate, mono mixdown,
// fade length, MP3 bit rate and Ogg Vorbis quality. One record lives in the
// configuration under the key "export"; exports read it, conversions copy it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "text/result.h"

namespace qd {

enum class ExportFormat : std::uint8_t { Wav, Aiff, Flac, Mp3, Ogg };
enum class SampleDepth : std::uint8_t { Pcm16, Pcm24, Float32 };

inline constexpr std::array<ExportFormat, 5> kExportFormats = {
    ExportFormat::Wav, ExportFormat::Aiff, ExportFormat::Flac, ExportFormat::Mp3, ExportFormat::Ogg};
inline constexpr std::array<SampleDepth, 3> kSampleDepths = {SampleDepth::Pcm16, SampleDepth::Pcm24,
                                                             SampleDepth::Float32};

// Interface labels (the same in both languages): "WAV", "AIFF", "FLAC",
// "MP3", "OGG Vorbis"; "16 Bit", "24 Bit", "32 Bit Float".
const char* label(ExportFormat f);
const char* label(SampleDepth d);
// File extension without the dot: "wav", "aiff", "flac", "mp3", "ogg".
const char* extension(ExportFormat f);
// Variant names as stored in JSON: "Wav" ... "Ogg"; "Pcm16", "Pcm24", "Float32".
std::string_view json_name(ExportFormat f);
std::string_view json_name(SampleDepth d);

struct Settings {
  ExportFormat format = ExportFormat::Wav;
  SampleDepth depth = SampleDepth::Pcm24;
  std::uint32_t rate = 0;  // Hz; 0 keeps the source rate
  bool mono = false;
  float fade_ms = 2.0f;    // fade-in and fade-out length; <= 0 means none
  std::uint32_t mp3_kbps = 256;
  float ogg_quality = 0.6f;

  bool operator==(const Settings&) const = default;
};

// The JSON object with the seven keys in field order. Non-finite floats come
// out as null (which the reader rejects): sanitise first where that matters.
json::OrderedJson settings_to_json(const Settings& s);

// Reads a parsed value as Settings (object or array form).
Result<Settings> settings_from_json(const json::Value& v);

// Parses a whole text as Settings.
Result<Settings> parse_settings(std::string_view text);

}  // namespace qd
