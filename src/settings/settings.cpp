/*
 * Turns the export settings into JSON and back, and supplies the labels, file extensions and
 * stored names for formats and sample depths. Constant tables indexed by the enum values serve
 * both ways: pick goes from value to text, read_enum from a stored name to a value. parse_settings
 * parses the text and hands the document to settings_from_json, passing on an error from either
 * step. The keys there must match those settings_to_json writes.
 */
#include "settings/settings.h"

#include <nlohmann/json.hpp>

namespace qd {

namespace {

// Entry order is the numeric order of ExportFormat, shared by the three format tables: index 2 is
// Flac, FLAC and flac. These names are written to the JSON, so after a rename, stored settings
// with the old name no longer match.
constexpr std::array<std::string_view, 5> kFormatNames = {"Wav", "Aiff", "Flac", "Mp3", "Ogg"};
constexpr std::array<const char*, 5> kFormatLabels = {"WAV", "AIFF", "FLAC", "MP3", "OGG Vorbis"};
constexpr std::array<const char*, 5> kFormatExtensions = {"wav", "aiff", "flac", "mp3", "ogg"};
constexpr std::array<std::string_view, 3> kDepthNames = {"Pcm16", "Pcm24", "Float32"};
constexpr std::array<const char*, 3> kDepthLabels = {"16 Bit", "24 Bit", "32 Bit Float"};

// Out-of-range enum values (only reachable through a cast) fall back to the
// first entry rather than reading past the table.
template <typename Table, typename E>
auto pick(const Table& table, E e) {
  const auto i = static_cast<std::size_t>(e);
  return table[i < table.size() ? i : 0];
}

template <typename E, std::size_t N>
Status read_enum(const json::Value& v, const std::array<std::string_view, N>& names, E& out) {
  std::size_t i = 0;
  Status st = json::read_variant(v, names, i);
  // The target changes only on success; "Pcm24" gives index 1, which is cast to the depth.
  if (st) out = static_cast<E>(i);
  return st;
}

}  // namespace

const char* label(ExportFormat f) { return pick(kFormatLabels, f); }
const char* label(SampleDepth d) { return pick(kDepthLabels, d); }
const char* extension(ExportFormat f) { return pick(kFormatExtensions, f); }
std::string_view json_name(ExportFormat f) { return pick(kFormatNames, f); }
std::string_view json_name(SampleDepth d) { return pick(kDepthNames, d); }

json::OrderedJson settings_to_json(const Settings& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["format"] = std::string(json_name(s.format));
  j["depth"] = std::string(json_name(s.depth));
  j["rate"] = s.rate;
  j["mono"] = s.mono;
  j["fade_ms"] = s.fade_ms;
  j["mp3_kbps"] = s.mp3_kbps;
  j["ogg_quality"] = s.ogg_quality;
  return j;
}

Result<Settings> settings_from_json(const json::Value& v) {
  Settings s;
  // Each reader writes straight into s, which is returned only when the whole record was read, so
  // a caller never sees half-filled settings.
  const json::Field fields[] = {
      {"format", [&](const json::Value& x) { return read_enum(x, kFormatNames, s.format); }},
      {"depth", [&](const json::Value& x) { return read_enum(x, kDepthNames, s.depth); }},
      {"rate", [&](const json::Value& x) { return json::read_int(x, s.rate); }},
      {"mono", [&](const json::Value& x) { return json::read_bool(x, s.mono); }},
      {"fade_ms", [&](const json::Value& x) { return json::read_float(x, s.fade_ms); }},
      {"mp3_kbps", [&](const json::Value& x) { return json::read_int(x, s.mp3_kbps); }},
      {"ogg_quality", [&](const json::Value& x) { return json::read_float(x, s.ogg_quality); }},
  };
  Status st = json::read_record(v, "struct Settings", fields);
  if (!st) return Result<Settings>::failure(st.error());
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  Result<json::Value> doc = json::parse(text);
  if (!doc) return Result<Settings>::failure(doc.error());
  return settings_from_json(*doc);
}

}  // namespace qd
