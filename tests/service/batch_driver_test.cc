// The batch driver against the real test store: which records of a range are
// handled, how each is completed from its extraction result or skipped, and
// the batch's own log lines.
#include "service/batch_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "batch_store_fixture.h"
#include "db/handles.h"
#include "service/tables.h"
#include "test_rules.h"

namespace prefer {
namespace {

using ::prefer::testing::Hex;
using ::prefer::testing::Insert;
using ::prefer::testing::k18;
using ::prefer::testing::k19;
using ::prefer::testing::kTestRules;
using ::prefer::testing::LinesStartingWith;
using ::prefer::testing::LogCapture;
using ::prefer::testing::Oid;
using ::prefer::testing::ReadAll;
using ::prefer::testing::ReadById;
using ::prefer::testing::RuleFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class BatchDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuleFile::Get().Set(kTestRules);
    testing::SetMainConfig(4, 2);
  }

  // Without `fields` the stored record holds nothing but its _id, which the check on skipped
  // records relies on.
  void Bidding(const ObjectId& id,
               std::initializer_list<Document::Field> fields = {}) {
    stores_.Put("bidding", id, Document(fields));
  }
  void Extract(const char* coll, const ObjectId& id,
               std::initializer_list<Document::Field> fields) {
    stores_.Put(coll, id, Document(fields));
  }
  // A record of `bidding` with an extraction result of that title.
  void Plain(const ObjectId& id, const char* title = "x") {
    Bidding(id);
    Extract(k19, id, {{"title", title}});
  }

  Document Stored(const ObjectId& id) { return stores_.Stored(id); }
  // Tests for the field, not its value, so a record with a stored score of -1 counts as scored
  // too.
  bool Scored(const ObjectId& id) { return Stored(id).Has("prefer_score"); }
  std::int64_t Score(const ObjectId& id) {
    return ToInt(Stored(id).Get("prefer_score"));
  }
  std::vector<std::string> Lines(std::string_view head) {
    return LinesStartingWith(log_.Lines(), head);
  }
  // The identifiers of the "标讯" lines, in log order.
  std::vector<std::string> ScoredInLogOrder() {
    // 24 is the length of an identifier in hex. The offset is the byte length of the prefix,
    // because substr counts bytes and the Chinese characters take several each.
    std::vector<std::string> ids;
    for (const std::string& l : Lines("标讯 "))
      ids.push_back(l.substr(std::string("标讯 ").size(), 24));
    return ids;
  }

  testing::TestStores stores_{"batch_driver_test"};
  // The tables each batch of a case builds on: empty at the case's start.
  TablesHolder tables_;
  LogCapture log_;
};

TEST_F(BatchDriverTest, EqualBoundsHandleExactlyThatRecord) {
  std::vector<ObjectId> ids;
  for (std::uint32_t i = 1; i <= 5; ++i) {
    ids.push_back(Oid(0x30, i));
    Plain(ids.back());
  }
  IncDataById(Hex(ids[2]), Hex(ids[2]), stores_.Lent(), tables_);

  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(Scored(ids[i]), i == 2) << i;
  EXPECT_THAT(
      Lines("start。。。"),
      ElementsAre("start。。。 map[_id:ObjectID(\"" + Hex(ids[2]) + "\")]"));
  EXPECT_THAT(Lines("over。。。"), ElementsAre("over。。。 1"));
}

TEST_F(BatchDriverTest, BothBoundsAreIncludedAndAReversedRangeMatchesNothing) {
  std::vector<ObjectId> ids;
  for (std::uint32_t i = 1; i <= 5; ++i) {
    ids.push_back(Oid(0x31, i));
    Plain(ids.back());
  }
  IncDataById(Hex(ids[4]), Hex(ids[0]), stores_.Lent(), tables_);
  EXPECT_THAT(
      Lines("start。。。"),
      ElementsAre("start。。。 map[_id:map[$gte:ObjectID(\"" + Hex(ids[4]) +
                  "\") $lte:ObjectID(\"" + Hex(ids[0]) + "\")]]"));
  EXPECT_THAT(Lines("over。。。"), ElementsAre("over。。。 0"));
  for (const ObjectId& id : ids) EXPECT_FALSE(Scored(id));

  log_.Clear();
  IncDataById(Hex(ids[1]), Hex(ids[3]), stores_.Lent(), tables_);
  EXPECT_THAT(Lines("over。。。"), ElementsAre("over。。。 3"));
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(Scored(ids[i]), i >= 1 && i <= 3) << i;
}

