// The preference step against the real test store: which member of a
// duplicate group becomes the preferred record, what is written to it, to the
// members it replaces and to the preference log, with the exact BSON types.
#include "service/designed/preferred.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "batch_store_fixture.h"
#include "db/handles.h"
#include "service/rule_config.h"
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
using ::testing::HasSubstr;
using ::testing::ElementsAreArray;

// Whole seconds, the unit of `prefertime` and `create_time`, so a stored time can be compared with
// readings taken around a call.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Each test gets a database of its own through `stores_`, while the scoring tables are shared by
// the suite. A test puts records into the stores, calls Run once or more, and then checks the
// "bidding" records, the preference log and the log lines. The time checks refer to the latest
// Run, so they must come before the next one.
class PreferredTest : public ::testing::Test {
 protected:
  // The tables every case scores by, loaded once from the test rules.
  static void SetUpTestSuite() {
    // The rules must be in place before reLoadConf, which fills the tables.
    RuleFile::Get().Set(kTestRules);
    auto tables = std::make_shared<Tables>();
    reLoadConf(*tables);
    // The tables are filled through a mutable pointer and kept through a const one, so no test can
    // change the scores of the next.
    suite_tables_ = std::move(tables);
  }
  // Drops the suite's reference here rather than when the process destroys its statics.
  static void TearDownTestSuite() { suite_tables_.reset(); }

  void SetUp() override {
    ctx_.tables = suite_tables_;
    // Lent() hands out bare pointers; `stores_` keeps the ownership and, being declared before
    // `ctx_`, outlives it.
    ctx_.stores = stores_.Lent();
    // Waits until the new configuration is served. A test that needs another pool size calls this
    // again, which replaces the whole file, so it must give both sizes.
    testing::SetMainConfig(4, 4);
  }

  void Bidding(const ObjectId& id,
               std::initializer_list<Document::Field> fields = {}) {
    stores_.Put("bidding", id, Document(fields));
  }
  void Extract(const char* coll, const ObjectId& id,
               std::initializer_list<Document::Field> fields) {
    stores_.Put(coll, id, Document(fields));
  }
  // A member of the group of `head` in the extract store.
  void Member(const char* coll, const ObjectId& id, const ObjectId& head,
              const char* title) {
    // The link to the head is stored as hex text. The head itself is put with Extract and has no
    // `repeat` fields.
    Extract(coll, id,
            {{"repeat", Value(std::int32_t{1})},
             {"repeat_id", Hex(head)},
             {"title", title}});
  }

  // `score` stands for the calling record's own result and is not worked out from its title here,
  // so a case passes what the title would earn: 150 for "best", 120 for "good", 70 for "low".
  // Without `head` the record has no `repeat_id` and is its own group, yet members that name it
  // are still gathered.
  void Run(const ObjectId& id, std::int64_t score,
           const ObjectId* head = nullptr) {
    Document record{{"_id", Value(id)}};
    if (head != nullptr) {
      record.Set("repeat", Value(std::int32_t{1}));
      record.Set("repeat_id", Hex(*head));
    }
    // The two readings enclose the call, so a time written by it must lie between them, both ends
    // included.
    before_ = Now();
    status_ = Preferred(ctx_, record, score);
    after_ = Now();
  }

  Document Stored(const ObjectId& id) { return stores_.Stored(id); }
  std::vector<Document> PreferLog() {
    return ReadAll(stores_.main(), stores_.db(), "bidding_prefer_log");
  }

