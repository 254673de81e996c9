/*
 * Checks the BSON kinds that are kept as raw bytes: their decimal text, their extended JSON and
 * how they convert to text, numbers, booleans and lists. Helpers build the bytes by hand, wrapping
 * each value in a document with one unnamed element. They do not validate the value bytes, so the
 * same helpers also produce the malformed inputs. The later tests put these values into ordinary
 * ones to check that the general functions handle them, also inside documents.
 */
#include "common/other_bson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/coercions.h"
#include "common/json_form.h"

namespace prefer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The lowest byte comes first, so 3 in four bytes is 03 00 00 00. At most 8 bytes may be asked
// for, since a shift by 64 bits is undefined.
std::string LittleEndian(std::uint64_t n, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// The one-element document {"": value} the value model keeps.
OtherBson Make(std::uint8_t type, const std::string& value_bytes) {
  // The length counts itself (4), the type byte, the end of the empty name, the value and the
  // closing zero. An empty value gives 7, an 8-byte timestamp 15.
  std::string doc = LittleEndian(4 + 1 + 1 + value_bytes.size() + 1, 4);
  doc += static_cast<char>(type);
  doc += '\0';
  doc += value_bytes;
  doc += '\0';
  return OtherBson{type, doc};
}

// The arguments read high half first, but the low half is stored first.
OtherBson Decimal(std::uint64_t high, std::uint64_t low) {
  return Make(kBsonDecimal128, LittleEndian(low, 8) + LittleEndian(high, 8));
}

// The length prefix includes the closing zero: s is stored as 02 00 00 00 73 00.
std::string BsonString(const std::string& s) {
  return LittleEndian(s.size() + 1, 4) + s + '\0';
}

// Plain notation needs an exponent of at most 0 and a leading digit no lower than 10^-6. So 1234
// with exponent -9 is 0.000001234, while 123 leads at 10^-7 and becomes 1.23E-7. Trailing zeros
// are kept, as in 0.00.
TEST(DecimalTextTest, Forms) {
  constexpr std::uint64_t kExp0 = 0x3040000000000000;  // exponent 0
  constexpr std::uint64_t kNeg = 0x8000000000000000;
  auto with_exp = [](int exp) {
    // The exponent is stored with 6176 added, from bit 49 of the high half up; exponent 0
    // therefore gives the same bits as kExp0.
    return static_cast<std::uint64_t>(exp + 6176) << 49;
  };
  struct Case {
    OtherBson v;
    std::string want;
  } cases[] = {
      {Decimal(kExp0, 1), "1"},
      {Decimal(kExp0, 0), "0"},
      {Decimal(kExp0 | kNeg, 0), "-0"},
      {Decimal(with_exp(-1) | kNeg, 15), "-1.5"},
      {Decimal(with_exp(-2), 1234), "12.34"},
      {Decimal(with_exp(-2), 0), "0.00"},
      {Decimal(with_exp(3), 1), "1E+3"},
      {Decimal(with_exp(-9), 123), "1.23E-7"},
      {Decimal(with_exp(-9), 1234), "0.000001234"},
      {Decimal(0x5FFFED09BEAD87C0, 0x378D8E63FFFFFFFF),
       "9.999999999999999999999999999999999E+6144"},
      {Decimal(0x7C00000000000000, 0), "NaN"},
      {Decimal(0x7800000000000000, 0), "Infinity"},
      {Decimal(0xF800000000000000, 0), "-Infinity"},
      // The 11 form of the combination field is non-canonical: zero.
      {Decimal(0x6C10000000000000, 0), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecimalText(c.v), c.want) << c.want;
  }
  EXPECT_EQ(DecimalText(Make(kBsonTimestamp, LittleEndian(1, 8))),
            std::nullopt);
  EXPECT_EQ(DecimalText(Make(kBsonDecimal128, "short")), std::nullopt);
}

// Keys come out sorted, so options precedes pattern and $id precedes $ref. A timestamp stores the
// increment i before the seconds t. Null covers lengths that do not fit: a binary claiming 9 bytes
// but holding 1, or a code string of length 0, which leaves no room for its closing zero.
TEST(OtherBsonJsonTest, ExtendedJsonForms) {
  ObjectId id;
  for (std::uint8_t i = 0; i < 12; ++i) id.bytes[i] = i;
  std::string oid(reinterpret_cast<const char*>(id.bytes.data()), 12);
  struct Case {
    OtherBson v;
    std::string want;
  } cases[] = {
      {Make(kBsonBinary, LittleEndian(3, 4) + '\x80' + "abc"),
       R"({"$binary":{"base64":"YWJj","subType":"80"}})"},
      {Make(kBsonBinary, LittleEndian(1, 4) + '\0' + "a"),
       R"({"$binary":{"base64":"YQ==","subType":"00"}})"},
      {Make(kBsonBinary, LittleEndian(2, 4) + '\x04' + "ab"),
       R"({"$binary":{"base64":"YWI=","subType":"04"}})"},
      {Make(kBsonUndefined, ""), R"({"$undefined":true})"},
      {Make(kBsonRegex, std::string("a<b") + '\0' + "i" + '\0'),
       R"({"$regularExpression":{"options":"i","pattern":"a\u003cb"}})"},
      {Make(kBsonDbPointer, BsonString("db.c") + oid),
       R"({"$dbPointer":{"$id":{"$oid":"000102030405060708090a0b"},"$ref":"db.c"}})"},
      {Make(kBsonCode, BsonString("x=\"1\"")), R"({"$code":"x=\"1\""})"},
      {Make(kBsonSymbol, BsonString("s")), R"({"$symbol":"s"})"},
      {Make(kBsonTimestamp, LittleEndian(2, 4) + LittleEndian(1714550400, 4)),
       R"({"$timestamp":{"i":2,"t":1714550400}})"},
      {Decimal(0x303E000000000000, 15), R"({"$numberDecimal":"1.5"})"},
      {Make(kBsonMinKey, ""), R"({"$minKey":1})"},
      {Make(kBsonMaxKey, ""), R"({"$maxKey":1})"},
      // What cannot be given a form is null.
      {Make(kBsonCodeWithScope,
            LittleEndian(14, 4) + BsonString("x") + LittleEndian(5, 4) + '\0'),
       "null"},
      {Make(kBsonBinary, LittleEndian(9, 4) + '\0' + "a"), "null"},
      {Make(kBsonRegex, "a"), "null"},
      {Make(kBsonCode, LittleEndian(0, 4)), "null"},
      {Make(kBsonTimestamp, "1234"), "null"},
      {OtherBson{kBsonUndefined, ""}, "null"},
      {OtherBson{kBsonUndefined, "\x07\0\0\0\x06\0"}, "null"},
      {OtherBson{kBsonMinKey, std::string("\x08\0\0\0\x06\0\0", 7)},
       "null"},  // wrong type byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OtherBsonJson(c.v), c.want) << c.want;
  }
}

