// The tab strip under the meter and its analysis views: Streaming (loudness
// against the services' targets), History (short-term loudness over the
// track, with seeking), Stereo (goniometer and correlation) and Spectrum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/theme.h"

namespace qd {

struct App;
struct DecodedTrack;
struct SpectrumState;

// The tab index kept as `meter_view` in the configuration.
enum class MeterView : std::uint8_t { Info = 0, Streaming = 1, History = 2, Stereo = 3, Spectrum = 4 };
inline constexpr std::size_t kMeterViewCount = 5;

// The label of tab `i` (0 … 4) in the current language.
const char* meter_view_label(std::size_t i);

// Draws the strip and the chosen tab into (p0)-(p1).
void draw_analysis_tabs(App& app, ImVec2 p0, ImVec2 p1);

// One frame per value: the mean of the frame's channels, frames first … end-1
// (both limited to the track).
std::vector<float> mono_mix(const DecodedTrack& track, std::uint64_t first, std::uint64_t end);

// The play position in whole frames: truncated, negative or NaN as 0,
// limited to `frames`.
std::uint64_t play_frame(double position, std::uint64_t frames);

// --- Streaming ---
struct StreamingTarget {
  const char* name_de;
  const char* name_en;
  float target;  // LUFS
};
extern const std::array<StreamingTarget, 7> streaming_targets;
const char* streaming_name(const StreamingTarget& t);
// Colour of a change (target - integrated loudness).
ImU32 streaming_change_colour(float change, const ThemePalette& palette);
std::string streaming_hover(const char* name, float target, float change);

// --- History ---
// The series indices column j of n covers: [first, end), at least one value
// while first < K.
std::pair<std::size_t, std::size_t> history_column_range(std::size_t j, std::size_t n, std::size_t k);
// The largest finite value of the column, if any.
std::optional<float> history_column_value(std::span<const float> series, std::size_t j, std::size_t n);
// The seek target for a pointer at x over a plot from `plot_left`, `plot_w` wide.
double history_seek_frame(float x, float plot_left, float plot_w, std::uint64_t frames);
// "m:ss" of the whole seconds, cut (not rounded); negative and NaN give 0:00.
std::string minutes_seconds(double seconds);

// --- Stereo ---
// Correlation of the first two channels over frames first … end-1 (a mono
// track gives 1; silence or no frames 1).
double stereo_correlation(const DecodedTrack& track, std::uint64_t first, std::uint64_t end);
// Where a goniometer point of samples (l, r) lies, relative to the centre.
ImVec2 goniometer_offset(float l, float r, float radius);

// --- Spectrum ---
inline constexpr std::size_t kSpectrumBands = 72;
inline constexpr std::size_t kSpectrumWindow = 4096;
// The top of the frequency axis: min(0.98 × rate / 2, 20000) Hz.
double spectrum_fmax(std::uint32_t rate);
// The frequency labels that fit below fmax: 100 → "100", 1000 → "1k", 10000 → "10k".
std::vector<std::pair<double, const char*>> spectrum_ticks(double fmax);
// Measures the frames before the play frame and lets the displayed bands
// fall by at most 36 dB/s over dt (limited to 0.1 s).
void update_spectrum(SpectrumState& state, const DecodedTrack& track, std::uint64_t play_frame, float dt);

}  // namespace qd
