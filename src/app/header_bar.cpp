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
#include "app/panels.h"
#include "text/time_text.h"
#include "config/paths.h"
#include "i18n/i18n.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr float kRowHeight = 26.0f;  // the star's height
constexpr float kRowGap = 10.0f;
constexpr ImU32 kErrorColour = IM_COL32(255, 128, 128, 255);
constexpr ImU32 kBrandRed = IM_COL32(242, 44, 44, 255);

std::string display_name(const std::filesystem::path& p) { return text::utf8_lossy(p.filename().string()); }

void row_text(std::string_view text, float size, ImU32 colour) {
  centred_in_row(kRowHeight, sized_text_size(text, size).y, [&] { sized_text(text, size, colour); });
}

// Logo and wordmark at the header's top right; the pair is one clickable
// area that opens the Info window.
void brand(App& app) {
  const ImVec2 wp = ImGui::GetWindowPos();
  const ImVec2 ws = ImGui::GetWindowSize();
  const ImVec2 logo_min(wp.x + ws.x - 40.0f, wp.y + 3.0f);
  const ImVec2 logo_max(logo_min.x + 36.0f, logo_min.y + 36.0f);
  ImDrawList* dl = ImGui::GetWindowDrawList();

  if (const auto i = logo_image_index(app.start_images, ImGui::GetIO().DisplayFramebufferScale.x)) {
    if (ImTextureID tex = app.start_images[*i].texture) {
      dl->AddImage(tex, logo_min, logo_max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
    }
  }

  constexpr float kSize = 30.0f;
  ImFont* f = brand_font(kSize);
  if (f == nullptr) f = ImGui::GetFont();
  const ImVec2 first = f->CalcTextSizeA(kSize, FLT_MAX, 0.0f, "quille");
  const ImVec2 second = f->CalcTextSizeA(kSize, FLT_MAX, 0.0f, "ndrift");
  const float end_x = logo_min.x - 12.0f;
  const float x0 = end_x - first.x - second.x;
  const float height = std::max(first.y, second.y);
  const float y0 = logo_min.y + 18.0f - 0.5f * height;
  const ImU32 lead = app.config.dark ? IM_COL32_WHITE : IM_COL32(25, 25, 25, 255);
  dl->AddText(f, kSize, ImVec2(x0, y0), lead, "quille");
  dl->AddText(f, kSize, ImVec2(x0 + first.x, y0), kBrandRed, "ndrift");

  // Registered without taking layout space, so the header's height follows
  // its rows alone.
  const ImRect area(std::min(x0, logo_min.x) - 4.0f, std::min(y0, logo_min.y) - 4.0f,
                    std::max(end_x, logo_max.x) + 4.0f, std::max(y0 + height, logo_max.y) + 4.0f);
  const ImGuiID id = ImGui::GetID("brand");
  if (!ImGui::ItemAdd(area, id)) return;
  bool hovered = false, held = false;
  if (ImGui::ButtonBehavior(area, id, &hovered, &held)) app.show_info = true;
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

  row_text(play_state_label(row.playing, row.position_frames), 20.0f, p[8]);
  ImGui::SameLine(0.0f, kRowGap);
  row_text(display_name(row.loaded.path), 20.0f, p[8]);
  ImGui::SameLine(0.0f, kRowGap);
  const char* hover = row.favorite ? tr("Aus Favoriten entfernen", "Remove from favorites")
                                   : tr("Zu Favoriten hinzufügen", "Add to favorites");
  if (icon_button(p, IconKind::Star, row.favorite, 28.0f, kRowHeight, hover, "##favorite").clicked) {
    row.toggle_favorite = row.loaded.path;
  }
  ImGui::SameLine(0.0f, kRowGap);
  row_text(position_text(play_position_secs(row.position_frames, rate)), 20.0f, p[8]);
  ImGui::SameLine(0.0f, kRowGap);
  row_text(length_text(track ? track_duration_secs(*track) : 0.0), 20.0f, p[4]);
}

void header_panel(App& app) {
  const ThemePalette p = app.palette;
  std::optional<std::filesystem::path> toggle;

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
    HeaderRow row{p, *app.loaded, playing, position, favorite, std::nullopt};
    header_star_and_facts(row);
    toggle = std::move(row.toggle_favorite);
    if (app.loaded->track) {
      sized_text(facts_line(*app.loaded->track, app.loaded->path, app.loaded->size, app.pitch), 13.0f, p[7]);
    } else {
      sized_text(" ", 13.0f, p[7]);
    }
  } else {
    if (app.loading_path) {
      sized_text(fmt::format(fmt::runtime(tr("Lade {} …", "Loading {} …")), display_name(*app.loading_path)), 20.0f,
                 p[8]);
    } else if (app.load_error) {
      sized_text(*app.load_error, 14.0f, kErrorColour);
    } else {
      sized_text(tr("Datei im Browser wählen", "Select a file in the browser"), 20.0f, p[7]);
    }
    sized_text(" ", 13.0f, p[7]);
  }

  if (app.engine && app.engine->error()) {
    sized_text(fmt::format("Audio: {}", *app.engine->error()), 14.0f, kErrorColour);
  }

  brand(app);

  if (toggle) app.config.toggle_favorite(*toggle);
}

}  // namespace qd
