/*
 * Pins the text helpers to exact UTF-8 byte strings: lossy decoding, validity, trimming,
 * splitting, lower-casing and counting by code point. The tests share no state and can run in any
 * order.
 */
#include "text/text.h"

#include <gtest/gtest.h>

using namespace qd::text;

TEST(Text, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"a\xE2\x99", "a\xEF\xBF\xBD"},             // truncated 3-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x8E\xB5x", "\xF0\x9F\x8E\xB5x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Lossy decoding leaves valid input unchanged and alters the invalid rows, so one table checks
    // both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  EXPECT_EQ(latin1_to_utf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+3000 in front and U+202F at the back are trimmed. The U+00A0 inside stays in the trimmed
  // text, yet it separates the two parts.
  const std::string s = "\xE3\x80\x80 \t a\xC2\xA0 b \xE2\x80\xAF";
  EXPECT_EQ(trim(s), "a\xC2\xA0 b");
  auto parts = split_whitespace(s);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "b");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_FALSE(is_unicode_whitespace(0x200B));  // zero width space is not white space
  EXPECT_TRUE(is_unicode_whitespace(0x85));
}

TEST(Text, LowerCaseIsFullUnicode) {
  EXPECT_EQ(to_lower("ABC Dur"), "abc dur");
  EXPECT_EQ(to_lower("\xC3\x84RGER"), "\xC3\xA4rger");       // Ärger
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x82");  // final sigma
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                // İ -> i + combining dot
}

TEST(Text, CharCountAndPrefix) {
  EXPECT_EQ(char_count("\xC3\xA9t\xC3\xA9"), 3u);
  // Three characters take five bytes, so a cut after three bytes would lose the last one.
  EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9!", 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 4), "ab");
  EXPECT_EQ(utf8_of(kSharp), kSharpUtf8);
}
