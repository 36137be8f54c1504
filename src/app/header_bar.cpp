// The header panel: what is playing, the loaded file's facts, the audio
// device's error, and the wordmark with the logo at the right.
#include <algorithm>
#include <cfloat>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/bars.h"
#include "app/fonts.h"
#include "app/icons.h"
#include "app/panel_widgets.h"
#include "app/panels.h"
#include "text/time_text.h"
#include "config/paths.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr float kRowHeight = 26.0f;  // the star's height
constexpr float kStarWidth = 28.0f;
constexpr float kRowGap = 10.0f;
constexpr ImU32 kErrorColour = IM_COL32(255, 128, 128, 255);
constexpr ImU32 kBrandRed = IM_COL32(242, 44, 44, 255);

std::string display_name(const std::filesystem::path& p) { return text::utf8_lossy(p.filename().string()); }

void row_text(std::string_view text, float size, ImU32 colour) {
  centred_in_row(kRowHeight, sized_text_size(text, size).y, [&] { sized_text(text, size, colour); });
}

// Where the logo and the wordmark go: at the header's top right.
struct Brand {
  ImVec2 logo_min, logo_max;
  ImFont* font = nullptr;
  ImVec2 first, second;  // the sizes of "quille" and "ndrift"
  float x0 = 0.0f, y0 = 0.0f, end_x = 0.0f, height = 0.0f;
  ImRect area;  // the clickable union of both, grown by 4 points
};

constexpr float kBrandSize = 30.0f;

Brand brand_geometry() {
  Brand b;
  const ImVec2 wp = ImGui::GetWindowPos();
  const ImVec2 ws = ImGui::GetWindowSize();
  b.logo_min = ImVec2(wp.x + ws.x - 40.0f, wp.y + 3.0f);
  b.logo_max = ImVec2(b.logo_min.x + 36.0f, b.logo_min.y + 36.0f);
  b.font = brand_font(kBrandSize);
  if (b.font == nullptr) b.font = ImGui::GetFont();
  b.first = b.font->CalcTextSizeA(kBrandSize, FLT_MAX, 0.0f, "quille");
  b.second = b.font->CalcTextSizeA(kBrandSize, FLT_MAX, 0.0f, "ndrift");
  b.end_x = b.logo_min.x - 12.0f;
  b.x0 = b.end_x - b.first.x - b.second.x;
  b.height = std::max(b.first.y, b.second.y);
  b.y0 = b.logo_min.y + 18.0f - 0.5f * b.height;
  b.area = ImRect(std::min(b.x0, b.logo_min.x) - 4.0f, std::min(b.y0, b.logo_min.y) - 4.0f,
                  std::max(b.end_x, b.logo_max.x) + 4.0f, std::max(b.y0 + b.height, b.logo_max.y) + 4.0f);
  return b;
}

// Logo and wordmark; the pair is one clickable area that opens the Info
// window.
void brand(App& app, const Brand& b) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (const auto i = logo_image_index(app.start_images, ImGui::GetIO().DisplayFramebufferScale.x)) {
    if (ImTextureID tex = app.start_images[*i].texture) {
      dl->AddImage(tex, b.logo_min, b.logo_max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
    }
  }
  const ImU32 lead = app.config.dark ? IM_COL32_WHITE : IM_COL32(25, 25, 25, 255);
  dl->AddText(b.font, kBrandSize, ImVec2(b.x0, b.y0), lead, "quille");
  dl->AddText(b.font, kBrandSize, ImVec2(b.x0 + b.first.x, b.y0), kBrandRed, "ndrift");

  // Registered without taking layout space, so the header's height follows
  // its rows alone.
  const ImGuiID id = ImGui::GetID("brand");
  if (!ImGui::ItemAdd(b.area, id)) return;
  bool hovered = false, held = false;
  if (ImGui::ButtonBehavior(b.area, id, &hovered, &held)) app.show_info = true;
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", tr("Info, Version und Lizenzen", "Info, version and licenses"));
  }
}

}  // namespace

