// The Info tab.
#include "app/info_tab.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bars.h"
#include "app/fonts.h"
#include "app/glyphs.h"
#include "app/icons.h"
#include "app/meter_panel.h"
#include "text/time_text.h"
#include "config/paths.h"
#include "filelist/folder.h"
#include "i18n/i18n.h"
#include "key/key.h"
#include "tempo/tempo.h"
#include "text/numeric.h"
#include "text/text.h"

namespace qd {

namespace {

constexpr const char* kSep = "  \u00b7  ";

// A bpm tag that reads as a decimal number above 0 (white space around it
// allowed).
std::optional<float> bpm_tag_value(std::string_view tag) {
  const std::string_view t = text::trim(tag);
  if (t.empty()) return std::nullopt;
  float v = 0.0f;
  // The fixed format takes no exponent, and the end check refuses leftovers: "128.5" passes, "128
  // bpm" and "1e2" do not.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", so a successful parse alone does not mean a usable
  // number.
  if (!std::isfinite(v) || !(v > 0.0f)) return std::nullopt;
  return v;
}

// Touches the bytes a to z only, so multi-byte UTF-8 characters come through unchanged whatever
// the locale.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects the extension in lower case and without its dot, as info_model prepares it. For these
// types info_kbps works the rate out from the sample format, not from the file's size.
bool is_pcm_container(std::string_view ext) {
  return ext == "wav" || ext == "aif" || ext == "caf" || ext == "wave" || ext == "aiff" || ext == "aifc";
}

// An outside text as the tab keeps it: at most kShownChars characters, so
// that a tag of megabytes is not copied every frame.
std::string shown_copy(std::string_view text) {
  std::string storage;
  const std::string_view shown = bounded_text(text, storage);
  // bounded_text returns a view either into storage, when it had to cut, or into the caller's
  // text. The first can be moved out; the second must be copied, because the result outlives the
  // view.
  return shown.data() == storage.data() ? std::move(storage) : std::string(shown);
}

// Dropping empty values here lets info_model pass every tag without testing it first; a missing
// tag simply leaves no row.
void add_row(std::vector<InfoRow>& rows, const char* label, std::string_view value) {
  if (!value.empty()) rows.push_back({label, shown_copy(value)});
}

// Tags and names can be of any length: the title, the artist line and each
// value show at most this many lines, the last ending in "…" when cut.
constexpr std::size_t kTitleLines = 3;
constexpr std::size_t kArtistLines = 2;
constexpr std::size_t kValueLines = 6;

// Text in a font and colour at the cursor, wrapped at the right edge into at
// most `max_lines` lines (0: one line, not wrapped).
void text_item(FontFamily family, float size, ImU32 col, const std::string& text, std::size_t max_lines) {
  // The font must be set before the text is measured, because wrapped_text below is given the
  // current font and size.
  FontScope fs(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  if (max_lines > 0) {
    const std::string lines = wrapped_text(ImGui::GetFont(), ImGui::GetFontSize(), text,
                                           ImGui::GetContentRegionAvail().x, max_lines);
    // Notes the wrapped lines and not the full text, so a tail that was cut off asks for no
    // glyphs.
    note_glyphs(lines);
    ImGui::TextUnformatted(lines.c_str(), lines.c_str() + lines.size());
  } else {
    // Must stay alive until the text is drawn: its begin and end may point into its own storage.
    // Its constructor does the noting that the other branch does by hand.
    const ShownText shown(text);
    ImGui::TextUnformatted(shown.begin(), shown.end());
  }
  ImGui::PopStyleColor();
}

// One grid row: label, value.
void info_grid_row(const App& app, const InfoRow& row) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  text_item(FontFamily::Proportional, 12.0f, app.palette[7], row.label, 0);
  ImGui::TableSetColumnIndex(1);
  text_item(FontFamily::Proportional, 13.0f, app.palette[8], row.value, kValueLines);
}

void info_panel(const App& app, const InfoModel& m) {
  // This push and the cell padding further down are undone together by the one PopStyleVar(2) at
  // the end, so an early return between them would leave the style stack unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3.0f));
  if (m.favorite) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Reserves a 16-point square for the star, which is painted at its middle with radius 6 and
    // takes no layout space itself. SameLine then starts the title beside it, and the title wraps
    // in the width that is left.
    ImGui::Dummy(ImVec2(16.0f, 16.0f));
    paint_star(ImGui::GetWindowDrawList(), p.x + 8.0f, p.y + 8.0f, 6.0f, app.palette[4], true);
    ImGui::SameLine();
  }
  text_item(FontFamily::Proportional, 16.0f, app.palette[8], m.title, kTitleLines);
  if (!m.artist_line.empty()) {
    std::string line;
    for (const std::string& part : m.artist_line) {
      // Testing the joined line works as a test for the first part because info_nonempty_tags
      // never returns an empty part.
      if (!line.empty()) line += kSep;
      line += part;
    }
    text_item(FontFamily::Proportional, 13.0f, app.palette[7], line, kArtistLines);
  }
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 1.0f);  // 4 pixels with the item spacing
  // Pushed before BeginTable, which takes the padding over for the whole table.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7.0f, 1.5f));
  if (ImGui::BeginTable("info_grid", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    // The label column fits its widest label and the value column takes the rest; that rest is the
    // width at which text_item wraps the values.
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const InfoRow& row : m.rows) info_grid_row(app, row);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar(2);
}

}  // namespace

