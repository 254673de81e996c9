// Store operations against the real test store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "common/object_id.h"
#include "platform/log_capture.h"
#include "store_fixture.h"

namespace prefer {
namespace {

using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::StoreTest;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs the store operations of a handle against a real server and checks what they return, what
// they log and what the store holds afterwards. Data is mostly put in with InsertRaw and in places
// read back with ReadRaw, which go to libmongoc without the operations under test. Id makes
// identifiers that differ only in their last byte, so they sort by that number, and bytes[11]
// gives it back; numbers from 0 to 255 stay distinct. Failures come in two kinds, reported by the
// store or raised before it is asked, and status and log lines tell them apart.
ObjectId Id(int last) {
  ObjectId id;
  id.bytes[0] = 0x65;
  id.bytes[11] = static_cast<std::uint8_t>(last);
  return id;
}

// The result is a copy made at the time of the call; lines logged later are not in it.
std::vector<std::string> Bodies(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) out.push_back(LogBody(line));
  return out;
}

class StoreOpsTest : public StoreTest {};

TEST_F(StoreOpsTest, SortTextOrdersByItsMembersInTheOrderWritten) {
  // Inserted out of order so that the server's natural order gives nothing
  // away.
  InsertRaw(
      "bidding",
      {{{"_id", Value(Id(3))}, {"prefer_score", Value(std::int32_t{9})}},
       {{"_id", Value(Id(1))}, {"prefer_score", Value(std::int32_t{5})}},
       {{"_id", Value(Id(2))}, {"prefer_score", Value(std::int32_t{9})}}});
  // Highest score first, equal scores by rising _id. Documents 2 and 3 share score 9, so the order
  // is 2, 3, 1.
  const Value by_score("{\"prefer_score\":-1,\"_id\":1}");
  // With a limit of 1 the tie between 2 and 3 decides the answer. Without the second sort member
  // either could come back, so the query is repeated to catch an answer that changes.
  for (int i = 0; i < 5; ++i) {
    auto list =
        handle_->Find("bidding", Value(), by_score, Value(), false, 0, 1);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Get("_id").object_id(), Id(2));
  }
  auto all =
      handle_->Find("bidding", Value(), by_score, Value(), false, 0, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Get("_id").object_id(), Id(2));
  EXPECT_EQ((*all)[1].Get("_id").object_id(), Id(3));
  EXPECT_EQ((*all)[2].Get("_id").object_id(), Id(1));

  // The same members in the other order sort by `_id` first.
  auto by_id =
      handle_->Find("bidding", Value(), Value("{'_id':1,'prefer_score':-1}"),
                    Value(), true, 0, 0);
  ASSERT_TRUE(by_id.ok());
  // The fifth argument asks for a single document and gives one even with limit 0, which otherwise
  // means no limit.
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ((*by_id)[0].Get("_id").object_id(), Id(1));

  // single: the first document of the order.
  auto one =
      handle_->Find("bidding", Value(), by_score, Value(), true, -1, -1);
  ASSERT_TRUE(one.ok());
  // For a single document the negative start and limit make no difference.
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Get("_id").object_id(), Id(2));
}

TEST_F(StoreOpsTest, FindSkipAndLimit) {
  std::vector<Document> docs;
  for (int i = 1; i <= 6; ++i)
    docs.push_back({{"_id", Value(Id(i))}, {"n", Value(std::int32_t{i})}});
  InsertRaw("c", docs);
  // Skip and limit pick fixed documents only when the order is fixed, so each case sorts by _id.
  const Value order("{'_id':1}");
  struct Case {
    // A negative start turns off both skip and limit: {-1, 2} still gives all six. From start 0
    // up, limit 0 means no limit and a negative limit counts by its size: {1, -2} passes over
    // document 1 and gives 2 and 3. A start past the end gives an empty list, not a failure.
    std::int64_t start, limit;
    std::vector<int> ids;
  } cases[] = {
      {0, 0, {1, 2, 3, 4, 5, 6}},
      {2, 0, {3, 4, 5, 6}},
      {2, 3, {3, 4, 5}},
      {0, 2, {1, 2}},
      {-1, 2, {1, 2, 3, 4, 5, 6}},
      {-5, -5, {1, 2, 3, 4, 5, 6}},
      {1, -2, {2, 3}},
      {10, 0, {}},
  };
  for (const Case& c : cases) {
    auto list =
        handle_->Find("c", Value(), order, Value(), false, c.start, c.limit);
    ASSERT_TRUE(list.ok());
    std::vector<int> ids;
    for (const Document& d : *list)
      ids.push_back(d.Get("_id").object_id().bytes[11]);
    EXPECT_EQ(ids, c.ids) << "start " << c.start << " limit " << c.limit;
  }
}