void header_star_and_facts(HeaderRow& row) {
  const ThemePalette& p = row.palette;
  const DecodedTrack* track = row.loaded.track.get();
  const std::uint32_t rate = track ? track->sample_rate : 0;
  const char* state = play_state_label(row.playing, row.position_frames);
  const std::string position = position_text(play_position_secs(row.position_frames, rate));
  const std::string length = length_text(track ? track_duration_secs(*track) : 0.0);

  // The name takes what the other items leave before the right limit.
  const float others = sized_text_size(state, 20.0f).x + kRowGap + kRowGap + kStarWidth + kRowGap +
                       sized_text_size(position, 20.0f).x + kRowGap + sized_text_size(length, 20.0f).x;
  const float name_room = row.right_limit - ImGui::GetCursorScreenPos().x - others;

  row_text(state, 20.0f, p[8]);
  ImGui::SameLine(0.0f, kRowGap);
  row_text(fit_text(20.0f, display_name(row.loaded.path), name_room), 20.0f, p[8]);
  ImGui::SameLine(0.0f, kRowGap);
  const char* hover = row.favorite ? tr("Aus Favoriten entfernen", "Remove from favorites")
                                   : tr("Zu Favoriten hinzufügen", "Add to favorites");
  if (icon_button(p, IconKind::Star, row.favorite, kStarWidth, kRowHeight, hover, "##favorite").clicked) {
    row.toggle_favorite = row.loaded.path;
  }
  ImGui::SameLine(0.0f, kRowGap);
  row_text(position, 20.0f, p[8]);
  ImGui::SameLine(0.0f, kRowGap);
  row_text(length, 20.0f, p[4]);
}

void header_panel(App& app) {
  const ThemePalette p = app.palette;
  const Brand b = brand_geometry();
  // The first line's texts end this far left of the brand.
  const float right_limit = b.area.Min.x - kRowGap;
  std::optional<std::filesystem::path> toggle;

  // Every first line is one star-high row, so that the panels below do not
  // move when a file loads.
  ImGui::Dummy(ImVec2(0.0f, kRowHeight));
  ImGui::SameLine(0.0f, 0.0f);
  if (app.loaded) {
    const bool playing = app.engine && app.engine->is_playing();
    const double position = app.engine ? app.engine->position() : 0.0;
    bool favorite = false;
    for (const auto& f : app.config.favorites) {
      if (paths_equal(f, app.loaded->path)) {
        favorite = true;
        break;
      }
    }
    HeaderRow row{p, *app.loaded, playing, position, favorite, std::nullopt, right_limit};
    header_star_and_facts(row);
    toggle = std::move(row.toggle_favorite);
    if (app.loaded->track) {
      sized_text(facts_line(*app.loaded->track, app.loaded->path, app.loaded->size, app.pitch), 13.0f, p[7]);
    } else {
      sized_text(" ", 13.0f, p[7]);
    }
  } else {
    const float room = right_limit - ImGui::GetCursorScreenPos().x;
    if (app.loading_path) {
      row_text(fit_text(20.0f,
                        fmt::format(fmt::runtime(tr("Lade {} …", "Loading {} …")), display_name(*app.loading_path)),
                        room),
               20.0f, p[8]);
    } else if (app.load_error) {
      row_text(fit_text(14.0f, *app.load_error, room), 14.0f, kErrorColour);
    } else {
      row_text(tr("Datei im Browser wählen", "Select a file in the browser"), 20.0f, p[7]);
    }
    sized_text(" ", 13.0f, p[7]);
  }

  if (app.engine && app.engine->error()) {
    sized_text(fmt::format("Audio: {}", *app.engine->error()), 14.0f, kErrorColour);
  }

  brand(app, b);

  if (toggle) app.config.toggle_favorite(*toggle);
}

}  // namespace qd
