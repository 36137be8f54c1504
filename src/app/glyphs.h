// Glyphs on demand and the shown form of outside text.
//
// The atlas holds the interface's own characters from the start. Every text
// that comes from outside (file and folder names, tags, paths, history and
// favourites, the filter field, error texts, release notes) is drawn through
// ShownText or the helpers below: they cut it to a bounded length and hand
// its code points to the collector. Between two frames the window adds the
// glyphs the fonts lack into a spare region of the atlas (DejaVu first, then
// an installed font that fontconfig names for the character) and uploads the
// changed rows of the font texture; one more frame then shows them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/fonts.h"

namespace qd {

// ---------------------------------------------------------------------------
// Outside text as the interface shows it.

// At most this many characters of an outside text are drawn; a cut is
// marked with "…".
inline constexpr std::size_t kShownChars = 1000;

// `text` cut to at most `max_chars` characters, "…" appended when cut. The
// view is `text` itself when it is short enough, else `storage`.
std::string_view bounded_text(std::string_view text, std::string& storage, std::size_t max_chars = kShownChars);

// An outside text about to be drawn in `font` (the current font when null):
// bounded, with its code points noted for that font.
class ShownText {
 public:
  explicit ShownText(std::string_view text, ImFont* font = nullptr, std::size_t max_chars = kShownChars);
  ShownText(const ShownText&) = delete;
  ShownText& operator=(const ShownText&) = delete;

  std::string_view view() const { return view_; }
  const char* begin() const { return view_.data(); }
  const char* end() const { return view_.data() + view_.size(); }

 private:
  std::string storage_;
  std::string_view view_;
};

// The start of a one-line text that shows in `width` points at `size`: every
// character that begins inside the width (the last one may be cut by the
// clip rectangle). At most kShownChars characters.
std::string_view fitting_prefix(const ImFont* font, float size, std::string_view text, float width);

// A text laid out in lines of at most `width` points at `size`, as ImGui
// wraps it (at blanks, a long word broken where it must, line feeds kept).
// Views into `text`; at most `max_lines` (0: no limit).
std::vector<std::string_view> wrap_lines(const ImFont* font, float size, std::string_view text, float width,
                                         std::size_t max_lines = 0);

// The text as at most `max_lines` lines of `width`, joined by line feeds;
// when more would follow, the last line ends in "…" and still fits.
std::string wrapped_text(const ImFont* font, float size, std::string_view text, float width, std::size_t max_lines);

// ---------------------------------------------------------------------------
// The collector.

// Notes the code points of `text` that `font` (the current font when null)
// lacks: they are added before the next frame. Cheap for texts whose glyphs
// are all present. Fonts that install_fonts did not make are ignored.
void note_glyphs(std::string_view text, ImFont* font = nullptr);

// The same for texts that are not on screen yet (a folder's names when it is
// listed): added after those on screen, a bounded number per frame, and only
// while the atlas has room to spare.
void note_glyphs_ahead(std::string_view text, ImFont* font);

// Whether noted code points wait to be added.
bool glyphs_pending();

// What one step of adding glyphs did.
struct GlyphStep {
  std::size_t added = 0;  // glyphs now in the atlas
  bool flushed = false;   // the spare region was emptied to make room
  bool more = false;      // noted code points are left for another step
  int rows_begin = 0;     // atlas rows whose pixels changed: [begin, end)
  int rows_end = 0;
};

// Between frames: adds the noted glyphs to their fonts, writes their pixels
// into the atlas (alpha and RGBA copies) and reports the changed rows, which
// the caller uploads to the renderer's font texture. Glyphs noted on screen
// come first; when the spare region is full it is emptied (at most once a
// second) and refilled with those. Code points that no font has are
// remembered and drawn as "�".
GlyphStep add_pending_glyphs();

// The renderer's largest texture side, in pixels; install_fonts keeps the
// atlas within it. Unset: 8192.
void set_max_texture_size(int pixels);
int max_texture_size();

// How many atlas rows install_fonts reserves for glyphs added later (tests
// make it small to reach the limits; 0 turns adding off).
void set_spare_atlas_rows(int rows);
int spare_atlas_rows();

// Whether an installed font (through fontconfig) has a glyph for `cp`.
bool fallback_font_has(char32_t cp);

// Used by install_fonts: the atlas, its fonts with their families and the
// index of the spare region's custom rectangle (-1: none). Clears what the
// collector knew about a previous atlas.
void attach_glyph_collector(ImFontAtlas* atlas, std::span<const std::pair<ImFont*, FontFamily>> fonts,
                            int spare_rect);

}  // namespace qd
