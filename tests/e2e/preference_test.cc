// Duplicate-group preference end to end: one announced range holds one record
// of each of many independent duplicate groups (the other members lie outside
// the range), the real node processes it, and the test reads back what the
// node stored in "bidding" and "bidding_prefer_log", BSON types included.
// The same groups are then seeded again under other identifiers and run with
// member and scoring pools of one slot, which must give the same outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "e2e/e2e_node.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// A notification of another kind, passed on to the next node: it shows which
// next node the node serves.
constexpr const char* kProbe =
    R"({"gtid":"p","lteid":"q","stype":"probe"})";

// The identifiers of one seeding. Records named `rec` lie in the announced
// range (prefix `in`); group heads and siblings lie outside it, above
// (prefix `hi`) or below (prefix `lo`).
struct Groups {
  std::string in, hi, lo;

  // A single record, no group: marked, one log record.
  std::string single() const { return Id(in, 0x11); }
  // A single record marked before: nothing new.
  std::string marked() const { return Id(in, 0x21); }
  // The head outscores the duplicate and a sibling while nothing is marked:
  // the head is marked (no record it replaces), the sibling's extracttype 1
  // becomes -1.
  std::string hw_head() const { return Id(hi, 0x31); }
  std::string hw_rec() const { return Id(in, 0x32); }
  std::string hw_sib() const { return Id(hi, 0x33); }
  // The duplicate outscores its head: marked with the head's pici. The
  // sibling is in both extract collections.
  std::string ow_head() const { return Id(hi, 0x41); }
  std::string ow_rec() const { return Id(in, 0x42); }
  std::string ow_sib() const { return Id(hi, 0x43); }
  // As before, but the head has no pici: the smallest positive pici of the
  // candidates is inherited, the record's own included.
  std::string mp_head() const { return Id(hi, 0x51); }
  std::string mp_rec() const { return Id(in, 0x52); }
  std::string mp_sib6() const { return Id(hi, 0x53); }  // only in ..._18
  std::string mp_sib3() const { return Id(hi, 0x54); }
  // The head was preferred and loses: demoted; the winner takes its pici.
  std::string lh_head() const { return Id(hi, 0x61); }
  std::string lh_rec() const { return Id(in, 0x62); }
  // A sibling was preferred (without pici) and loses: the winner takes the
  // head's pici.
  std::string ls_head() const { return Id(hi, 0x71); }
  std::string ls_prev() const { return Id(hi, 0x72); }
  std::string ls_rec() const { return Id(in, 0x73); }
  // A tie between the duplicate and a sibling with a greater identifier text.
  std::string tu_head() const { return Id(hi, 0x81); }
  std::string tu_rec() const { return Id(in, 0x82); }
  std::string tu_sib() const { return Id(hi, 0x83); }
  // A tie between the duplicate and a sibling with a smaller identifier text.
  std::string td_head() const { return Id(hi, 0x91); }
  std::string td_rec() const { return Id(in, 0x92); }
  std::string td_sib() const { return Id(lo, 0x93); }
  // A member in the extract store but not in "bidding" would win: it is left
  // out of everything.
  std::string gh_head() const { return Id(hi, 0xa1); }
  std::string gh_rec() const { return Id(in, 0xa2); }
  std::string gh_ghost() const { return Id(hi, 0xa3); }
};

// An extract document of a duplicate of `head`.
Doc Dup(const std::string& id, const std::string& head, const char* title) {
  Doc d(id);
  d.I32("repeat", 1).Text("repeat_id", head).Text("title", title);
  return d;
}
Doc Titled(const std::string& id, const char* title) {
  Doc d(id);
  d.Text("title", title);
  return d;
}

