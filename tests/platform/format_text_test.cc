// The text helpers of the configuration format readers: trimming with each
// reader's notion of white space, and dotted names cut into their parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/formats/text.h"

namespace prefer {
namespace {

TEST(FormatTextTest, TrimsTheGivenWhiteSpace) {
  struct Case {
    std::string text;
    std::string_view space;
    std::string trimmed;
  } cases[] = {
      {"", kSpaceChars, ""},
      {" \t\r\n\f\v", kSpaceChars, ""},
      {"  a b  ", kSpaceChars, "a b"},
      {"\va\f", kSpaceChars, "a"},
      {"x", kSpaceChars, "x"},
      // XML knows four white-space characters only.
      {"\va\f", kXmlSpaceChars, "\va\f"},
      {"\r\n a \t", kXmlSpaceChars, "a"},
      {" \t ", kXmlSpaceChars, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.text, c.space), c.trimmed)
        << ::testing::PrintToString(c.text);
  }
  for (char c : std::string(kSpaceChars)) EXPECT_TRUE(IsSpace(c)) << int{c};
  for (char c : std::string("a0_\x80")) EXPECT_FALSE(IsSpace(c)) << int{c};
  EXPECT_FALSE(IsSpace('\0'));
}

TEST(FormatTextTest, SplitsDotsKeepingEmptyParts) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {"a..b", {"a", "", "b"}},
      {".a.", {"", "a", ""}},
      {"中.文", {"中", "文"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitDots(c.text), c.parts) << c.text;
}

}  // namespace
}  // namespace prefer
