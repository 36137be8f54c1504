#include "app/glyphs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fontconfig/fontconfig.h>
#include <imgui_internal.h>
// stb_rect_pack before stb_truetype, so that the packer's rectangle is complete.
#include <stb/stb_rect_pack.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "app/assets.h"

namespace qd {

// ---------------------------------------------------------------------------
// Outside text as the interface shows it.

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The byte length of the first `n` code points of `s` (all of it when
// shorter), counting as ImGui decodes: a lead byte and its continuation bytes.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return i;
      ++chars;
    }
  }
  return s.size();
}

// One character's bytes at `p` as ImGui decodes them (at least one).
std::size_t char_bytes(const char* p, const char* end) {
  unsigned int c = 0;
  return static_cast<std::size_t>(std::max(1, ImTextCharFromUtf8(&c, p, end)));
}

float text_width(const ImFont* font, float size, std::string_view s) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
}

}  // namespace

std::string_view bounded_text(std::string_view text, std::string& storage, std::size_t max_chars) {
  if (text.size() <= max_chars) return text;  // never more characters than bytes
  const std::size_t cut = prefix_bytes(text, max_chars);
  if (cut == text.size()) return text;
  storage.assign(text.substr(0, cut));
  storage += kEllipsis;
  return storage;
}

ShownText::ShownText(std::string_view text, ImFont* font, std::size_t max_chars)
    : view_(bounded_text(text, storage_, max_chars)) {
  note_glyphs(view_, font);
}

std::string_view fitting_prefix(const ImFont* font, float size, std::string_view text, float width) {
  if (font == nullptr || !(width > 0.0f)) return {};
  const std::string_view part = text.substr(0, prefix_bytes(text, kShownChars));
  const char* begin = part.data();
  const char* end = begin + part.size();
  const char* rest = end;
  font->CalcTextSizeA(size, width, 0.0f, begin, end, &rest);
  if (rest < end) rest += char_bytes(rest, end);  // the character the clip rectangle cuts
  return text.substr(0, static_cast<std::size_t>(std::min(rest, end) - begin));
}

std::vector<std::string_view> wrap_lines(const ImFont* font, float size, std::string_view text, float width,
                                         std::size_t max_lines) {
  std::vector<std::string_view> lines;
  if (font == nullptr) return lines;
  const float scale = size / font->FontSize;
  const float wrap = std::max(width, 1.0f);
  const char* const text_end = text.data() + text.size();
  const char* s = text.data();
  while (s < text_end && (max_lines == 0 || lines.size() < max_lines)) {
    const char* para_end = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(text_end - s)));
    if (para_end == nullptr) para_end = text_end;
    if (s == para_end) {
      lines.emplace_back(s, 0);  // an empty line
    }
    while (s < para_end && (max_lines == 0 || lines.size() < max_lines)) {
      const char* eol = font->CalcWordWrapPositionA(scale, s, para_end, wrap);
      if (eol <= s) eol = s + char_bytes(s, para_end);  // too narrow for anything: one character
      eol = std::min(eol, para_end);
      const char* line_end = eol;
      while (line_end > s && (line_end[-1] == ' ' || line_end[-1] == '\t')) --line_end;
      lines.emplace_back(s, static_cast<std::size_t>(line_end - s));
      s = eol;
      while (s < para_end && (*s == ' ' || *s == '\t')) ++s;  // a wrapped line starts after its blanks
    }
    if (para_end < text_end && (max_lines == 0 || lines.size() < max_lines)) {
      s = para_end + 1;
      if (s == text_end) lines.emplace_back(s, 0);
    } else {
      s = para_end;
    }
  }
  return lines;
}

