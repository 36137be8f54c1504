// The update check's start, the bodies of the update window, the
// has-been-updated notice and the window "Info", and the texts they read.
#include "app/update_windows.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "app/fonts.h"
#include "app/glyphs.h"
#include "config/atomic_file.h"
#include "config/config.h"
#include "text/text.h"

namespace qd {

// One set of hooks for the whole program, built on first use. Callers get a reference to it, so a
// hook replaced through it takes effect for the calls made afterwards, such as starting the check
// or opening a page.
WindowHooks& window_hooks() {
  static WindowHooks hooks;
  return hooks;
}

// ---- update check -------------------------------------------------------------

void start_update_check(App& app, bool manual) {
  // One job at a time: a second check would overwrite the state of the one that is running or of a
  // download. From the other states, a failed one included, a new check may start.
  if (app.update_state.kind == UpdateState::Kind::Checking ||
      app.update_state.kind == UpdateState::Kind::Downloading) {
    return;
  }
  // Nothing to ask: the automatic check stays silent, a manual one says so.
  if (!has_update_server()) {
    if (manual) app.status = no_update_server_text();
    return;
  }
  // Moved out rather than copied; the next line gives app.update_state a new value at once, so the
  // moved-from one is not read.
  UpdateState before = std::move(app.update_state);
  app.update_state = UpdateState{UpdateState::Kind::Checking, {}};
  // A refused thread would leave the state at Checking for good and block
  // every later check: go back to what was shown before.
  if (!window_hooks().start_update_check(UpdateCheckJob{manual, app.tx, app.repaint})) {
    app.update_state = std::move(before);
  }
}

// ---- texts ----------------------------------------------------------------------

namespace {

// Splits at line feeds, dropping a carriage return before each; a final
// line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the caller's text and must not outlive it. "a\r\n\nb" gives "a", an
  // empty line and "b"; empty text gives no lines at all.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // After the last line end equals the size, so start passes it and the loop stops.
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Reads sections that begin with a heading such as "== 1.2 ==" and collects the lines below as its
// notes. Lines before the first heading are dropped, as are blank lines at the start and end of a
// section; blank lines in between stay. Sections keep the order of the text.
std::vector<ChangelogSection> parse_changelog(std::string_view text) {
  std::vector<ChangelogSection> sections;
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = text::trim(line);
    // The minimum of 6 keeps the opening and closing marks from sharing a character. "== ==" has
    // only 5 and would pass both comparisons, and its size less 6 would wrap around to a huge
    // number.
    if (t.size() >= 6 && t.substr(0, 3) == "== " && t.substr(t.size() - 3) == " ==") {
      // The two marks take 3 characters each: "== 1.2 ==" has 9, so the 3 from position 3 on are
      // the version, "1.2".
      sections.push_back(ChangelogSection{std::string(text::trim(t.substr(3, t.size() - 6))), {}});
      continue;
    }
    if (sections.empty()) continue;
    std::string& notes = sections.back().notes;
    if (t.empty() && notes.empty()) continue;
    // Only the end of the line is trimmed, so the indentation of lists is kept.
    notes += text::trim_end(line);
    notes += '\n';
  }
  // The trimmed length is worked out before resize changes the string, and trim_end only shortens
  // the end, so cutting to that length is enough.
  for (ChangelogSection& s : sections) s.notes.resize(text::trim_end(s.notes).size());
  return sections;
}

// Splits at the first tab only: "a\tb\tc" gives "a" and "b\tc". Lines without a tab are skipped.
std::vector<PackageRow> package_list(std::string_view text) {
  std::vector<PackageRow> rows;
  for (std::string_view line : split_lines(text)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    rows.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
  return rows;
}

// ---- licence files ----------------------------------------------------------

std::optional<std::filesystem::path> write_licence_file(std::string_view name, std::string_view text) {
  // Without a configuration directory there is no place to write to, and the caller gets no path,
  // just as when the write fails. A returned path therefore means that the write reported success.
  const std::optional<std::filesystem::path> dir = config_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // This form reports errors through ec instead of throwing. The code is not examined; the result
  // of the write below decides.
  std::filesystem::create_directories(*dir, ec);
  std::filesystem::path file = *dir / std::filesystem::path(std::string(name));
  if (!write_file_atomic(file, text)) return std::nullopt;
  return file;
}

// ---- shared look of the alert bodies -------------------------------------------

namespace {

constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kButtonFill = IM_COL32(242, 44, 44, 255);
constexpr ImU32 kButtonHovered = IM_COL32(200, 30, 30, 255);
constexpr ImU32 kButtonPressed = IM_COL32(160, 20, 20, 255);

// Text in one colour and size, wrapped at the body's width. It may hold
// outside text (a version, an error): it is bounded and its glyphs collected.
void label(const std::string& s, float size, ImU32 colour, FontFamily family = FontFamily::Proportional) {
  FontScope f(family, size);
  const ShownText shown(s);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Unformatted, so a percent sign in the text is shown as it is and not read as a format.
  ImGui::TextUnformatted(shown.begin(), shown.end());
  ImGui::PopStyleColor();
}

// ImGui adds its item spacing around the empty item, so the visible gap is larger than `points`.
void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// Reserves the body's width without taking a line, and wraps text there.
class BodyWidth {
 public:
  // The empty item makes the content at least `width` wide, which matters to a window that sizes
  // itself to its content; putting the cursor back lets the first real item start in the same
  // place. The wrap position counts from the window's left edge like the cursor: a start of 8 and
  // a width of 420 wrap at 428.
  explicit BodyWidth(float width) {
    const ImVec2 start = ImGui::GetCursorPos();
    ImGui::Dummy(ImVec2(width, 0.0f));
    ImGui::SetCursorPos(start);
    ImGui::PushTextWrapPos(start.x + width);
  }
  ~BodyWidth() { ImGui::PopTextWrapPos(); }
  BodyWidth(const BodyWidth&) = delete;
  BodyWidth& operator=(const BodyWidth&) = delete;
};

// Red buttons with white text for the lifetime of the object.
class AlertButtons {
 public:
  AlertButtons() {
    ImGui::PushStyleColor(ImGuiCol_Button, kButtonFill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kButtonHovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, kButtonPressed);
    ImGui::PushStyleColor(ImGuiCol_Text, kWhite);
  }
  // Must match the number of colours pushed in the constructor.
  ~AlertButtons() { ImGui::PopStyleColor(4); }
  AlertButtons(const AlertButtons&) = delete;
  AlertButtons& operator=(const AlertButtons&) = delete;
};

// Release notes come from the update server: at most this many characters
// are shown.
constexpr std::size_t kNotesChars = 20000;

// A vertical scroll area as high as its content needs, at most `max_height`,
// holding `text` wrapped at its width. Only the lines in view are drawn.
void scrolled_text(const char* id, const std::string& text, float width, float max_height, ImU32 colour) {
  // The wrapped lines are views, so the string behind them is declared here and lives until the
  // last line is drawn.
  std::string storage;
  const std::string_view shown = bounded_text(text, storage, kNotesChars);
  // Wrapped beside the scroll bar's room, so the lines fit with or without it.
  const std::vector<std::string_view> lines =
      wrap_lines(ImGui::GetFont(), ImGui::GetFontSize(), shown, width - ImGui::GetStyle().ScrollbarSize);
  const float line = ImGui::GetTextLineHeight();
  const float pad = ImGui::GetStyle().WindowPadding.y * 2.0f;
  // Five lines of 16 points with a padding of 8 above and below need 5 * 16 + 16 = 96. Twenty
  // lines would need 336 and are held to max_height, and the rest is scrolled.
  const float height = std::min(line * static_cast<float>(lines.size()) + pad, max_height);
  ImGui::BeginChild(id, ImVec2(width, height), false);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // The clipper is told that each row is exactly `line` high, and the height above counts the same
  // way. Vertical spacing between the items would make the rows taller than that and shift them.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(lines.size()), line);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const std::string_view l = lines[static_cast<std::size_t>(i)];
      // Done only for the rows the clipper asks for, so long notes cost no more than the part in
      // view.
      note_glyphs(l);
      ImGui::TextUnformatted(l.data(), l.data() + l.size());
    }
  }
  clipper.End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::EndChild();
}

// A turning arc as high as a line of text.
void spinner(ImU32 colour) {
  const float h = ImGui::GetTextLineHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(h, h));
  const ImVec2 c(p.x + h * 0.5f, p.y + h * 0.5f);
  const float r = h * 0.38f;
  // Six radians a second make a full turn in about 1.05 seconds. The remainder is taken in double
  // before the cast to float, so the motion stays smooth however long the program has been
  // running.
  const float a0 = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2.0 * 3.14159265358979));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // 4.2 radians are about 240 degrees, so a gap stays open and the turning can be seen.
  dl->PathArcTo(c, r, a0, a0 + 4.2f, 24);
  dl->PathStroke(colour, 0, 2.0f);
}

}  // namespace