TEST(OtherBsonCoercionsTest, DecimalsReadAsNumbers) {
  Value d(Decimal(0x303E000000000000 | 0x8000000000000000, 15));  // -1.5
  EXPECT_EQ(ToText(d), "-1.5");
  EXPECT_EQ(LogText(d), "-1.5");
  // JSON keeps the type wrapper, whereas the text and log forms above give the bare number.
  EXPECT_EQ(CompactJson(d), R"({"$numberDecimal":"-1.5"})");
  EXPECT_EQ(ToFloat(d), -1.5);
  // Conversion to an integer cuts toward zero; rounding down would give -2.
  EXPECT_EQ(ToInt(d), -1);
  EXPECT_TRUE(ToBool(d));
  EXPECT_THAT(ToTextList(d), ElementsAre("-1.5"));

  Value big(Decimal(static_cast<std::uint64_t>(3 + 6176) << 49, 15));  // 1.5E+4
  EXPECT_EQ(ToText(big), "1.5E+4");
  EXPECT_EQ(ToInt(big), 15000);
  EXPECT_EQ(ToFloat(big), 15000.0);

  Value zero(Decimal(0x3040000000000000, 0));
  EXPECT_FALSE(ToBool(zero));
  EXPECT_THAT(ToTextList(zero), IsEmpty());
  // A decimal too large for a double reads as 0, not as infinity.
  EXPECT_EQ(ToFloat(Value(Decimal(0x5FFFED09BEAD87C0, 0x378D8E63FFFFFFFF))),
            0.0);
}

// A timestamp is no number, so it converts to 0, yet it counts as true and its text is its
// extended JSON.
TEST(OtherBsonCoercionsTest, OtherKinds) {
  Value ts(Make(kBsonTimestamp, LittleEndian(2, 4) + LittleEndian(7, 4)));
  EXPECT_EQ(ToText(ts), R"({"$timestamp":{"i":2,"t":7}})");
  EXPECT_EQ(ToInt(ts), 0);
  EXPECT_EQ(ToFloat(ts), 0.0);
  EXPECT_TRUE(ToBool(ts));
  EXPECT_THAT(ToTextList(ts), ElementsAre(R"({"$timestamp":{"i":2,"t":7}})"));

  Value undefined(Make(kBsonUndefined, ""));
  EXPECT_FALSE(ToBool(undefined));
  EXPECT_THAT(ToTextList(undefined), IsEmpty());
  // Undefined alone gives an empty string here, but inside a document, as below, it shows its
  // extended JSON.
  EXPECT_EQ(ObjToString(undefined), "");

  Value doc(Document{{"t", ts}, {"u", undefined}});
  EXPECT_EQ(ToText(doc),
            R"({"t":{"$timestamp":{"i":2,"t":7}},"u":{"$undefined":true}})");
  EXPECT_EQ(LogText(doc),
            R"(map[t:{"$timestamp":{"i":2,"t":7}} u:{"$undefined":true}])");
  EXPECT_TRUE(ValueEquals(
      ts,
      Value(Make(kBsonTimestamp, LittleEndian(2, 4) + LittleEndian(7, 4)))));
  // Only the increment differs, 3 against 2, and that is enough to make the values unequal.
  EXPECT_FALSE(ValueEquals(
      ts,
      Value(Make(kBsonTimestamp, LittleEndian(3, 4) + LittleEndian(7, 4)))));
}

}  // namespace
}  // namespace prefer
