// The update window, the has-been-updated notice, the About window "Info",
// the help window's body, and the embedded texts they show. The window
// shells that open them and act on their requests are in window_shells.cpp.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/app.h"
#include "app/build_info.h"
#include "app/theme.h"
#include "i18n/i18n.h"
#include "shell/shell.h"
#include "update/update.h"

namespace qd {

// ---- embedded texts ---------------------------------------------------------

enum class EmbeddedText { Help, Changelog, LicenceAgreement, ThirdPartyLicences };

// The German or English version of an embedded text (UTF-8).
std::string_view embedded_text(EmbeddedText which, Language lang);
// The package list: lines of "name version", a TAB and an SPDX licence.
std::string_view embedded_package_list();

// The maker's website (a build setting); empty when the build names none.
std::string_view website_url();

// ---- change log and package list ---------------------------------------------

// One section of the change log: the version of its header line and its
// text lines.
using ChangelogSection = ReleaseNote;

// Splits a change log into its sections, in text order. A header line is
// "== <version> ==" (trimmed, at least 6 bytes); lines before the first
// header are ignored, leading blank lines of a section are dropped, each
// line keeps its indentation, and trailing white space of the notes goes.
std::vector<ChangelogSection> parse_changelog(std::string_view text);

// (name with version, licence) per line of the package list; lines without
// a TAB are skipped.
using PackageRow = std::pair<std::string, std::string>;
std::vector<PackageRow> package_list(std::string_view text);

// The help text of the current language with "{VERSION}" replaced.
std::string help_text_for_display();

// ---- licence files -------------------------------------------------------------

// Writes `text` as the file `name` in the settings folder (creating it):
// the file written, for the caller to open with the default program; none
// when there is no settings folder or the write fails. It waits for the
// disk: a worker's job (App::run_desktop_work).
std::optional<std::filesystem::path> write_licence_file(std::string_view name, std::string_view text);

// ---- effects of the windows, replaceable by tests ------------------------------

struct WindowHooks {
  std::function<bool(UpdateCheckJob)> start_update_check = start_update_check_worker;
  std::function<bool(DownloadJob)> start_download = start_download_worker;
  std::function<bool(ConvertJob)> start_convert = start_convert_worker;
  std::function<void(std::string_view)> open = open_with_default;
  std::function<bool()> per_user_install = is_per_user_install;
};
WindowHooks& window_hooks();

// ---- bodies ------------------------------------------------------------------------

// The colours of the update window and the notice.
inline constexpr ImU32 kAlertBodyText = IM_COL32(60, 10, 10, 255);
inline constexpr ImU32 kAlertSecondary = IM_COL32(130, 50, 50, 255);
inline constexpr ImU32 kAlertError = IM_COL32(150, 10, 10, 255);
inline constexpr ImU32 kAlertTitle = IM_COL32(120, 14, 14, 255);
inline constexpr ImU32 kAlertFill = IM_COL32(255, 222, 222, 255);
inline constexpr ImU32 kAlertStroke = IM_COL32(242, 44, 44, 255);

struct UpdateWindowRequests {
  bool install = false;
  bool later = false;
  bool skip = false;
};

// "Installiert: 0.9.7   ·   Veröffentlicht: …" (the released part only when
// the release names a date).
std::string update_installed_line(const Release& release);
// The notes shown for the release: in English `notes_en` unless it is empty,
// else `notes`.
const std::string& update_notes_text(const Release& release);

// The body of the update window. `per_user_install` decides between the
// install button and the download-page button.
void draw_update_window(const Release& release, const UpdateState& state, bool per_user_install,
                        UpdateWindowRequests& requests);

// The body of the has-been-updated notice; sets `close` on its button.
void draw_updated_notice(std::span<const ChangelogSection> sections, bool& close);

struct AboutRequests {
  bool third_party_licences = false;
  bool licence_agreement = false;
  bool help = false;
};

// The logo for a display with `pixels_per_point`: the first image at least
// ceil(96 * pixels_per_point) pixels wide, else the largest; none without
// images. `images` ascend by size.
std::optional<std::size_t> about_logo_index(std::span<const StartImage> images, float pixels_per_point);

// The body of the window "Info". `website` is the maker's website, shown as
// a link below the header; empty: no link.
void draw_about_window(bool dark, std::span<const StartImage> images, ImU32 weak_text, ImU32 strong_text,
                       std::span<const PackageRow> packages, std::string_view website, AboutRequests& requests);

// The body of the help window: the whole text in a scroll area, 12.5 points,
// palette entry 8.
void readme_window_body(const std::string& text, const ThemePalette& palette);

}  // namespace qd