// Operators over identifiers as the batch code writes them in documents.
TEST_F(StoreOpsTest, DocumentFilterOperatorsOnObjectIds) {
  std::vector<Document> docs;
  for (int i = 1; i <= 5; ++i) docs.push_back({{"_id", Value(Id(i))}});
  InsertRaw("c", docs);
  // Returns the last bytes of the matching identifiers in _id order, so each expected list can be
  // compared as it stands.
  auto ids = [&](const Document& filter) {
    auto list = handle_->Find("c", Value(filter), Value("{'_id':1}"),
                                    Value(), false, 0, 0);
    EXPECT_TRUE(list.ok());
    std::vector<int> out;
    for (const Document& d : *list)
      out.push_back(d.Get("_id").object_id().bytes[11]);
    return out;
  };
  EXPECT_EQ(ids({{"_id", Value(Document{{"$in", Value(List{Value(Id(1)),
                                                           Value(Id(4))})}})}}),
            (std::vector<int>{1, 4}));
  // Both bounds belong to the range, so 2 and 4 are in the result; $gt in the next check leaves
  // out 4 itself.
  EXPECT_EQ(ids({{"_id", Value(Document{{"$gte", Value(Id(2))},
                                        {"$lte", Value(Id(4))}})}}),
            (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ids({{"_id", Value(Document{{"$gt", Value(Id(4))}})}}),
            (std::vector<int>{5}));
  EXPECT_EQ(ids({{"_id", Value(Document{{"$ne", Value(Id(3))}})}}),
            (std::vector<int>{1, 2, 4, 5}));
}

TEST_F(StoreOpsTest, ApostropheFilterMatchesLikeDoubleQuotes) {
  InsertRaw("c", {{{"site", Value("x")}, {"k", Value(std::int32_t{1})}},
                  {{"site", Value("y")}, {"k", Value(std::int32_t{2})}},
                  {{"site", Value("x")}, {"k", Value(std::int32_t{3})}}});
  auto a = handle_->Find("c", Value("{'site':'x'}"), Value("{'k':1}"),
                                 Value(), false, 0, 0);
  auto b = handle_->Find("c", Value("{\"site\":\"x\"}"),
                                 Value("{\"k\":1}"), Value(), false, 0, 0);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 2u);
  ASSERT_EQ(b->size(), 2u);
  // The documents were stored without an _id, so each got one of its own. Equal identifiers in
  // each place show that both spellings found the same documents in the same order, not just the
  // same number.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(ValueEquals((*a)[i].Get("_id"), (*b)[i].Get("_id")));
  }
  // Numbers in a filter text are reals; the store compares them with the
  // stored 32-bit integers by value.
  EXPECT_EQ(handle_->Count("c", Value("{'k':{'$gte':2}}")), 2);
}

