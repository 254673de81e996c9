/*
 * Checks the conversion between the value model and BSON in both directions against real libbson
 * buffers. Some tests start from a Document, encode it with AppendBsonDocument and decode the
 * result with BsonToDocument; others build the BSON by hand with libbson calls, decode it, and may
 * encode it again to compare types or bytes. Starting from hand-built BSON matters where the
 * encoder could hide a mistake in the decoder, as with repeated names, stored nulls and damaged
 * lengths. BsonEncodedSize is held to the length that the encoder really produces. The tests share
 * no state: each builds its own buffers.
 */
#include "mongodb/bson_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mongodb/mongo_raii.h"

namespace prefer {
namespace {

// A failed decode is recorded as a test failure but does not stop the caller, which gets an empty
// Document instead. A caller that goes on to index the result must therefore check its size first.
Document RoundTrip(const Document& in) {
  ScopedBson b;
  AppendBsonDocument(b.get(), in);
  Result<Document> out = BsonToDocument(b.get());
  EXPECT_TRUE(out.ok()) << out.status().message();
  return out.ok() ? *out : Document();
}

// Gives twelve consecutive byte values, so a swapped or dropped byte shows up in a comparison:
// Oid(3) holds 3, 4, 5 and so on up to 14.
ObjectId Oid(std::uint8_t first) {
  ObjectId id;
  for (int i = 0; i < 12; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

TEST(BsonConvertTest, EveryKindSurvivesARoundTrip) {
  Document nested{{"x", Value(std::int32_t{1})},
                  {"y", Value(List{Value("a"), Value()})}};
  // The integer 5 is stored with 64 bits although it would fit in 32, so an encoder that picked
  // the width from the magnitude would be caught. The date is negative, which means a moment
  // before 1970. Empty text, an empty document and an empty list must each come back as their own
  // kind and not as null.
  Document in{
      {"text", Value("héllo")},
      {"empty_text", Value("")},
      {"i32", Value(std::int32_t{-7})},
      {"i64", Value(std::int64_t{1} << 40)},
      {"i64_small", Value(std::int64_t{5})},
      {"real", Value(2.5)},
      {"bool", Value(true)},
      {"null", Value()},
      {"oid", Value(Oid(0))},
      {"date", Value(DateTime{-1234567})},
      {"list",
       Value(List{Value(std::int32_t{1}), Value(Document{{"k", Value("v")}}),
                  Value(List{Value(false)})})},
      {"doc", Value(nested)},
      {"empty_doc", Value(Document())},
      {"empty_list", Value(List())},
  };
  Document out = RoundTrip(in);
  // Must stop the test on a mismatch, because the loop indexes both documents with the positions
  // of the input.
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out.fields()[i].first, in.fields()[i].first);
    EXPECT_TRUE(ValueEquals(out.fields()[i].second, in.fields()[i].second))
        << "field " << in.fields()[i].first;
    EXPECT_EQ(out.fields()[i].second.kind(), in.fields()[i].second.kind())
        << "field " << in.fields()[i].first;
  }
}

// A name given twice in stored BSON (the store may hold such documents)
// reads as one field: its last value at its first place, in small documents,
// in documents too large for a short table of names, and inside a document.
TEST(BsonConvertTest, ARepeatedNameKeepsItsFirstPlaceAndLastValue) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::int32_t>> fields;
    std::vector<std::pair<std::string, std::int32_t>> expected;
  };
  std::vector<std::pair<std::string, std::int32_t>> many, many_expected;
  for (int i = 0; i < 300; ++i) many.emplace_back("f" + std::to_string(i), i);
  // Copied before the repeats are appended, so the expectation stays at 300 fields while the input
  // grows to 302. The repeats only change values in place: position 7 becomes -1 and position 299
  // becomes -2.
  many_expected = many;
  many.emplace_back("f7", -1);
  many.emplace_back("f299", -2);
  many_expected[7].second = -1;
  many_expected[299].second = -2;
  // A large document without any repeat, so that the handling of many names is also seen to leave
  // distinct fields alone.
  std::vector<std::pair<std::string, std::int32_t>> distinct(many_expected);
  const std::vector<Case> cases = {
      {"no repeat", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"repeat", {{"a", 1}, {"b", 2}, {"a", 3}}, {{"a", 3}, {"b", 2}}},
      {"three times", {{"a", 1}, {"a", 2}, {"b", 0}, {"a", 3}},
       {{"a", 3}, {"b", 0}}},
      {"empty name twice", {{"", 1}, {"x", 2}, {"", 3}}, {{"", 3}, {"x", 2}}},
      {"many fields", many, many_expected},
      {"many distinct fields", distinct, distinct},
  };
  for (const Case& c : cases) {
    for (bool nested : {false, true}) {
      ScopedBson b;
      bson_t inner;
      bson_t* into = b.get();
      // While the child is open it writes into the parent's buffer, so the fields go to inner and
      // the parent may be read only after bson_append_document_end has closed it.
      if (nested) {
        bson_append_document_begin(b.get(), "in", 2, &inner);
        into = &inner;
      }
      // libbson appends without looking for an earlier field of the same name, which is how the
      // repeats get into the buffer. The length is passed explicitly, so the empty name goes in
      // with length 0.
      for (const auto& [name, n] : c.fields) {
        bson_append_int32(into, name.data(), static_cast<int>(name.size()), n);
      }
      if (nested) bson_append_document_end(b.get(), &inner);
      Result<Document> out = BsonToDocument(b.get());
      ASSERT_TRUE(out.ok()) << c.what;
      const Document& doc = nested ? out->Get("in").document() : *out;
      ASSERT_EQ(doc.size(), c.expected.size()) << c.what << nested;
      for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(doc.fields()[i].first, c.expected[i].first) << c.what;
        EXPECT_EQ(doc.fields()[i].second.int32(), c.expected[i].second)
            << c.what << " " << c.expected[i].first;
      }
    }
  }
}