// The order here, artist before album, is the order on the line under the title. Null means the
// file has no tags and gives an empty list, so that line is left out.
std::vector<std::string> info_nonempty_tags(const TrackMeta* meta) {
  std::vector<std::string> out;
  if (meta == nullptr) return out;
  if (!meta->artist.empty()) out.push_back(shown_copy(meta->artist));
  if (!meta->album.empty()) out.push_back(shown_copy(meta->album));
  return out;
}

// The limits are inclusive and tested from the top: 0.1 gives the first text, 0.05 the second,
// 0.03 the last. A NaN fails both comparisons and also ends at the last.
const char* key_confidence(float gap) {
  if (gap >= 0.1f) return "ziemlich sicher";
  if (gap >= 0.04f) return "wahrscheinlich";
  return "unsicher";
}

std::string computed_key_text(const std::optional<Analysis>& analysis) {
  // No analysis at all means that it is still to come, while an analysis without a key means that
  // it ran and found none; the two must stay distinct for the reader.
  if (!analysis) return tr("wird berechnet \u2026", "calculating \u2026");
  if (!analysis->key) return tr("nicht bestimmbar", "not detectable");
  const KeyResult& k = *analysis->key;
  // The format string is picked at run time by language, so the compiler cannot check it: both
  // versions need the same four placeholders in the same order, and one too many would make fmt
  // throw.
  return fmt::format(fmt::runtime(tr("{}  \u00b7  Camelot {}  \u00b7  verwandt {}  \u00b7  {}  (berechnet)",
                                     "{}  \u00b7  Camelot {}  \u00b7  relative {}  \u00b7  {}  (calculated)")),
                     k.label(), k.camelot(), k.relative_label(), key_confidence(k.gap));
}

std::optional<std::string> tuning_text(const std::optional<Analysis>& analysis) {
  if (!analysis || !analysis->key) return std::nullopt;
  const float c = analysis->key->tuning_cents;
  // Deviations under 8 cents in either direction give no row. Written as a negated comparison, the
  // test also rejects NaN.
  if (!(std::fabs(c) >= 8.0f)) return std::nullopt;
  // 1200 cents make an octave, which doubles the frequency: 20 cents give 440 * 2^(20/1200), about
  // 445.1 Hz.
  const double a = 440.0 * std::pow(2.0, static_cast<double>(c) / 1200.0);
  return fmt::format("{} Cent  (A = {} Hz)", fixed_text(c, 0, true), fixed_text(a, 1));
}

std::string computed_tempo_text(const std::optional<Analysis>& analysis) {
  if (!analysis) return tr("wird berechnet \u2026", "calculating \u2026");
  // The same two cases as in computed_key_text: not analysed yet, or analysed without a result.
  if (!analysis->tempo) return tr("nicht bestimmbar", "not detectable");
  return fmt::format(fmt::runtime(tr("{} BPM  (oder {})  (berechnet)", "{} BPM  (or {})  (calculated)")),
                     fixed_text(analysis->tempo->bpm, 0), fixed_text(analysis->tempo->alt, 0));
}