TEST_F(StoreOpsTest,
       IdTextInATextFilterIsAnIdentifierButInADocumentFilterIsText) {
  // Two different hexadecimal texts: the test store refuses an ObjectID and a
  // text of the same hexadecimal digits as duplicate `_id` values.
  const std::string oid_hex = "650000000000000000000007";
  const std::string text_hex = "650000000000000000000008";
  InsertRaw("c",
            {{{"_id", Value(StringTOBsonId(oid_hex))}, {"kind", Value("oid")}},
             {{"_id", Value(text_hex)}, {"kind", Value("text")}}});
  // "none" stands for a query that worked and matched nothing; a failed query is caught by the
  // check on doc before that.
  auto find_kind = [&](const Value& filter) {
    auto doc = handle_->FindOneByField("c", filter, Value());
    EXPECT_TRUE(doc.ok());
    return doc.ok() && doc->Holds("kind") ? doc->Get("kind").text()
                                     : std::string("none");
  };
  // In a filter given as text, 24 hexadecimal digits under _id become an ObjectID. The document
  // whose _id really is a text can therefore not be reached this way, and the next check gives
  // "none".
  EXPECT_EQ(find_kind(Value("{'_id':'" + oid_hex + "'}")), "oid");
  EXPECT_EQ(find_kind(Value("{'_id':'" + text_hex + "'}")), "none");
  // A filter given as a document keeps the type it was built with, so here the results are the
  // other way round.
  EXPECT_EQ(find_kind(Value(Document{{"_id", Value(text_hex)}})), "text");
  EXPECT_EQ(find_kind(Value(Document{{"_id", Value(oid_hex)}})), "none");
  const std::string hex = oid_hex;

  // A range given as text is a range of identifiers.
  auto range = handle_->Find(
      "c",
      Value("{'_id':{'$gte':'650000000000000000000001','$lte':'" + hex + "'}}"),
      Value(), Value(), false, 0, 0);
  ASSERT_TRUE(range.ok());
  // Had the bounds stayed texts, they would have been compared with text identifiers only, and
  // none lies in this range. Finding the ObjectID at the upper bound shows that both were
  // converted and that $lte includes its end.
  ASSERT_EQ(range->size(), 1u);
  EXPECT_EQ((*range)[0].Get("kind").text(), "oid");
}

TEST_F(StoreOpsTest, FindOneByFieldWithProjectionAndWithoutMatch) {
  InsertRaw("c",
            {{{"_id", Value(Id(1))}, {"a", Value("x")}, {"b", Value("y")}}});
  auto found =
      handle_->FindOneByField("c", Value("{'a':'x'}"), Value("{'b':1}"));
  ASSERT_TRUE(found.ok());
  // The server adds _id to an inclusive projection unless it is told not to, so it comes back
  // although only b was asked for.
  EXPECT_TRUE(found->Has("_id"));
  EXPECT_TRUE(found->Has("b"));
  EXPECT_FALSE(found->Has("a"));

  auto none =
      handle_->FindOneByField("c", Value("{'a':'nothing'}"), Value());
  EXPECT_TRUE(none.ok());
  ASSERT_TRUE(none.ok());
  // No match is a success with an empty document. Callers have to check empty() as well as the
  // status.
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreOpsTest, FindByIdChecksTheIdentifierText) {
  InsertRaw("c",
            {{{"_id", Value(Id(1))}, {"a", Value("x")}, {"b", Value("y")}}});
  const std::string hex = ObjectIdHex(Id(1));
  {
    auto doc = handle_->FindById("c", hex, Value("{'a':1}"));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Get("a").text(), "x");
    EXPECT_FALSE(doc->Has("b"));
  }
  {
    LogCapture log;
    // One digit short: the length alone makes the text invalid, and no identifier is looked up.
    auto doc = handle_->FindById("c", hex.substr(0, 23), Value());
    EXPECT_TRUE(doc.ok());
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(doc->empty());
    EXPECT_THAT(
        Bodies(log),
        Contains("_id error the provided hex string is not a valid ObjectID"));
  }
  {
    LogCapture log;
    // The length is right here but the first two characters are no hexadecimal digits, so both
    // length and digits are checked.
    auto doc = handle_->FindById("c", "zz" + hex.substr(2), Value());
    EXPECT_TRUE(doc.ok());
    EXPECT_TRUE(doc.ok() && doc->empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(LogBody(log.lines()[0]), HasSubstr("_id error "));
  }
  {
    // A valid identifier that is not stored gives the same ok status and empty document as the
    // malformed texts. Only the "_id error" log line shows the difference to a maintainer.
    auto doc = handle_->FindById("c", ObjectIdHex(Id(2)), Value());
    EXPECT_TRUE(doc.ok());
    EXPECT_TRUE(doc.ok() && doc->empty());
  }
}