// ---- update window ------------------------------------------------------------------

std::string update_installed_line(const Release& release) {
  // Stays empty when the release has no date, and the line then ends after the version.
  std::string released;
  if (!release.released.empty()) {
    released = fmt::format(fmt::runtime(tr("   ·   Veröffentlicht: {}", "   ·   Released: {}")),
                           release.released);
  }
  return fmt::format(fmt::runtime(tr("Installiert: {}{}", "Installed: {}{}")), kRunningVersion, released);
}

// English notes are used only when the interface is English and they exist; otherwise the general
// notes are shown, whatever the language. The reference points into `release` and is valid only as
// long as that is.
const std::string& update_notes_text(const Release& release) {
  if (ui_language() == Language::English && !release.notes_en.empty()) return release.notes_en;
  return release.notes;
}

void draw_update_window(const Release& release, const UpdateState& state, bool per_user_install,
                        UpdateWindowRequests& requests) {
  // The choices install, later and skip are only noted in `requests` for the caller to act on;
  // nothing here sets them back to false. The download page is the exception and is opened
  // directly through the hook.
  constexpr float kWidth = 420.0f;
  BodyWidth body(kWidth);
  ImGui::PushStyleColor(ImGuiCol_Text, kAlertBodyText);

  label(fmt::format(fmt::runtime(tr("quillendrift {} ist verfügbar", "quillendrift {} is available")),
                    release.version),
        16.0f, kAlertBodyText);
  label(update_installed_line(release), 12.0f, kAlertSecondary);

  const std::string& notes = update_notes_text(release);
  if (!notes.empty()) {
    space(8.0f);
    scrolled_text("notes", notes, kWidth, 180.0f, kAlertBodyText);
  }
  space(10.0f);

  if (state.kind == UpdateState::Kind::Downloading) {
    spinner(kAlertSecondary);
    ImGui::SameLine();
    label(tr("Installer wird geladen und geprüft …", "Downloading and verifying the installer …"),
          ImGui::GetFontSize(), kAlertSecondary);
  } else if (state.kind == UpdateState::Kind::Failed) {
    label("⚠ " + state.error, ImGui::GetFontSize(), kAlertError);
  }
  space(6.0f);

  {
    AlertButtons look;
    ImGui::PushID("update_window_buttons");
    if (per_user_install) {
      // Keeps a second install from being requested while the first download runs. The other two
      // buttons stay usable.
      ImGui::BeginDisabled(state.kind == UpdateState::Kind::Downloading);
      // ImGui takes the id from the part starting at ###, so the button remains the same item when
      // the language, and with it the visible text, changes.
      if (ImGui::Button(tr("Jetzt installieren###install", "Install now###install"))) requests.install = true;
      ImGui::EndDisabled();
    } else if (ImGui::Button(tr("Download-Seite öffnen###page", "Open download page###page"))) {
      window_hooks().open(download_page_url());
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Später###later", "Later###later"))) requests.later = true;
    ImGui::SameLine();
    if (ImGui::Button(tr("Diese Version überspringen###skip", "Skip this version###skip"))) requests.skip = true;
    ImGui::PopID();
  }

  if (per_user_install) {
    label(tr("Das Programm schliesst sich, der Installer startet und aktualisiert die vorhandene Installation.",
             "The program closes, the installer starts and updates the existing installation."),
          12.0f, kAlertSecondary);
  }
  ImGui::PopStyleColor();
}

// ---- has-been-updated notice -----------------------------------------------------

void draw_updated_notice(std::span<const ChangelogSection> sections, bool& close) {
  constexpr float kWidth = 440.0f;
  BodyWidth body(kWidth);
  ImGui::PushStyleColor(ImGuiCol_Text, kAlertBodyText);
  label(tr("quillendrift wurde aktualisiert.", "quillendrift has been updated."), 13.0f, kAlertSecondary);
  space(6.0f);

  // As high as the entries need, at most 300 points.
  float content = 0.0f;
  {
    FontScope f(FontFamily::Proportional, 15.0f);
    // Headings are measured in the 15 point font in which they are drawn below. This sum has to
    // follow the drawing loop: heading, notes, an 8 point space, and the item spacing after each.
    content += ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(sections.size());
  }
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  for (const ChangelogSection& s : sections) {
    content += ImGui::CalcTextSize(s.notes.c_str(), s.notes.c_str() + s.notes.size(), false, kWidth).y + spacing;
    content += 8.0f + spacing;
  }
  const float pad = ImGui::GetStyle().WindowPadding.y * 2.0f;
  ImGui::BeginChild("entries", ImVec2(kWidth, std::min(content + pad, 300.0f)), false);
  // The wrap position set by BodyWidth belongs to the outer window. The child needs its own, taken
  // from the room it really has, which is less when a scroll bar is shown.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    label(fmt::format("Version {}", sections[i].version), 15.0f, kAlertBodyText);
    label(sections[i].notes, ImGui::GetFontSize(), kAlertBodyText);
    space(8.0f);
    ImGui::PopID();
  }
  ImGui::PopTextWrapPos();
  // ImGui wants EndChild after each BeginChild, whatever that one returned.
  ImGui::EndChild();

  space(4.0f);
  {
    AlertButtons look;
    if (ImGui::Button(tr("Schließen###close", "Close###close"))) close = true;
  }
  ImGui::PopStyleColor();
}

