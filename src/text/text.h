// UTF-8 and Unicode white-space helpers shared by every module that reads
// outside text (tags, file names, key texts, error output of other programs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qd::text {

inline constexpr char32_t kReplacement = U'\uFFFD';
inline constexpr char32_t kSharp = U'\u266F';  // ♯
inline constexpr char32_t kFlat = U'\u266D';   // ♭
inline constexpr std::string_view kSharpUtf8 = "\xE2\x99\xAF";
inline constexpr std::string_view kFlatUtf8 = "\xE2\x99\xAD";

// Decodes one code point starting at byte `pos`. On success stores it in `cp`,
// advances `pos` past it and returns true. On an invalid sequence returns
// false and advances `pos` past the maximal invalid subpart (at least one
// byte), so that callers replacing errors by U+FFFD follow the usual
// "one replacement per maximal subpart" rule.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& cp);

// Appends the UTF-8 form of `cp` (code points above U+10FFFF or surrogates
// give U+FFFD).
void append_utf8(std::string& out, char32_t cp);
std::string utf8_of(char32_t cp);

bool is_valid_utf8(std::string_view s);

// Bytes as text: invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Each byte as one character of the same code (ISO 8859-1).
std::string latin1_to_utf8(std::string_view bytes);

// All code points of valid-or-lossy text.
std::u32string to_code_points(std::string_view s);
std::string from_code_points(std::u32string_view cps);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Trimming of Unicode white space. The views point into `s`.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The pieces between the separators, empty ones kept: a list such as PATH
// or LANGUAGE. A text without a separator is one piece, an empty text one
// empty piece. The views point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

// Full Unicode lower-casing (locale independent; invalid UTF-8 is first
// replaced by U+FFFD).
std::string to_lower(std::string_view s);

// The system's text for an errno value, as UTF-8.
std::string system_error_text(int errnum);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);

// Number of code points (invalid sequences count as one each).
std::size_t char_count(std::string_view s);

// The first `n` characters (code points) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace qd::text
