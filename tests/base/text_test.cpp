/*
 * Tests the text helpers with tables of byte strings and expected results. The tables cover UTF-8
 * validity, scalar counts and prefixes taken by scalar count, lossy repair with U+FFFD, and
 * trimming of Unicode white space. They also cover UTF-16 to UTF-8 conversion in both directions
 * and case folding that touches only ASCII letters. Each table row prints its input through
 * PrintToString on failure, so unprintable bytes show escaped.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace pordavix::base;

TEST(Utf8, Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", true},  // é € 🎵
      {"\xf4\x8f\xbf\xbf", true},                           // U+10FFFF
      {"\xc3", false},                                      // truncated
      {"\x80", false},                                      // lone continuation
      {"\xc0\xaf", false},                                  // overlong
      {"\xe0\x80\xaf", false},                              // overlong
      {"\xed\xa0\x80", false},                              // encoded surrogate
      {"\xf4\x90\x80\x80", false},                          // above U+10FFFF
      {"\xff", false},
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

TEST(Utf8, CountScalarsAndPrefix) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5";  // a é € 🎵
  EXPECT_EQ(utf8_count_scalars(s), 4u);
  EXPECT_EQ(utf8_count_scalars(""), 0u);
  // The count is in scalars, not bytes: 2 takes a (1 byte) and é (2 bytes) for a 3-byte prefix,
  // and 3 adds € for 6 bytes. A count beyond the 4 scalars returns the whole string.
  EXPECT_EQ(utf8_prefix(s, 0), "");
  EXPECT_EQ(utf8_prefix(s, 2), "a\xc3\xa9");
  EXPECT_EQ(utf8_prefix(s, 3), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(utf8_prefix(s, 99), s);
}

// A truncated but well-started sequence becomes a single U+FFFD, while bytes that cannot belong to
// any valid sequence, such as those of an encoded surrogate or lone continuations, each become
// one. Every output is also checked to be valid UTF-8.
TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                            // truncated sequence: one U+FFFD
      {"\xe2\x82" "x", "\xef\xbf\xbd" "x"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xf0\x9f\x8e", "\xef\xbf\xbd"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto out = utf8_lossy(c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_TRUE(utf8_valid(out));
  }
}

// Only the ends are trimmed, and trimming stops at the first scalar that is not white space or at
// ill-formed bytes. A zero-width space, a stray byte or a truncated sequence at the end therefore
// stays.
TEST(Utf8, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n x y \n", "x y"},
      {"\xc2\xa0name\xe3\x80\x80", "name"},           // no-break space, ideographic space
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},       // zero-width space is not white space
      {"\xe2\x80\x83" "x\xe2\x80\xa9", "x"},          // em space, paragraph separator
      {" \xff ", "\xff"},                              // ill-formed bytes stop the trim
      {"x\xe3\x80", "x\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_trim(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

// Each unpaired surrogate becomes one U+FFFD and the next unit is decoded afresh. So a high
// surrogate followed by a valid pair gives U+FFFD and then the pair's scalar.
TEST(Utf16, ToUtf8ReplacesLoneSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"Spotify", "Spotify"},
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {u"\U0001F3B5", "\xf0\x9f\x8e\xb5"},
      {std::u16string{0xD83C}, "\xef\xbf\xbd"},                    // lone high
      {std::u16string{0xDFB5, u'a'}, "\xef\xbf\xbd" "a"},          // lone low
      {std::u16string{0xD83C, u'a'}, "\xef\xbf\xbd" "a"},          // high then non-low
      {std::u16string{0xD83C, 0xD83C, 0xDFB5}, "\xef\xbf\xbd\xf0\x9f\x8e\xb5"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

TEST(Utf16, RoundTripAndInvalidInput) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5";
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(s)), s);
  EXPECT_EQ(utf8_to_utf16("\xf0\x9f\x8e\xb5"), std::u16string({0xD83C, 0xDFB5}));
  // An ill-formed UTF-8 byte converts to U+FFFD rather than failing the conversion.
  EXPECT_EQ(utf8_to_utf16("a\xff"), std::u16string({u'a', 0xFFFD}));
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // "Ä" (C3 84) and "ä" (C3 A4) differ only above ASCII: they stay different.
  EXPECT_EQ(ascii_lowercase("Spotify.EXE \xc3\x84@[`{"), "spotify.exe \xc3\x84@[`{");
  EXPECT_TRUE(ascii_iequal("MSEdge.exe", "msedge.EXE"));
  EXPECT_FALSE(ascii_iequal("\xc3\x84", "\xc3\xa4"));
  EXPECT_FALSE(ascii_iequal("@", "`"));  // 0x40 and 0x60 are not a case pair
  EXPECT_FALSE(ascii_iequal("spotify", "spotif"));
}