// The same number in two widths gives two different values: an int32 5 does not equal an int64 5,
// and re-encoding must keep each field's BSON type.
TEST(BsonConvertTest, IntegerWidthsStayApart) {
  ScopedBson b;
  BSON_APPEND_INT32(b.get(), "a", 5);
  BSON_APPEND_INT64(b.get(), "b", 5);
  Result<Document> decoded = BsonToDocument(b.get());
  ASSERT_TRUE(decoded.ok());
  const Document& d = *decoded;
  EXPECT_TRUE(d.Get("a").is_int32());
  EXPECT_TRUE(d.Get("b").is_int64());
  EXPECT_FALSE(ValueEquals(d.Get("a"), d.Get("b")));

  ScopedBson back;
  AppendBsonDocument(back.get(), d);
  bson_iter_t it;
  // bson_iter_init_find starts again from the beginning of the document, so one iterator can serve
  // several lookups in whatever order the fields stand.
  ASSERT_TRUE(bson_iter_init_find(&it, back.get(), "a"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
  ASSERT_TRUE(bson_iter_init_find(&it, back.get(), "b"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
}

TEST(BsonConvertTest,
     NullIsAPresentFieldThatReadsAbsentAndIsWrittenBackAsNull) {
  ScopedBson b;
  BSON_APPEND_NULL(b.get(), "n");
  Result<Document> decoded = BsonToDocument(b.get());
  ASSERT_TRUE(decoded.ok());
  const Document& d = *decoded;
  // Has asks whether the name is there, Holds whether it carries a value. A stored null answers
  // yes to the first and no to the second, and keeping the field is what lets it be written back.
  EXPECT_TRUE(d.Has("n"));
  EXPECT_FALSE(d.Holds("n"));
  EXPECT_TRUE(d.Get("n").is_absent());

  ScopedBson back;
  AppendBsonDocument(back.get(), d);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, back.get(), "n"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_NULL);
}

// Every BSON type outside the value model's own kinds is carried unchanged:
// decoded into OtherBson and encoded back to the very same bytes.
TEST(BsonConvertTest, OtherTypesAreCarriedUnchanged) {
  ScopedBson b;
  const std::uint8_t bin[] = {1, 2, 0, 255};
  BSON_APPEND_BINARY(b.get(), "binary", BSON_SUBTYPE_UUID, bin, sizeof bin);
  BSON_APPEND_TIMESTAMP(b.get(), "ts", 1700000000, 7);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.50", &dec);
  BSON_APPEND_DECIMAL128(b.get(), "decimal", &dec);
  BSON_APPEND_REGEX(b.get(), "regex", "^a.*b$", "im");
  BSON_APPEND_CODE(b.get(), "code", "function(){}");
  BSON_APPEND_SYMBOL(b.get(), "symbol", "sym");
  BSON_APPEND_UNDEFINED(b.get(), "undefined");
  BSON_APPEND_MINKEY(b.get(), "min");
  BSON_APPEND_MAXKEY(b.get(), "max");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "000102030405060708090a0b");
  BSON_APPEND_DBPOINTER(b.get(), "dbptr", "coll", &oid);
  // The scope's bytes are copied into the parent by the append, so this separate document can be
  // destroyed straight afterwards.
  bson_t scope = BSON_INITIALIZER;
  BSON_APPEND_INT32(&scope, "s", 1);
  BSON_APPEND_CODE_WITH_SCOPE(b.get(), "cws", "f()", &scope);
  bson_destroy(&scope);

  Result<Document> decoded = BsonToDocument(b.get());
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const Document& d = *decoded;
  ASSERT_EQ(d.size(), 11u);
  for (const auto& [name, value] : d) {
    EXPECT_TRUE(value.is_other()) << name;
  }
  EXPECT_EQ(d.Get("binary").other().type, BSON_TYPE_BINARY);
  EXPECT_EQ(d.Get("decimal").other().type, BSON_TYPE_DECIMAL128);
  EXPECT_EQ(d.Get("max").other().type, BSON_TYPE_MAXKEY);

  ScopedBson back;
  AppendBsonDocument(back.get(), d);
  // The lengths must agree before the comparison below, which would otherwise read beyond the
  // shorter buffer.
  ASSERT_EQ(back.get()->len, b.get()->len);
  EXPECT_EQ(std::memcmp(bson_get_data(back.get()), bson_get_data(b.get()),
                        b.get()->len),
            0);
}

TEST(BsonConvertTest, OtherTypesInsideListsAndDocuments) {
  ScopedBson b;
  bson_t arr, sub;
  // A BSON array is a document whose names are the decimal indices. They are written by hand here,
  // so the final bson_equal also proves that the encoder numbers list items "0", "1" in the same
  // way. The inner document has to be closed before the array, and the array before the buffer is
  // read.
  BSON_APPEND_ARRAY_BEGIN(b.get(), "list", &arr);
  BSON_APPEND_TIMESTAMP(&arr, "0", 1, 2);
  BSON_APPEND_DOCUMENT_BEGIN(&arr, "1", &sub);
  BSON_APPEND_MINKEY(&sub, "m");
  bson_append_document_end(&arr, &sub);
  bson_append_array_end(b.get(), &arr);

  Result<Document> decoded = BsonToDocument(b.get());
  ASSERT_TRUE(decoded.ok());
  const Document& d = *decoded;
  const List& list = d.Get("list").list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].is_other());
  EXPECT_TRUE(list[1].document().Get("m").is_other());

  ScopedBson back;
  AppendBsonDocument(back.get(), d);
  EXPECT_TRUE(bson_equal(back.get(), b.get()));
}

