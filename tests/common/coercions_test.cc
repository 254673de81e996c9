/*
 * Pins down how a dynamically typed value is turned into text, an integer, a real, a truth value
 * or a list of texts, and when two values count as equal. Most tests run a table of inputs and
 * wanted results through one conversion and print the failing input. Input that cannot be
 * converted gives a zero, false or empty result, not an error. The tables cover the edges: integer
 * limits, signed zero, NaN, infinities, malformed numbers and nested containers.
 */
#include "common/coercions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_form.h"
#include "common/object_id.h"

namespace prefer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// These helpers fix the width of an integer value, which matters because ValueEquals tells a
// 32-bit 5 from a 64-bit 5.
Value I32(std::int32_t n) { return Value(n); }
Value I64(std::int64_t n) { return Value(n); }

// Bytes 0 to 11 in order, so the id's text is "000102030405060708090a0b" and a swapped or dropped
// byte would show.
ObjectId Sequential() {
  ObjectId id;
  for (std::uint8_t i = 0; i < 12; ++i) id.bytes[i] = i;
  return id;
}

// Same real, telling -0 from 0 and treating every NaN alike.
bool SameReal(double a, double b) {
  // NaN compares unequal even to itself, so it is handled before ==. The sign bit is compared as
  // well because 0.0 == -0.0 holds.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// Unlike ToText, this does not format other kinds: the integer 5 gives "", not "5", and a list
// holding one text gives "" too.
TEST(ObjToStringTest, OnlyTextsGiveText) {
  EXPECT_EQ(ObjToString(Value("a b")), "a b");
  EXPECT_EQ(ObjToString(Value("")), "");
  for (const Value& v :
       {Value(), I32(5), I64(5), Value(1.5), Value(true), Value(Sequential()),
        Value(DateTime{5}), Value(List{Value("a")}),
        Value(Document{{"a", Value("b")}})}) {
    EXPECT_EQ(ObjToString(v), "") << ToText(v);
  }
}

// At the top level a real is written without an exponent, in the shortest digits that read back as
// the same number: 1e21 is a 1 and 21 zeros, and 5e-324 is "0.", 323 zeros and a 5. A whole real
// loses its fraction (100.0 gives "100"), and negative zero keeps its sign. A DateTime gives its
// bare count, and null gives the empty text.
TEST(ToTextTest, ScalarForms) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), ""},
      {Value("abc"), "abc"},
      {Value(""), ""},
      {I32(-5), "-5"},
      {I32(0), "0"},
      {I64(kMin), "-9223372036854775808"},
      {I64(kMax), "9223372036854775807"},
      {Value(3.5), "3.5"},
      {Value(100.0), "100"},
      {Value(1000000.0), "1000000"},
      {Value(0.1), "0.1"},
      {Value(-0.000123), "-0.000123"},
      {Value(1e21), "1" + std::string(21, '0')},
      {Value(1e-7), "0.0000001"},
      {Value(1.2345678901234568e20), "123456789012345680000"},
      {Value(5e-324), "0." + std::string(323, '0') + "5"},
      {Value(1.7976931348623157e308),
       "17976931348623157" + std::string(292, '0')},
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(kNaN), "NaN"},
      {Value(kInf), "+Inf"},
      {Value(-kInf), "-Inf"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(Sequential()), "ObjectID(\"000102030405060708090a0b\")"},
      {Value(DateTime{1714550400000}), "1714550400000"},
      {Value(DateTime{-1}), "-1"},
  };
  // EXPECT rather than ASSERT lets the rest of the table run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(ToText(c.v), c.want);
  }
}

TEST(ToTextTest, ListsAndDocumentsAreCompactJson) {
  EXPECT_EQ(ToText(Value(List{Value("a<b"), I32(3)})), R"(["a\u003cb",3])");
  EXPECT_EQ(ToText(Value(Document{{"b", I32(1)}, {"a", Value("x")}})),
            R"({"a":"x","b":1})");
  EXPECT_EQ(ToText(Value(List{})), "[]");
  EXPECT_EQ(ToText(Value(Document{})), "{}");
  EXPECT_EQ(
      ToText(Value(List{Value(), Value(1e21), Value(Sequential()),
                        Value(DateTime{500})})),
      R"([null,1e+21,"000102030405060708090a0b","1970-01-01T00:00:00.5Z"])");
}