TEST_F(StoreOpsTest, UpdateByIdWithTextThatIsNoIdentifierUpdatesNothing) {
  InsertRaw("c", {{{"_id", Value(Id(1))}, {"n", Value(std::int32_t{1})}},
                  {{"_id", Value(ObjectId{})}, {"n", Value(std::int32_t{2})}}});
  const auto before = ReadRaw("c");
  // An invalid text becomes the all-zero identifier; that document exists
  // here on purpose to show that only it can be hit.
  EXPECT_TRUE(
      handle_->UpdateById("c", Value("not-an-id"), Value("{'$set':{'m':1}}")));
  // ReadRaw sorts by _id, so the document with the all-zero identifier is at index 0 and the one
  // with Id(1) at index 1.
  auto after = ReadRaw("c");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(after[1].Has("m"));
  EXPECT_TRUE(after[0].Has("m"));  // the all-zero one sorts first
  EXPECT_EQ(after[0].Get("_id").object_id(), ObjectId{});

  // No document has this identifier, and the call still returns true: true means that the store
  // accepted the update, not that anything changed. The size of 2 checked below shows that nothing
  // was inserted either.
  EXPECT_TRUE(
      handle_->UpdateById("c", Value(Id(7)), Value("{'$set':{'m':1}}")));
  // The identifier may come as hexadecimal text or, in the next call, as an ObjectID; both reach
  // the same document.
  EXPECT_TRUE(handle_->UpdateById(
      "c", Value(ObjectIdHex(Id(1))),
      Value(Document{{"$set", Value(Document{{"k", Value("v")}})}})));
  EXPECT_TRUE(handle_->UpdateById(
      "c", Value(Id(1)),
      Value(
          Document{{"$inc", Value(Document{{"n", Value(std::int32_t{5})}})}})));
  after = ReadRaw("c");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Get("k").text(), "v");
  EXPECT_TRUE(after[1].Get("n").is_int32());
  // The stored 1 and the increment 5 are both 32-bit integers, so the sum is 6 and the kind stays
  // int32.
  EXPECT_EQ(after[1].Get("n").int32(), 6);
}

TEST_F(StoreOpsTest, SaveReplacesIdInTheCallersDocument) {
  // The document brings an _id of its own, a text. Save does not keep it but puts a new ObjectID
  // in its place.
  Document doc{{"_id", Value("mine")}, {"a", Value(std::int32_t{1})}};
  const std::string id = handle_->Save("c", doc);
  ASSERT_EQ(id.size(), 24u);
  ASSERT_TRUE(doc.Get("_id").is_object_id());
  // The returned text, the caller's document and the stored one must all carry the same
  // identifier; a caller may use any of them to find the document again.
  EXPECT_EQ(ObjectIdHex(doc.Get("_id").object_id()), id);
  auto stored = ReadRaw("c");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ObjectIdHex(stored[0].Get("_id").object_id()), id);
  EXPECT_EQ(stored[0].Get("a").int32(), 1);

  // Through a Value holding the document: the caller's value changes too.
  Value v(Document{{"b", Value("x")}});
  const std::string id2 = handle_->Save("c", v);
  ASSERT_EQ(id2.size(), 24u);
  // Each Save makes a new identifier, so saving the same document twice gives two documents.
  EXPECT_NE(id2, id);
  EXPECT_EQ(ObjectIdHex(v.document().Get("_id").object_id()), id2);

  // A text is inserted as its document; the text itself stays as it was.
  Value text("{'c':'z','n':2}");
  const std::string id3 = handle_->Save("c", text);
  ASSERT_EQ(id3.size(), 24u);
  EXPECT_EQ(text.text(), "{'c':'z','n':2}");
  auto found = handle_->FindById("c", id3, Value());
  ASSERT_TRUE(found.ok() && found.ok());
  EXPECT_EQ(found->Get("c").text(), "z");
  // Numbers in a document given as text are read as reals, so the 2 does not come back as an
  // integer.
  EXPECT_TRUE(found->Get("n").is_real());
}

