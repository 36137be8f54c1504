// The transport bar: previous, play/pause, stop, next, loop, autoplay, the
// play time, and at the right the pitch and volume controls.
#include <algorithm>

#include <imgui.h>

#include "app/app.h"
#include "app/bars.h"
#include "app/file_list_model.h"
#include "app/fonts.h"
#include "app/icons.h"
#include "app/panels.h"
#include "app/theme.h"
#include "text/time_text.h"
#include "i18n/i18n.h"

namespace qd {

namespace {

constexpr float kRowHeight = 26.0f;
constexpr float kButtonWidth = 32.0f;
constexpr float kGap = 4.0f;
constexpr float kGroupGap = 6.0f;
constexpr float kVolumeWidth = 110.0f;
constexpr float kPitchWidth = 150.0f;

// The "Auto" switch: a text button in the active or the plain colours.
bool autoplay_button(const ThemePalette& p, bool on) {
  // Set before the label is measured, so the width below belongs to the font the button uses.
  FontScope font(FontFamily::Proportional, 12.0f);
  const ImU32 fill = on ? p[16] : p[14];
  ImGui::PushStyleColor(ImGuiCol_Text, on ? p[17] : p[8]);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  // While on, hovering keeps the active fill, so the switch does not look as if it were off.
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, on ? fill : p[12]);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, p[16]);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  // At least 40 points, and wider if the label with its padding on both sides needs more.
  const float w = std::max(40.0f, ImGui::CalcTextSize("Auto").x + 2.0f * ImGui::GetStyle().FramePadding.x);
  const bool clicked = ImGui::Button("Auto##autoplay", ImVec2(w, kRowHeight));
  ImGui::PopStyleVar();
  // Must match the four colours pushed above. Popping before the tooltip keeps the button's text
  // colour out of it; IsItemHovered still refers to the button.
  ImGui::PopStyleColor(4);
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", tr("Autoplay beim Anklicken einer Datei", "Autoplay when a file is clicked"));
  }
  return clicked;
}

void row_label(std::string_view text, float size, ImU32 colour) {
  centred_in_row(kRowHeight, sized_text_size(text, size).y, [&] { sized_text(text, size, colour); });
}

}  // namespace