void Seed(E2eStore& store, const Groups& g) {
  store.Insert("bidding", {Doc(g.single()).Json(),
                           Doc(g.marked())
                               .I32("isprefer", 1)
                               .I32("extracttype", 1)
                               .I64("prefertime", 5)
                               .Json(),
                           Doc(g.hw_head()).I64("pici", 7).Json(),
                           Doc(g.hw_rec()).Json(),
                           Doc(g.hw_sib()).I32("extracttype", 1).Json(),
                           Doc(g.ow_head()).I64("pici", 9).Json(),
                           Doc(g.ow_rec()).Json(),
                           Doc(g.ow_sib()).I64("pici", 4).Json(),
                           Doc(g.mp_head()).Json(),
                           Doc(g.mp_rec()).I64("pici", 1).Json(),
                           Doc(g.mp_sib6()).I64("pici", 6).Json(),
                           Doc(g.mp_sib3()).I64("pici", 3).Json(),
                           Doc(g.lh_head())
                               .I32("isprefer", 1)
                               .I32("extracttype", 1)
                               .I64("prefertime", 5)
                               .Text("old_preferid", Id("ee", 1))
                               .I64("pici", 11)
                               .Json(),
                           Doc(g.lh_rec()).Json(),
                           Doc(g.ls_head()).I64("pici", 21).Json(),
                           Doc(g.ls_prev())
                               .I32("isprefer", 1)
                               .I32("extracttype", 1)
                               .I64("prefertime", 5)
                               .Text("old_preferid", g.ls_head())
                               .Json(),
                           Doc(g.ls_rec()).Json(),
                           Doc(g.tu_head()).Json(),
                           Doc(g.tu_rec()).Json(),
                           Doc(g.tu_sib()).Json(),
                           Doc(g.td_head()).Json(),
                           Doc(g.td_rec()).Json(),
                           Doc(g.td_sib()).Json(),
                           Doc(g.gh_head()).Json(),
                           Doc(g.gh_rec()).Json()});
  store.Insert(k19, {Titled(g.single(), "x").Json(),
                     Titled(g.marked(), "x").Json(),
                     Titled(g.hw_head(), "best").Json(),
                     Dup(g.hw_rec(), g.hw_head(), "good").Json(),
                     Dup(g.hw_sib(), g.hw_head(), "low").Json(),
                     Titled(g.ow_head(), "good").Json(),
                     Dup(g.ow_rec(), g.ow_head(), "best").Json(),
                     Dup(g.ow_sib(), g.ow_head(), "x").Json(),
                     Titled(g.mp_head(), "x").Json(),
                     Dup(g.mp_rec(), g.mp_head(), "best").Json(),
                     Dup(g.mp_sib3(), g.mp_head(), "low").Json(),
                     Titled(g.lh_head(), "x").Json(),
                     Dup(g.lh_rec(), g.lh_head(), "best").Json(),
                     Titled(g.ls_head(), "low").Json(),
                     Dup(g.ls_prev(), g.ls_head(), "x").Json(),
                     Dup(g.ls_rec(), g.ls_head(), "good").Json(),
                     Titled(g.tu_head(), "low").Json(),
                     Dup(g.tu_rec(), g.tu_head(), "good").Json(),
                     Dup(g.tu_sib(), g.tu_head(), "good").Json(),
                     Titled(g.td_head(), "low").Json(),
                     Dup(g.td_rec(), g.td_head(), "good").Json(),
                     Dup(g.td_sib(), g.td_head(), "good").Json(),
                     Titled(g.gh_head(), "x").Json(),
                     Dup(g.gh_rec(), g.gh_head(), "good").Json(),
                     Dup(g.gh_ghost(), g.gh_head(), "best").Json()});
  store.Insert(k18, {Dup(g.ow_sib(), g.ow_head(), "x").Json(),
                     Dup(g.mp_sib6(), g.mp_head(), "x").Json()});
}

class PreferenceTest : public E2eNodeTest {
 protected:
  StoredDoc Bidding(const std::string& id) {
    std::optional<StoredDoc> d = store_.ById("bidding", id);
    if (!d) ADD_FAILURE() << "bidding has no " << id;
    return d ? std::move(*d) : StoredDoc(bson_new());
  }