// JSON cannot express NaN or an infinity, and one of them at any depth changes the form of the
// whole value: the finite 1.5 beside a NaN is then separated by a space, and "a b" loses its
// quotes. Keys stay sorted. In this form 1e6 reads 1e+06, where a bare 1e6 gives "1000000".
TEST(ToTextTest, NonFiniteRealsInsideFallBackToLogForm) {
  EXPECT_EQ(ToText(Value(List{Value(1.5), Value(kNaN)})), "[1.5 NaN]");
  EXPECT_EQ(ToText(Value(Document{{"y", Value("a b")}, {"x", Value(-kInf)}})),
            "map[x:-Inf y:a b]");
  EXPECT_EQ(ToText(Value(List{Value(Document{{"k", Value(List{Value(kInf)})}}),
                              Value(1e6)})),
            "[map[k:[+Inf]] 1e+06]");
}

// Reals are cut towards zero, so 3.9 gives 3 and -3.9 gives -3; NaN gives 0. The real
// 9223372036854775808.0 is 2^63, one more than kMax, and must be clamped, because C++ leaves an
// out-of-range cast undefined. -2^63 is exactly kMin and fits. Ids and containers give 0, even a
// list holding just one integer.
TEST(ToIntTest, ValueKinds) {
  struct Case {
    Value v;
    std::int64_t want;
  } cases[] = {
      {Value(), 0},
      {Value(true), 1},
      {Value(false), 0},
      {I32(-7), -7},
      {I64(kMin), kMin},
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(-0.5), 0},
      {Value(1e18), 1000000000000000000},
      {Value(kNaN), 0},
      {Value(1e19), kMax},
      {Value(-1e19), kMin},
      {Value(9223372036854775808.0), kMax},
      {Value(-9223372036854775808.0), kMin},
      {Value(kInf), kMax},
      {Value(-kInf), kMin},
      {Value(DateTime{1714550400123}), 1714550400123},
      {Value(Sequential()), 0},
      {Value(List{I32(1)}), 0},
      {Value(Document{{"a", I32(1)}}), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt(c.v), c.want) << ToText(c.v);
  }
}

// The wanted results fit a reading in two steps: first as a decimal or 0x integer, then, if that
// fails, as a real converted like a real value. "0x1p4" fails as an integer because p is no
// hexadecimal digit, and gives 16 as a real; "1.5E3" gives 1500 the same way. The whole text must
// be a number, so "12abc" and " 12" give 0 rather than 12.
TEST(ToIntTest, TextRule) {
  struct Case {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"-0x1A", -26},
      {"0x1a", 26},
      {"0X1A", 26},
      {"+0x1A", 26},
      {"0x-1A", -26},  // the hexadecimal part may carry its own sign
      {"-0x-1A", 26},
      {"--5", 5},  // one sign is dropped, the rest reads as a signed integer
      {"+-5", -5},
      {"3.9", 3},
      {"-3.9", -3},
      {"-0.5", 0},
      {"1e3", 1000},
      {"1.5E3", 1500},
      {".5", 0},
      {"5.", 5},
      {"0x1p4", 16},  // not a hexadecimal integer, but a real
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"0x-8000000000000000", kMin},
      {"-0x-8000000000000000", kMin},  // negating the most negative wraps
      {"-0x8000000000000000", 0},      // the digits alone must fit: they do not
      {"9223372036854775808", kMax},   // beyond 64 bits: read as a real
      {"-9223372036854775809", kMin},
      {"0x8000000000000000", 0},  // beyond 64 bits and not a real
      {"inf", kMax},
      {"-Infinity", kMin},
      {"nan", 0},
      {"-NaN", 0},
      {"1e400", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 12", 0},
      {"12 ", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"0x", 0},
      {"-0x", 0},
      {"0xg", 0},
      {"1_000", 0},
      {"1,000", 0},
      {"\xef\xbc\x91\xef\xbc\x92", 0},  // full-width digits
  };
  // Signs can stack. In "-0x-1A" the outer minus is set aside, "-1A" reads as -26, and negating
  // gives 26. In "-0x-8000000000000000" the inner value is kMin, whose negation wraps back to
  // kMin. "-0x8000000000000000" gives 0 although the result would fit, because its digits are read
  // before the sign is applied. "1e400" gives 0 while "inf" gives kMax: a real that overflows is
  // refused, a written infinity is clamped.
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt(Value(c.text)), c.want) << "text: " << c.text;
  }
}