  // A failed ASSERT leaves only this helper; the calling test goes on. The type is asserted first
  // because int64() is only meaningful for a value of that type.
  void ExpectNowInt64(const Value& v) {
    ASSERT_TRUE(v.is_int64());
    EXPECT_GE(v.int64(), before_);
    EXPECT_LE(v.int64(), after_);
  }
  // The fields a newly preferred record carries.
  void ExpectMarked(const ObjectId& id) {
    Document d = Stored(id);
    ASSERT_TRUE(d.Get("isprefer").is_int32());
    EXPECT_EQ(d.Get("isprefer").int32(), 1);
    ASSERT_TRUE(d.Get("extracttype").is_int32());
    EXPECT_EQ(d.Get("extracttype").int32(), 1);
    ExpectNowInt64(d.Get("prefertime"));
  }
  // One preference log record naming these identifiers.
  void ExpectOneLogRecord(const std::string& old_id, const ObjectId& preferred,
                          std::vector<ObjectId> ids) {
    // Reads the whole collection, so this fits only a test whose database has seen exactly one
    // change of preference.
    std::vector<Document> log = PreferLog();
    ASSERT_EQ(log.size(), 1u);
    const Document& entry = log.front();
    EXPECT_TRUE(entry.Get("_id").is_object_id());
    ExpectNowInt64(entry.Get("create_time"));
    ASSERT_TRUE(entry.Get("old_preferid").is_text());
    EXPECT_EQ(entry.Get("old_preferid").text(), old_id);
    ASSERT_TRUE(entry.Get("preferid").is_text());
    EXPECT_EQ(entry.Get("preferid").text(), Hex(preferred));
    ASSERT_TRUE(entry.Get("ids").is_list());
    const List& stored = entry.Get("ids").list();
    std::vector<ObjectId> got;
    // The members are stored as ObjectIds, unlike `preferid` and `old_preferid`, which are text.
    for (const Value& v : stored) {
      ASSERT_TRUE(v.is_object_id());
      got.push_back(v.object_id());
    }
    // The head first, then the other candidates in identifier order,
    // whichever member called and whichever member ended first.
    EXPECT_THAT(got, ElementsAreArray(ids));
  }

  // Destroying this drops the test's database.
  testing::TestStores stores_{"preferred_test"};
  inline static std::shared_ptr<const Tables> suite_tables_;
  BatchContext ctx_;
  Status status_;  // what the last Run returned
  LogCapture log_;
  std::int64_t before_ = 0, after_ = 0;
};

TEST_F(PreferredTest, ARecordWithoutGroupIsMarkedWithExactTypes) {
  const ObjectId r = Oid(0x10, 1);
  Bidding(r);
  Extract(k19, r, {{"title", "x"}});
  Run(r, 100);

  ExpectMarked(r);
  Document d = Stored(r);
  // No candidate has a `pici`, so the field is left off rather than written as 0. The same goes
  // for `old_preferid`, though the log record still carries it as empty text.
  EXPECT_FALSE(d.Has("pici"));
  EXPECT_FALSE(d.Has("old_preferid"));
  ExpectOneLogRecord("", r, {r});
}

TEST_F(PreferredTest, AnAlreadyMarkedRecordWritesNothingNew) {
  const ObjectId r = Oid(0x11, 1);
  // A `prefertime` of 5 is far from the present, so a second marking would show at once.
  Bidding(r, {{"isprefer", Value(std::int32_t{1})},
              {"extracttype", Value(std::int32_t{1})},
              {"prefertime", Value(std::int64_t{5})}});
  Run(r, 100);

  Document d = Stored(r);
  EXPECT_EQ(d.Get("prefertime").int64(), 5);
  EXPECT_EQ(d.Get("isprefer").int32(), 1);
  EXPECT_EQ(d.Get("extracttype").int32(), 1);
  EXPECT_TRUE(PreferLog().empty());
}

