/*
 * Checks how a store argument, given as a text or a document, becomes a query document. ObjToM
 * parses a text as JSON after turning apostrophes into double quotes, and converts texts under
 * `_id` to object identifiers. ObjToOth parses the same way but leaves `_id` alone, as ObjToMQ
 * does with false as its second argument. Arguments that are no object give an empty document,
 * while an unsuitable member of an `_id` document throws.
 */
#include "mongodb/obj_to_mq.h"

#include <gtest/gtest.h>

#include "common/object_id.h"

namespace prefer {
namespace {

// The 24 hex digits of the bytes 0 to 11: a valid identifier text, so where it stays a text the
// conversion was not applied.
constexpr char kHex[] = "000102030405060708090a0b";

TEST(ObjToMQTest, ApostrophesReadAsDoubleQuotes) {
  Document a = ObjToM(Value("{'site':'x','n':{'$gt':2}}"));
  Document b = ObjToM(Value("{\"site\":\"x\",\"n\":{\"$gt\":2}}"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.Get("site").text(), "x");
  EXPECT_TRUE(ValueEquals(Value(a), Value(b)));
}

TEST(ObjToMQTest, TextNumbersAreRealsAndMemberOrderIsKept) {
  Document d = ObjToM(Value("{\"prefer_score\":-1,\"_id\":1,\"a\":2.5}"));
  ASSERT_EQ(d.size(), 3u);
  // The members are not in alphabetical order, so a parser that sorted them would fail here.
  EXPECT_EQ(d.fields()[0].first, "prefer_score");
  EXPECT_EQ(d.fields()[1].first, "_id");
  EXPECT_EQ(d.fields()[2].first, "a");
  EXPECT_TRUE(d.Get("prefer_score").is_real());
  EXPECT_EQ(d.Get("prefer_score").real(), -1.0);
  // An `_id` holding a number is left alone.
  EXPECT_TRUE(d.Get("_id").is_real());
}

TEST(ObjToMQTest, ArgumentsThatAreNoObjectGiveAnEmptyDocument) {
  // These include valid JSON that is no object, broken JSON, and values that are neither text nor
  // document.
  const Value cases[] = {Value("[1,2]"),         Value("not json"),
                         Value("\"text\""),      Value(""),
                         Value("{'a':"),         Value(),
                         Value(std::int32_t{3}), Value(List{Value("a")})};
  for (const Value& v : cases) {
    EXPECT_TRUE(ObjToM(v).empty());
    EXPECT_TRUE(ObjToOth(v).empty());
  }
}

TEST(ObjToMQTest, ADocumentIsUsedAsItIs) {
  Document in{{"_id", Value(kHex)}, {"b", Value(std::int64_t{2})}};
  Document out = ObjToM(Value(in));
  // No `_id` conversion for documents: the text stays a text.
  EXPECT_TRUE(out.Get("_id").is_text());
  EXPECT_TRUE(out.Get("b").is_int64());
}

TEST(ObjToMQTest, TextIdInAFilterTextBecomesAnObjectId) {
  Document d = ObjToM(Value(std::string("{'_id':'") + kHex + "'}"));
  ASSERT_TRUE(d.Get("_id").is_object_id());
  EXPECT_EQ(ObjectIdHex(d.Get("_id").object_id()), kHex);

  Document bad = ObjToM(Value("{'_id':'nothex'}"));
  ASSERT_TRUE(bad.Get("_id").is_object_id());
  // A text that is no valid identifier still changes kind: it becomes the default ObjectId and
  // raises no error.
  EXPECT_EQ(bad.Get("_id").object_id(), ObjectId{});
}

TEST(ObjToMQTest, IdRangeInAFilterTextBecomesObjectIds) {
  // Each member of an `_id` document is converted on its own, keeping its operator name and
  // position.
  Document d = ObjToM(Value(std::string("{'_id':{'$gte':'") + kHex +
                            "','$lte':'ffffffffffffffffffffffff'}}"));
  const Document& range = d.Get("_id").document();
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range.fields()[0].first, "$gte");
  EXPECT_EQ(ObjectIdHex(range.Get("$gte").object_id()), kHex);
  EXPECT_EQ(ObjectIdHex(range.Get("$lte").object_id()),
            "ffffffffffffffffffffffff");
}

TEST(ObjToMQTest, NonTextMemberOfAnIdDocumentFails) {
  // The list is refused even though its elements are texts: the member itself must be a text.
  EXPECT_THROW(ObjToM(Value("{'_id':{'$in':['a','b']}}")), StoreArgumentError);
  EXPECT_THROW(ObjToM(Value("{'_id':{'$gt':1}}")), StoreArgumentError);
  EXPECT_THROW(ObjToM(Value("{'_id':{'$gt':null}}")), StoreArgumentError);
}

TEST(ObjToMQTest, ProjectionModeDoesNotConvertId) {
  Document d = ObjToOth(Value(std::string("{'_id':'") + kHex + "'}"));
  EXPECT_TRUE(d.Get("_id").is_text());
  // The same text makes ObjToM throw; without the conversion nothing looks at the member's kind.
  EXPECT_NO_THROW(ObjToOth(Value("{'_id':{'$gt':1}}")));
  EXPECT_NO_THROW(ObjToMQ(Value("{'_id':{'$gt':1}}"), false));
}

TEST(ObjToMQTest, ApostropheInsideAValueAlsoBecomesAQuote) {
  // Every apostrophe is replaced, also inside values: this text is no
  // longer JSON and gives the empty document.
  EXPECT_TRUE(ObjToM(Value("{'name':'O'Brien'}")).empty());
}

}  // namespace
}  // namespace prefer