TEST_F(BatchDriverTest, AnInvalidLowerBoundStartsAtTheZeroIdentifier) {
  const ObjectId a = Oid(0x32, 1), b = Oid(0x32, 2), c = Oid(0x32, 3);
  Plain(a);
  Plain(b);
  Plain(c);
  IncDataById("not-hex", Hex(b), stores_.Lent(), tables_);
  EXPECT_TRUE(Scored(a));
  EXPECT_TRUE(Scored(b));
  EXPECT_FALSE(Scored(c));
  EXPECT_THAT(
      Lines("start。。。"),
      ElementsAre(
          "start。。。 map[_id:map[$gte:ObjectID(\"000000000000000000000000\") "
          "$lte:ObjectID(\"" +
          Hex(b) + "\")]]"));
}

TEST_F(BatchDriverTest,
       RecordsAreCompletedSkippedOrScoredByTheirExtractionResult) {
  auto id = [](std::uint32_t n) { return Oid(0x33, n); };
  const Value one32(std::int32_t{1});
  // Only in the second extract collection: used.
  Bidding(id(1));
  Extract(k18, id(1), {{"title", "good"}});
  // No extraction result at all.
  Bidding(id(2));
  // dataging 1 as integer, text and real.
  Bidding(id(3));
  Extract(k19, id(3), {{"title", "good"}, {"dataging", one32}});
  Bidding(id(4));
  Extract(k19, id(4), {{"dataging", "1"}});
  Bidding(id(5));
  Extract(k18, id(5), {{"dataging", Value(1.0)}});
  // repeat 1 with repeat_id absent, null or empty; any other value is scored.
  Bidding(id(6));
  Extract(k19, id(6), {{"repeat", one32}});
  Bidding(id(7));
  Extract(k19, id(7), {{"repeat", one32}, {"repeat_id", Value()}});
  Bidding(id(8));
  Extract(k19, id(8), {{"repeat", one32}, {"repeat_id", ""}});
  Bidding(id(9));
  Extract(k19, id(9),
          {{"repeat", one32}, {"repeat_id", Value(std::int32_t{5})}});
  // A null detail takes the extraction's; an empty text keeps the record's.
  Bidding(id(10), {{"detail", Value()}});
  Extract(k19, id(10), {{"detail", "from-extract"}});
  Bidding(id(11), {{"detail", ""}});
  Extract(k19, id(11), {{"detail", "from-extract"}});
  // A score of exactly -1 is stored and takes no part in the preference step.
  Bidding(id(12));
  Extract(k19, id(12), {{"title", "minus"}});

  IncDataById(Hex(id(1)), Hex(id(12)), stores_.Lent(), tables_);

  EXPECT_THAT(Lines("over。。。"), ElementsAre("over。。。 12"));
  EXPECT_EQ(Score(id(1)), 120);
  EXPECT_EQ(Stored(id(1)).Get("isprefer").int32(), 1);
  EXPECT_THAT(Lines("抽取表中没有找到数据"),
              ElementsAre("抽取表中没有找到数据 " + Hex(id(2))));
  EXPECT_THAT(Lines("抽取表中dataging是1跳过"),
              UnorderedElementsAre("抽取表中dataging是1跳过 " + Hex(id(3)),
                                   "抽取表中dataging是1跳过 " + Hex(id(4)),
                                   "抽取表中dataging是1跳过 " + Hex(id(5))));
  EXPECT_THAT(Lines("repeat=1并且repeat_id不存在，过滤掉"),
              UnorderedElementsAre(
                  "repeat=1并且repeat_id不存在，过滤掉 " + Hex(id(6)),
                  "repeat=1并且repeat_id不存在，过滤掉 " + Hex(id(7)),
                  "repeat=1并且repeat_id不存在，过滤掉 " + Hex(id(8))));
  // Skipped records are left exactly as they were.
  for (std::uint32_t n : {2, 3, 4, 5, 6, 7, 8}) {
    EXPECT_EQ(Stored(id(n)).size(), 1u) << n;
  }
  EXPECT_TRUE(Scored(id(9)));
  EXPECT_EQ(Score(id(10)), 107);
  EXPECT_EQ(Score(id(11)), 100);
  const Document minus = Stored(id(12));
  ASSERT_TRUE(minus.Get("prefer_score").is_int32());
  EXPECT_EQ(minus.Get("prefer_score").int32(), -1);
  EXPECT_FALSE(minus.Has("isprefer"));
  for (const Document& entry :
       ReadAll(stores_.main(), stores_.db(), "bidding_prefer_log")) {
    EXPECT_NE(entry.Get("preferid").text(), Hex(id(12)));
  }
}

