/*
 * Checks the JSON reader: which kind of value each piece of text becomes, what is refused, and how
 * errors are worded. Accepted text goes through a helper that reports a failure and carries on
 * with an empty value, while refused text calls the parser directly to inspect its status. The
 * number mode decides whether integers keep their own kind or become reals. Some results are
 * compared through the log or compact form, which covers a whole nested value in one string.
 */
#include "common/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_form.h"

namespace prefer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// On failure this records the error and returns an absent value, so the caller's next checks fail
// as well instead of dereferencing a result that holds nothing.
Value MustParse(std::string_view text,
                JsonNumbers numbers = JsonNumbers::kIntegersAndReals) {
  Result<Value> v = ParseJson(text, numbers);
  EXPECT_TRUE(v.ok()) << text << ": " << v.status().message();
  if (!v.ok()) return Value();
  return *std::move(v);
}

std::vector<std::string> Names(const Document& doc) {
  std::vector<std::string> names;
  for (const auto& [name, value] : doc) names.push_back(name);
  return names;
}

TEST(ParseJsonTest, ObjectsKeepMemberOrder) {
  Value v = MustParse(R"({"b":1,"a":{"z":true,"y":null},"c":[]})");
  ASSERT_TRUE(v.is_document());
  EXPECT_THAT(Names(v.document()), ::testing::ElementsAre("b", "a", "c"));
  const Value& a = v.document().Get("a");
  ASSERT_TRUE(a.is_document());
  EXPECT_THAT(Names(a.document()), ::testing::ElementsAre("z", "y"));
  // A null member is kept under its name, so Has is true although its value reads as absent.
  EXPECT_TRUE(a.document().Has("y"));
  EXPECT_TRUE(a.document().Get("y").is_absent());
  EXPECT_TRUE(v.document().Get("c").is_list());
}

