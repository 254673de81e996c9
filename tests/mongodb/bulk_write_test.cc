// MongodbSim::BulkWriteInOrder and SaveEachOnce against the real test store:
// several updates in one round trip, applied in order, split at the statement
// limit, a refusal placed statement by statement and logged with each
// update's own words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "mongodb/command_counter.h"
#include "platform/log_capture.h"
#include "store_fixture.h"

namespace prefer {
namespace {

using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::OpenTestHandle;
using ::prefer::testing::StoreTest;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class BulkWriteTest : public StoreTest {
 protected:
  std::vector<std::string> Bodies(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) out.push_back(LogBody(line));
    return out;
  }
  Document ById(const ObjectId& id) {
    for (Document& d : ReadRaw("c")) {
      if (BsonIdToSId(d.Get("_id")) == ObjectIdHex(id)) return d;
    }
    return Document();
  }
};

TEST_F(BulkWriteTest, UpdatesGoInOneRoundTripAndApplyInOrder) {
  EnableCommandCounting(true);
  auto h = OpenTestHandle(db_, 2);
  EnableCommandCounting(false);
  const ObjectId a = NewObjectId(), b = NewObjectId();
  InsertRaw("c", {Document{{"_id", Value(a)}, {"k", Value(std::int32_t{1})}},
                  Document{{"_id", Value(b)}, {"k", Value(std::int32_t{1})}}});
  ResetCommandCounts();

  const std::vector<BulkUpdate> updates{
      // By identifier text, as UpdateById reads it.
      BulkUpdate::ById(Value(ObjectIdHex(a)), Value("{'$set':{'s':1}}")),
      BulkUpdate::ById(Value(b), Value("{'$set':{'s':2}}")),
      // Sees the two updates before it: ordered.
      BulkUpdate::Many(Value("{'k':1,'s':{'$gte':1}}"),
                       Value("{'$set':{'k':2}}")),
      // An invalid identifier text matches nothing, as with UpdateById.
      BulkUpdate::ById(Value("not-an-id"), Value("{'$set':{'s':9}}")),
  };
  EXPECT_EQ(h->BulkWriteInOrder("c", updates, 90), updates.size());
  EXPECT_EQ(CommandCount("update"), 1);
  auto counts = CommandCounts();
  std::int64_t total = 0;
  for (const auto& [name, n] : counts) total += n;
  EXPECT_EQ(total, 1) << "one command for the whole bulk write";

  EXPECT_EQ(ToInt(ById(a).Get("s")), 1);
  EXPECT_EQ(ToInt(ById(b).Get("s")), 2);
  EXPECT_EQ(ToInt(ById(a).Get("k")), 2);
  EXPECT_EQ(ToInt(ById(b).Get("k")), 2);

  ResetCommandCounts();
  EXPECT_EQ(h->BulkWriteInOrder("c", {}, 90), 0u);
  EXPECT_EQ(CommandCounts().size(), 0u) << "nothing to send, nothing sent";
}

TEST_F(BulkWriteTest, ARefusedUpdateFailsItAndEveryUpdateAfterIt) {
  const ObjectId a = NewObjectId();
  InsertRaw("c", {Document{{"_id", Value(a)}, {"n", Value("text")}}});
  LogCapture log;
  // The second update is refused by the server ($inc of a text).
  const std::vector<BulkUpdate> updates{
      BulkUpdate::ById(Value(a), Value("{'$set':{'s':1}}")),
      BulkUpdate::Many(Value("{}"), Value("{'$inc':{'n':1}}")),
      BulkUpdate::ById(Value(a), Value("{'$set':{'t':1}}")),
  };
  EXPECT_EQ(handle_->BulkWriteInOrder("c", updates, 90), 1u);
  EXPECT_THAT(Bodies(log), ElementsAre(StartsWith("更新错误 "),
                                       StartsWith("UpdateByIdError ")));
  // Ordered: what precedes the refused update was applied, what follows it
  // was not.
  EXPECT_EQ(ToInt(ById(a).Get("s")), 1);
  EXPECT_FALSE(ById(a).Has("t"));
}

TEST_F(BulkWriteTest, AnEmptyUpdateIsRefusedBeforeItIsSent) {
  const ObjectId a = NewObjectId();
  InsertRaw("c", {Document{{"_id", Value(a)}, {"k", Value(std::int32_t{1})}}});
  LogCapture log;
  EXPECT_EQ(handle_->BulkWriteInOrder(
                "c",
                {BulkUpdate::ById(Value(a), Value("{'$set':{'s':1}}")),
                 BulkUpdate::Many(Value("{}"), Value(Document())),
                 BulkUpdate::ById(Value(a), Value("{'$set':{'t':1}}"))},
                90),
            1u);
  EXPECT_THAT(Bodies(log), ElementsAre(StartsWith("更新错误 "),
                                       StartsWith("UpdateByIdError ")));
  EXPECT_EQ(ToInt(ById(a).Get("s")), 1) << "the statement before it went";
  EXPECT_FALSE(ById(a).Has("t"));
  EXPECT_TRUE(ById(a).Has("k"));
}

// Split into commands of at most `per_command` statements, sent in order;
// the count of statements applied says exactly where a refusal stopped it.
TEST_F(BulkWriteTest, InOrderSplitsAtTheStatementLimitAndStopsAtARefusal) {
  EnableCommandCounting(true);
  auto h = OpenTestHandle(db_, 2);
  EnableCommandCounting(false);
  const ObjectId a = NewObjectId();
  InsertRaw("c", {Document{{"_id", Value(a)}, {"n", Value("text")}}});
  std::vector<BulkUpdate> updates;
  for (int i = 0; i < 7; ++i) {
    updates.push_back(BulkUpdate::ById(
        Value(a), Value("{'$set':{'k" + std::to_string(i) + "':1}}")));
  }
  ResetCommandCounts();
  EXPECT_EQ(h->BulkWriteInOrder("c", updates, 3), 7u);
  EXPECT_EQ(CommandCount("update"), 3) << "7 statements, 3 per command";
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(ToInt(ById(a).Get("k" + std::to_string(i))), 1) << i;
  }

