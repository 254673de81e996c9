/*
 * Checks two ways of turning a value into text: compact JSON, which some values lack, and a log
 * form, which has text for each value tried here. Most tests walk a table of inputs and expected
 * strings, and a failing row does not stop the later ones. Comparing text rather than numbers
 * tells 0 from -0 and makes NaN checkable. The two forms differ in quoting, in dates and in when a
 * real gets an exponent.
 */
#include "common/json_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/object_id.h"

namespace prefer {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fallback is not valid JSON, so a value without a form fails the comparison instead of
// matching some expected output.
std::string Json(const Value& v) { return CompactJson(v).value_or("<none>"); }

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Besides quotes, backslashes and control characters, the escapes cover <, >, & and the separators
// U+2028 and U+2029; the slash, the apostrophe and byte 7f pass through. Malformed input is
// replaced byte by byte: e4 b8, a three-byte character cut short, gives two U+FFFD, not one.
TEST(JsonStringTest, Escaping) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"/ ' \x7f", "\"/ ' \x7f\""},
      {"处理数据", "\"处理数据\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is written as is
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
      // Each byte that does not belong to well-formed UTF-8 becomes U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\x80", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // cut short
      {"\xc3(", R"("\ufffd(")"},                    // bad continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.want) << c.text;
  }
  // Text already in the buffer must stay, and the quotes enclose just the appended part.
  std::string out = "x";
  AppendJsonString(out, "y");
  EXPECT_EQ(out, R"(x"y")");
}

// Nonzero magnitudes from 1e-6 up to, but not including, 1e21 are written plainly; others get an
// exponent without leading zeros. So 0.000001 stays plain while 9.99e-7 does not. The digits are
// the fewest that read back as the same double.
TEST(CompactJsonTest, Reals) {
  struct Case {
    double r;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {100.0, "100"},
      {3.5, "3.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-1e21, "-1e+21"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {9.99e-7, "9.99e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(Value(c.r)), c.want) << c.want;
  }
}