TEST(ParseJsonTest, LaterDuplicateMemberWins) {
  Value v = MustParse(R"({"a":1,"b":2,"a":"last"})");
  ASSERT_TRUE(v.is_document());
  EXPECT_EQ(v.document().size(), 2u);
  // The repeated name also takes the later position: a was first, but its last occurrence follows
  // b.
  EXPECT_THAT(Names(v.document()), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(v.document().Get("a").text(), "last");
}

TEST(ParseJsonTest, ScalarKinds) {
  EXPECT_TRUE(MustParse("null").is_absent());
  EXPECT_TRUE(MustParse(" true ").boolean());
  EXPECT_FALSE(MustParse("false").boolean());
  EXPECT_EQ(MustParse(R"("a\u003cb\n\"\\\/")").text(), "a<b\n\"\\/");
  // The two escapes are a surrogate pair and must join into one character, U+1F600, encoded in
  // four bytes.
  EXPECT_EQ(MustParse(R"("\ud83d\ude00 处理")").text(),
            "\xf0\x9f\x98\x80 处理");
  EXPECT_EQ(MustParse("\"\"").text(), "");
  Value list = MustParse("[1, \"a\", [null], {}]");
  ASSERT_TRUE(list.is_list());
  EXPECT_EQ(LogText(list), "[1 a [<nil>] map[]]");
}

TEST(ParseJsonTest, NumbersAsReals) {
  Value v = MustParse(
      R"({"i":5,"n":-3,"f":1.5,"e":1e2,"big":18446744073709551615,"z":-0.0})",
      JsonNumbers::kReals);
  for (const auto& [name, value] : v.document()) {
    EXPECT_TRUE(value.is_real()) << name;
  }
  EXPECT_EQ(v.document().Get("i").real(), 5.0);
  EXPECT_EQ(v.document().Get("n").real(), -3.0);
  EXPECT_EQ(v.document().Get("e").real(), 100.0);
  EXPECT_EQ(v.document().Get("big").real(), 18446744073709551615.0);
  // Comparing with == cannot tell -0.0 from 0.0, so the sign bit is tested.
  EXPECT_TRUE(std::signbit(v.document().Get("z").real()));
  // Integers beyond 2^53 are rounded to nearest, ties to even.
  EXPECT_EQ(MustParse("9007199254740993", JsonNumbers::kReals).real(),
            9007199254740992.0);
}

// Text without a fraction or exponent becomes an int64 if it fits; one past either limit falls
// back to a rounded real. The kind is checked apart from the log text because 1.0 is a real that
// logs as 1.
TEST(ParseJsonTest, NumbersAsIntegersAndReals) {
  struct Case {
    std::string text;
    Kind kind;
    std::string log;
  } cases[] = {
      {"5", Kind::kInt64, "5"},
      {"-3", Kind::kInt64, "-3"},
      {"0", Kind::kInt64, "0"},
      {"9223372036854775807", Kind::kInt64, "9223372036854775807"},
      {"-9223372036854775808", Kind::kInt64, "-9223372036854775808"},
      {"9223372036854775808", Kind::kReal, "9.223372036854776e+18"},
      {"-9223372036854775809", Kind::kReal, "-9.223372036854776e+18"},
      {"1.0", Kind::kReal, "1"},
      {"1e2", Kind::kReal, "100"},
      {"1.5E-3", Kind::kReal, "0.0015"},
  };
  for (const auto& c : cases) {
    Value v = MustParse(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(LogText(v), c.log) << c.text;
  }
}

// The rows include text that lenient readers accept: comments, single quotes, trailing commas,
// leading zeros and NaN. 1e400 is refused rather than turned into infinity, and so are invalid
// UTF-8 and a lone surrogate escape.
TEST(ParseJsonTest, FailuresGiveOneLineDescriptions) {
  const std::string cases[] = {
      "",
      "{",
      "{x}",
      "[1,]",
      "1 2",
      "{'a':1}",
      "nul",
      "{} x",
      "// c\n1",
      "[1e400]",
      "\"\xff\"",
      "{\"a\" 1}",
      "01",
      "\"a\nb\"",
      "[\"\\ud800\"]",
      "NaN",
      "\n\n  {\"a\":\n tru }",
  };
  for (const auto& text : cases) {
    const Result<Value> v = ParseJson(text, JsonNumbers::kReals);
    EXPECT_FALSE(v.ok()) << text;
    const std::string& error = v.status().message();
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_THAT(error, Not(HasSubstr("\n"))) << text;
    EXPECT_THAT(error, Not(StartsWith("["))) << text;
    // The other number mode refuses it as well.
    EXPECT_FALSE(ParseJson(text, JsonNumbers::kIntegersAndReals).ok()) << text;
  }
  EXPECT_THAT(ParseJson("{x}", JsonNumbers::kReals).status().message(),
              StartsWith("parse error at line 1, column 2"));
  EXPECT_THAT(ParseJson("\n\n  {\"a\":\n tru }", JsonNumbers::kReals)
                  .status()
                  .message(),
              HasSubstr("line 4"));
}

TEST(ParseJsonTest, NestingIsBounded) {
  auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit is inclusive: exactly kMaxJsonDepth nested lists parse, and one more is refused.
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth), JsonNumbers::kReals).ok());
  const Result<Value> deep =
      ParseJson(nested(kMaxJsonDepth + 1), JsonNumbers::kReals);
  EXPECT_FALSE(deep.ok());
  EXPECT_THAT(deep.status().message(), HasSubstr("nesting"));
  // This text is unclosed and would fail anyway; the depth matters, since a reader recursing once
  // per bracket without a bound could exhaust the stack first.
  EXPECT_FALSE(ParseJson(std::string(100000, '['), JsonNumbers::kReals).ok());
}

TEST(ParseJsonTest, RoundTripsThroughCompactForm) {
  // The text must already be in compact form, with sorted names, no spaces and the same escapes,
  // or writing it back would not reproduce it.
  const std::string text =
      R"({"a":[1,2.5,"x\u003cy",null,true],"b":{"c":{}},"d":"\u2028"})";
  Value v = MustParse(text);
  EXPECT_EQ(CompactJson(v), text);
}

}  // namespace
}  // namespace prefer