TEST(BsonConvertTest, ExtremeNumbersKeepTheirValue) {
  Document in{{"min32", Value(std::numeric_limits<std::int32_t>::min())},
              {"max64", Value(std::numeric_limits<std::int64_t>::max())},
              {"neg_zero", Value(-0.0)},
              {"inf", Value(std::numeric_limits<double>::infinity())},
              {"tiny", Value(5e-324)}};
  Document out = RoundTrip(in);
  EXPECT_EQ(out.Get("min32").int32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(out.Get("max64").int64(), std::numeric_limits<std::int64_t>::max());
  // Negative zero compares equal to zero, so only the sign bit can show that it survived.
  EXPECT_TRUE(std::signbit(out.Get("neg_zero").real()));
  EXPECT_EQ(out.Get("inf").real(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.Get("tiny").real(), 5e-324);
}

TEST(BsonConvertTest, DamagedInputIsAFailureNotACrash) {
  ScopedBson b;
  BSON_APPEND_UTF8(b.get(), "a", "text");
  BSON_APPEND_INT32(b.get(), "b", 1);
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(b.get())),
                    b.get()->len);
  // Claim a string length that runs past the end of the document.
  bytes[4 + 1 + 2] = 0x7f;
  bson_t damaged;
  // The document is 24 bytes long. Byte 7 follows the 4-byte total, the type byte and the name "a"
  // with its terminator, so it is the low byte of the string length; it goes from 5 to 127.
  // bson_init_static still accepts the buffer because the total length is untouched, which leaves
  // the error for the decoder to find. The view borrows the bytes, so the string must outlive it.
  ASSERT_TRUE(bson_init_static(
      &damaged, reinterpret_cast<const std::uint8_t*>(bytes.data()),
      bytes.size()));
  Result<Document> decoded = BsonToDocument(&damaged);
  EXPECT_FALSE(decoded.ok());
  EXPECT_FALSE(decoded.status().message().empty());
}