// Volume and pitch are edited in place through the references and passed to the engine on each
// call, not only when they change. Without an engine the controls still work and the caller keeps
// the values.
void volume_pitch_controls(Engine* engine, float& volume, bool dark, float& pitch, ImU32 highlight,
                           ImU32 secondary, float right_x, float row_height) {
  // Taken before the slider runs, so during a drag the label and the width measured from it show
  // the value from the start of the frame.
  const std::string pitch_text = pitch_label(pitch);
  const float pitch_label_w = sized_text_size(pitch_text, 12.0f).x;
  const float vol_label_w = sized_text_size("Vol", 12.0f).x;
  // ImGui does not show what follows ## in a label, so only the "0" counts for the width.
  const float reset_w = ImGui::CalcTextSize("0").x + 2.0f * ImGui::GetStyle().FramePadding.x;
  const float frame_h = ImGui::GetFrameHeight();
  // Left to right: pitch label, pitch slider, "0", a wider gap, "Vol", volume.
  const float total =
      pitch_label_w + kPitchWidth + reset_w + vol_label_w + kVolumeWidth + 4.0f * kGroupGap + 10.0f;
  // The widths and gaps in total must match the items drawn below, or the group no longer ends at
  // right_x. The fixed part is 150 + 110 + 4 * 6 + 10 = 294 points; the labels and the reset
  // button come on top.
  same_line_at(right_x - total, 10.0f);

  centred_in_row(row_height, sized_text_size(pitch_text, 12.0f).y,
                 [&] { sized_text(pitch_text, 12.0f, pitch != 0.0f ? highlight : secondary); });
  ImGui::SameLine(0.0f, kGroupGap);
  {
    // Lives until the end of this block, so both sliders and the reset button take its colours and
    // nothing after them does.
    SliderStyle sliders = style_sliders(dark);
    centred_in_row(row_height, frame_h, [&] {
      ImGui::SetNextItemWidth(kPitchWidth);
      // The clamp flag also holds values typed into the slider to the range.
      ImGui::SliderFloat("##pitch", &pitch, -12.0f, 12.0f, "%.1f", ImGuiSliderFlags_AlwaysClamp);
    });
    ImGui::SameLine(0.0f, kGroupGap);
    centred_in_row(row_height, frame_h, [&] {
      // The slider above is already drawn and shows 0 from the next frame on, but the engine gets
      // the new speed in this one.
      if (ImGui::Button("0##pitch_reset", ImVec2(reset_w, 0.0f))) pitch = 0.0f;
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Pitch zurücksetzen", "Reset pitch"));
    });
    ImGui::SameLine(0.0f, kGroupGap + 10.0f);
    centred_in_row(row_height, sized_text_size("Vol", 12.0f).y, [&] { sized_text("Vol", 12.0f, secondary); });
    ImGui::SameLine(0.0f, kGroupGap);
    centred_in_row(row_height, frame_h, [&] {
      ImGui::SetNextItemWidth(kVolumeWidth);
      ImGui::SliderFloat("##volume", &volume, 0.0f, 1.0f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
    });
  }

  if (engine != nullptr) {
    // Squaring gives finer steps at the quiet end: a slider at 0.5 gives 0.25, while 0 and 1 stay
    // as they are.
    engine->set_volume(volume * volume);
    engine->set_speed(speed_for_pitch(pitch));
  }
}

void transport_bar(App& app) {
  const float right_x = bar_right_edge();
  const ThemePalette p = app.palette;
  // Read once before the buttons, so the icon and the active look of the play button agree even in
  // the frame in which it is clicked.
  const bool playing = app.engine && app.engine->is_playing();

  if (icon_button(p, IconKind::Previous, false, kButtonWidth, kRowHeight, tr("Vorherige Datei", "Previous file"),
                  "##previous")
          .clicked) {
    select_step(app, -1, false, app.repaint);
  }
  ImGui::SameLine(0.0f, kGap);
  if (icon_button(p, playing ? IconKind::Pause : IconKind::Play, playing, kButtonWidth, kRowHeight,
                  tr("Play / Pause (Leertaste)", "Play / Pause (Space)"), "##play")
          .clicked) {
    toggle_play(app);
  }
  ImGui::SameLine(0.0f, kGap);
  if (icon_button(p, IconKind::Stop, false, kButtonWidth, kRowHeight,
                  tr("Stop – zurück zum Anfang (Pos1)", "Stop – back to start (Home)"), "##stop")
          .clicked) {
    stop_and_rewind(app);
  }
  ImGui::SameLine(0.0f, kGap);
  if (icon_button(p, IconKind::Next, false, kButtonWidth, kRowHeight, tr("Nächste Datei", "Next file"), "##next")
          .clicked) {
    select_step(app, 1, false, app.repaint);
  }
  ImGui::SameLine(0.0f, kGap + 8.0f);
  if (icon_button(p, IconKind::Loop, app.config.looping, kButtonWidth, kRowHeight,
                  tr("Loop über Auswahl oder ganze Datei (L)", "Loop the selection or the whole file (L)"), "##loop")
          .clicked) {
    toggle_loop(app);
  }
  ImGui::SameLine(0.0f, kGap);
  if (autoplay_button(p, app.config.autoplay)) app.config.autoplay = !app.config.autoplay;

  ImGui::SameLine(0.0f, kGap + 10.0f);
  // Stays 0 and reads 0:00.0 until there is an engine as well as a loaded track, whose sample rate
  // is needed to turn the position into seconds.
  double secs = 0.0;
  if (app.loaded && app.loaded->track && app.engine) {
    secs = play_position_secs(app.engine->position(), app.loaded->track->sample_rate);
  }
  row_label(position_text(secs), 22.0f, p[7]);

  // The volume and pitch arguments are references into app, so moving a slider writes straight to
  // app.config.volume or app.pitch. The engine pointer may be null.
  volume_pitch_controls(app.engine.get(), app.config.volume, app.config.dark, app.pitch, p[4], p[7], right_x,
                        kRowHeight);
}

}  // namespace qd