  void ExpectScore(const std::string& id, std::int32_t score) {
    StoredDoc d = Bidding(id);
    ASSERT_EQ(d.Type("prefer_score"), BSON_TYPE_INT32) << id;
    EXPECT_EQ(d.Int32("prefer_score"), score) << id;
  }
  // Newly preferred: isprefer and extracttype int32 1, prefertime int64 of
  // this batch, pici int64 `pici` (none for 0), old_preferid the text `old`
  // (none when empty).
  void ExpectMarked(const std::string& id, std::int64_t pici,
                    const std::string& old) {
    SCOPED_TRACE(id);
    StoredDoc d = Bidding(id);
    ASSERT_EQ(d.Type("isprefer"), BSON_TYPE_INT32) << d.ExtendedJson();
    EXPECT_EQ(d.Int32("isprefer"), 1);
    ASSERT_EQ(d.Type("extracttype"), BSON_TYPE_INT32);
    EXPECT_EQ(d.Int32("extracttype"), 1);
    ExpectThisBatch(d, "prefertime");
    if (pici == 0) {
      EXPECT_FALSE(d.Has("pici")) << d.ExtendedJson();
    } else {
      ASSERT_EQ(d.Type("pici"), BSON_TYPE_INT64);
      EXPECT_EQ(d.Int64("pici"), pici);
    }
    if (old.empty()) {
      EXPECT_FALSE(d.Has("old_preferid")) << d.ExtendedJson();
    } else {
      ASSERT_EQ(d.Type("old_preferid"), BSON_TYPE_UTF8);
      EXPECT_EQ(d.Text("old_preferid"), old);
    }
  }
  // Neither marked nor demoted by this batch.
  void ExpectUntouched(const std::string& id) {
    StoredDoc d = Bidding(id);
    EXPECT_FALSE(d.Has("isprefer")) << d.ExtendedJson();
    EXPECT_FALSE(d.Has("prefertime")) << d.ExtendedJson();
    EXPECT_FALSE(d.Has("old_preferid")) << d.ExtendedJson();
  }
  void ExpectThisBatch(const StoredDoc& d, const char* field) {
    ASSERT_EQ(d.Type(field), BSON_TYPE_INT64) << field;
    EXPECT_GE(d.Int64(field), before_) << field;
    EXPECT_LE(d.Int64(field), after_) << field;
  }
  // The one preference log record naming `preferred`: old_preferid `old`,
  // ids exactly `want` (the head first, then the others in identifier
  // order), all ObjectIDs.
  void ExpectLogRecord(const std::string& preferred, const std::string& old,
                       std::vector<std::string> want) {
    SCOPED_TRACE("log record of " + preferred);
    std::vector<StoredDoc> found = store_.Find(
        "bidding_prefer_log", R"({"preferid":")" + preferred + R"("})");
    ASSERT_EQ(found.size(), 1u);
    const StoredDoc& d = found.front();
    EXPECT_EQ(d.Type("_id"), BSON_TYPE_OID);
    ExpectThisBatch(d, "create_time");
    ASSERT_EQ(d.Type("preferid"), BSON_TYPE_UTF8);
    ASSERT_EQ(d.Type("old_preferid"), BSON_TYPE_UTF8) << d.ExtendedJson();
    EXPECT_EQ(d.Text("old_preferid"), old);
    std::optional<std::vector<std::string>> ids = d.OidList("ids");
    ASSERT_TRUE(ids) << "ids is not a list of ObjectIDs: " << d.ExtendedJson();
    EXPECT_THAT(*ids, ElementsAreArray(want));
  }