// ---- About window ----------------------------------------------------------------------

std::optional<std::size_t> about_logo_index(std::span<const StartImage> images, float pixels_per_point) {
  if (images.empty()) return std::nullopt;
  // The logo is 96 points wide, so a scale of 1.5 needs 144 pixels. Of images 64, 128 and 256 wide
  // the last is chosen, being the first that is wide enough. The images must be listed from small
  // to large for this to find the smallest fit. If none is wide enough the last is used and
  // enlarged.
  const float needed = std::ceil(96.0f * pixels_per_point);
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].size[0] >= needed) return i;
  }
  return images.size() - 1;
}

namespace {

// The product name in the display font: "quille" in the theme's colour,
// "ndrift" in red, with no gap between them.
void wordmark(bool dark) {
  label("quille", 34.0f, dark ? IM_COL32(255, 255, 255, 255) : IM_COL32(25, 25, 25, 255), FontFamily::Brand);
  ImGui::SameLine(0.0f, 0.0f);
  label("ndrift", 34.0f, IM_COL32(242, 44, 44, 255), FontFamily::Brand);
}

// A text that opens `url` when clicked, underlined while hovered. The text
// comes from the build: it is painted over an item with a fixed id.
void link(const std::string& url, float size) {
  FontScope f(FontFamily::Proportional, size);
  const ImU32 colour = ImGui::GetColorU32(ImGuiCol_ButtonHovered);
  const char* begin = url.c_str();
  const char* end = begin + url.size();
  const ImVec2 extent = ImGui::CalcTextSize(begin, end, false);
  // ImGui does not accept an invisible button of zero size, hence the lower bound of 1 for each
  // side.
  const bool clicked = ImGui::InvisibleButton("###website", ImVec2(std::max(extent.x, 1.0f), std::max(extent.y, 1.0f)));
  // The text and the underline are painted at the item's own rectangle, so what is seen and what
  // can be clicked coincide.
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddText(a, colour, begin, end);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, colour, 1.0f);
  }
  if (clicked) window_hooks().open(url);
}

}  // namespace

