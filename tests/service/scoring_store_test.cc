// MakeScore on the real test store: the score stored as prefer_score, as the
// narrowest integer that holds it, with its log line, whatever the store
// holds for the identifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/coercions.h"
#include "db/handles.h"
#include "mongodb/mongodb_sim.h"
#include "mongodb/store_fixture.h"
#include "scoring_fixture.h"
#include "service/scoring.h"

namespace prefer {
namespace {

using ::prefer::testing::Record;
using ::prefer::testing::ScoringTest;
using ::testing::ElementsAreArray;

// Couples the scoring fixture with a store: SetUp wires only the handle into `ctx_`, so a case
// still has to call Load before MakeScore to give the context its tables.
class MakeScoreTest : public ScoringTest {
 protected:
  void SetUp() override {
    db_ = ::prefer::testing::UniqueName("prefer_scoring");
    handle_ = ::prefer::testing::OpenTestHandle(db_, 2);
    // A fatal failure here ends SetUp and skips the test body, so no case runs with `stores.main`
    // unset.
    ASSERT_TRUE(handle_->HasClient());
    ctx_.stores.main = handle_.get();
  }
  void TearDown() override {
    // `handle_` belongs to this class and is destroyed before the base's `ctx_`, so the raw
    // pointer is cleared before it can dangle.
    ctx_.stores.main = nullptr;
    // TearDown also runs after a failed SetUp, when there may be no client to drop the database
    // with.
    if (handle_ && handle_->HasClient()) {
      ::prefer::testing::DropDatabase(*handle_, db_);
    }
  }
  // Inserts a bidding record; returns it with its new identifier.
  Document Stored(Document doc) {
    // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function returning
    // void.
    EXPECT_NE(handle_->Save("bidding", doc), "");
    return doc;
  }
  Document Reread(const Document& record) {
    auto doc =
        handle_->FindById("bidding", BsonIdToSId(record.Get("_id")), Value());
    EXPECT_TRUE(doc.ok());
    // After a failed lookup the caller gets an empty document, so its own field checks fail
    // instead of a missing result being dereferenced.
    return doc.ok() ? *doc : Document();
  }

  std::string db_;
  std::unique_ptr<MongodbSim> handle_;
};

TEST_F(MakeScoreTest, StoresTheScoreAsInt32AndLogsIt) {
  Load(
      "结构化字段:\n"
      "  其他:\n"
      "    - {type: exists, score: -7, value: [winner]}\n");
  // The old prefer_score of 1 must be overwritten, while the title shows that the update leaves
  // other fields alone.
  Document record =
      Stored(Document{{"title", "标题"}, {"prefer_score", std::int32_t{1}}});
  // MakeScore is called directly, without Score's clearing of the log, so lines written while
  // storing the record are dropped here.
  log_.Clear();
  EXPECT_EQ(MakeScore(ctx_, record), 93);

  const std::string id = BsonIdToSId(record.Get("_id"));
  EXPECT_THAT(log_.Lines(), ElementsAreArray({id + " winner 字段不存在 -7",
                                              "标讯 " + id + " 分数 93"}));
  // In memory and in the store alike.
  ASSERT_TRUE(record.Get("prefer_score").is_int32());
  EXPECT_EQ(record.Get("prefer_score").int32(), 93);
  Document stored = Reread(record);
  ASSERT_TRUE(stored.Get("prefer_score").is_int32())
      << ToText(stored.Get("prefer_score"));
  EXPECT_EQ(stored.Get("prefer_score").int32(), 93);
  EXPECT_EQ(stored.Get("title").text(), "标题");
}

TEST_F(MakeScoreTest, ScoresBeyond32BitsAreStoredAs64Bit) {
  Load(
      "结构化字段:\n"
      "  其他:\n"
      "    - {type: exists, score: -3000000000, value: [winner]}\n");
  Document record = Stored(Document{{"title", "x"}});
  // 100 - 3000000000 is -2999999900, below the 32-bit minimum of -2147483648, so the narrowest
  // fitting kind is int64.
  EXPECT_EQ(MakeScore(ctx_, record), 100 - 3000000000LL);
  EXPECT_TRUE(record.Get("prefer_score").is_int64());
  Document stored = Reread(record);
  ASSERT_TRUE(stored.Get("prefer_score").is_int64());
  EXPECT_EQ(stored.Get("prefer_score").int64(), 100 - 3000000000LL);
}

TEST_F(MakeScoreTest, ReturnsTheScoreWhenNothingMatchesTheIdentifier) {
  Load("other: 1\n");
  Document record = Record({});  // never stored
  // No rule applies, so the base of 100 is returned and set in memory even though the store holds
  // no document to update.
  EXPECT_EQ(MakeScore(ctx_, record), 100);
  EXPECT_EQ(record.Get("prefer_score").int32(), 100);
  Document unrelated = Stored(Document{{"title", "x"}});
  EXPECT_FALSE(Reread(unrelated).Has("prefer_score"));
}

}  // namespace
}  // namespace prefer
