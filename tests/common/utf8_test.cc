// UTF-8 decoding at the edges of what is well formed, and encoding of every
// sequence length; the two agree on every code point they share.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace prefer {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not well formed
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe4\xb8\xad", 3, 0x4E2D},  // 中
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      // Overlong forms.
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      // Surrogates, and beyond U+10FFFF.
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      // A lone continuation byte, a cut-off sequence, a bad continuation.
      {"\x80", 0, 0},
      {"\xe4\xb8", 0, 0},
      {"\xe4\x41\xad", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, cp), c.length)
        << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(Utf8SequenceLength(c.bytes), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << ::testing::PrintToString(c.bytes);
      std::string encoded;
      AppendUtf8(encoded, c.cp);
      EXPECT_EQ(encoded, c.bytes)
          << "U+" << std::hex << static_cast<std::uint32_t>(c.cp);
    }
  }
  EXPECT_EQ(Utf8SequenceLength(""), 0u);
}

TEST(Utf8Test, DecodesAtAnOffset) {
  const std::string s = "x\xe4\xb8\xad\xf0\x9f\x98\x80";
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8(s, 1, cp), 3u);
  EXPECT_EQ(cp, 0x4E2Du);
  EXPECT_EQ(DecodeUtf8(s, 4, cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(DecodeUtf8(s, 2, cp), 0u) << "a continuation byte starts nothing";
  // The sequence must end inside the text, not merely inside its buffer.
  EXPECT_EQ(DecodeUtf8(std::string_view(s).substr(0, 7), 4, cp), 0u);
}

TEST(Utf8Test, EncodesEveryPlaneRoundTrip) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu,
                      0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string s;
    AppendUtf8(s, cp);
    char32_t back = 0;
    ASSERT_EQ(DecodeUtf8(s, 0, back), s.size())
        << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace prefer