TEST_F(BatchDriverTest, OneSlotHandlesRecordsOneAfterAnotherInIdOrder) {
  testing::SetMainConfig(1, 1);
  // Inserted out of order; handled in identifier order.
  std::vector<std::uint32_t> order = {4, 1, 5, 2, 3};
  for (std::uint32_t n : order) Plain(Oid(0x34, n));
  IncDataById(Hex(Oid(0x34, 1)), Hex(Oid(0x34, 5)), stores_.Lent(), tables_);
  std::vector<std::string> want;
  for (std::uint32_t n = 1; n <= 5; ++n) want.push_back(Hex(Oid(0x34, n)));
  EXPECT_EQ(ScoredInLogOrder(), want);
}

TEST_F(BatchDriverTest, APoolSizeBelowOneRunsWithOne) {
  testing::SetMainConfig(0, 1);
  Plain(Oid(0x35, 1));
  Plain(Oid(0x35, 2));
  IncDataById(Hex(Oid(0x35, 1)), Hex(Oid(0x35, 2)), stores_.Lent(), tables_);
  EXPECT_THAT(Lines("scoringPoolSize"),
              ElementsAre("scoringPoolSize 0 小于1，按1运行"));
  EXPECT_THAT(Lines("over。。。"), ElementsAre("over。。。 2"));
  EXPECT_TRUE(Scored(Oid(0x35, 2)));
}

TEST_F(BatchDriverTest, ABatchRunsTheRuleFileAndSiteLoadBeforeTheRecords) {
  Plain(Oid(0x36, 1));
  IncDataById(Hex(Oid(0x36, 1)), Hex(Oid(0x36, 1)), stores_.Lent(), tables_);
  std::vector<std::string> lines = log_.Lines();
  auto at = [&](std::string_view head) {
    return std::find_if(
               lines.begin(), lines.end(),
               [&](const std::string& l) { return l.rfind(head, 0) == 0; }) -
           lines.begin();
  };
  EXPECT_LT(at("start。。。"), at("开始初始化网站数据。。。"));
  EXPECT_LT(at("spider_compete表数据初始化结束。。。"), at("标讯 "));
  EXPECT_LT(at("标讯 "), at("over。。。"));
}

TEST_F(BatchDriverTest, AMissingRuleFileEndsTheBatchAtTheGuard) {
  Plain(Oid(0x37, 1));
  RuleFile::Get().Remove();
  const BatchOutcome outcome =
      IncDataById(Hex(Oid(0x37, 1)), Hex(Oid(0x37, 1)), stores_.Lent(),
                  tables_);
  RuleFile::Get().Set(kTestRules);
  // Not processed, so not complete: the range is not announced, for the
  // rule file.
  EXPECT_EQ(outcome.end, BatchOutcome::End::kAbandoned);
  EXPECT_EQ(outcome.reason, AbandonReason::kRuleFile);

  EXPECT_THAT(Lines("start。。。"), ::testing::SizeIs(1));
  EXPECT_THAT(Lines("开始初始化网站数据。。。"), IsEmpty());
  EXPECT_THAT(Lines("over。。。"), IsEmpty());
  EXPECT_FALSE(Scored(Oid(0x37, 1)));
  // The guard logged the failure, which names the file.
  bool named = false;
  for (const std::string& l : log_.Lines())
    named = named || l.find("rule.yaml") != std::string::npos;
  EXPECT_TRUE(named);
}

