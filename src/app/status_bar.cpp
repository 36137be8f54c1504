// The status bar: the listed files, the status line, and at the right the
// theme and language switches, the output device, the version and the
// update notice.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.h"
#include "app/bars.h"
#include "app/file_list_model.h"
#include "app/fonts.h"
#include "app/glyphs.h"
#include "app/icons.h"
#include "app/panels.h"
#include "app/theme.h"
#include "i18n/i18n.h"
#include "update/update.h"

namespace qd {

namespace {

constexpr float kRowHeight = 18.0f;  // the theme button's height
constexpr float kThemeWidth = 24.0f;
constexpr float kLabelSize = 12.0f;
constexpr ImU32 kUpdateRed = IM_COL32(242, 44, 44, 255);

// The pieces of the right-hand group, left to right, with the space before
// each.
struct ControlTexts {
  std::optional<std::string> update;
  std::string version;
  std::optional<std::string> output;
};

// Both the measuring and the drawing start from this one function, so the width of the group fits
// the texts that are drawn. An unset optional means the piece is left out together with the gap
// after it: the update notice without a release, the output device while the engine reports an
// error.
ControlTexts control_texts(const StatusControls& c) {
  ControlTexts t;
  if (c.update_release) {
    t.update = fmt::format(fmt::runtime(tr("●  Update {} verfügbar", "●  Update {} available")),
                           c.update_release->version);
  }
  t.version = version_label();
  if (!c.engine_error) t.output = fmt::format(fmt::runtime(tr("Ausgabe: {}", "Output: {}")), c.device_name);
  return t;
}

constexpr float kWide = 8.0f;     // between the labels
constexpr float kNarrow = 4.0f;   // within DE | EN
// Added to kWide after the version, so 8 + 14 = 22 points separate it from the next piece.
constexpr float kVersionGap = 14.0f;

// Mirrors status_bar_controls term by term: each piece's width, then the gap that follows it. A
// piece or gap changed there must change here too, or the group no longer ends at right_x. Apart
// from the texts, the version's gaps (22), three narrow gaps (12) and the theme button (24) come
// to 58 points.
float width_of(const ControlTexts& t) {
  float w = 0.0f;
  if (t.update) w += sized_text_size(*t.update, kLabelSize).x + kWide;
  w += sized_text_size(t.version, kLabelSize).x + kWide + kVersionGap;
  if (t.output) w += sized_text_size(*t.output, kLabelSize).x + kWide;
  w += sized_text_size("DE", kLabelSize).x + kNarrow + sized_text_size("|", kLabelSize).x + kNarrow +
       sized_text_size("EN", kLabelSize).x + kNarrow + kThemeWidth;
  return w;
}

void row_label(std::string_view text, float row_h, ImU32 colour) {
  centred_in_row(row_h, sized_text_size(text, kLabelSize).y, [&] { sized_text(text, kLabelSize, colour); });
}

// The drawing happens inside a callback, so the click is carried out through a captured variable.
bool row_clickable(const char* id, std::string_view text, float row_h, ImU32 colour, const char* hover) {
  bool clicked = false;
  centred_in_row(row_h, sized_text_size(text, kLabelSize).y,
                 [&] { clicked = clickable_text(id, text, kLabelSize, colour, hover); });
  return clicked;
}

// A thin vertical line between the summary and the status text.
void row_separator(float row_h) {
  // Read before Dummy, which moves the cursor on.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(1.0f, row_h));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + 0.5f, pos.y + 2.0f), ImVec2(pos.x + 0.5f, pos.y + row_h - 2.0f),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
}

}  // namespace

// Lets status_bar find out how much room is left for the status text before the group itself is
// drawn.
float status_bar_controls_width(const StatusControls& c) { return width_of(control_texts(c)); }

void status_bar_controls(StatusControls& c) {
  const ControlTexts t = control_texts(c);
  const ThemePalette& p = c.colors;
  const float row_h = c.row_height;
  const char* info_hover = tr("Info, Version und Lizenzen", "Info, version and licenses");
  // Starting at the right edge less the whole width makes the theme button end at right_x: a group
  // 300 wide with right_x at 1000 starts at 700.
  same_line_at(c.right_x - width_of(t), kWide);

  if (t.update) {
    if (row_clickable("##update_notice", *t.update, row_h, kUpdateRed, tr("Neue Version anzeigen", "Show new version"))) {
      c.show_update = true;
    }
    ImGui::SameLine(0.0f, kWide);
  }
  if (row_clickable("##version", t.version, row_h, p[7], info_hover)) c.show_info = true;
  ImGui::SameLine(0.0f, kWide + kVersionGap);
  if (t.output) {
    row_label(*t.output, row_h, p[7]);
    ImGui::SameLine(0.0f, kWide);
  }

  const bool german = ui_language() == Language::German;
  const char* lang_hover = tr("Sprache umschalten", "Switch language");
  std::optional<const char*> switch_to;
  // The click test has to come first in the condition, because && would otherwise skip drawing the
  // label of the language in use. Clicking that language changes nothing.
  if (row_clickable("##lang_de", "DE", row_h, german ? p[8] : p[7], lang_hover) && !german) switch_to = "de";
  ImGui::SameLine(0.0f, kNarrow);
  row_label("|", row_h, p[7]);
  ImGui::SameLine(0.0f, kNarrow);
  if (row_clickable("##lang_en", "EN", row_h, german ? p[7] : p[8], lang_hover) && german) switch_to = "en";
  ImGui::SameLine(0.0f, kNarrow);

  const char* theme_hover = c.dark ? tr("Helles Farbschema", "Light theme") : tr("Dunkles Farbschema", "Dark theme");
  bool theme_clicked = false;
  centred_in_row(row_h, kRowHeight, [&] {
    // The icon shows the scheme a click leads to, not the current one: a sun while dark.
    theme_clicked = icon_button(p, c.dark ? IconKind::Sun : IconKind::Moon, false, kThemeWidth, kRowHeight,
                                theme_hover, "##theme")
                        .clicked;
  });

  // Language and theme change only after the last piece is drawn, so the group keeps one language
  // and one set of colours within a frame.
  if (switch_to) {
    c.language = *switch_to;
    set_language(*switch_to);
    c.switched = true;
  }
  if (theme_clicked) {
    c.dark = !c.dark;
    // The palette is replaced before apply_theme, the order theme.h describes.
    c.app_palette = theme_palette(c.dark);
    apply_theme(c.dark);
    c.switched = true;
  }
}

void status_bar(App& app) {
  const float right_x = bar_right_edge();
  // A copy, so the colours read through p stay the same for this frame even when a theme click
  // replaces the palette.
  const ThemePalette p = app.palette;
  // Used when there is no engine: an empty device name and no error.
  static const std::string kNoDevice;
  static const std::optional<std::string> kNoError;
  StatusControls controls{app.engine ? app.engine->device_name() : kNoDevice,
                          app.engine ? app.engine->error() : kNoError,
                          app.config.dark,
                          app.config.language,
                          app.palette,
                          p,
                          app.show_info,
                          app.update_release,
                          app.show_update,
                          right_x,
                          kRowHeight};

  const std::string summary = listing_summary(app.entries, filtered_rows_cached(app), app.selected.size());
  centred_in_row(kRowHeight, sized_text_size(summary, 13.0f).y, [&] { sized_text(summary, 13.0f, p[8]); });

  if (!app.status.empty()) {
    ImGui::SameLine(0.0f, 8.0f);
    row_separator(kRowHeight);
    ImGui::SameLine(0.0f, 8.0f);
    // The status text gives way to the right-hand group: what does not fit
    // is cut off.
    const float x = ImGui::GetCursorScreenPos().x;
    // With right_x 1000, a group of 300 and x at 200, 1000 - 300 - 16 - 200 leaves 484 points. The
    // lower bound of 1 keeps the width positive when the window is too narrow.
    const float room = std::max(right_x - status_bar_controls_width(controls) - 16.0f - x, 1.0f);
    FontScope font(FontFamily::Proportional, 13.0f);
    // Measured after FontScope has set the font, so the cut is made with the same glyph widths
    // that are drawn below.
    const std::string_view shown = fitting_prefix(ImGui::GetFont(), ImGui::GetFontSize(), app.status, room);
    note_glyphs(shown);
    const ImVec2 extent = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
    const float w = std::min(extent.x, room);
    centred_in_row(kRowHeight, extent.y, [&] {
      const ImVec2 pos = ImGui::GetCursorScreenPos();
      // Text added to the draw list takes no room in the layout, so Dummy reserves it.
      ImGui::Dummy(ImVec2(w, extent.y));
      const ImVec4 clip(pos.x, pos.y, pos.x + w, pos.y + extent.y);
      ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), pos, p[7], shown.data(),
                                          shown.data() + shown.size(), 0.0f, &clip);
    });
  }

  status_bar_controls(controls);
  // This frame was still drawn with the old language or colours, at least in part; another one
  // shows the change.
  if (controls.switched && app.repaint) app.repaint->request_repaint();
}

}  // namespace qd