// 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; it lies midway
// between two doubles and goes to the even one, 9007199254740992. A DateTime gives its count, true
// gives 1, and kinds without a number give 0.
TEST(ToFloatTest, ValueKinds) {
  struct Case {
    Value v;
    double want;
  } cases[] = {
      {Value(), 0},
      {I32(-7), -7},
      {I64(9007199254740993), 9007199254740992.0},
      {Value(2.5), 2.5},
      {Value(-0.0), -0.0},
      {Value(kInf), kInf},
      {Value(kNaN), kNaN},
      {Value(true), 1},
      {Value(false), 0},
      {Value(DateTime{-1500}), -1500},
      {Value(Sequential()), 0},
      {Value(List{Value(1.0)}), 0},
      {Value(Document{{"a", Value(1.0)}}), 0},
  };
  // Plain equality would fail the NaN row and would accept 0.0 where -0.0 is wanted.
  for (const auto& c : cases) {
    EXPECT_TRUE(SameReal(ToFloat(c.v), c.want))
        << ToText(c.v) << " gave " << ToFloat(c.v);
  }
}

// Decimal and hexadecimal reals are accepted, along with inf, infinity and nan in either case and
// with a sign. A hexadecimal real needs its binary exponent: "0x1p-2" is 0.25, but "0x1.8" gives
// 0. White space, digit separators, a second sign or trailing letters make the whole text invalid,
// so nothing is read from a valid beginning: "1.2.3" gives 0, not 1.2.
TEST(ToFloatTest, TextRule) {
  // The next double above 1, which is 1 + 2^-52. The long decimal case is exactly 1 + 2^-53, the
  // midpoint, and goes to the even neighbour 1.0; one more digit at its end tips it to one_up.
  // "0x1.00000000000018p0" is midway between one_up and the double after it, and there the upper
  // one is even.
  const double one_up = std::nextafter(1.0, 2.0);
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"1.5", 1.5},
      {"-2", -2},
      {"+2", 2},
      {".5", 0.5},
      {"5.", 5},
      {"-.5", -0.5},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"1e+5", 1e5},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"-0", -0.0},
      {"inf", kInf},
      {"Infinity", kInf},
      {"-INF", -kInf},
      {"+infinity", kInf},
      {"nan", kNaN},
      {"NaN", kNaN},
      {"-nan", kNaN},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x1p-2", -0.25},
      {"0x.8p1", 1},
      {"0x1P+4", 16},
      {"0x1.fffffffffffffp1023", std::numeric_limits<double>::max()},
      {"0x1p-1074", std::numeric_limits<double>::denorm_min()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Rounded to nearest, ties to even.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.000000000000000111022302462515654042363166809082031251", one_up},
      {"0x1.00000000000008p0", 1.0},
      {"0x1.000000000000081p0", one_up},
      {"0x1.00000000000018p0", 1.0 + 2 * (one_up - 1.0)},
      {"0." + std::string(400, '0') + "1e350", 1e-51},
      // Out of range: overflow gives 0, underflow rounds to a zero.
      {"1e400", 0},
      {"-1e400", 0},
      {"1" + std::string(400, '0') + "e-10", 0},
      {"1.7976931348623159e308", 0},
      {"0x1p1024", 0},
      {"1e99999999999999999999", 0},
      {"0x1p99999999999999999999", 0},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"0x1p-99999999999999999999", 0},
      // Not numbers.
      {"0x1", 0},  // a hexadecimal mantissa needs its binary exponent
      {"0xp1", 0},
      {"0x1.8", 0},
      {"0x1p", 0},
      {"1e", 0},
      {"1e+", 0},
      {"e5", 0},
      {".", 0},
      {"-", 0},
      {"", 0},
      {" 1", 0},
      {"1 ", 0},
      {"\t1", 0},
      {"abc", 0},
      {"1_000", 0},
      {"1,5", 0},
      {"1.2.3", 0},
      {"in", 0},
      {"infinit", 0},
      {"infinityy", 0},
      {"nana", 0},
      {"nan(1)", 0},
      {"++1", 0},
      {"1d", 0},
  };
  // Range is judged on the finished number, not on its parts: 400 zeros after the point and
  // "1e350" make 10^-401 times 10^350, which is 1e-51, while a 1 with 400 zeros and "e-10" is
  // 1e390 and overflows to 0. An underflow keeps its sign, so "-1e-400" must give -0.0.
  for (const auto& c : cases) {
    double got = ToFloat(Value(c.text));
    EXPECT_TRUE(SameReal(got, c.want)) << "text: " << c.text << " gave " << got;
  }
}