TEST(CompactJsonTest, ScalarKinds) {
  ObjectId id = StringTOBsonId("000102030405060708090a0b");
  EXPECT_EQ(Json(Value()), "null");
  EXPECT_EQ(Json(Value(true)), "true");
  EXPECT_EQ(Json(Value(false)), "false");
  EXPECT_EQ(Json(Value(std::int32_t{-5})), "-5");
  EXPECT_EQ(Json(Value(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(Json(Value("a<b")), R"("a\u003cb")");
  EXPECT_EQ(Json(Value(id)), R"("000102030405060708090a0b")");
}

// Trailing zeros of the fraction are dropped, so 500 ms gives .5 and 120 ms gives .12, but 7 ms
// keeps its leading zeros as .007. Counts before 1970 round down to the second: -1 is second -1
// plus 999 ms, hence 23:59:59.999 of the day before.
TEST(CompactJsonTest, DateTimes) {
  struct Case {
    std::int64_t millis;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1714550400000, "2024-05-01T08:00:00Z"},
      {1714550400500, "2024-05-01T08:00:00.5Z"},
      {1714550400250, "2024-05-01T08:00:00.25Z"},
      {1714550400007, "2024-05-01T08:00:00.007Z"},
      {1714550400120, "2024-05-01T08:00:00.12Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(Value(DateTime{c.millis})), "\"" + c.want + "\"")
        << c.millis;
  }
  // Years that four digits cannot hold have no JSON form.
  EXPECT_EQ(CompactJson(Value(DateTime{253402300800000})), std::nullopt);
  EXPECT_EQ(CompactJson(Value(DateTime{-62167219200001})), std::nullopt);
  // The smallest count checks that the range test also holds where negating the value would
  // overflow.
  EXPECT_EQ(
      CompactJson(Value(DateTime{std::numeric_limits<std::int64_t>::min()})),
      std::nullopt);
}

TEST(CompactJsonTest, Containers) {
  EXPECT_EQ(Json(Value(List{})), "[]");
  EXPECT_EQ(Json(Value(Document{})), "{}");
  EXPECT_EQ(Json(Value(List{Value("a<b"), Value(std::int32_t{3})})),
            R"(["a\u003cb",3])");
  EXPECT_EQ(
      Json(Value(Document{{"b", Value(std::int32_t{1})}, {"a", Value("x")}})),
      R"({"a":"x","b":1})");
  // Byte order of names: upper case before lower case, shorter prefix first,
  // multi-byte names after ASCII ones.
  Document names{{"b", Value(1)}, {"B", Value(2)},  {"ab", Value(3)},
                 {"a", Value(4)}, {"中", Value(5)}, {"_", Value(6)},
                 {"", Value(7)}};
  // In hex, B is 42, _ is 5f, a is 61 and 中 starts with e4, which gives this order whatever order
  // the document was built in.
  EXPECT_EQ(Json(Value(names)),
            R"({"":7,"B":2,"_":6,"a":4,"ab":3,"b":1,"中":5})");
  // Names are escaped like any string.
  EXPECT_EQ(Json(Value(Document{{"a\"<", Value()}})), R"({"a\"\u003c":null})");
  // Sorting applies at each level: k comes before z, and x before y inside the list, whose own two
  // items stay in place.
  Value nested(Document{
      {"z", Value(List{Value(Document{{"y", Value(1.5)}, {"x", Value(List{})}}),
                       Value()})},
      {"k", Value(Document{{"n", Value(true)}})}});
  EXPECT_EQ(Json(nested), R"({"k":{"n":true},"z":[{"x":[],"y":1.5},null]})");
}

TEST(CompactJsonTest, NonFiniteRealsHaveNoForm) {
  EXPECT_EQ(CompactJson(Value(kNaN)), std::nullopt);
  EXPECT_EQ(CompactJson(Value(kInf)), std::nullopt);
  // One non-finite real at any depth leaves the whole value without a form; neither null nor
  // partial text replaces it.
  EXPECT_EQ(CompactJson(Value(List{Value(1), Value(-kInf)})), std::nullopt);
  EXPECT_EQ(CompactJson(Value(Document{
                {"a", Value(List{Value(Document{{"b", Value(kNaN)}})})}})),
            std::nullopt);
}

// The exponent starts sooner than in JSON, below 1e-4 and from 1e6 up, and has at least two
// digits: 999999 is plain, 1e6 becomes 1e+06. Non-finite reals have text here.
TEST(LogTextTest, Reals) {
  struct Case {
    double r;
    std::string want;
  } cases[] = {
      {0.0, "0"},           {-0.0, "-0"},          {1.0, "1"},
      {3.5, "3.5"},         {100.0, "100"},        {123456.0, "123456"},
      {999999.0, "999999"}, {1e6, "1e+06"},        {1234567.0, "1.234567e+06"},
      {1.5e-5, "1.5e-05"},  {0.0001, "0.0001"},    {0.00012, "0.00012"},
      {1e-5, "1e-05"},      {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"},
      {1e100, "1e+100"},    {5e-324, "5e-324"},    {0.1, "0.1"},
      {kNaN, "NaN"},        {kInf, "+Inf"},        {-kInf, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogText(Value(c.r)), c.want) << c.want;
  }
}

// Texts are written raw, without quotes or escapes, so the text 5000 and the number 5000 look
// alike. Members are sorted by name, and a date is its bare millisecond count.
TEST(LogTextTest, Kinds) {
  ObjectId id = StringTOBsonId("000102030405060708090a0b");
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value("处理数据"), "处理数据"},
      {Value("a \"b\"\n"), "a \"b\"\n"},
      {Value(std::int32_t{5000}), "5000"},
      {Value(std::int64_t{-9}), "-9"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(id), "ObjectID(\"000102030405060708090a0b\")"},
      {Value(DateTime{1714550400000}), "1714550400000"},
      {Value(List{}), "[]"},
      {Value(Document{}), "map[]"},
      {Value(List{Value("a"), Value(std::int32_t{1}), Value(), Value(1e6)}),
       "[a 1 <nil> 1e+06]"},
      {Value(Document{{"b", Value(std::int32_t{2})}, {"a", Value("x y")}}),
       "map[a:x y b:2]"},
      {Value(Document{{"m", Value(Document{{"z", Value(List{Value(true)})},
                                           {"c", Value(id)}})},
                      {"l", Value(List{Value(Document{{"k", Value()}})})}}),
       "map[l:[map[k:<nil>]] m:map[c:ObjectID(\"000102030405060708090a0b\") "
       "z:[true]]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogText(c.v), c.want);
  }
}

}  // namespace
}  // namespace prefer