// The size counted without encoding is the encoding's length, for every
// kind, at every depth, with array indices of one to three digits and other
// BSON types carried from a stored document.
TEST(BsonConvertTest, EncodedSizeIsTheEncodingsLength) {
  ScopedBson stored;
  BSON_APPEND_TIMESTAMP(stored.get(), "ts", 1700000000, 7);
  const std::uint8_t bin[] = {1, 2, 0, 255, 9};
  BSON_APPEND_BINARY(stored.get(), "bin", BSON_SUBTYPE_BINARY, bin, sizeof bin);
  BSON_APPEND_REGEX(stored.get(), "re", "^a", "i");
  Result<Document> others = BsonToDocument(stored.get());
  ASSERT_TRUE(others.ok());
  List long_list;
  // An item takes 6 bytes plus the digits of its index: 10 items of 7, 90 of 8 and 50 of 9 make
  // 1240, and the array's own 5 bytes bring it to 1245.
  for (std::int32_t i = 0; i < 150; ++i) long_list.emplace_back(i);
  // The first case stays empty: an empty document still takes 5 bytes, a 4-byte length and a
  // terminator.
  std::vector<Document> cases(8);
  cases[1].Set("", Value());
  cases[2].Set("t", Value(""));
  // Four characters but twelve bytes in UTF-8, so a size counted in characters would come out too
  // small.
  cases[2].Set("u", Value("公告正文"));
  cases[3].Set("i", Value(std::int32_t{1}));
  cases[3].Set("l", Value(std::int64_t{2}));
  cases[3].Set("r", Value(0.5));
  cases[3].Set("b", Value(false));
  cases[3].Set("o", Value(Oid(3)));
  cases[3].Set("d", Value(DateTime{5}));
  cases[4].Set("list", Value(long_list));
  cases[4].Set("empty", Value(List()));
  Document inner;
  inner.Set("x", Value(List{Value("a"), Value(Document())}));
  Document middle;
  middle.Set("inner", Value(inner));
  cases[5].Set("doc", Value(middle));
  cases[6] = *others;
  cases[7].Set("nested_other", Value(*others));
  cases[7].Set("listed_other", Value(List{others->Get("ts")}));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    ScopedBson b;
    AppendBsonDocument(b.get(), cases[k]);
    EXPECT_EQ(BsonEncodedSize(cases[k]), b.get()->len) << "case " << k;
  }
}

TEST(BsonConvertTest, UnencodableValuesThrow) {
  ScopedBson b;
  // BSON names end at their first NUL, so a name containing one cannot be represented. The
  // explicit length 3 is needed to keep the NUL and the b in the view.
  EXPECT_THROW(AppendBsonValue(b.get(), std::string_view("a\0b", 3), Value(1)),
               BsonEncodeError);
  OtherBson broken;
  broken.type = BSON_TYPE_TIMESTAMP;
  // Two bytes are too few for a timestamp's eight-byte value, and too few even for an empty
  // document.
  broken.bson = "xx";
  ScopedBson c;
  EXPECT_THROW(AppendBsonValue(c.get(), "t", Value(broken)), BsonEncodeError);
}

}  // namespace
}  // namespace prefer