TEST_F(PreferredTest, AHeadThatScoresHighestIsMarkedWhicheverMemberCalls) {
  const ObjectId h = Oid(0x12, 1), d1 = Oid(0x12, 2), d2 = Oid(0x12, 3);
  Extract(k19, h, {{"title", "best"}});
  Member(k19, d1, h, "good");
  Member(k19, d2, h, "low");
  Member(k18, d2, h, "low");  // found twice: handled once
  Bidding(h, {{"pici", Value(std::int64_t{7})}});
  // The members start with `extracttype` 1 so that the demotion has something to clear.
  Bidding(d1, {{"extracttype", Value(std::int32_t{1})}});
  Bidding(d2, {{"extracttype", Value(std::int32_t{1})}});
  // The caller has 120, but the head's title earns 150, so the call marks a record other than its
  // own.
  Run(d1, 120, &h);

  // Nothing was marked: the head becomes the preferred record as its own
  // call would make it, with no record it replaces.
  ExpectMarked(h);
  EXPECT_FALSE(Stored(h).Has("old_preferid"));
  ExpectOneLogRecord("", h, {h, d1, d2});
  // The members are scored and stored; the demotion clears the others'
  // extracttype 1.
  Document head = Stored(h);
  ASSERT_TRUE(head.Get("prefer_score").is_int32());
  EXPECT_EQ(head.Get("prefer_score").int32(), 150);
  EXPECT_EQ(Stored(d2).Get("prefer_score").int32(), 70);
  EXPECT_EQ(Stored(d1).Get("extracttype").int32(), -1);
  EXPECT_EQ(Stored(d2).Get("extracttype").int32(), -1);
  // A member that was never marked gets no `isprefer` at all; -1 is for a record that loses the
  // mark.
  EXPECT_FALSE(Stored(d2).Has("isprefer"));
  EXPECT_EQ(LinesStartingWith(log_.Lines(), "标讯 " + Hex(d2) + " 分数").size(),
            1u);

  // The head's own call then finds it marked and writes nothing new.
  const std::int64_t marked_at = Stored(h).Get("prefertime").int64();
  Run(h, 150);
  EXPECT_TRUE(status_.ok()) << status_.message();
  EXPECT_EQ(Stored(h).Get("prefertime").int64(), marked_at);
  // A second marking within the same second would leave `prefertime` equal, so the log count is
  // checked as well.
  EXPECT_EQ(PreferLog().size(), 1u);
}

