// Texts, transport actions and small drawing helpers of the three bars.
#include "app/bars.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/build_info.h"
#include "app/fonts.h"
#include "app/glyphs.h"
#include "text/time_text.h"
#include "decode/decoder.h"
#include "engine/engine.h"
#include "filelist/file_list.h"
#include "text/numeric.h"
#include "text/text.h"
#include "update/update.h"

namespace qd {

namespace {

// One decimal with the sign always shown, rounded half away from zero
// (fmt would round ties to even); -0.0 reads +0.0.
std::string signed_one_decimal(float v) {
  // The final + 0.0 is what drops a negative zero: -0.04 scales to -0.4, rounds to -0.0, and
  // adding positive zero gives +0.0. A pitch of 0.25 scales to 2.5 and reads +0.3.
  const double r = std::round(static_cast<double>(v) * 10.0) / 10.0 + 0.0;
  return fmt::format("{:+.1f}", r);
}

// Two decimals, rounded half away from zero first.
std::string two_decimals(double v) { return fmt::format("{:.2f}", std::round(v * 100.0) / 100.0); }

}  // namespace

double play_position_secs(double position_frames, std::uint32_t sample_rate) {
  const double rate = sample_rate == 0 ? 1.0 : static_cast<double>(sample_rate);
  const double s = position_frames / rate;
  // Written as a greater-than test so that NaN, which fails every comparison, ends up in the 0.0
  // branch together with negative positions.
  return s > 0.0 ? s : 0.0;
}

const char* play_state_label(bool playing, double position_frames) {
  if (playing) return "Play:";
  return position_frames > 0.0 ? "Pause:" : "Stop:";
}

bool is_lossy_file_name(const std::filesystem::path& path) {
  const auto ext = file_extension(path.filename().string());
  // A name without an extension counts as lossless, so facts_line then looks for bits per sample
  // instead of working out a bit rate.
  if (!ext) return false;
  const std::string e = text::ascii_lower(*ext);
  return e == "mp3" || e == "ogg" || e == "oga" || e == "m4a" || e == "mp4" || e == "mka" || e == "webm";
}

std::string channel_text(std::size_t channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  // tr picks the format string at run time, so fmt::runtime is needed and the placeholders are not
  // checked at compile time; both languages must keep the same ones.
  return fmt::format(fmt::runtime(tr("{} Kanäle", "{} channels")), channels);
}

float speed_for_pitch(float pitch) { return std::pow(2.0f, pitch / 12.0f); }

std::string facts_line(const DecodedTrack& track, const std::filesystem::path& path, std::uint64_t file_size,
                       float pitch) {
  const bool lossy = is_lossy_file_name(path);
  std::string out =
      fmt::format("{} Hz, {}, {}", track.sample_rate, channel_text(track.channels), lossy ? "lossy" : "lossless");
  const double length = track_duration_secs(track);
  if (lossy && length > 0.0) {
    // The average over the whole file, tags and pictures included: 4,000,000 bytes over 200 s are
    // 32,000,000 bits, or 160 kbps. The length test above keeps the division away from zero; a
    // lossy track without a length can still show its bits per sample.
    out += fmt::format(", {} kbps", round_to<std::uint64_t>(static_cast<double>(file_size) * 8.0 / length / 1000.0));
  } else if (track.bits_per_sample) {
    out += fmt::format(", {} Bit", *track.bits_per_sample);
  }
  if (pitch != 0.0f) {
    // The same factor as speed_for_pitch, in double: at +12 st it is 2, so a 200 s track is heard
    // in 100 s.
    const double heard = length / std::pow(2.0, static_cast<double>(pitch) / 12.0);
    out += fmt::format(fmt::runtime(tr("  —  Pitch {} st ({})", "  —  pitch {} st ({})")), signed_one_decimal(pitch),
                       length_text(heard));
  }
  return out;
}

std::string pitch_label(float pitch) { return fmt::format("Pitch {} st", signed_one_decimal(pitch)); }

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // 1,572,864 bytes read "1.50 MB". The unit is chosen before rounding, so one byte below 2^30
  // still reads "1024.00 MB".
  if (bytes < kGiB) return two_decimals(static_cast<double>(bytes) / 1048576.0) + " MB";
  return two_decimals(static_cast<double>(bytes) / static_cast<double>(kGiB)) + " GB";
}