// Each batch scores by tables its start builds on the last batch's: a
// competitor site the file named once still counts after the file drops it,
// also when the load that named it was abandoned half-way (a field pair
// without a colon), while a fresh holder, as in a node started anew, knows
// none of it. A later start never changes the tables of an earlier batch.
TEST_F(BatchDriverTest, EachBatchBuildsItsTablesOnTheLastBatchs) {
  auto rules = [](const char* list) {
    return std::string(kTestRules) + "站点画像:\n  竞品网站: {list: [" + list +
           "], score: -7}\n";
  };
  auto run = [&](TablesHolder& holder, std::uint32_t n, const char* site) {
    Bidding(Oid(0x39, n));
    Extract(k19, Oid(0x39, n), {{"title", "x"}, {"site", site}});
    return IncDataById(Hex(Oid(0x39, n)), Hex(Oid(0x39, n)), stores_.Lent(),
                       holder);
  };

  RuleFile::Get().Set(rules("rival"));
  ASSERT_TRUE(run(tables_, 1, "rival").complete());
  EXPECT_EQ(Score(Oid(0x39, 1)), 93);
  const std::shared_ptr<const Tables> first = tables_.Last();

  // Named by a load that stops at a pair without a colon: the batch is
  // abandoned, what the load took before that stays.
  RuleFile::Get().Set(rules("half") +
                      "对比大模型:\n  allExistsAndSame: {fields: [nocolon]}\n");
  const BatchOutcome abandoned = run(tables_, 2, "half");
  EXPECT_EQ(abandoned.reason, AbandonReason::kRuleFile);
  EXPECT_FALSE(Scored(Oid(0x39, 2)));

  RuleFile::Get().Set(rules("other"));
  ASSERT_TRUE(run(tables_, 3, "rival").complete());
  ASSERT_TRUE(run(tables_, 4, "half").complete());
  EXPECT_EQ(Score(Oid(0x39, 3)), 93);
  EXPECT_EQ(Score(Oid(0x39, 4)), 93);
  EXPECT_THAT(tables_.Last()->competitorSite,
              UnorderedElementsAre("rival", "half", "other"));
  EXPECT_THAT(first->competitorSite, ElementsAre("rival"));

  TablesHolder fresh;
  ASSERT_TRUE(run(fresh, 5, "rival").complete());
  EXPECT_EQ(Score(Oid(0x39, 5)), 100);
}

// What a version of the rule file is read as otherwise than written is
// logged at the first batch that reads that version, not at every batch.
TEST_F(BatchDriverTest, MisreadingsAreLoggedAtTheFirstBatchOfAVersion) {
  RuleFile::Get().Set("采集字段:\n  title:\n    - {type: equal, value: a}\n");
  const std::string range = Hex(Oid(0x3a, 1));
  for (int batch = 0; batch < 2; ++batch) {
    ASSERT_TRUE(IncDataById(range, range, stores_.Lent(), tables_).complete());
  }
  EXPECT_THAT(Lines("rule.yaml: 采集字段.title.0: has no score"),
              ::testing::SizeIs(1));
  RuleFile::Get().Set("采集字段:\n  title:\n    - {type: equal, value: b}\n");
  ASSERT_TRUE(IncDataById(range, range, stores_.Lent(), tables_).complete());
  EXPECT_THAT(Lines("rule.yaml: 采集字段.title.0: has no score"),
              ::testing::SizeIs(2));
}

TEST_F(BatchDriverTest, ProgressIsLoggedAtEveryFiveThousandthRecord) {
  // Records without extraction results cost two point lookups each.
  std::vector<Document> records;
  for (std::uint32_t n = 1; n <= 5000; ++n)
    records.push_back({{"_id", Value(Oid(0x38, n))}});
  testing::InsertMany(stores_.main(), stores_.db(), "bidding", records);
  const BatchOutcome outcome =
      IncDataById(Hex(Oid(0x38, 1)), Hex(Oid(0x38, 5000)), stores_.Lent(),
                  tables_);
  EXPECT_TRUE(outcome.complete());
  EXPECT_EQ(outcome.records, 5000);
  EXPECT_EQ(outcome.failed, 0);
  EXPECT_EQ(outcome.last_id, Hex(Oid(0x38, 5000)));
  EXPECT_THAT(Lines("处理数据"), ElementsAre("处理数据 5000"));
  EXPECT_THAT(Lines("over。。。"), ElementsAre("over。。。 5000"));

  log_.Clear();
  IncDataById(Hex(Oid(0x38, 2)), Hex(Oid(0x38, 5000)), stores_.Lent(), tables_);
  EXPECT_THAT(Lines("处理数据"), IsEmpty());
  EXPECT_THAT(Lines("over。。。"), ElementsAre("over。。。 4999"));
}

}  // namespace
}  // namespace prefer
