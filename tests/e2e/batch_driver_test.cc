// The batch driver end to end: which records of an announced range are
// completed from the extract store, skipped with their log lines, scored and
// resolved; the range forms (one identifier, an empty range, identifiers that
// are not identifiers); and the exact notification the next node receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_node.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;

class BatchDriverTest : public E2eNodeTest {
 protected:
  std::optional<StoredDoc> Bidding(const std::string& id) {
    return store_.ById("bidding", id);
  }
  // The stored prefer_score (int32), or nullopt when the record has none.
  std::optional<std::int32_t> Score(const std::string& id) {
    std::optional<StoredDoc> d = Bidding(id);
    if (!d || !d->Has("prefer_score")) return std::nullopt;
    EXPECT_EQ(d->Type("prefer_score"), BSON_TYPE_INT32) << id;
    return d->Int32("prefer_score");
  }
  // Neither scored nor touched by the preference step.
  void ExpectUnchanged(const std::string& id) {
    std::optional<StoredDoc> d = Bidding(id);
    ASSERT_TRUE(d) << id;
    EXPECT_FALSE(d->Has("prefer_score")) << d->ExtendedJson();
    EXPECT_FALSE(d->Has("isprefer")) << d->ExtendedJson();
    EXPECT_FALSE(d->Has("extracttype")) << d->ExtendedJson();
  }
  // Announces gtid..lteid, checks the node's notification to the next node,
  // and lets the node's readiness wait end.
  void RunBatch(const std::string& gtid, const std::string& lteid) {
    Announce(gtid, lteid);
    std::optional<std::string> done = NextPayload(next_);
    ASSERT_TRUE(done) << "no notification to the next node; log:\n"
                      << LogText();
    EXPECT_EQ(*done, NextNotification(gtid, lteid));
    store_.MarkReady(lteid);
  }
};

TEST_F(BatchDriverTest, RangeRecordsAreCompletedSkippedAndScored) {
  Configure(4, 4, next_.port());
  auto node = StartRunning();

  const std::string only18 = Id("c1", 1), none = Id("c1", 2),
                    dataging_int = Id("c1", 3), dataging_text = Id("c1", 4),
                    dataging_real = Id("c1", 5), repeat_absent = Id("c1", 6),
                    repeat_empty = Id("c1", 7), repeat_null = Id("c1", 8),
                    detail_null = Id("c1", 9), detail_empty = Id("c1", 10),
                    stale_score = Id("c1", 11), pici_kept = Id("c1", 12),
                    minus_one = Id("c1", 13);
  const std::string below = Id("c0", 1), above = Id("c2", 1);
  store_.Insert(
      "bidding",
      {Doc(only18).Json(), Doc(none).Json(), Doc(dataging_int).Json(),
       Doc(dataging_text).Json(), Doc(dataging_real).Json(),
       Doc(repeat_absent).Json(), Doc(repeat_empty).Json(),
       Doc(repeat_null).Json(), Doc(detail_null).Null("detail").Json(),
       Doc(detail_empty).Text("detail", "").Json(), Doc(stale_score).Json(),
       Doc(pici_kept).I64("pici", 42).Json(), Doc(minus_one).Json(),
       Doc(below).Json(), Doc(above).Json()});
  store_.Insert(
      k19,
      {Doc(dataging_int).I32("dataging", 1).Text("title", "best").Json(),
       Doc(dataging_text).Text("dataging", "1").Json(),
       Doc(dataging_real).Raw("dataging", R"({"$numberDouble":"1.0"})").Json(),
       Doc(repeat_absent).I32("repeat", 1).Json(),
       Doc(repeat_empty).I32("repeat", 1).Text("repeat_id", "").Json(),
       Doc(repeat_null).I32("repeat", 1).Null("repeat_id").Json(),
       Doc(detail_null).Text("detail", "from-extract").Json(),
       Doc(detail_empty).Text("detail", "from-extract").Json(),
       Doc(stale_score).I32("prefer_score", 999).Text("title", "good").Json(),
       Doc(pici_kept).I64("pici", 7).Text("title", "low").Json(),
       Doc(minus_one).Text("title", "minus").Json(), Doc(below).Json(),
       Doc(above).Json()});
  // The first collection's answer stands when it has one: this second
  // extraction of a skipped record is never used.
  store_.Insert(k18, {Doc(only18).Text("title", "best").Json(),
                      Doc(dataging_int).Text("title", "x").Json()});

  RunBatch(PrefixFirst("c1"), PrefixLast("c1"));
  EXPECT_TRUE(HasLine("over。。。 13")) << LogText();

  // Found only in the second extract collection: scored and marked.
  EXPECT_EQ(Score(only18), 150);
  ASSERT_TRUE(Bidding(only18));
  EXPECT_EQ(Bidding(only18)->Int32("isprefer"), 1);

  // Skips, each with its line, and nothing written.
  const std::pair<std::string, std::string> skips[] = {
      {"抽取表中没有找到数据 ", none},
      {"抽取表中dataging是1跳过 ", dataging_int},
      {"抽取表中dataging是1跳过 ", dataging_text},
      {"抽取表中dataging是1跳过 ", dataging_real},
      {"repeat=1并且repeat_id不存在，过滤掉 ", repeat_absent},
      {"repeat=1并且repeat_id不存在，过滤掉 ", repeat_empty},
      {"repeat=1并且repeat_id不存在，过滤掉 ", repeat_null},
  };
  for (const auto& [line, id] : skips) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(HasLine(line + id));
    ExpectUnchanged(id);
    EXPECT_EQ(CountLines(id), 0u) << "logged by scoring";
    EXPECT_EQ(CountLines("标讯 " + id), 0u) << "scored";
  }

  // A null detail takes the extraction's; an empty text stays empty.
  EXPECT_EQ(Score(detail_null), 107);
  EXPECT_TRUE(HasLine(detail_null + " detail 值等于 from-extract 7"));
  EXPECT_TRUE(HasLine("标讯 " + detail_null + " 分数 107"));
  EXPECT_EQ(Score(detail_empty), 100);
  EXPECT_TRUE(HasLine("标讯 " + detail_empty + " 分数 100"));
  EXPECT_EQ(CountLines(detail_empty + " detail"), 0u);
  ASSERT_TRUE(Bidding(detail_empty));
  EXPECT_EQ(Bidding(detail_empty)->Text("detail"), "");

  // A prefer_score in the extraction is replaced by the record's score; the
  // record's own pici stands (the extraction's is not read) and is not
  // rewritten by a record that is preferred on its own.
  EXPECT_EQ(Score(stale_score), 120);
  EXPECT_EQ(Score(pici_kept), 70);
  ASSERT_TRUE(Bidding(pici_kept));
  EXPECT_EQ(Bidding(pici_kept)->Type("pici"), BSON_TYPE_INT64);
  EXPECT_EQ(Bidding(pici_kept)->Int64("pici"), 42);

  // A score of exactly -1 is stored and keeps the record out of the
  // preference step.
  EXPECT_EQ(Score(minus_one), -1);
  ASSERT_TRUE(Bidding(minus_one));
  EXPECT_FALSE(Bidding(minus_one)->Has("isprefer"));
  EXPECT_TRUE(
      store_
          .Find("bidding_prefer_log", R"({"preferid":")" + minus_one + R"("})")
          .empty());

  // Neighbours of the range are not read.
  ExpectUnchanged(below);
  ExpectUnchanged(above);
}