std::string listing_summary(const std::vector<FileEntry>& entries, const std::vector<std::size_t>& listed,
                            std::size_t selected_count) {
  std::uint64_t bytes = 0;
  double secs = 0.0;
  bool undetermined = false;
  for (const std::size_t i : listed) {
    if (i >= entries.size()) continue;
    const FileEntry& e = entries[i];
    bytes += e.size;
    if (const auto d = entry_duration(e)) {
      secs += *d;
    } else {
      // One row without a duration turns the total into a lower bound, which the "≥ " below
      // expresses; its size is still added.
      undetermined = true;
    }
  }
  std::string out = fmt::format(fmt::runtime(tr("{} Dateien, {}, Spielzeit {}{}", "{} files, {}, duration {}{}")),
                                listed.size(), size_text(bytes), undetermined ? "≥ " : "", hms_text(secs));
  if (selected_count > 1) out += fmt::format(fmt::runtime(tr(" — {} markiert", " — {} selected")), selected_count);
  return out;
}

std::string version_label() {
  return fmt::format("quillendrift {} (Build {})  ·  {}", kRunningVersion, build_id(), build_notice());
}

std::optional<std::size_t> logo_image_index(const std::vector<StartImage>& images, float pixels_per_point) {
  if (images.empty()) return std::nullopt;
  const float ppp = pixels_per_point > 0.0f && std::isfinite(pixels_per_point) ? pixels_per_point : 1.0f;
  const float need = std::ceil(36.0f * ppp);
  for (std::size_t i = 0; i < images.size(); ++i) {
    // With ascending sizes the first match is also the smallest that is large enough: at a scale
    // of 1.25 the need is 45 pixels, so of 32, 64 and 128 the 64 is taken.
    if (images[i].size[0] >= need) return i;
  }
  std::size_t largest = 0;
  for (std::size_t i = 1; i < images.size(); ++i) {
    if (images[i].size[0] > images[largest].size[0]) largest = i;
  }
  return largest;
}

void toggle_play(App& app) {
  if (!app.engine || !app.loaded) return;
  Engine& e = *app.engine;
  if (e.is_playing()) {
    e.pause();
    return;
  }
  if (app.selection.active) {
    const double pos = e.position();
    // The end is exclusive: with a selection from 1000 to 5000, position 4999 resumes where it is,
    // while 5000 seeks back to 1000. The seek comes before play() so that playback starts inside
    // the range.
    if (pos < static_cast<double>(app.selection.start) || pos >= static_cast<double>(app.selection.end)) {
      e.seek(static_cast<double>(app.selection.start));
    }
  }
  e.play();
}

void stop_and_rewind(App& app) {
  if (!app.engine) return;
  app.engine->pause();
  app.engine->seek(app.selection.active ? static_cast<double>(app.selection.start) : 0.0);
}

void toggle_loop(App& app) {
  // The setting flips even when there is no engine; only sending the range depends on one.
  app.config.looping = !app.config.looping;
  if (!app.engine) return;
  if (app.selection.active) {
    app.engine->set_loop(app.config.looping, app.selection.start, app.selection.end);
  } else {
    app.engine->set_loop(app.config.looping, 0, 0);
  }
}

void sized_text(std::string_view text, float size, ImU32 colour) {
  FontScope font(FontFamily::Proportional, size);
  const ShownText shown(text);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(shown.begin(), shown.end());
  ImGui::PopStyleColor();
}

ImVec2 sized_text_size(std::string_view text, float size) {
  FontScope font(FontFamily::Proportional, size);
  std::string storage;
  // The returned view may refer to storage, so storage has to stay alive until the text is
  // measured.
  const std::string_view shown = bounded_text(text, storage);
  return ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
}

bool clickable_text(const char* id, std::string_view text, float size, ImU32 colour, const char* hover) {
  FontScope font(FontFamily::Proportional, size);
  const ShownText shown(text);
  // Taken before the button, which moves the cursor on; the text is then painted at this point
  // through the draw list and takes no layout space of its own.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 extent = ImGui::CalcTextSize(shown.begin(), shown.end());
  // ImGui asserts on an invisible button with a zero side, which an empty text would otherwise
  // produce.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(extent.x, 1.0f), std::max(extent.y, 1.0f)));
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), pos, colour, shown.begin(),
                                      shown.end());
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (hover != nullptr && hover[0] != '\0') ImGui::SetTooltip("%s", hover);
  }
  return clicked;
}

float bar_right_edge() {
  const float left = ImGui::GetWindowPos().x;
  const float margin = std::max(ImGui::GetCursorScreenPos().x - left, 0.0f);
  // With the panel at x 100, 800 wide and the cursor at 108, the margin is 8 and the edge is 892.
  // A cursor already moved along the row would count as margin.
  return left + ImGui::GetWindowSize().x - margin;
}

void same_line_at(float x, float min_gap) {
  // The first call only places the cursor at the previous item's end to measure from; the second
  // starts again from that same end. If the item ends at 300, x 400 gives a gap of 100, while x
  // 304 with a minimum gap of 8 lands at 308.
  ImGui::SameLine(0.0f, 0.0f);
  const float cur = ImGui::GetCursorScreenPos().x;
  ImGui::SameLine(0.0f, std::max(min_gap, x - cur));
}

}  // namespace qd