void draw_about_window(bool dark, std::span<const StartImage> images, ImU32 weak_text, ImU32 strong_text,
                       std::span<const PackageRow> packages, std::string_view website, AboutRequests& requests) {
  constexpr float kWidth = 520.0f;
  BodyWidth body(kWidth);

  // Header row: the logo, and beside it the wordmark, version and subtitle.
  const float ppp = ImGui::GetIO().DisplayFramebufferScale.x;
  // A scale of 0 or less counts as 1. The index is tested before it is used, since an empty image
  // list gives none; without a texture an empty item of the same size keeps the header's layout.
  if (const auto i = about_logo_index(images, ppp > 0.0f ? ppp : 1.0f); i && images[*i].texture != nullptr) {
    ImGui::Image(images[*i].texture, ImVec2(96.0f, 96.0f));
  } else {
    ImGui::Dummy(ImVec2(96.0f, 96.0f));
  }
  ImGui::SameLine();
  // The group makes the three lines count as one item beside the logo, so what follows starts
  // below the taller of the two.
  ImGui::BeginGroup();
  ImGui::PushID("about_header");
  wordmark(dark);
  label(fmt::format("Version {}  ·  Build {}", kRunningVersion, build_id()), 14.0f, strong_text);
  label(tr("Sample-Player und -Browser für Linux", "Sample player and browser for Linux"), 13.0f,
        weak_text);
  ImGui::PopID();
  ImGui::EndGroup();

  space(8.0f);
  // A build without a website shows no link rather than one that leads
  // nowhere.
  if (!website.empty()) {
    link(std::string(website), 13.0f);
    space(8.0f);
  }

  label(tr("quillendrift enthält freie Software anderer Autoren: Dear ImGui (MIT), SDL2 (Zlib),\n"
           "FFmpeg (LGPL/GPL), libFLAC, libvorbis/libogg (BSD), LAME für MP3 (LGPL, getrennt geladen).\n"
           "Schriften: DejaVu (Bitstream Vera), Lobster (SIL Open Font License 1.1).",
           "quillendrift contains free software by other authors: Dear ImGui (MIT), SDL2 (Zlib),\n"
           "FFmpeg (LGPL/GPL), libFLAC, libvorbis/libogg (BSD), LAME for MP3 (LGPL, loaded separately).\n"
           "Fonts: DejaVu (Bitstream Vera), Lobster (SIL Open Font License 1.1)."),
        12.0f, weak_text);
  space(8.0f);

  // The id comes from ###packages alone, so the section stays open or closed when the count or the
  // language changes.
  const std::string title =
      fmt::format(fmt::runtime(tr("Verwendete Pakete ({})###packages", "Packages used ({})###packages")), packages.size());
  if (ImGui::CollapsingHeader(title.c_str())) {
    FontScope f(FontFamily::Proportional, 11.0f);
    const float row = ImGui::GetTextLineHeightWithSpacing();
    const float pad = ImGui::GetStyle().WindowPadding.y * 2.0f;
    // Rows include the item spacing here, unlike in scrolled_text, so the clipper below is given
    // the same `row`. The list grows with its content up to 180 points and scrolls beyond that.
    const float height = std::min(row * static_cast<float>(packages.size()) + pad, 180.0f);
    ImGui::BeginChild("package_rows", ImVec2(kWidth, height), false);
    ImGui::PushStyleColor(ImGuiCol_Text, weak_text);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(packages.size()), row);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const PackageRow& p = packages[static_cast<std::size_t>(i)];
        const std::string line = fmt::format("{}   —   {}", p.first, p.second);
        ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
      }
    }
    ImGui::PopStyleColor();
    ImGui::EndChild();
  }
  space(8.0f);

  ImGui::PushID("about_buttons");
  // The three buttons only set a flag in `requests`; opening the text or the help is left to the
  // caller.
  if (ImGui::Button(tr("Lizenztexte Dritter öffnen###third_party", "Open third-party licenses###third_party"))) {
    requests.third_party_licences = true;
  }
  ImGui::SameLine();
  if (ImGui::Button(tr("Lizenzvertrag (EULA) öffnen###eula", "Open license agreement (EULA)###eula"))) {
    requests.licence_agreement = true;
  }
  ImGui::SameLine();
  if (ImGui::Button(tr("Hilfe / README###help", "Help / README###help"))) requests.help = true;
  ImGui::PopID();
}

}  // namespace qd