std::optional<std::uint64_t> info_kbps(std::string_view ext, std::uint32_t rate, std::size_t channels,
                                       std::optional<std::uint32_t> bits, std::uint64_t file_size, double duration) {
  if (is_pcm_container(ext)) {
    if (!bits) return std::nullopt;
    // Widening the rate first keeps the whole product in 64 bits. For 44100 Hz, 16 bits and 2
    // channels this is 176400 bytes per second, and dividing by 125 bytes per kilobit gives 1411.
    const std::uint64_t bytes_per_s = static_cast<std::uint64_t>(rate) * *bits * channels / 8;
    return bytes_per_s / 125;
  }
  // Other formats get the average over the whole file, whatever else it holds besides sound:
  // 8,000,000 bytes in 200 seconds make 320 kbit/s. A duration of zero or NaN gives no value
  // instead of a division by it.
  if (!(duration > 0.0)) return std::nullopt;
  return round_to<std::uint64_t>(static_cast<double>(file_size) * 8.0 / duration / 1000.0);
}

std::string info_format_line(std::string_view ext, bool lossy, std::uint32_t rate, std::size_t channels,
                             std::optional<std::uint32_t> bits, std::uint64_t file_size, double duration) {
  std::string chans;
  if (channels == 1) {
    chans = "Mono";
  } else if (channels == 2) {
    chans = "Stereo";
  } else {
    chans = fmt::format(fmt::runtime(tr("{} Kan\u00e4le", "{} channels")), channels);
  }
  // The optional parts carry their own leading separator, so leaving one out leaves no stray dot
  // in the line.
  const std::string bit_text = bits ? fmt::format("  \u00b7  {} Bit", *bits) : std::string();
  const auto kbps = info_kbps(ext, rate, channels, bits, file_size, duration);
  const std::string kbps_text = kbps ? fmt::format("  \u00b7  {} kbit/s", *kbps) : std::string();
  return fmt::format("{} ({})  \u00b7  {} Hz  \u00b7  {}{}{}", ascii_upper(ext),
                     lossy ? "verlustbehaftet" : "verlustfrei", rate, chans, bit_text, kbps_text);
}