  // Everything the batch over `g.in` must have left in the store.
  void ExpectOutcome(const Groups& g) {
    // A single record: marked without pici or old_preferid, one log record
    // with an empty old_preferid and itself as the only identifier.
    ExpectScore(g.single(), 100);
    ExpectMarked(g.single(), 0, "");
    ExpectLogRecord(g.single(), "", {g.single()});

    // Marked before: left as it was, no log record.
    {
      StoredDoc d = Bidding(g.marked());
      EXPECT_EQ(d.Int64("prefertime"), 5);
      EXPECT_EQ(d.Int32("isprefer"), 1);
      EXPECT_EQ(d.Int32("extracttype"), 1);
      ExpectScore(g.marked(), 100);
    }

    // The head wins while nothing is marked: every member scored, the head
    // marked with its own pici and no old_preferid, the sibling that carried
    // extracttype 1 has -1 now.
    ExpectScore(g.hw_head(), 150);
    ExpectScore(g.hw_rec(), 120);
    ExpectScore(g.hw_sib(), 70);
    ExpectMarked(g.hw_head(), 7, "");
    ExpectLogRecord(g.hw_head(), "", {g.hw_head(), g.hw_rec(), g.hw_sib()});
    ExpectUntouched(g.hw_rec());
    ExpectUntouched(g.hw_sib());
    {
      StoredDoc sib = Bidding(g.hw_sib());
      ASSERT_EQ(sib.Type("extracttype"), BSON_TYPE_INT32);
      EXPECT_EQ(sib.Int32("extracttype"), -1);
      EXPECT_FALSE(Bidding(g.hw_rec()).Has("extracttype"));
    }

    // The duplicate outscores its head: the head's pici, the head as the
    // previous preferred record; the sibling found twice is listed once.
    ExpectMarked(g.ow_rec(), 9, g.ow_head());
    ExpectUntouched(g.ow_head());
    ExpectUntouched(g.ow_sib());
    ExpectLogRecord(g.ow_rec(), g.ow_head(),
                    {g.ow_head(), g.ow_rec(), g.ow_sib()});

    // Head without pici: the smallest of all candidates', the record's own
    // (1) included; a member only in the second extract collection is
    // gathered.
    ExpectMarked(g.mp_rec(), 1, g.mp_head());
    ExpectScore(g.mp_sib6(), 100);
    ExpectLogRecord(g.mp_rec(), g.mp_head(),
                    {g.mp_head(), g.mp_rec(), g.mp_sib6(), g.mp_sib3()});

    // The preferred head loses: demoted, with a new prefertime and without
    // old_preferid; the winner takes its pici.
    ExpectMarked(g.lh_rec(), 11, g.lh_head());
    {
      StoredDoc head = Bidding(g.lh_head());
      ASSERT_EQ(head.Type("isprefer"), BSON_TYPE_INT32);
      EXPECT_EQ(head.Int32("isprefer"), -1);
      ASSERT_EQ(head.Type("extracttype"), BSON_TYPE_INT32);
      EXPECT_EQ(head.Int32("extracttype"), -1);
      ExpectThisBatch(head, "prefertime");
      EXPECT_FALSE(head.Has("old_preferid")) << head.ExtendedJson();
      ASSERT_EQ(head.Type("pici"), BSON_TYPE_INT64);
      EXPECT_EQ(head.Int64("pici"), 11);
    }
    ExpectLogRecord(g.lh_rec(), g.lh_head(), {g.lh_head(), g.lh_rec()});

    // A preferred sibling without pici loses: the winner takes the head's.
    ExpectMarked(g.ls_rec(), 21, g.ls_prev());
    {
      StoredDoc prev = Bidding(g.ls_prev());
      EXPECT_EQ(prev.Int32("isprefer"), -1);
      EXPECT_EQ(prev.Int32("extracttype"), -1);
      ExpectThisBatch(prev, "prefertime");
      EXPECT_FALSE(prev.Has("old_preferid"));
    }
    ExpectUntouched(g.ls_head());
    ExpectLogRecord(g.ls_rec(), g.ls_prev(),
                    {g.ls_head(), g.ls_rec(), g.ls_prev()});

    // Ties go to the greater identifier text, the record or not.
    ExpectMarked(g.tu_sib(), 0, g.tu_head());
    ExpectUntouched(g.tu_rec());
    ExpectScore(g.tu_rec(), 120);
    ExpectScore(g.tu_sib(), 120);
    ExpectLogRecord(g.tu_sib(), g.tu_head(),
                    {g.tu_head(), g.tu_rec(), g.tu_sib()});
    ExpectMarked(g.td_rec(), 0, g.td_head());
    ExpectUntouched(g.td_sib());
    ExpectLogRecord(g.td_rec(), g.td_head(),
                    {g.td_head(), g.td_sib(), g.td_rec()});

    // The member missing from "bidding" is logged and left out: not marked
    // although its extract would score best, not created, not in ids.
    EXPECT_TRUE(HasLine("bidding中没有找到 " + g.gh_ghost()));
    ExpectMarked(g.gh_rec(), 0, g.gh_head());
    EXPECT_FALSE(store_.ById("bidding", g.gh_ghost()));
    ExpectLogRecord(g.gh_rec(), g.gh_head(), {g.gh_head(), g.gh_rec()});

    // No other log records of this seeding.
    std::set<std::string> preferred;
    for (const StoredDoc& d : store_.Find("bidding_prefer_log")) {
      const std::string id = d.Text("preferid");
      if (id.rfind(g.in, 0) == 0 || id.rfind(g.hi, 0) == 0 ||
          id.rfind(g.lo, 0) == 0) {
        preferred.insert(id);
      }
    }
    EXPECT_THAT(preferred,
                UnorderedElementsAreArray({g.single(), g.hw_head(), g.ow_rec(),
                                           g.mp_rec(),
                                           g.lh_rec(), g.ls_rec(), g.tu_sib(),
                                           g.td_rec(), g.gh_rec()}));
  }