TEST_F(BatchDriverTest, RangeFormsAndRefusedIdentifiers) {
  Configure(2, 2, next_.port());
  auto node = StartRunning();

  const std::string first = Id("d1", 1), middle = Id("d1", 2),
                    last = Id("d1", 3);
  store_.Insert("bidding",
                {Doc(first).Json(), Doc(middle).Json(), Doc(last).Json()});
  store_.Insert(k19, {Doc(first).Text("title", "x").Json(),
                      Doc(middle).Text("title", "x").Json(),
                      Doc(last).Text("title", "x").Json()});

  // gtid equal to lteid: only that record.
  RunBatch(middle, middle);
  EXPECT_TRUE(HasLine("start。。。 map[_id:ObjectID(\"" + middle + "\")]"));
  EXPECT_TRUE(HasLine("over。。。 1"));
  EXPECT_EQ(Score(middle), 100);
  ExpectUnchanged(first);
  ExpectUnchanged(last);

  // gtid greater than lteid: nothing matches, the batch still starts, ends
  // with 0 and notifies the next node.
  RunBatch(last, first);
  EXPECT_EQ(CountLines("start。。。"), 2u);
  EXPECT_TRUE(HasLine("start。。。 map[_id:map[$gte:ObjectID(\"" + last +
                      "\") $lte:ObjectID(\"" + first + "\")]]"));
  EXPECT_TRUE(HasLine("over。。。 0"));
  ExpectUnchanged(first);
  ExpectUnchanged(last);

  // A gtid that is not 24 hexadecimal digits: acknowledged as received,
  // logged, not run, and the lock stays free for the next batch.
  const std::string bad = R"({"gtid":"not-an-identifier","lteid":")" + last +
                          R"(","stype":"bidding"})";
  upstream_.SendFrame(node_port_, 4, bad);
  std::optional<Datagram> ack = upstream_.Receive(2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(FramePayload(ack->bytes), "not-an-identifier-" + last + "-bidding");
  EXPECT_TRUE(WaitForLog(bad));
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& l : LogLines()) {
      if (l.find(bad) != std::string::npos && l.rfind("接收到udp消息", 0) != 0)
        return true;
    }
    return false;
  })) << "no line about the refused notification";

  RunBatch(first, last);
  EXPECT_EQ(CountLines("start。。。"), 3u) << "the refused range ran";
  EXPECT_EQ(Score(first), 100);
  EXPECT_EQ(Score(last), 100);
  EXPECT_TRUE(node->running());
}

}  // namespace
}  // namespace prefer::testing