// Collects everything the tab shows as plain text, without drawing. draw_info_tab calls it anew
// for each drawing, so a finished analysis or a changed favourite appears without any
// notification, and the work done here recurs each time.
std::optional<InfoModel> info_model(const App& app) {
  if (!app.loaded) return std::nullopt;
  const LoadedFile& lf = *app.loaded;
  const TrackMeta* meta = lf.meta ? &*lf.meta : nullptr;
  // An empty set of tags stands in for missing ones, so the rows below need no null checks;
  // static, it is built once and outlives the reference.
  static const TrackMeta kNoTags;
  const TrackMeta& tags = meta != nullptr ? *meta : kNoTags;

  // The name is split into stem and extension as raw bytes and only then made valid UTF-8, since a
  // file name need not be valid.
  const std::string file_name_bytes = lf.path.filename().native();
  const std::string stem = text::utf8_lossy(file_stem_bytes(file_name_bytes));
  // Lower case is needed for the comparison in is_pcm_container; info_format_line turns it back
  // into capitals for display.
  const std::string ext = text::to_lower(text::utf8_lossy(file_extension_bytes(file_name_bytes)));

  InfoModel m;
  m.title = shown_copy(!tags.title.empty() ? std::string_view(tags.title) : std::string_view(stem));
  for (const auto& fav : app.config.favorites) {
    if (paths_equal(lf.path, fav)) {
      m.favorite = true;
      break;
    }
  }
  m.artist_line = info_nonempty_tags(meta);

  std::vector<InfoRow>& rows = m.rows;
  const char* key_label_text = tr("Tonart", "Key");
  if (!tags.key.empty()) {
    const ParsedKey pk = parse_key(tags.key);
    // A tag that parses as a key is shown in the program's own notation; anything else appears as
    // it was written.
    const std::string name = pk.is_key() ? key_label(pk.pitch_class, pk.mode == KeyMode::Minor) : tags.key;
    add_row(rows, key_label_text, fmt::format(fmt::runtime(tr("{}  (Tag)", "{}  (tag)")), name));
  }
  if (const auto from_name = key_label_from_text(stem)) {
    add_row(rows, key_label_text, fmt::format(fmt::runtime(tr("{}  (Dateiname)", "{}  (file name)")), *from_name));
  }
  // Up to three key rows can stand together, from the tag, the file name and the analysis, so that
  // they can be compared. The last is never empty and always appears.
  add_row(rows, key_label_text, computed_key_text(app.loaded_analysis));
  if (auto tuning = tuning_text(app.loaded_analysis)) add_row(rows, tr("Stimmung", "Tuning"), std::move(*tuning));
  // A tag that is not a plain positive number gives no row here, unlike the key tag, which falls
  // back to its raw text.
  if (const auto bpm = bpm_tag_value(tags.bpm)) {
    add_row(rows, "Tempo", fmt::format(fmt::runtime(tr("{} BPM  (Tag)", "{} BPM  (tag)")), fixed_text(*bpm, 0)));
  }
  if (const auto bpm = bpm_from_name(stem)) {
    add_row(rows, "Tempo",
            fmt::format(fmt::runtime(tr("{} BPM  (Dateiname)", "{} BPM  (file name)")), fixed_text(*bpm, 0)));
  }
  add_row(rows, "Tempo", computed_tempo_text(app.loaded_analysis));
  add_row(rows, tr("Interpret", "Artist"), tags.artist);
  add_row(rows, "Album", tags.album);
  add_row(rows, tr("Jahr", "Year"), tags.year);
  add_row(rows, tr("Nr.", "No."), tags.track);
  add_row(rows, "Genre", tags.genre);
  add_row(rows, tr("Kommentar", "Comment"), tags.comment);
  add_row(rows, "Cues", tags.cues);
  add_row(rows, "Originator", tags.originator);
  add_row(rows, "Originator Ref.", tags.originator_ref);
  add_row(rows, tr("Ursprungszeit", "Origination time"), tags.origin_time);

  // A loaded file may have no decoded track. Rate, channels and duration are then 0 and the bit
  // depth is unset, which also makes info_kbps return nothing.
  const DecodedTrack* track = lf.track.get();
  const std::uint32_t rate = track != nullptr ? track->sample_rate : 0;
  const std::size_t channels = track != nullptr ? track->channels : 0;
  const std::optional<std::uint32_t> bits = track != nullptr ? track->bits_per_sample : std::nullopt;
  // A rate of 0 is replaced by 1 to avoid dividing by zero; 441000 frames at 44100 Hz give 10
  // seconds.
  const double duration =
      track != nullptr ? static_cast<double>(track->frames()) / static_cast<double>(rate > 0 ? rate : 1) : 0.0;
  add_row(rows, "Format", info_format_line(ext, is_lossy_file_name(lf.path), rate, channels, bits, lf.size, duration));
  add_row(rows, tr("Dauer", "Duration"), length_text(duration) + kSep + size_text(lf.size));
  add_row(rows, tr("Ge\u00e4ndert", "Modified"), file_entry_from_dir_entry(lf.path).modified);
  // A bare file name has no parent path and therefore gets no folder row.
  if (lf.path.has_parent_path()) add_row(rows, tr("Ordner", "Folder"), text::utf8_lossy(lf.path.parent_path().native()));
  add_row(rows, tr("Datei", "File"), text::utf8_lossy(file_name_bytes));
  return m;
}

void draw_info_tab(App& app, ImVec2 p0, ImVec2 p1) {
  const std::optional<InfoModel> model = info_model(app);
  if (!model) {
    // Returns before anything is pushed or begun, so there is nothing to undo on this path.
    draw_no_file(app, ImGui::GetWindowDrawList(), p0, p1);
    return;
  }
  ImGui::SetCursorScreenPos(p0);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // The floor of one point matters because ImGui reads a child size of 0 as all the space left and
  // a negative one as a distance from the far edge.
  if (ImGui::BeginChild("info", ImVec2(std::max(p1.x - p0.x, 1.0f), std::max(p1.y - p0.y, 1.0f)), false)) {
    info_panel(app, *model);
  }
  // EndChild has to follow BeginChild even when that returned false, so it stands outside the
  // branch.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace qd