  // Runs the range of `g.in` and waits for the node's notification.
  void RunRange(const Groups& g, UdpPeer& next) {
    const std::string gtid = PrefixFirst(g.in), lteid = PrefixLast(g.in);
    const std::size_t ends = CountExactLines("over。。。 10");
    before_ = UnixNow();
    Announce(gtid, lteid);
    std::optional<std::string> done = NextPayload(next);
    // Late copies of the probe that moved the next node (the outbox sends a
    // passed-on notification again until it is acknowledged) may come first.
    while (done && *done == kProbe) done = NextPayload(next);
    after_ = UnixNow();
    ASSERT_TRUE(done) << "no notification to the next node; log:\n"
                      << LogText();
    EXPECT_EQ(*done, NextNotification(gtid, lteid));
    EXPECT_EQ(CountExactLines("over。。。 10"), ends + 1) << LogText();
  }

  std::int64_t before_ = 0, after_ = 0;
};

TEST_F(PreferenceTest, GroupsResolveAlikeWithWideAndSingleSlotPools) {
  Configure(4, 4, next_.port());
  auto node = StartRunning();

  const Groups wide{"a1", "b1", "91"};
  Seed(store_, wide);
  RunRange(wide, next_);
  ExpectOutcome(wide);
  store_.MarkReady(PrefixLast(wide.in));

  // One slot per pool. The configuration is re-read at every use: the edit
  // also moves the next node, and once a passed-on notification arrives
  // there the node serves the new file.
  UdpPeer next2;
  Configure(1, 1, next2.port());
  ASSERT_TRUE(WaitUntil(
      [&] {
        upstream_.SendFrame(node_port_, 4, kProbe);
        upstream_.Receive(1s);
        if (next2.Receive(100ms)) return true;
        next_.Receive(0ms);
        return false;
      },
      10s));

  const Groups single{"a2", "b2", "92"};
  Seed(store_, single);
  RunRange(single, next2);
  ExpectOutcome(single);
  EXPECT_TRUE(node->running());
}

// With "storeBatching" the node makes fewer store round trips and must store
// exactly what the designed sequence stores, at wide and single-slot pools.
TEST_F(PreferenceTest, GroupsResolveAlikeWithStoreBatching) {
  Configure(1, 1, next_.port(), "storeBatching: true\n");
  auto node = StartRunning();
  const Groups single{"a3", "b3", "93"};
  Seed(store_, single);
  RunRange(single, next_);
  ExpectOutcome(single);
  store_.MarkReady(PrefixLast(single.in));

  UdpPeer next2;
  Configure(4, 4, next2.port(), "storeBatching: true\n");
  ASSERT_TRUE(WaitUntil(
      [&] {
        upstream_.SendFrame(node_port_, 4, kProbe);
        upstream_.Receive(1s);
        if (next2.Receive(100ms)) return true;
        next_.Receive(0ms);
        return false;
      },
      10s));
  const Groups wide{"a4", "b4", "94"};
  Seed(store_, wide);
  RunRange(wide, next2);
  ExpectOutcome(wide);
  EXPECT_TRUE(node->running());
}

// A whole group inside the range, handled one record after another: the head
// resolves the group, and its duplicates, coming later, find the same record
// preferred and write nothing more. Pool sizes below one run with one slot.
TEST_F(PreferenceTest, AWholeGroupInTheRangeIsResolvedOnce) {
  Configure(1, 0, next_.port());
  auto node = StartRunning();

  const std::string head = Id("c5", 1), best = Id("c5", 2), good = Id("c5", 3);
  store_.Insert("bidding", {Doc(head).Json(), Doc(best).I64("pici", 5).Json(),
                            Doc(good).Json()});
  store_.Insert(k19, {Titled(head, "x").Json(), Dup(best, head, "best").Json(),
                      Dup(good, head, "good").Json()});

  before_ = UnixNow();
  Announce(head, good);
  std::optional<std::string> done = NextPayload(next_);
  after_ = UnixNow();
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(head, good));

  // Nothing was marked: the best replaces the head (old_preferid) and
  // inherits the smallest pici of the candidates.
  ExpectMarked(best, 5, head);
  ExpectUntouched(head);
  ExpectUntouched(good);
  ExpectScore(head, 100);
  ExpectScore(best, 150);
  ExpectScore(good, 120);
  ExpectLogRecord(best, head, {head, best, good});
  EXPECT_EQ(store_.Find("bidding_prefer_log").size(), 1u);
  EXPECT_EQ(CountLines("preferPoolSize"), 3u) << LogText();
}

}  // namespace
}  // namespace prefer::testing
