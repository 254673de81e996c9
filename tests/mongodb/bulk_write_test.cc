// MongodbSim::BulkWrite against the real test store: several updates in one
// round trip, applied in order, and a failed bulk write logged as the failure
// of every update it carried, with each update's own words.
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
  EXPECT_TRUE(h->BulkWrite("c", updates));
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
  EXPECT_TRUE(h->BulkWrite("c", {}));
  EXPECT_EQ(CommandCounts().size(), 0u) << "nothing to send, nothing sent";
}

TEST_F(BulkWriteTest, AFailedBulkWriteIsTheFailureOfEveryUpdateItCarried) {
  const ObjectId a = NewObjectId();
  InsertRaw("c", {Document{{"_id", Value(a)}, {"n", Value("text")}}});
  LogCapture log;
  // The second update is refused by the server ($inc of a text).
  const std::vector<BulkUpdate> updates{
      BulkUpdate::ById(Value(a), Value("{'$set':{'s':1}}")),
      BulkUpdate::Many(Value("{}"), Value("{'$inc':{'n':1}}")),
      BulkUpdate::ById(Value(a), Value("{'$set':{'t':1}}")),
  };
  EXPECT_FALSE(handle_->BulkWrite("c", updates));
  const std::vector<std::string> lines = Bodies(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines, ElementsAre(StartsWith("UpdateByIdError "),
                                 StartsWith("更新错误 "),
                                 StartsWith("UpdateByIdError ")));
  // Ordered: what follows the refused update was not applied.
  EXPECT_FALSE(ById(a).Has("t"));
}

TEST_F(BulkWriteTest, AnEmptyUpdateFailsTheWholeBulkWriteBeforeItIsSent) {
  const ObjectId a = NewObjectId();
  InsertRaw("c", {Document{{"_id", Value(a)}, {"k", Value(std::int32_t{1})}}});
  LogCapture log;
  EXPECT_FALSE(handle_->BulkWrite(
      "c", {BulkUpdate::ById(Value(a), Value("{'$set':{'s':1}}")),
            BulkUpdate::Many(Value("{}"), Value(Document()))}));
  EXPECT_THAT(Bodies(log), ElementsAre(StartsWith("UpdateByIdError "),
                                       StartsWith("更新错误 ")));
  EXPECT_FALSE(ById(a).Has("s")) << "nothing of it was sent";
  EXPECT_TRUE(ById(a).Has("k"));
}

}  // namespace
}  // namespace prefer