// A sibling outscores the head while no member is marked; it inherits the
// head's pici, else the smallest positive pici of the candidates, with every
// member pool size.
struct SiblingCase {
  std::int64_t prefer_pool;
  std::int64_t head_pici;
  std::int64_t want_pici;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SiblingCase; without it a failing case would print as raw bytes.
void PrintTo(const SiblingCase& c, std::ostream* os) {
  *os << "preferPoolSize " << c.prefer_pool << ", head pici " << c.head_pici;
}

class SiblingTest : public PreferredTest,
                    public ::testing::WithParamInterface<SiblingCase> {};

TEST_P(SiblingTest, TheSiblingIsMarkedWithTheHeadAsOldPreferid) {
  const SiblingCase c = GetParam();
  // Replaces the size set by SetUp; it has to happen before Run.
  testing::SetMainConfig(4, c.prefer_pool);
  const ObjectId h = Oid(0x13, 1), d1 = Oid(0x13, 2), d2 = Oid(0x13, 3),
                 d3 = Oid(0x13, 4);
  Extract(k19, h, {{"title", "good"}});
  // The scores are 120 for the head, 70 for `d1` and `d3`, and 150 for `d2`, the only one in the
  // other result collection. The caller is thus neither the head nor the winner.
  Member(k19, d1, h, "low");
  Member(k18, d2, h, "best");
  Member(k19, d3, h, "low");
  Bidding(h, {{"pici", Value(c.head_pici)}});
  Bidding(d1, {{"pici", Value(std::int64_t{1})}});
  Bidding(d2, {{"pici", Value(std::int64_t{9})}});
  Bidding(d3, {{"pici", Value(std::int64_t{4})}});
  Run(d1, 70, &h);

  ExpectMarked(d2);
  Document d = Stored(d2);
  ASSERT_TRUE(d.Get("pici").is_int64());
  // With head pici 7 the winner takes 7 in place of its own 9. With 0 it takes 4, the smaller of 9
  // and 4: the 1 stored on `d1` does not count, because `d1` is the caller and the record Run
  // passes has no `pici`.
  EXPECT_EQ(d.Get("pici").int64(), c.want_pici);
  ASSERT_TRUE(d.Get("old_preferid").is_text());
  EXPECT_EQ(d.Get("old_preferid").text(), Hex(h));
  // The head is named as the one replaced although it was never marked, so it receives no -1
  // either.
  EXPECT_FALSE(Stored(h).Has("isprefer"));
  ExpectOneLogRecord(Hex(h), d2, {h, d1, d2, d3});
}

INSTANTIATE_TEST_SUITE_P(Pools, SiblingTest,
                         ::testing::Values(SiblingCase{4, 7, 7},
                                           SiblingCase{1, 7, 7},
                                           SiblingCase{4, 0, 4},
                                           SiblingCase{1, 0, 4}));

TEST_F(PreferredTest, APreviouslyPreferredMemberThatLosesIsDemoted) {
  const ObjectId h = Oid(0x14, 1), d1 = Oid(0x14, 2), d2 = Oid(0x14, 3);
  Extract(k19, h, {{"title", "good"}});
  Member(k19, d1, h, "low");
  Member(k19, d2, h, "best");
  Bidding(h, {{"isprefer", Value(std::int32_t{1})},
              {"extracttype", Value(std::int32_t{1})},
              {"prefertime", Value(std::int64_t{1})},
              {"pici", Value(std::int64_t{5})},
              {"old_preferid", "older"}});
  Bidding(d1);
  Bidding(d2, {{"pici", Value(std::int64_t{8})}});
  Run(d1, 70, &h);

  ExpectMarked(d2);
  Document won = Stored(d2);
  EXPECT_EQ(won.Get("old_preferid").text(), Hex(h));
  ASSERT_TRUE(won.Get("pici").is_int64());
  // The `pici` of the previous preferred record goes before the winner's own 8.
  EXPECT_EQ(won.Get("pici").int64(), 5);

  Document lost = Stored(h);
  ASSERT_TRUE(lost.Get("isprefer").is_int32());
  EXPECT_EQ(lost.Get("isprefer").int32(), -1);
  ASSERT_TRUE(lost.Get("extracttype").is_int32());
  EXPECT_EQ(lost.Get("extracttype").int32(), -1);
  ExpectNowInt64(lost.Get("prefertime"));
  // The demotion removes the field, which held "older" before the call.
  EXPECT_FALSE(lost.Has("old_preferid"));
  ExpectOneLogRecord(Hex(h), d2, {h, d1, d2});
}

TEST_F(PreferredTest, ThePreviouslyPreferredPiciFallsBackWhenItIsZero) {
  const ObjectId h = Oid(0x15, 1), d1 = Oid(0x15, 2), d2 = Oid(0x15, 3);
  Extract(k19, h, {{"title", "good"}});
  Member(k19, d1, h, "low");
  Member(k19, d2, h, "best");
  // The head is marked but has no pici: the smallest member pici stands in.
  Bidding(h, {{"isprefer", Value(std::int32_t{1})}});
  Bidding(d1);
  Bidding(d2, {{"pici", Value(std::int64_t{8})}});
  Run(d1, 70, &h);

  Document won = Stored(d2);
  // Neither the marked head nor `d1` has a `pici`, so the only positive one left is the winner's
  // own.
  EXPECT_EQ(won.Get("pici").int64(), 8);
  EXPECT_EQ(won.Get("old_preferid").text(), Hex(h));
}

TEST_F(PreferredTest, EqualScoresGoToTheGreaterIdentifierWhateverTheOrder) {
  // Three candidates score 120: the record, and two members gathered in
  // either order. The greatest identifier text wins.
  for (bool greater_first : {true, false}) {
    for (std::int64_t pool : {1, 4}) {
      SCOPED_TRACE(std::to_string(greater_first) + "/" + std::to_string(pool));
      testing::SetMainConfig(4, pool);
      const std::uint32_t g =
          0x16 + (greater_first ? 0 : 1) + 2 * static_cast<std::uint32_t>(pool);
      // The prefix differs in each round (0x18, 0x1e, 0x19, 0x1f), because all four groups share
      // one database and must not gather each other's members.
      const ObjectId r = Oid(g, 1), a = Oid(g, 2), b = Oid(g, 3);
      if (greater_first) {
        Member(k19, b, r, "good");
        Member(k19, a, r, "good");
      } else {
        Member(k19, a, r, "good");
        Member(k19, b, r, "good");
      }
      Bidding(r);
      Bidding(a);
      Bidding(b);
      Run(r, 120);
      // This tie goes to the greater identifier, the reverse of the choice among records already
      // marked, where the lower one wins.
      ExpectMarked(b);
      EXPECT_FALSE(Stored(a).Has("isprefer"));
      EXPECT_FALSE(Stored(r).Has("isprefer"));
    }
  }
}

TEST_F(PreferredTest, TheRecordItselfWinsATieWithTheGreatestIdentifier) {
  const ObjectId r = Oid(0x20, 9), a = Oid(0x20, 2);
  Member(k19, a, r, "good");
  Bidding(r);
  Bidding(a);
  Run(r, 120);
  ExpectMarked(r);
  EXPECT_FALSE(Stored(a).Has("isprefer"));
  // The record is its own head, so it comes first in the log although its identifier is greater
  // than that of `a`.
  ExpectOneLogRecord("", r, {r, a});
}

TEST_F(PreferredTest, AMemberMissingFromBiddingIsLeftOutOfEveryWrite) {
  const ObjectId r = Oid(0x21, 1), gone = Oid(0x21, 2);
  // With 150 this member would beat the record's 100 if it had a "bidding" record.
  Member(k19, gone, r, "best");
  Bidding(r);
  Run(r, 100);

  EXPECT_THAT(LinesStartingWith(log_.Lines(), "bidding中没有找到"),
              ElementsAre("bidding中没有找到 " + Hex(gone)));
  ExpectMarked(r);
  ExpectOneLogRecord("", r, {r});
  // The writes must not create a record for the missing member.
  EXPECT_TRUE(Stored(gone).empty());
}

TEST_F(PreferredTest, ADuplicateWithoutRepeatIdIsAGroupOfOne) {
  const ObjectId r = Oid(0x22, 1), other = Oid(0x22, 2);
  // A document with an empty repeat_id must not be gathered.
  Extract(k19, other, {{"repeat_id", ""}, {"title", "best"}});
  Bidding(r);
  Bidding(other);
  Document record{
      {"_id", Value(r)}, {"repeat", Value(std::int32_t{1})}, {"repeat_id", ""}};
  before_ = Now();
  // Called directly because Run cannot pass an empty `repeat_id`; the time readings are therefore
  // taken by hand for ExpectMarked.
  EXPECT_TRUE(Preferred(ctx_, record, 100).ok());
  after_ = Now();

  ExpectMarked(r);
  ExpectOneLogRecord("", r, {r});
  // A gathered member would have had its score stored, so the absent field shows that it was not
  // gathered.
  EXPECT_FALSE(Stored(other).Has("prefer_score"));
}

TEST_F(PreferredTest, APoolSizeBelowOneRunsWithOne) {
  testing::SetMainConfig(4, 0);
  const ObjectId r = Oid(0x23, 1), a = Oid(0x23, 2);
  Member(k19, a, r, "best");
  Bidding(r);
  Bidding(a);
  Run(r, 100);
  EXPECT_THAT(LinesStartingWith(log_.Lines(), "preferPoolSize"),
              ElementsAre("preferPoolSize 0 小于1，按1运行"));
  // Only a member that was really scored can win with 150 over 100, so this also shows that the
  // pool did its work.
  ExpectMarked(a);
}

TEST_F(PreferredTest, AFailedPreviousLookupLogsTheIdentifiersAndWritesNothing) {
  // A main store handle without a client: every operation on it fails inside
  // its guard.
  MongodbSim broken;
  broken.MongodbAddr = "127.0.0.1:1,127.0.0.1:2";
  broken.Size = 2;
  broken.Direct = true;
  broken.InitPool();
  // Only the main handle is replaced; the extract and site handles still work.
  ctx_.stores.main = &broken;
  const ObjectId r = Oid(0x24, 1);
  Run(r, 100);
  // `broken` is a local and goes before the fixture does, so the context must not keep its
  // address.
  ctx_.stores.main = &stores_.main();

  EXPECT_FALSE(status_.ok());
  EXPECT_THAT(status_.message(), HasSubstr("previous preferred lookup"));
  EXPECT_THAT(LinesStartingWith(log_.Lines(), "查询上次优选id失败"),
              ElementsAre("查询上次优选id失败 [ObjectID(\"" + Hex(r) + "\")]"));
  // Read through the fixture's own main handle, which still works, so an empty result means that
  // nothing was written.
  EXPECT_TRUE(PreferLog().empty());
}

}  // namespace
}  // namespace prefer