// The false texts are the empty one, "0", "no", "off" and "false", compared without regard to case
// but otherwise exactly: " false", "00", "0.0" and "N" are true. Numbers are false only at zero,
// so NaN is true. Containers go by whether they are empty, not by their content: a list holding
// one null is true. An ObjectId is true even when default-made.
TEST(ToBoolTest, EveryKind) {
  struct Case {
    Value v;
    bool want;
  } cases[] = {
      {Value(), false},
      {Value(true), true},
      {Value(false), false},
      {Value(""), false},
      {Value("0"), false},
      {Value("no"), false},
      {Value("NO"), false},
      {Value("Off"), false},
      {Value("false"), false},
      {Value("FALSE"), false},
      {Value("0.0"), true},
      {Value(" false"), true},
      {Value("N"), true},
      {Value("00"), true},
      {Value("yes"), true},
      {Value("1"), true},
      {Value("abc"), true},
      {I32(0), false},
      {I32(-1), true},
      {I64(0), false},
      {I64(kMin), true},
      {Value(DateTime{0}), false},
      {Value(DateTime{1}), true},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(0.5), true},
      {Value(kNaN), true},
      {Value(ObjectId{}), true},
      {Value(Sequential()), true},
      {Value(List{}), false},
      {Value(List{Value()}), true},
      {Value(Document{}), false},
      {Value(Document{{"a", Value()}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToBool(c.v), c.want) << LogText(c.v);
  }
}

// A text that is a complete JSON array is split into its elements; other texts become a single
// element, except the empty text, which gives no element.
TEST(ToTextListTest, Texts) {
  EXPECT_THAT(ToTextList(Value("")), IsEmpty());
  EXPECT_THAT(ToTextList(Value("abc")), ElementsAre("abc"));
  EXPECT_THAT(ToTextList(Value(R"(["a","b"])")), ElementsAre("a", "b"));
  // The parentheses belong to the raw string's delimiters, so the text begins and ends with a
  // space: white space around the array does not stop it from being split.
  EXPECT_THAT(ToTextList(Value(R"( [ "a" ] )")), ElementsAre("a"));
  EXPECT_THAT(ToTextList(Value("[]")), IsEmpty());
  // Elements that are not strings give the empty text.
  EXPECT_THAT(ToTextList(Value(R"(["a",1,null,true,{"x":1},["y"],"\u003c"])")),
              ElementsAre("a", "", "", "", "", "", "<"));
  // Texts that are not a JSON array stay one text.
  EXPECT_THAT(ToTextList(Value(R"(["a",)")), ElementsAre(R"(["a",)"));
  // Valid JSON is not enough: an object, a quoted string or a number is kept as written, quotes
  // included.
  EXPECT_THAT(ToTextList(Value(R"({"a":1})")), ElementsAre(R"({"a":1})"));
  EXPECT_THAT(ToTextList(Value(R"("x")")), ElementsAre(R"("x")"));
  EXPECT_THAT(ToTextList(Value("5")), ElementsAre("5"));
  // The missing bracket keeps the text whole. Closed, "[1,2]" would give two empty texts, since
  // its elements are not strings.
  EXPECT_THAT(ToTextList(Value("[1,2")), ElementsAre("[1,2"));
}

// Null, false and zero of either sign give an empty list, not a list holding "0" or "false". Other
// scalars give one element in their ToText form, so 1e21 is written out in full. NaN is not zero
// and gives "NaN".
TEST(ToTextListTest, ScalarsGiveNothingWhenZero) {
  struct Case {
    Value v;
    std::vector<std::string> want;
  } cases[] = {
      {Value(), {}},
      {I64(0), {}},
      {I64(7), {"7"}},
      {I32(0), {}},
      {I32(-3), {"-3"}},
      {Value(0.0), {}},
      {Value(-0.0), {}},
      {Value(2.5), {"2.5"}},
      {Value(1e21), {"1" + std::string(21, '0')}},
      {Value(kNaN), {"NaN"}},
      {Value(false), {}},
      {Value(true), {"true"}},
      {Value(DateTime{0}), {}},
      {Value(DateTime{5}), {"5"}},
      {Value(Sequential()), {"ObjectID(\"000102030405060708090a0b\")"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToTextList(c.v), c.want) << LogText(c.v);
  }
}

TEST(ToTextListTest, ListsAndDocuments) {
  // An element of a real list is converted by its value, unlike an element of a JSON text: the
  // integer 1 gives "1" here and "" there. Null keeps its place as "", although a bare null gives
  // no element at all. A nested list is not flattened but becomes the one text "[2]".
  EXPECT_THAT(ToTextList(Value(List{})), IsEmpty());
  EXPECT_THAT(ToTextList(Value(List{I32(1), Value("a"), Value(1.5), Value(),
                                    Value(List{I64(2)}),
                                    Value(Document{{"b", Value("x")}})})),
              ElementsAre("1", "a", "1.5", "", "[2]", R"({"b":"x"})"));
  // A list element without a JSON form gives its fallback and the rest go on.
  EXPECT_THAT(ToTextList(Value(List{
                  Value(kNaN), Value(Document{{"x", Value(kInf)}}), I32(4)})),
              ElementsAre("NaN", "map[x:+Inf]", "4"));
  // A document is one element, its JSON text with sorted keys; it is not split into its fields.
  EXPECT_THAT(ToTextList(Value(Document{{"b", I32(1)}, {"a", Value("x")}})),
              ElementsAre(R"({"a":"x","b":1})"));
  // An empty document still gives an element, where an empty list gives none.
  EXPECT_THAT(ToTextList(Value(Document{})), ElementsAre("{}"));
}

// Kinds must match before values are compared, at every depth: a 32-bit 5 differs from a 64-bit 5,
// and so do lists holding them. Reals follow ==, so 0.0 equals -0.0, and a list holding NaN does
// not equal another built the same way. Order counts in lists but not in documents. A null under
// "a" differs from a null under "b", so a missing key must not be taken for a null one.
TEST(ValueEqualsTest, SameKindAndValue) {
  const ObjectId other_id = StringTOBsonId("ffffffffffffffffffffffff");
  struct Case {
    Value a, b;
    bool want;
  } cases[] = {
      {Value(), Value(), true},
      {Value(), Value(""), false},
      {Value(), Value(false), false},
      {Value(), I32(0), false},
      {Value("1"), I64(1), false},
      {Value("a"), Value("a"), true},
      {Value("a"), Value("A"), false},
      {Value("a"), Value("a "), false},
      {I32(5), I64(5), false},
      {I32(5), I32(5), true},
      {I64(5), I64(5), true},
      {I64(5), I64(6), false},
      {Value(1.0), I64(1), false},
      {Value(1.5), Value(1.5), true},
      {Value(0.0), Value(-0.0), true},
      {Value(kNaN), Value(kNaN), false},
      {Value(true), Value(true), true},
      {Value(true), Value(false), false},
      {Value(true), I32(1), false},
      {Value(Sequential()), Value(Sequential()), true},
      {Value(Sequential()), Value(other_id), false},
      {Value(Sequential()), Value("000102030405060708090a0b"), false},
      {Value(DateTime{5}), Value(DateTime{5}), true},
      {Value(DateTime{5}), I64(5), false},
      {Value(List{I32(1), Value("a")}), Value(List{I32(1), Value("a")}), true},
      {Value(List{I32(1), I32(2)}), Value(List{I32(2), I32(1)}), false},
      {Value(List{I32(1)}), Value(List{I64(1)}), false},
      {Value(List{Value(kNaN)}), Value(List{Value(kNaN)}), false},
      {Value(Document{{"a", I32(1)}, {"b", I32(2)}}),
       Value(Document{{"b", I32(2)}, {"a", I32(1)}}), true},
      {Value(Document{{"a", I32(1)}}),
       Value(Document{{"a", I32(1)}, {"b", I32(2)}}), false},
      {Value(Document{{"a", Value()}}), Value(Document{{"b", Value()}}), false},
      {Value(List{}), Value(Document{}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueEquals(c.a, c.b), c.want)
        << LogText(c.a) << " vs " << LogText(c.b);
    // The swapped order catches a comparison that walks only one side: checking just the keys of
    // {"a":1} against {"a":1,"b":2} would find them equal, while the reverse would not.
    EXPECT_EQ(ValueEquals(c.b, c.a), c.want)
        << LogText(c.b) << " vs " << LogText(c.a);
  }
}

}  // namespace
}  // namespace prefer