TEST_F(StoreOpsTest, CountByErrWithAndWithoutFilter) {
  InsertRaw("c", {{{"a", Value(std::int32_t{1})}},
                  {{"a", Value(std::int32_t{1})}},
                  {{"a", Value(std::int32_t{2})}}});
  auto all = handle_->CountByErr("c", Value());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 3);
  // An empty filter text counts everything, the same as an absent filter.
  auto all_text = handle_->CountByErr("c", Value("{}"));
  ASSERT_TRUE(all_text.ok());
  EXPECT_EQ(*all_text, 3);
  auto ones = handle_->CountByErr("c", Value("{\"a\":1}"));
  ASSERT_TRUE(ones.ok());
  EXPECT_EQ(*ones, 2);
  EXPECT_EQ(handle_->Count("c", Value(Document{{"a", Value(std::int32_t{2})}})),
            1);
  // A collection that does not exist counts as 0 and is no failure. As Count also gives 0 when it
  // fails, a caller that must know the difference needs CountByErr.
  EXPECT_EQ(handle_->Count("missing", Value()), 0);
  EXPECT_EQ(handle_->Count("missing", Value("{'a':1}")), 0);
}

TEST_F(StoreOpsTest, CountByErrReportsAStoreFailure) {
  InsertRaw("c", {{{"a", Value(std::int32_t{1})}}});
  LogCapture log;
  // The unknown operator sits on an ordinary field, so it passes the conversion of the filter and
  // is refused by the server. That makes it a store failure, unlike a bad _id filter.
  auto n = handle_->CountByErr("c", Value("{'a':{'$noSuchOperator':1}}"));
  ASSERT_TRUE(n.status().IsUnavailable());
  const std::string& err = n.status().message();
  EXPECT_FALSE(err.empty());
  // The log line is the fixed words followed by the very message that the status carries.
  EXPECT_THAT(Bodies(log), Contains("统计错误 " + err));
  EXPECT_EQ(handle_->Count("c", Value("{'a':{'$noSuchOperator':1}}")), 0);
}

TEST_F(StoreOpsTest, UpdateSingleMultiAndUpsert) {
  InsertRaw("c",
            {{{"g", Value("a")}}, {{"g", Value("a")}}, {{"g", Value("b")}}});
  // The last two arguments are upsert and multi. With both false only one of the two matching
  // documents is changed; with multi set, the next update changes both.
  EXPECT_TRUE(handle_->Update("c", Value("{'g':'a'}"),
                              Value("{'$set':{'one':true}}"), false, false));
  EXPECT_EQ(handle_->Count("c", Value("{'one':true}")), 1);
  EXPECT_TRUE(handle_->Update("c", Value("{'g':'a'}"),
                              Value("{'$set':{'all':true}}"), false, true));
  EXPECT_EQ(handle_->Count("c", Value("{'all':true}")), 2);
  // Nothing matched: still true, and nothing is inserted without upsert.
  EXPECT_TRUE(handle_->Update("c", Value("{'g':'z'}"),
                              Value("{'$set':{'x':1}}"), false, false));
  // Still the three documents from the start, so the update without a match added none.
  EXPECT_EQ(handle_->Count("c", Value()), 3);
  EXPECT_TRUE(handle_->Update("c", Value("{'g':'z'}"),
                              Value("{'$set':{'x':1}}"), true, false));
  // An upsert builds the new document from the equality in the filter and the $set, so it holds g
  // 'z' and x 1 and is found by the same filter.
  EXPECT_EQ(handle_->Count("c", Value("{'g':'z'}")), 1);
}

