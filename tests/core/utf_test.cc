/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions: null input, explicit counts,
 * malformed sequences, unpaired surrogates and the zero units after the text. Both functions
 * return an array that the caller frees with delete[], also when the input is null or empty.
 */
#include "core/utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using qor::Utf8ToWide;
using qor::WideToUtf8;

namespace {

// Copies the result up to its first zero unit and frees the array, so tests can compare plain
// strings. The default count of -1 means the text runs to its terminator.
std::u16string Wide(const char* text, int32_t count = -1) {
  char16_t* w = Utf8ToWide(text, count);
  std::u16string s(w);
  delete[] w;
  return s;
}

}  // namespace

TEST(Utf8ToWideTest, NullGivesEightZeroUnits) {
  char16_t* w = Utf8ToWide(nullptr, -1);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], 0);
  delete[] w;
}

TEST(Utf8ToWideTest, ConvertsWellFormedText) {
  EXPECT_EQ(Wide(""), u"");
  EXPECT_EQ(Wide("abc"), u"abc");
  EXPECT_EQ(Wide("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"), u"h\u00e9llo \u20ac \U0001F600");
}

TEST(Utf8ToWideTest, ExplicitCountStopsThere) {
  EXPECT_EQ(Wide("abcdef", 3), u"abc");
  EXPECT_EQ(Wide("abcdef", 0), u"");
  // A count that cuts a sequence leaves a replacement for the cut part.
  EXPECT_EQ(Wide("\xC3\xA9x", 1), u"\uFFFD");
}

TEST(Utf8ToWideTest, MalformedInputBecomesReplacementCharacters) {
  // A sequence cut short after a valid start gives one replacement for the whole part. Where the
  // second byte is not allowed after the first, as in ED A0 80, each byte gets its own, so three
  // bytes give three.
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {"a\xFFz", u"a\uFFFDz"},             // byte that never starts a sequence
      {"\x80", u"\uFFFD"},                 // lone continuation byte
      {"\xC3z", u"\uFFFDz"},               // truncated two-byte sequence
      {"\xE2\x82z", u"\uFFFDz"},           // truncated three-byte sequence: one replacement
      {"\xC0\xAF", u"\uFFFD\uFFFD"},       // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Wide(c.in), c.out) << c.in;
}

TEST(Utf8ToWideTest, ResultSizeLeavesRoomForTerminator) {
  // 7 bytes -> ((7 + 1) & ~7) + 8 = 16 units; every unit past the text is zero.
  char16_t* w = Utf8ToWide("1234567", -1);
  // Starts at the terminator, index 7, and runs to the last of the 16 units.
  for (int i = 7; i < 16; ++i) EXPECT_EQ(w[i], 0);
  delete[] w;
}

TEST(WideToUtf8Test, NullGivesSixteenZeroBytes) {
  char* s = WideToUtf8(nullptr);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s[i], 0);
  delete[] s;
}

TEST(WideToUtf8Test, ConvertsAndReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00e9\u20ac\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx"},
      {u"x" + std::u16string(1, char16_t(0xDC00)), "x\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    char* s = WideToUtf8(c.in.c_str());
    EXPECT_EQ(std::string(s), c.out);
    delete[] s;
  }
}

TEST(WideToUtf8Test, RoundTripsEveryPlane) {
  // Covers each encoded length, with both ends of the four-byte range: 1 + 2 + 3 + 3 + 4 + 4 = 17
  // bytes. The last two characters are surrogate pairs in UTF-16.
  std::u16string text = u"A\u00ff\u0800\uffff\U00010000\U0010FFFF";
  char* s = WideToUtf8(text.c_str());
  EXPECT_EQ(Wide(s), text);
  delete[] s;
}
