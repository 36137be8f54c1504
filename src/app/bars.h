// The three bars around the main window: the header (wordmark, what is
// playing, the loaded file's facts, the audio device's error), the transport
// bar (previous, play/pause, stop, next, loop, autoplay, play time, pitch and
// volume) and the status bar (the listed files, the status line, theme and
// language switches, output device, version and the update notice).
//
// The panel bodies themselves are declared in app/panels.h; this header holds
// their parts and the pure pieces they are built from.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/theme.h"
#include "decode/decoder.h"
#include "filelist/file_entry.h"
#include "i18n/i18n.h"

namespace qd {

struct App;
struct LoadedFile;
struct Release;
struct StartImage;
class Engine;

// ---------------------------------------------------------------------------
// Texts and numbers.

// The play position in seconds: frames / rate (a rate of 0 counts as 1),
// never below 0 (NaN gives 0).
double play_position_secs(double position_frames, std::uint32_t sample_rate);

// "Play:" while playing, else "Pause:" when the position is above 0, else
// "Stop:".
const char* play_state_label(bool playing, double position_frames);

// Whether a file counts as lossy: the lower-cased extension of its name is
// one of mp3, ogg, oga, m4a, mp4, mka, webm.
bool is_lossy_file_name(const std::filesystem::path& path);

// "mono", "stereo", else "{} Kanäle" / "{} channels".
std::string channel_text(std::size_t channels);

// The playback speed factor of a pitch in semitones: 2^(pitch/12).
float speed_for_pitch(float pitch);

// The header's facts line: rate, channels, lossless/lossy, then the bit
// rate (lossy files with a length) or the bits per sample (when known), then
// the pitch and the length heard at that speed when the pitch is not 0.
std::string facts_line(const DecodedTrack& track, const std::filesystem::path& path, std::uint64_t file_size,
                       float pitch);

// "Pitch {:+.1} st", the pitch rounded half away from zero to one decimal.
std::string pitch_label(float pitch);

// Binary megabytes below 2^30 bytes ("12.34 MB"), else gigabytes.
std::string size_text(std::uint64_t bytes);

// The status bar's summary of the listed rows: count, size, duration (with
// "≥ " when some row's duration is not known) and, when more than one row is
// selected, the selected count.
std::string listing_summary(const std::vector<FileEntry>& entries, const std::vector<std::size_t>& listed,
                            std::size_t selected_count);

// The version label: "quillendrift <version> (Build <id>)  ·  <notice>".
std::string version_label();

// Of the logo renderings (ascending sizes), the first whose pixel size is at
// least ceil(36 x pixels per point), else the largest; none when empty.
std::optional<std::size_t> logo_image_index(const std::vector<StartImage>& images, float pixels_per_point);

// ---------------------------------------------------------------------------
// Transport actions (also what the Space, Home and L shortcuts do).

// Without a loaded file nothing. While playing: pause. Otherwise, with an
// active selection and the position before its start or at/after its end,
// seek to its start first; then play.
void toggle_play(App& app);

// Stop and go back to the selection's start, or to 0 without a selection
// (also without a loaded file).
void stop_and_rewind(App& app);

// Flips the looping setting and sends the loop range: the active
// selection's, else 0 to 0 (the whole track).
void toggle_loop(App& app);

// ---------------------------------------------------------------------------
// Parts of the bars.

// The first header row while a file is loaded: play state, file name, the
// favourite star, play position and length, one star-high row. A click on the star is returned
// in `toggle_favorite` (the loaded path) for the caller to apply after the
// header is laid out.
struct HeaderRow {
  const ThemePalette& palette;
  const LoadedFile& loaded;
  bool playing = false;
  double position_frames = 0.0;
  bool favorite = false;
  std::optional<std::filesystem::path> toggle_favorite;
  // Screen x that the row stays left of: the file name is cut with "…" to
  // leave room for the star, position and length.
  float right_limit = FLT_MAX;
};
void header_star_and_facts(HeaderRow& row);

// The right-aligned group of the transport bar, ending at `right_x` (screen
// x): from the right edge leftwards the volume slider, "Vol", the
// reset-pitch button, the pitch slider and the pitch label. Every frame it
// sends the volume's square as gain and 2^(pitch/12) as speed (when an
// engine is given). Call it on the bar's row (after SameLine) with the row's
// height.
void volume_pitch_controls(Engine* engine, float& volume, bool dark, float& pitch, ImU32 highlight,
                           ImU32 secondary, float right_x, float row_height);

// The right-aligned group of the status bar, ending at `right_x`: theme
// switch, DE | EN, output device, version label and the update notice.
struct StatusControls {
  const std::string& device_name;
  const std::optional<std::string>& engine_error;
  bool& dark;
  std::string& language;
  ThemePalette& app_palette;  // replaced when the theme flips
  const ThemePalette& colors;  // the copy this frame is drawn with
  bool& show_info;
  const std::optional<Release>& update_release;
  bool& show_update;
  float right_x = 0.0f;
  float row_height = 18.0f;
  // Set when the theme or the language switched in this frame: the panels
  // drawn before it used the old look, so the caller asks for another frame.
  bool switched = false;
};
void status_bar_controls(StatusControls& c);
// The width the group takes, for the left part to stay clear of it.
float status_bar_controls_width(const StatusControls& c);

// ---------------------------------------------------------------------------
// Small drawing helpers shared by the bars.

// Text at a font size in a colour (outside text is never a format string;
// it is bounded and its glyphs are collected).
void sized_text(std::string_view text, float size, ImU32 colour);
ImVec2 sized_text_size(std::string_view text, float size);

// A text that responds to clicks, with a fixed id and a hover text (bounded
// and collected like sized_text).
bool clickable_text(const char* id, std::string_view text, float size, ImU32 colour, const char* hover);

// Draws `draw` in a group whose top is the row's top, moved down so that an
// item `item_height` high sits in the middle of a row `row_height` high.
template <typename Draw>
void centred_in_row(float row_height, float item_height, Draw draw) {
  ImGui::BeginGroup();
  const float y = ImGui::GetCursorPosY();
  if (row_height > item_height) ImGui::SetCursorPosY(y + 0.5f * (row_height - item_height));
  draw();
  ImGui::EndGroup();
}

// The right edge of a bar's content: the panel's right edge less the same
// margin the content starts with on the left. Call it first in a body.
float bar_right_edge();

// Moves the cursor, on the current row, to `x` (screen), at least `min_gap`
// after the previous item.
void same_line_at(float x, float min_gap);

}  // namespace qd
