// The Info tab: what is known about the loaded file, as a title, an artist
// line and a grid of labelled facts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace qd {

struct App;
struct Analysis;
struct TrackMeta;

struct InfoRow {
  std::string label;
  std::string value;
  bool operator==(const InfoRow&) const = default;
};

// Everything the tab shows for the loaded file, built afresh each frame.
// Texts from the file are cut to kShownChars characters (app/glyphs.h).
struct InfoModel {
  std::string title;
  bool favorite = false;
  std::vector<std::string> artist_line;  // the non-empty of artist and album
  std::vector<InfoRow> rows;
};

// The model of the loaded file; nothing without one.
std::optional<InfoModel> info_model(const App& app);

// The non-empty ones of the artist and album tags, in that order (cut like
// the model's texts).
std::vector<std::string> info_nonempty_tags(const TrackMeta* meta);

// The computed key row (analysis absent: still calculating).
std::string computed_key_text(const std::optional<Analysis>& analysis);
std::string computed_tempo_text(const std::optional<Analysis>& analysis);
// The tuning row, when a computed key exists and |cents| >= 8.
std::optional<std::string> tuning_text(const std::optional<Analysis>& analysis);
// A confidence word by the key's gap.
const char* key_confidence(float gap);

// The format line; `ext` is lower-case (empty without one).
std::string info_format_line(std::string_view ext, bool lossy, std::uint32_t rate, std::size_t channels,
                             std::optional<std::uint32_t> bits, std::uint64_t file_size, double duration);
// The bit rate in kbit/s, when known.
std::optional<std::uint64_t> info_kbps(std::string_view ext, std::uint32_t rate, std::size_t channels,
                                       std::optional<std::uint32_t> bits, std::uint64_t file_size, double duration);

// Draws the tab into (p0)-(p1).
void draw_info_tab(App& app, ImVec2 p0, ImVec2 p1);

}  // namespace qd