TEST_F(StoreOpsTest, UpdateFailuresAreLoggedWithTheirWords) {
  InsertRaw("c", {{{"_id", Value(Id(1))}, {"g", Value("a")}}});
  LogCapture log;
  // An update without operators is refused by the client.
  EXPECT_FALSE(handle_->Update("c", Value("{'g':'a'}"), Value("{'g':'b'}"),
                               false, false));
  EXPECT_FALSE(handle_->UpdateById("c", Value(Id(1)), Value("{'g':'b'}")));
  // An absent update is refused in the same way as one without operators.
  EXPECT_FALSE(handle_->UpdateById("c", Value(Id(1)), Value()));
  auto bodies = Bodies(log);
  ASSERT_EQ(bodies.size(), 3u);
  // Update and UpdateById begin their log lines with different words, so a line shows which of
  // them failed.
  EXPECT_THAT(bodies[0], ::testing::StartsWith("更新错误 "));
  EXPECT_THAT(bodies[1], ::testing::StartsWith("UpdateByIdError "));
  EXPECT_THAT(bodies[2], ::testing::StartsWith("UpdateByIdError "));
  // After three refused updates the document still has its first value.
  EXPECT_EQ(ReadRaw("c")[0].Get("g").text(), "a");
}

TEST_F(StoreOpsTest, SaveFailureIsLogged) {
  Document first{{"a", Value(std::int32_t{1})}};
  // A Save that works comes first, so the failure below is down to the document and not to the
  // handle or the store. It runs before the capture starts, which leaves one line to expect.
  ASSERT_FALSE(handle_->Save("c", first).empty());
  LogCapture log;
  // An unindexable field name makes the store refuse the insert.
  Document bad{{"$bad", Value(std::int32_t{1})}};
  // The empty text is all the caller learns of the failure; the reason is only in the log.
  EXPECT_EQ(handle_->Save("c", bad), "");
  auto bodies = Bodies(log);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], ::testing::StartsWith("SaveError "));
}

