/*
 * Decodes, repairs, trims, splits and lower-cases UTF-8 text. Reading goes through
 * next_code_point, which moves the caller's position forward by at least one byte even on an
 * error, so the loops built on it end for any input; append_utf8 is the counterpart for writing.
 * The functions that trim, split at white space or take a prefix cut only at positions this
 * decoder reported, and their views are usable only while the caller's bytes live. Case mapping
 * beyond ASCII is left to ICU, with ascii_lower as the fallback.
 */
#include "text/text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstring>
#include <memory>

namespace qd::text {

// The caller must make sure that `pos` lies inside `s`, because the first byte is read unchecked.
// `cp` is written only on success.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& cp) {
  const std::size_t n = s.size();
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  int len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // The lead byte fixes the length and contributes its low bits. C0 and C1 are left out because
  // they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    // The narrowed second byte rules out what the lead byte alone cannot: overlong forms after E0
    // and F0, surrogates after ED, and values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead byte is an error of its own, one byte long.
    ++pos;
    return false;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= n) {
      pos = i;
      return false;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not consumed, since it may start the next character: E2 41 gives one
      // error and then "A".
      pos = i;
      return false;
    }
    // Each continuation byte adds six bits: E2 99 AF runs through 0x02 and 0x99 to 0x266F.
    value = (value << 6) | (b & 0x3F);
  }
  pos = i;
  cp = value;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the width is chosen, so a bad value takes the three-byte branch like U+FFFD
  // itself.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_of(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < s.size()) {
    if (!next_code_point(s, pos, cp)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    char32_t cp;
    if (next_code_point(bytes, pos, cp)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Without the cast a negative char would turn into a huge code point and come out as U+FFFD.
  // Byte E9 becomes C3 A9.
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    if (!next_code_point(s, pos, cp)) cp = kReplacement;
    out.push_back(cp);
  }
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decodes on a copy of the position, so that `pos` still marks the start of the first
    // character to keep.
    std::size_t next = pos;
    char32_t cp;
    if (!next_code_point(s, next, cp) || !is_unicode_whitespace(cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering the end of the last non-white-space character.
  std::size_t pos = 0, keep = 0;
  while (pos < s.size()) {
    char32_t cp;
    const bool ok = next_code_point(s, pos, cp);
    // Invalid bytes count as text and are kept. For "a b " `keep` goes 1, 1, 3, 3, so the inner
    // space survives and the last one is cut.
    if (!ok || !is_unicode_whitespace(cp)) keep = pos;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < s.size()) {
    const std::size_t at = pos;
    char32_t cp;
    const bool ok = next_code_point(s, pos, cp);
    const bool ws = ok && is_unicode_whitespace(cp);
    // A word ends at `at`, where the white space began, not at `pos`, which is already behind it.
    // Invalid bytes belong to words.
    if (ws && in_word) {
      out.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    // With no separator left, `at` is npos and substr takes the whole rest. "a::b" gives "a", ""
    // and "b"; a trailing separator gives a last empty piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string to_lower(std::string_view s) {
  std::string in = is_valid_utf8(s) ? std::string(s) : utf8_lossy(s);
  bool ascii = true;
  for (char c : in) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII needs no ICU call.
  if (ascii) return ascii_lower(in);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status),
                                                      ucasemap_close);
  if (U_FAILURE(status)) return ascii_lower(in);
  // Lower-casing can lengthen the text, so the first try has 16 spare bytes. On overflow ICU
  // reports the length it needs, and the second try uses exactly that plus one byte for the
  // terminating NUL.
  std::string out(in.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                             in.data(), static_cast<int32_t>(in.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(in);
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return ascii_lower(in);
}

std::string system_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return msg ? utf8_lossy(msg) : std::string("error ") + std::to_string(errnum);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, pos = 0;
  char32_t cp;
  while (pos < s.size()) {
    // The result can be ignored because an invalid sequence also advances `pos` and counts as one
    // character.
    next_code_point(s, pos, cp);
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  char32_t cp;
  // Stops early when the text has fewer than `n` characters; the whole text is then returned.
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_code_point(s, pos, cp);
  return s.substr(0, pos);
}

}  // namespace qd::text