std::string wrapped_text(const ImFont* font, float size, std::string_view text, float width, std::size_t max_lines) {
  std::string storage;
  const std::string_view shown = bounded_text(text, storage, kShownChars);
  const bool cut_already = shown.size() != text.size();
  // One line more than allowed tells whether anything follows.
  std::vector<std::string_view> lines = wrap_lines(font, size, shown, width, max_lines + 1);
  const bool more = lines.size() > max_lines || cut_already;
  if (lines.size() > max_lines) lines.resize(max_lines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    std::string_view line = lines[i];
    if (more && i + 1 == lines.size()) {
      // The last line shortened until it fits with the ellipsis.
      if (line.size() >= kEllipsis.size() && line.substr(line.size() - kEllipsis.size()) == kEllipsis) {
        line.remove_suffix(kEllipsis.size());
      }
      const float ellipsis = font != nullptr ? text_width(font, size, kEllipsis) : 0.0f;
      while (!line.empty() && font != nullptr && text_width(font, size, line) + ellipsis > width) {
        std::size_t back = line.size() - 1;
        while (back > 0 && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80) --back;
        line = line.substr(0, back);
      }
      out += line;
      out += kEllipsis;
    } else {
      out += line;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Font faces the glyphs come from.

namespace {

using Clock = std::chrono::steady_clock;

struct Face {
  std::shared_ptr<const void> mapping;  // an installed font's file; null for an embedded font
  stbtt_fontinfo info{};
  int oversample_h = 1;

  bool has(ImWchar cp) const { return stbtt_FindGlyphIndex(&info, static_cast<int>(cp)) != 0; }
};

std::unique_ptr<Face> embedded_face(std::span<const std::uint8_t> data, int oversample_h) {
  auto face = std::make_unique<Face>();
  face->oversample_h = oversample_h;
  const int offset = stbtt_GetFontOffsetForIndex(data.data(), 0);
  if (offset < 0 || stbtt_InitFont(&face->info, data.data(), offset) == 0) return nullptr;
  return face;
}

// An installed font file, mapped (only the glyphs used are ever read; a
// package update replaces the file by a new one and leaves the mapped one
// be). Only regular files up to 64 MiB are taken, and opening never waits
// on a FIFO.
std::unique_ptr<Face> file_face(const char* path, int index) {
  constexpr off_t kMaxFontBytes = off_t{64} << 20;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* addr = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFontBytes) {
    addr = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (addr == MAP_FAILED) return nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  auto face = std::make_unique<Face>();
  face->mapping = std::shared_ptr<const void>(addr, [size](const void* p) { munmap(const_cast<void*>(p), size); });
  // Glyphs from other fonts are drawn without oversampling: CJK glyphs are
  // dense already, and it halves their room in the atlas.
  face->oversample_h = 1;
  const auto* data = static_cast<const unsigned char*>(addr);
  const int offset = stbtt_GetFontOffsetForIndex(data, index);
  if (offset < 0 || stbtt_InitFont(&face->info, data, offset) == 0) return nullptr;
  return face;
}

// The language whose font a desktop prefers for a script, where the script
// alone does not decide it (Han characters follow the user's language).
std::string han_language() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    const std::string_view s(v);
    if (s.starts_with("ja")) return "ja";
    if (s.starts_with("ko")) return "ko";
    if (s.starts_with("zh_TW") || s.starts_with("zh_HK") || s.starts_with("zh-TW") || s.starts_with("zh-HK")) {
      return "zh-tw";
    }
    if (s.starts_with("zh")) return "zh-cn";
    return {};
  }
  return {};
}

std::string script_language(ImWchar cp) {
  const auto in = [cp](unsigned a, unsigned b) { return cp >= a && cp <= b; };
  if (in(0x3040, 0x30FF) || in(0x31F0, 0x31FF) || in(0xFF66, 0xFF9F)) return "ja";
  if (in(0x1100, 0x11FF) || in(0x3130, 0x318F) || in(0xA960, 0xA97F) || in(0xAC00, 0xD7FF)) return "ko";
  if (in(0x2E80, 0x2FDF) || in(0x3000, 0x303F) || in(0x3400, 0x4DBF) || in(0x4E00, 0x9FFF) || in(0xF900, 0xFAFF) ||
      in(0xFF00, 0xFF65)) {
    return han_language();
  }
  if (in(0x0E00, 0x0E7F)) return "th";
  if (in(0x0900, 0x097F)) return "hi";
  if (in(0x0590, 0x05FF) || in(0xFB1D, 0xFB4F)) return "he";
  if (in(0x0600, 0x08FF) || in(0xFB50, 0xFDFF) || in(0xFE70, 0xFEFF)) return "ar";
  return {};
}

// The desktop's font configuration with its fonts, as fontconfig loads it
// (some ten milliseconds), and their order for the sans-serif family.
struct FontSetup {
  FcConfig* config = nullptr;
  FcFontSet* sans = nullptr;
};

FcFontSet* sorted_fonts(FcConfig* config, const std::string& lang) {
  FcPattern* p = FcPatternCreate();
  if (p == nullptr) return nullptr;
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  if (!lang.empty()) FcPatternAddString(p, FC_LANG, reinterpret_cast<const FcChar8*>(lang.c_str()));
  FcPatternAddBool(p, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult result = FcResultNoMatch;
  FcFontSet* set = FcFontSort(config, p, FcTrue, nullptr, &result);
  FcPatternDestroy(p);
  return set;
}

FontSetup load_font_setup() noexcept {
  FontSetup s;
  try {
    s.config = FcInitLoadConfigAndFonts();
    if (s.config != nullptr) s.sans = sorted_fonts(s.config, {});
  } catch (...) {
  }
  return s;
}

void release(FontSetup& s) {
  if (s.sans != nullptr) FcFontSetDestroy(s.sans);
  if (s.config != nullptr) FcConfigDestroy(s.config);
  s = FontSetup{};
}

// Fontconfig's loading, shared between the thread that loads and the fonts
// that wait for it.
struct FontLoading {
  std::mutex mutex;
  std::condition_variable loaded;
  std::optional<FontSetup> result;
  bool abandoned = false;  // nobody will take the result: the loader frees it
};

// The installed fonts, as fontconfig orders them for the desktop's
// sans-serif family in a language: the first that has a character gives it.
// Fontconfig is loaded on a thread of its own from the start, so that the
// first name that needs it does not wait for it. The loading reads files (a
// font cache on a network home may hang): fonts that are replaced before it
// ends leave it to end by itself and free what it loaded, instead of waiting
// for it.
class FallbackFonts {
 public:
  FallbackFonts() : loading_(std::make_shared<FontLoading>()) {
    try {
      std::thread([loading = loading_] {
        FontSetup s = load_font_setup();
        std::lock_guard<std::mutex> lock(loading->mutex);
        if (loading->abandoned) {
          release(s);
          return;
        }
        loading->result = s;
        loading->loaded.notify_all();
      }).detach();
    } catch (...) {
      // Without a thread to spare, the loading waits for the first
      // character that needs it.
      loading_.reset();
    }
  }
  FallbackFonts(const FallbackFonts&) = delete;
  FallbackFonts& operator=(const FallbackFonts&) = delete;
  ~FallbackFonts() {
    for (auto& [lang, set] : sets_) {
      if (set != nullptr && set != setup_.sans) FcFontSetDestroy(set);
    }
    if (taken_) {
      release(setup_);
    } else if (loading_) {
      std::lock_guard<std::mutex> lock(loading_->mutex);
      if (loading_->result) {
        release(*loading_->result);
      } else {
        loading_->abandoned = true;
      }
    }
  }

  const Face* face_for(ImWchar cp) {
    FcFontSet* set = sorted(script_language(cp));
    if (set == nullptr) return nullptr;
    for (int i = 0; i < set->nfont; ++i) {
      FcPattern* f = set->fonts[i];
      FcCharSet* chars = nullptr;
      if (FcPatternGetCharSet(f, FC_CHARSET, 0, &chars) != FcResultMatch || FcCharSetHasChar(chars, cp) == FcFalse) {
        continue;
      }
      FcChar8* format = nullptr;
      if (FcPatternGetString(f, FC_FONTFORMAT, 0, &format) == FcResultMatch &&
          std::strcmp(reinterpret_cast<const char*>(format), "TrueType") != 0 &&
          std::strcmp(reinterpret_cast<const char*>(format), "CFF") != 0) {
        continue;  // bitmap and Type 1 fonts: not for this rasteriser
      }
      FcChar8* file = nullptr;
      if (FcPatternGetString(f, FC_FILE, 0, &file) != FcResultMatch) continue;
      int index = 0;
      FcPatternGetInteger(f, FC_INDEX, 0, &index);
      const Face* face = load(reinterpret_cast<const char*>(file), index & 0xFFFF);
      if (face != nullptr && face->has(cp)) return face;
    }
    return nullptr;
  }

 private:
  const FontSetup& setup() {
    if (!taken_) {
      if (loading_) {
        std::unique_lock<std::mutex> lock(loading_->mutex);
        loading_->loaded.wait(lock, [this] { return loading_->result.has_value(); });
        setup_ = *loading_->result;
        loading_->result.reset();
      } else {
        setup_ = load_font_setup();
      }
      taken_ = true;
      sets_.emplace(std::string(), setup_.sans);
    }
    return setup_;
  }

  FcFontSet* sorted(const std::string& lang) {
    const FontSetup& s = setup();
    if (const auto it = sets_.find(lang); it != sets_.end()) return it->second;
    FcFontSet* set = s.config != nullptr ? sorted_fonts(s.config, lang) : nullptr;
    sets_.emplace(lang, set);
    return set;
  }

  const Face* load(const char* file, int index) {
    const auto key = std::make_pair(std::string(file), index);
    auto it = faces_.find(key);
    if (it == faces_.end()) it = faces_.emplace(key, file_face(file, index)).first;
    return it->second.get();
  }

  std::shared_ptr<FontLoading> loading_;  // null: loaded when first needed
  bool taken_ = false;
  FontSetup setup_;
  std::map<std::string, FcFontSet*> sets_;
  std::map<std::pair<std::string, int>, std::unique_ptr<Face>> faces_;  // null: not usable
};

// ---------------------------------------------------------------------------
// The collector's state.

constexpr std::size_t kMaxGlyphsPerStep = 3000;  // about 30 ms of rasterising
constexpr float kAheadFill = 0.75f;              // noted-ahead glyphs stop at this fill of the region
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr int kMaxFontGlyphs = 60000;            // ImGui indexes a font's glyphs with 16 bits

struct Slot {
  ImFont* font = nullptr;
  FontFamily family = FontFamily::Proportional;
  int base_glyphs = 0;  // the glyphs of the atlas build; added ones follow
  std::unordered_set<ImWchar> urgent;  // drawn, lacking
  std::unordered_set<ImWchar> ahead;   // noted ahead, lacking
};

struct Collector {
  ImFontAtlas* atlas = nullptr;
  int spare_rect = -1;
  std::vector<Slot> slots;
  std::size_t last_slot = 0;

  // The atlas build the region and the glyph counts belong to.
  const unsigned char* built_pixels = nullptr;
  int built_height = 0;
  int region_x = 0, region_y = 0, region_w = 0, region_h = 0;
  bool packing = false;
  stbtt_pack_context pack{};
  int used_rows = 0;  // rows of the region below which glyphs lie

  std::unique_ptr<Face> sans, mono;
  std::unique_ptr<FallbackFonts> fallback;
  std::array<std::unordered_set<ImWchar>, 3> missing;  // per family: code points no font has
  std::optional<Clock::time_point> last_flush;

  ~Collector() {
    if (packing) stbtt_PackEnd(&pack);
  }
};

Collector& collector() {
  static Collector c;
  return c;
}

int max_texture = 8192;
int spare_rows = 1024;

std::size_t family_index(FontFamily f) { return static_cast<std::size_t>(f); }

bool current_atlas(const Collector& c) {
  return c.atlas != nullptr && ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().Fonts == c.atlas;
}

Slot* slot_for(Collector& c, const ImFont* font) {
  if (c.last_slot < c.slots.size() && c.slots[c.last_slot].font == font) return &c.slots[c.last_slot];
  for (std::size_t i = 0; i < c.slots.size(); ++i) {
    if (c.slots[i].font == font) {
      c.last_slot = i;
      return &c.slots[i];
    }
  }
  return nullptr;
}

void note(std::string_view text, ImFont* font, bool urgent) {
  Collector& c = collector();
  if (text.empty() || !current_atlas(c)) return;
  if (font == nullptr) font = ImGui::GetFont();
  Slot* s = font != nullptr ? slot_for(c, font) : nullptr;
  if (s == nullptr) return;
  // Before the atlas is built the font knows no glyph yet: the code points
  // are sorted out when they are added.
  const bool built = !s->font->Glyphs.empty();
  const auto& missing = c.missing[family_index(s->family)];
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {  // ASCII is always in the atlas
      ++p;
      continue;
    }
    unsigned int cp = 0;
    p += std::max(1, ImTextCharFromUtf8(&cp, p, end));
    const auto w = static_cast<ImWchar>(cp);
    if (built && s->font->FindGlyphNoFallback(w) != nullptr) continue;
    if (missing.count(w) != 0) continue;
    if (urgent) {
      if (s->urgent.insert(w).second) s->ahead.erase(w);
    } else if (s->urgent.count(w) == 0) {
      s->ahead.insert(w);
    }
  }
}

void clear_pending(Collector& c) {
  for (Slot& s : c.slots) {
    s.urgent.clear();
    s.ahead.clear();
  }
}

// Takes the region and the fonts' glyph counts from the current build of the
// atlas; false while it is not built or has no region.
bool ready(Collector& c) {
  ImFontAtlas* a = c.atlas;
  if (c.spare_rect < 0 || a->TexPixelsAlpha8 == nullptr || !a->TexReady) return false;
  const bool same_build = c.built_pixels == a->TexPixelsAlpha8 && c.built_height == a->TexHeight &&
                          std::all_of(c.slots.begin(), c.slots.end(),
                                      [](const Slot& s) { return s.font->Glyphs.Size >= s.base_glyphs; });
  if (same_build && c.built_pixels != nullptr) return true;
  if (c.packing) stbtt_PackEnd(&c.pack);
  c.packing = false;
  c.built_pixels = nullptr;
  const ImFontAtlasCustomRect* r = a->GetCustomRectByIndex(c.spare_rect);
  if (!r->IsPacked() || a->TexHeight > max_texture || r->X + r->Width > a->TexWidth || r->Y + r->Height > a->TexHeight) {
    return false;
  }
  c.region_x = r->X;
  c.region_y = r->Y;
  c.region_w = r->Width;
  c.region_h = r->Height;
  for (Slot& s : c.slots) s.base_glyphs = s.font->Glyphs.Size;
  c.built_pixels = a->TexPixelsAlpha8;
  c.built_height = a->TexHeight;
  c.used_rows = 0;
  return true;
}

void start_packing(Collector& c) {
  ImFontAtlas* a = c.atlas;
  // Without pixels stb would clear width x height bytes as one block; the
  // region is a window into the atlas, so the rows are given afterwards.
  stbtt_PackBegin(&c.pack, nullptr, c.region_w, c.region_h, a->TexWidth, 1, nullptr);
  c.pack.pixels = a->TexPixelsAlpha8 + static_cast<std::size_t>(c.region_y) * a->TexWidth + c.region_x;
  c.packing = true;
}

struct Dirty {
  int begin = 0, end = 0;
  void add(int y0, int y1) {
    if (y1 <= y0) return;
    if (end <= begin) {
      begin = y0;
      end = y1;
    } else {
      begin = std::min(begin, y0);
      end = std::max(end, y1);
    }
  }
};

// Empties the region: every added glyph leaves its font.
void flush(Collector& c, Dirty& dirty) {
  for (Slot& s : c.slots) {
    if (s.font->Glyphs.Size > s.base_glyphs) {
      s.font->Glyphs.resize(s.base_glyphs);
      s.font->BuildLookupTable();
    }
  }
  ImFontAtlas* a = c.atlas;
  for (int y = 0; y < c.used_rows; ++y) {
    const std::size_t row = static_cast<std::size_t>(c.region_y + y) * a->TexWidth + c.region_x;
    std::memset(a->TexPixelsAlpha8 + row, 0, static_cast<std::size_t>(c.region_w));
    if (a->TexPixelsRGBA32 != nullptr) {
      std::fill_n(a->TexPixelsRGBA32 + row, c.region_w, IM_COL32(255, 255, 255, 0));
    }
  }
  dirty.add(c.region_y, c.region_y + c.used_rows);
  stbtt_PackEnd(&c.pack);
  start_packing(c);
  c.used_rows = 0;
  c.last_flush = Clock::now();
}

const Face* source_for(Collector& c, FontFamily family, ImWchar cp) {
  if (family == FontFamily::Brand) return nullptr;
  if (!c.sans) c.sans = embedded_face(assets::font_sans(), 2);
  if (family == FontFamily::Monospace) {
    if (!c.mono) c.mono = embedded_face(assets::font_mono(), 2);
    if (c.mono && c.mono->has(cp)) return c.mono.get();
  }
  if (c.sans && c.sans->has(cp)) return c.sans.get();
  if (!c.fallback) c.fallback = std::make_unique<FallbackFonts>();
  return c.fallback->face_for(cp);
}

// Packs and draws the glyphs of `cps` from `face` into the slot's font;
// returns how many found room.
std::size_t pack_glyphs(Collector& c, Slot& s, const Face& face, std::vector<int>& cps, Dirty& dirty,
                        std::vector<ImWchar>& no_room) {
  const int n = static_cast<int>(cps.size());
  std::vector<stbtt_packedchar> chars(cps.size());
  std::vector<stbrp_rect> rects(cps.size());
  stbtt_pack_range range{};
  range.font_size = s.font->FontSize;
  range.array_of_unicode_codepoints = cps.data();
  range.num_chars = n;
  range.chardata_for_range = chars.data();
  auto* info = const_cast<stbtt_fontinfo*>(&face.info);
  stbtt_PackSetOversampling(&c.pack, static_cast<unsigned>(face.oversample_h), 1);
  const int k = stbtt_PackFontRangesGatherRects(&c.pack, info, &range, 1, rects.data());
  stbtt_PackFontRangesPackRects(&c.pack, rects.data(), k);
  stbtt_PackFontRangesRenderIntoRects(&c.pack, info, &range, 1, rects.data());

  ImFontAtlas* a = c.atlas;
  const float ascent = std::floor(s.font->Ascent + 0.5f);
  const float u = 1.0f / static_cast<float>(a->TexWidth);
  const float v = 1.0f / static_cast<float>(a->TexHeight);
  std::size_t added = 0;
  for (int i = 0; i < k; ++i) {
    const stbrp_rect& r = rects[static_cast<std::size_t>(i)];
    const auto cp = static_cast<ImWchar>(cps[static_cast<std::size_t>(i)]);
    if (!r.was_packed) {
      no_room.push_back(cp);
      continue;
    }
    const stbtt_packedchar& b = chars[static_cast<std::size_t>(i)];
    const float x0 = static_cast<float>(c.region_x + b.x0), x1 = static_cast<float>(c.region_x + b.x1);
    const float y0 = static_cast<float>(c.region_y + b.y0), y1 = static_cast<float>(c.region_y + b.y1);
    s.font->AddGlyph(nullptr, cp, b.xoff, b.yoff + ascent, b.xoff2, b.yoff2 + ascent, x0 * u, y0 * v, x1 * u, y1 * v,
                     b.xadvance);
    c.used_rows = std::max(c.used_rows, r.y + r.h);
    dirty.add(c.region_y + r.y, c.region_y + r.y + r.h);
    ++added;
  }
  return added;
}

enum class Pass { Urgent, Ahead };

struct PassResult {
  std::size_t added = 0;
  bool no_room = false;
  bool left = false;  // more than the budget was noted
};

// Adds the code points one set of every slot holds, at most `budget`.
PassResult add_pass(Collector& c, Pass pass, std::size_t budget, Dirty& dirty) {
  PassResult res;
  for (Slot& s : c.slots) {
    auto& set = pass == Pass::Urgent ? s.urgent : s.ahead;
    if (set.empty()) continue;
    auto& missing = c.missing[family_index(s.family)];
    std::map<const Face*, std::vector<int>> by_face;
    std::vector<ImWchar> taken;
    std::size_t count = 0;
    for (ImWchar cp : set) {
      if (count >= budget - std::min(budget, res.added)) {
        res.left = true;
        break;
      }
      taken.push_back(cp);
      if (s.font->FindGlyphNoFallback(cp) != nullptr || missing.count(cp) != 0) continue;
      if (s.font->Glyphs.Size + static_cast<int>(count) >= kMaxFontGlyphs) {
        res.no_room = true;
        break;
      }
      if (const Face* face = source_for(c, s.family, cp)) {
        by_face[face].push_back(static_cast<int>(cp));
        ++count;
      } else {
        missing.insert(cp);
      }
    }
    for (ImWchar cp : taken) set.erase(cp);
    if (by_face.empty()) continue;
    // The tab glyph that ImGui appends at the end is made again below.
    if (s.font->Glyphs.Size > s.base_glyphs && s.font->Glyphs.back().Codepoint == '\t') s.font->Glyphs.pop_back();
    std::vector<ImWchar> no_room;
    for (auto& [face, cps] : by_face) res.added += pack_glyphs(c, s, *face, cps, dirty, no_room);
    s.font->BuildLookupTable();
    if (!no_room.empty()) {
      res.no_room = true;
      set.insert(no_room.begin(), no_room.end());
    }
  }
  return res;
}

void copy_rows_to_rgba(const Collector& c, const Dirty& dirty) {
  ImFontAtlas* a = c.atlas;
  if (a->TexPixelsRGBA32 == nullptr) return;
  for (int y = dirty.begin; y < dirty.end; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * a->TexWidth + c.region_x;
    const unsigned char* src = a->TexPixelsAlpha8 + row;
    unsigned int* dst = a->TexPixelsRGBA32 + row;
    for (int x = 0; x < c.region_w; ++x) dst[x] = IM_COL32(255, 255, 255, src[x]);
  }
}

}  // namespace

void note_glyphs(std::string_view text, ImFont* font) { note(text, font, true); }

void note_glyphs_ahead(std::string_view text, ImFont* font) {
  if (font != nullptr) note(text, font, false);
}

bool glyphs_pending() {
  const Collector& c = collector();
  if (!current_atlas(c)) return false;
  return std::any_of(c.slots.begin(), c.slots.end(),
                     [](const Slot& s) { return !s.urgent.empty() || !s.ahead.empty(); });
}

GlyphStep add_pending_glyphs() {
  GlyphStep step;
  Collector& c = collector();
  if (!current_atlas(c)) return step;
  if (!ready(c)) {
    // Not built yet: the notes wait. Built without room: nothing to add.
    if (c.spare_rect < 0 || c.atlas->TexReady) clear_pending(c);
    return step;
  }
  if (!c.packing) start_packing(c);
  Dirty dirty;

  // What is on screen first; when it finds no room, the region is emptied
  // and it comes again (what else was on screen is noted again next frame).
  std::vector<std::unordered_set<ImWchar>> on_screen;
  for (const Slot& s : c.slots) on_screen.push_back(s.urgent);
  PassResult urgent = add_pass(c, Pass::Urgent, kMaxGlyphsPerStep, dirty);
  step.added = urgent.added;
  if (urgent.no_room) {
    if (!c.last_flush || Clock::now() - *c.last_flush >= kFlushInterval) {
      flush(c, dirty);
      step.flushed = true;
      for (std::size_t i = 0; i < c.slots.size(); ++i) {
        c.slots[i].urgent = std::move(on_screen[i]);
        c.slots[i].ahead.clear();
      }
      urgent = add_pass(c, Pass::Urgent, kMaxGlyphsPerStep, dirty);
      step.added = urgent.added;
    }
    // What still finds no room stays "�" until it is drawn again.
    if (urgent.no_room) {
      for (Slot& s : c.slots) s.urgent.clear();
    }
  }
  step.more = urgent.left;

  // Then, while the region has room to spare, what was noted ahead.
  const bool spare = static_cast<float>(c.used_rows) < kAheadFill * static_cast<float>(c.region_h);
  if (urgent.no_room || !spare) {
    for (Slot& s : c.slots) s.ahead.clear();
  } else if (step.added < kMaxGlyphsPerStep) {
    const PassResult ahead = add_pass(c, Pass::Ahead, kMaxGlyphsPerStep - step.added, dirty);
    step.added += ahead.added;
    if (ahead.no_room || static_cast<float>(c.used_rows) >= kAheadFill * static_cast<float>(c.region_h)) {
      for (Slot& s : c.slots) s.ahead.clear();
    } else if (ahead.left) {
      step.more = true;
    }
  } else if (std::any_of(c.slots.begin(), c.slots.end(), [](const Slot& s) { return !s.ahead.empty(); })) {
    step.more = true;
  }

  copy_rows_to_rgba(c, dirty);
  step.rows_begin = dirty.begin;
  step.rows_end = dirty.end;
  return step;
}

void set_max_texture_size(int pixels) { max_texture = pixels > 0 ? pixels : 8192; }
int max_texture_size() { return max_texture; }

void set_spare_atlas_rows(int rows) { spare_rows = std::max(rows, 0); }
int spare_atlas_rows() { return spare_rows; }

bool fallback_font_has(char32_t cp) {
  if (cp > 0xFFFF) return false;
  Collector& c = collector();
  if (!c.fallback) c.fallback = std::make_unique<FallbackFonts>();
  return c.fallback->face_for(static_cast<ImWchar>(cp)) != nullptr;
}

void attach_glyph_collector(ImFontAtlas* atlas, std::span<const std::pair<ImFont*, FontFamily>> fonts,
                            int spare_rect) {
  Collector& c = collector();
  if (c.packing) stbtt_PackEnd(&c.pack);
  c.packing = false;
  c.atlas = atlas;
  c.spare_rect = spare_rect;
  c.slots.clear();
  for (const auto& [font, family] : fonts) c.slots.push_back(Slot{font, family, 0, {}, {}});
  c.last_slot = 0;
  c.built_pixels = nullptr;
  c.built_height = 0;
  c.used_rows = 0;
  c.fallback = std::make_unique<FallbackFonts>();  // the installed fonts are looked up afresh
  for (auto& m : c.missing) m.clear();
  c.last_flush.reset();
}

}  // namespace qd