  struct Case {
    std::size_t refused;  // index of the statement the server refuses
    std::size_t per_command;
  };
  for (const Case c : {Case{0, 2}, Case{3, 2}, Case{4, 2}, Case{5, 100}}) {
    SCOPED_TRACE(::testing::Message() << "refused " << c.refused << ", "
                                      << c.per_command << " per command");
    std::vector<BulkUpdate> run = updates;
    run[c.refused] = BulkUpdate::Many(Value("{}"), Value("{'$inc':{'n':1}}"));
    ASSERT_TRUE(handle_->Update("c", Value("{}"),
                                Value("{'$set':{'k0':0,'k1':0,'k2':0,'k3':0,"
                                      "'k4':0,'k5':0,'k6':0}}"),
                                false, true));
    LogCapture log;
    EXPECT_EQ(handle_->BulkWriteInOrder("c", run, c.per_command), c.refused);
    // One failure line for the refused statement and each after it.
    EXPECT_EQ(Bodies(log).size(), 7 - c.refused);
    for (std::size_t i = 0; i < 7; ++i) {
      if (i == c.refused) continue;
      const std::string k = "k" + std::to_string(i);
      EXPECT_EQ(ToInt(ById(a).Get(k)), i < c.refused ? 1 : 0) << k;
    }
  }
}

// An unordered insert under the documents' own identifiers: a document
// stored before (duplicate key) counts as stored, and the others are stored
// whatever became of it.
TEST_F(BulkWriteTest, SaveEachOnceTakesADuplicateKeyForStored) {
  EnableCommandCounting(true);
  auto h = OpenTestHandle(db_, 2);
  EnableCommandCounting(false);
  const ObjectId a = NewObjectId(), b = NewObjectId(), c = NewObjectId();
  InsertRaw("c", {Document{{"_id", Value(b)}, {"v", Value("old")}}});
  ResetCommandCounts();
  LogCapture log;
  const std::vector<bool> stored = h->SaveEachOnce(
      "c",
      {Document{{"_id", Value(a)}, {"v", Value("a")}},
       Document{{"_id", Value(b)}, {"v", Value("new")}},
       Document{{"_id", Value(c)}, {"v", Value("c")}}},
      2);
  EXPECT_THAT(stored, ElementsAre(true, true, true));
  EXPECT_EQ(CommandCount("insert"), 2);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(ToText(ById(a).Get("v")), "a");
  EXPECT_EQ(ToText(ById(b).Get("v")), "old") << "written before: kept";
  EXPECT_EQ(ToText(ById(c).Get("v")), "c");
}

}  // namespace
}  // namespace prefer