TEST_F(StoreOpsTest, ValueKindsSurviveTheStore) {
  const std::uint8_t bin[] = {0, 1, 2, 250};
  ScopedBson others;
  // The binary, timestamp and regex values are made with libmongoc and decoded, then used as they
  // are. Only the value of the first field is taken, so its name plays no part.
  BSON_APPEND_BINARY(others.get(), "", BSON_SUBTYPE_BINARY, bin, sizeof bin);
  Result<Document> decoded = BsonToDocument(others.get());
  ASSERT_TRUE(decoded.ok());
  const Value binary = decoded->fields()[0].second;

  ScopedBson ts_holder;
  BSON_APPEND_TIMESTAMP(ts_holder.get(), "", 1700000000, 3);
  // decoded is used again here, which is possible because the binary value has already been copied
  // out of it.
  decoded = BsonToDocument(ts_holder.get());
  ASSERT_TRUE(decoded.ok());
  const Value timestamp = decoded->fields()[0].second;

  ScopedBson re_holder;
  BSON_APPEND_REGEX(re_holder.get(), "", "^ab", "i");
  decoded = BsonToDocument(re_holder.get());
  ASSERT_TRUE(decoded.ok());
  const Value regex = decoded->fields()[0].second;

  // i32 and i64 both hold 7, so only the kind tells them apart. The number under big, 2 to the
  // power 50, does not fit in 32 bits, and 0.1 has no exact binary form, so a detour through text
  // or a narrower type could show.
  Document doc{
      {"i32", Value(std::int32_t{7})},
      {"i64", Value(std::int64_t{7})},
      {"big", Value(std::int64_t{1} << 50)},
      {"null", Value()},
      {"real", Value(0.1)},
      {"bool", Value(false)},
      {"date", Value(DateTime{1714550400123})},
      {"oid", Value(Id(9))},
      {"list", Value(List{Value(std::int32_t{1}), Value(),
                          Value(Document{{"n", Value(std::int64_t{2})}})})},
      {"doc", Value(Document{{"inner", Value(std::int32_t{3})}})},
      {"binary", binary},
      {"timestamp", timestamp},
      {"regex", regex}};
  const std::string id = handle_->Save("c", doc);
  ASSERT_FALSE(id.empty());
  auto back = handle_->FindById("c", id, Value());
  ASSERT_TRUE(back.ok() && back.ok());
  // Save has put the new _id into doc, so this loop checks the identifier along with the other
  // fields.
  for (const auto& [name, value] : doc) {
    ASSERT_TRUE(back->Has(name)) << name;
    // The kind is compared apart from the value, so that a number that comes back in another width
    // is reported as such.
    EXPECT_EQ(back->Get(name).kind(), value.kind()) << name;
    EXPECT_TRUE(ValueEquals(back->Get(name), value)) << name;
  }
  EXPECT_TRUE(back->Has("null"));
  // A stored null reads as an absent value although the field is there. Only Has tells it from a
  // field that is missing.
  EXPECT_TRUE(back->Get("null").is_absent());
  const List& list = back->Get("list").list();
  EXPECT_TRUE(list[0].is_int32());
  EXPECT_TRUE(list[1].is_absent());
  EXPECT_TRUE(list[2].document().Get("n").is_int64());

  // Written back unchanged: an update that sets the read values again
  // leaves every kind as it was.
  Document set;
  for (const auto& [name, value] : *back) {
    // _id is left out because it cannot be changed in MongoDB and already selects the document.
    if (name != "_id") set.Set(name, value);
  }
  ASSERT_TRUE(handle_->UpdateById("c", Value(id),
                                  Value(Document{{"$set", Value(set)}})));
  auto again = handle_->FindById("c", id, Value());
  ASSERT_TRUE(again.ok() && again.ok());
  // Compared with the first document, not with the one read in between, so a change made on either
  // trip is found.
  for (const auto& [name, value] : doc) {
    EXPECT_EQ(again->Get(name).kind(), value.kind()) << name;
    EXPECT_TRUE(ValueEquals(again->Get(name), value)) << name;
  }
}

TEST_F(StoreOpsTest, FailureInsideTheGuardGivesTheFailureResults) {
  LogCapture log;
  // An _id operator needs a text and gets the number 1, so converting the filter fails before any
  // command is sent.
  const Value bad_filter("{'_id':{'$gt':1}}");
  auto list = handle_->Find("c", bad_filter, Value(), Value(), false, 0, 0);
  EXPECT_FALSE(list.ok());
  // Not being unavailable is how a caller sees that the request was at fault and not the store.
  EXPECT_FALSE(list.status().IsUnavailable());
  auto one = handle_->FindOneByField("c", bad_filter, Value());
  EXPECT_FALSE(one.ok());
  EXPECT_FALSE(one.status().IsUnavailable());
  // A count the guard stopped gives 0 and no failure.
  auto n = handle_->CountByErr("c", bad_filter);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  // Upsert is on, so this update would have added a document if it had reached the store; the
  // count of 0 further down would then be wrong.
  EXPECT_FALSE(
      handle_->Update("c", bad_filter, Value("{'$set':{'a':1}}"), true, true));
  Value save_text("{'_id':{'x':2}}");
  // This _id is an object holding a number. Save refuses the text while converting it, although it
  // would replace a plain _id with a new one.
  EXPECT_EQ(handle_->Save("c", save_text), "");
  // Nothing reached the store.
  EXPECT_EQ(handle_->Count("c", Value()), 0);
  EXPECT_THAT(Bodies(log),
              Contains("_id member \"$gt\" of the filter is not a text"));
}

}  // namespace
}  // namespace prefer
