// The node's answer is a function of its data: the same records, processed at
// any pool size, in either store mode, announced as one range or with the
// members of each group split across two ranges in either order, and
// announced again, leave the same stored fields and the same preference log
// (timestamps aside), and a range processed again writes nothing. The groups
// are chosen where the answer used to depend on the caller: records whose
// "bidding" value is null where the extraction holds one, a member whose two
// extraction copies disagree, pici fallbacks that used to leave out the
// calling record, a head that wins while nothing is marked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"
#include "wire_proxy.h"

namespace prefer::testing {
namespace {

constexpr const char* kPrefix = "d7";

// One member of a group as seeded; member 0 is the head.
struct MemberSpec {
  const char* title;         // the extraction's title (test_rules.h scores)
  bool null_detail = false;  // "bidding" holds detail null, the extraction
                             // "from-extract" (+7); else "bidding" holds "own"
  std::int64_t pici = 0;     // "bidding"'s pici; 0: none
  const char* title18 = nullptr;  // a second copy in result_20220218
  bool only18 = false;            // the extraction is in result_20220218 only
  bool in_bidding = true;
  bool marked = false;  // "bidding" carries isprefer 1 already
};

struct GroupSpec {
  const char* what;
  std::vector<MemberSpec> members;
  std::size_t preferred;  // the member that must end preferred
};

const std::vector<GroupSpec>& Groups() {
  static const std::vector<GroupSpec> groups = {
      {"every member null where the extraction holds a value: a tie",
       {{"good", true}, {"good", true}, {"good", true}, {"good", true}},
       3},
      {"the head wins while nothing is marked",
       {{"best", true, 2}, {"good", true}, {"good", true, 1}},
       0},
      {"a sibling wins; pici from the smallest of all candidates, the "
       "calling record's own included",
       {{"good", false, 0}, {"best", true, 2}, {"low", false, 5},
        {"good", false, 3}},
       1},
      {"a member whose two extraction copies disagree",
       {{"good"}, {"low", false, 0, "best"}},
       0},
      {"the marked head loses",
       {{"good", false, 4, nullptr, false, true, true}, {"best", true}},
       1},
      {"a record alone", {{"good", true}}, 0},
      {"a member missing from bidding",
       {{"good"}, {"best", false, 0, nullptr, false, false}},
       0},
      {"a member found in result_20220218 only",
       {{"low"}, {"good", true, 0, nullptr, true}},
       1},
  };
  return groups;
}

std::string MemberId(std::size_t g, std::size_t j) {
  const auto gi = static_cast<std::uint32_t>(g);
  const auto ji = static_cast<std::uint32_t>(j);
  return j == 0 ? Id(kPrefix, gi) : Id(kPrefix, 0x100 + gi * 8 + ji);
}

// The heads' range, the other members' range, and both.
const std::pair<std::string, std::string> kHeads{Id(kPrefix, 0),
                                                 Id(kPrefix, 0xff)};
const std::pair<std::string, std::string> kOthers{Id(kPrefix, 0x100),
                                                  PrefixLast(kPrefix)};
const std::pair<std::string, std::string> kAll{PrefixFirst(kPrefix),
                                               PrefixLast(kPrefix)};

struct Variant {
  const char* name;
  int scoring_pool;
  int prefer_pool;
  const char* mode;  // extra configuration: "" is the designed mode
  std::vector<std::pair<std::string, std::string>> ranges;
};

// The set mode, in chunks as large as the range, and in chunks of 3 with
// bulk writes of 2 statements: every group then crosses a chunk edge (the
// heads come first in `_id` order, their members long after), and every
// write is split.
constexpr const char* kSet = "storeBatching: true\n";
constexpr const char* kSmallChunks =
    "storeBatching: true\nchunkSize: 3\nstoreBulkLimit: 2\n";

using State = StoredState;

class DeterminismTest : public E2eNodeTest {
 protected:
  void Seed() {
    for (const char* coll : {"bidding", k19, k18, "bidding_prefer_log",
                             "bidding_processing_ids"}) {
      store_.Drop(coll);
    }
    std::vector<std::string> bidding, in19, in18;
    for (std::size_t g = 0; g < Groups().size(); ++g) {
      const GroupSpec& group = Groups()[g];
      for (std::size_t j = 0; j < group.members.size(); ++j) {
        const MemberSpec& m = group.members[j];
        const std::string id = MemberId(g, j);
        if (m.in_bidding) {
          Doc b(id);
          if (m.null_detail) {
            b.Null("detail");
          } else {
            b.Text("detail", "own");
          }
          if (m.pici > 0) b.I64("pici", m.pici);
          if (m.marked) {
            b.I32("isprefer", 1).I32("extracttype", 1).I64("prefertime", 1000);
          }
          bidding.push_back(b.Json());
        }
        auto extraction = [&](const char* title) {
          Doc e(id);
          e.Text("title", title).Text("detail", "from-extract");
          if (j > 0) e.I32("repeat", 1).Text("repeat_id", MemberId(g, 0));
          return e.Json();
        };
        (m.only18 ? in18 : in19).push_back(extraction(m.title));
        if (m.title18 != nullptr) in18.push_back(extraction(m.title18));
      }
    }
    store_.Insert("bidding", bidding);
    store_.Insert(k19, in19);
    store_.Insert(k18, in18);
    for (const auto& range : {kHeads, kOthers, kAll}) {
      store_.MarkReady(range.second);
    }
  }

  // A node of its own for each run: a fresh log, so that the start-up line
  // waited for is this node's, and a fresh journal, so that no notification
  // of an earlier run (its acknowledgement cut short by the kill) is sent
  // again into this one.
  std::unique_ptr<Process> StartFresh() {
    std::filesystem::remove(LogPath());
    std::filesystem::remove_all(dir_.path() / "logs" / "node.state");
    return StartRunning();
  }

  // Announces each range in turn and waits for its notification.
  void AnnounceAll(
      const std::vector<std::pair<std::string, std::string>>& ranges) {
    for (const auto& [gtid, lteid] : ranges) {
      Announce(gtid, lteid);
      std::optional<std::string> done =
          NextPayload(next_, std::chrono::minutes(2));
      ASSERT_TRUE(done) << "range " << gtid << ".." << lteid
                        << " not done; log:\n"
                        << LogText();
      EXPECT_EQ(*done, NextNotification(gtid, lteid));
    }
  }

  State Snapshot(bool with_times = false) {
    return SnapshotState(store_, with_times);
  }

  // Every group ends with its expected member as its only preferred record.
  void ExpectPreferred() {
    std::map<std::string, std::int32_t> isprefer;
    for (const StoredDoc& d : store_.Find("bidding")) {
      if (d.Has("isprefer")) isprefer[d.OidHex("_id")] = d.Int32("isprefer");
    }
    for (std::size_t g = 0; g < Groups().size(); ++g) {
      const GroupSpec& group = Groups()[g];
      std::vector<std::string> preferred;
      for (std::size_t j = 0; j < group.members.size(); ++j) {
        auto it = isprefer.find(MemberId(g, j));
        if (it != isprefer.end() && it->second == 1) {
          preferred.push_back(MemberId(g, j));
        }
      }
      EXPECT_THAT(preferred,
                  ::testing::ElementsAre(MemberId(g, group.preferred)))
          << group.what;
    }
  }
};

TEST_F(DeterminismTest, EveryPoolModeAndOrderLeavesTheSameState) {
  const std::vector<Variant> variants = {
      {"1/1, one range", 1, 1, "", {kAll}},
      {"8/4, one range", 8, 4, "", {kAll}},
      {"8/4, one range, again", 8, 4, "", {kAll}},
      {"1/1, heads first", 1, 1, "", {kHeads, kOthers}},
      {"8/4, heads last", 8, 4, "", {kOthers, kHeads}},
      {"8/4 set, one range", 8, 4, kSet, {kAll}},
      {"8/4 set, one range, again", 8, 4, kSet, {kAll}},
      {"1/1 set, heads first", 1, 1, kSet, {kHeads, kOthers}},
      {"1/1 set, heads last", 1, 1, kSet, {kOthers, kHeads}},
      {"1/1 set, small chunks, one range", 1, 1, kSmallChunks, {kAll}},
      {"8/4 set, small chunks, heads last", 8, 4, kSmallChunks,
       {kOthers, kHeads}},
  };
  std::optional<State> first;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    Seed();
    Configure(v.scoring_pool, v.prefer_pool, next_.port(), v.mode);
    {
      auto node = StartFresh();
      AnnounceAll(v.ranges);
      if (HasFailure()) return;
    }
    ExpectPreferred();
    State state = Snapshot();
    if (!first) {
      first = state;
      EXPECT_EQ(first->log.size(), 8u) << ::testing::PrintToString(first->log);
      continue;
    }
    EXPECT_EQ(state.bidding, first->bidding);
    EXPECT_EQ(state.log, first->log);
  }
}

TEST_F(DeterminismTest, ARangeProcessedAgainWritesNothing) {
  for (const char* mode : {"", kSet, kSmallChunks}) {
    SCOPED_TRACE(mode);
    Seed();
    Configure(4, 2, next_.port(), mode);
    auto node = StartFresh();
    AnnounceAll({kAll});
    const State once = Snapshot(true);
    // Again, also in halves: no field changes, the mark times included, and
    // no log record is added.
    AnnounceAll({kAll, kOthers, kHeads});
    const State again = Snapshot(true);
    EXPECT_EQ(again.bidding, once.bidding);
    EXPECT_EQ(again.log, once.log);
  }
}

// Data where the set mode's answer could part from the per-record path's:
// groups that share a member (a duplicate of one head heads a group of its
// own, so the order in which the two groups are resolved decides), and
// records too large for one chunk's byte bound. The designed mode at pool
// sizes 1/1 resolves in `_id` order; the set mode must leave exactly what it
// leaves, in one chunk and in small ones.
struct SetCase {
  const char* what;
  const char* prefix;
  void (*seed)(E2eStore& store);
  std::size_t logs;  // preference log records the designed mode writes
};

void SeedOverlap(E2eStore& store) {
  const std::string a = Id("d8", 1), c = Id("d8", 2), d = Id("d8", 3),
                    x = Id("d8", 4);
  store.Insert("bidding", {Doc(a).Text("detail", "own").Json(),
                           Doc(c).Text("detail", "own").I64("pici", 4).Json(),
                           Doc(d).Null("detail").Json(),
                           Doc(x).Text("detail", "own").I64("pici", 2).Json()});
  auto ext = [](const std::string& id, const char* title,
                const std::string& head) {
    Doc e(id);
    e.Text("title", title).Text("detail", "from-extract");
    if (!head.empty()) e.I32("repeat", 1).Text("repeat_id", head);
    return e.Json();
  };
  // A heads {A, C, X}; C, a duplicate of A, heads {C, D}. C wins A's group,
  // D wins C's; X's call then finds A's group without a preferred record.
  store.Insert(k19, {ext(a, "good", ""), ext(c, "best", a), ext(d, "best", c),
                     ext(x, "low", a)});
}

void SeedLarge(E2eStore& store) {
  // Ten records of 1 MiB: more than one chunk's bytes, and more than one
  // reply's 16 MiB with their extraction copies' details.
  const std::string big(1u << 20, 'x');
  std::vector<std::string> bidding, extract;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const std::string id = Id("d9", i);
    bidding.push_back(Doc(id).Text("detail", big).Json());
    Doc e(id);
    e.Text("title", i % 3 == 1 ? "best" : "good").Text("detail", big);
    if (i % 3 != 0) e.I32("repeat", 1).Text("repeat_id", Id("d9", i - i % 3));
    extract.push_back(e.Json());
  }
  store.Insert("bidding", bidding);
  store.Insert(k19, extract);
}

TEST_F(DeterminismTest, SetModeLeavesWhatTheDesignedModeLeavesInIdOrder) {
  const SetCase cases[] = {{"overlapping groups", "d8", SeedOverlap, 2},
                           {"records of 1 MiB", "d9", SeedLarge, 4}};
  const Variant variants[] = {
      {"designed 1/1", 1, 1, "", {}},
      {"set, one chunk", 8, 4, kSet, {}},
      {"set, chunks of 1", 1, 1,
       "storeBatching: true\nchunkSize: 1\nstoreBulkLimit: 1\n", {}},
      {"set, chunks of 3", 1, 1, kSmallChunks, {}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<std::string>> first_bidding, first_log;
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      for (const char* coll : {"bidding", k19, k18, "bidding_prefer_log",
                               "bidding_processing_ids"}) {
        store_.Drop(coll);
      }
      c.seed(store_);
      // Every case's range: a range of an earlier node that its journal
      // takes up again finds its readiness record too.
      for (const SetCase& any : cases) store_.MarkReady(PrefixLast(any.prefix));
      Configure(v.scoring_pool, v.prefer_pool, next_.port(), v.mode);
      {
        auto node = StartFresh();
        AnnounceAll({{PrefixFirst(c.prefix), PrefixLast(c.prefix)}});
        if (HasFailure()) return;
      }
      std::vector<std::string> bidding, log;
      for (const StoredDoc& d : store_.Find("bidding")) {
        bidding.push_back(d.ExtendedJsonWithout({"prefertime"}));
      }
      // A change from a record marked in this run derives its identifier
      // from that mark's time: the identifiers are compared by the
      // repeated runs of ARangeProcessedAgainWritesNothing instead.
      for (const StoredDoc& d : store_.Find("bidding_prefer_log")) {
        log.push_back(d.ExtendedJsonWithout({"create_time", "_id"}));
      }
      std::sort(bidding.begin(), bidding.end());
      std::sort(log.begin(), log.end());
      if (!first_bidding) {
        EXPECT_EQ(log.size(), c.logs) << ::testing::PrintToString(log);
        first_bidding = bidding;
        first_log = log;
        continue;
      }
      EXPECT_EQ(bidding, *first_bidding);
      EXPECT_EQ(log, *first_log);
    }
  }
}

// The store does a write of a change and its answer is lost: the node
// counts the write as failed and processes the record again. Whichever of
// the two writes of a change loses its answer, the group ends with its
// preferred record marked and exactly one log record for the change.
struct LostReply {
  const char* what;
  bool log_record;  // the log record's insert; else the mark
  bool batching;
};

class LostReplyTest : public E2eNodeTest,
                      public ::testing::WithParamInterface<LostReply> {};

MessageMatch MarkOf(const std::string& coll) {
  std::string isprefer_one(1, '\x10');
  isprefer_one += "isprefer";
  isprefer_one += std::string("\0\x01\0\0\0", 5);
  return {{CommandOn("update", coll), isprefer_one, "extracttype"},
          {"$unset", "$in"}};
}

TEST_P(LostReplyTest, TheChangeEndsWithExactlyOneLogRecord) {
  const LostReply c = GetParam();
  const std::string head = Id(kPrefix, 1), best = Id(kPrefix, 2),
                    other = Id(kPrefix, 3);
  store_.Insert("bidding", {Doc(head).Json(), Doc(best).Json(),
                            Doc(other).Json()});
  store_.Insert(k19, {Doc(head).Text("title", "good").Json(),
                      Doc(best)
                          .Text("title", "best")
                          .I32("repeat", 1)
                          .Text("repeat_id", head)
                          .Json(),
                      Doc(other)
                          .Text("title", "low")
                          .I32("repeat", 1)
                          .Text("repeat_id", head)
                          .Json()});
  store_.MarkReady(PrefixLast(kPrefix));

  const std::string store_addr = TestStoreAddr();
  const auto colon = store_addr.rfind(':');
  WireProxy proxy(
      static_cast<std::uint16_t>(std::stoi(store_addr.substr(colon + 1))));
  proxy.LoseReplies(
      c.log_record
          ? MessageMatch{{CommandOn("insert", "bidding_prefer_log")}, {}}
          : MarkOf("bidding"),
      1);
  // The main store through the proxy; the others directly.
  std::string config =
      ConfigText(next_.port(), std::string("scoringPoolSize: 1\n") +
                                   "preferPoolSize: 1\n" +
                                   (c.batching ? "storeBatching: true\n" : ""));
  config.replace(config.find(store_addr), store_addr.size(),
                 "127.0.0.1:" + std::to_string(proxy.port()));
  dir_.Write("rule.yaml", kE2eRules);
  WriteConfig(config);

  auto node = StartRunning();
  Announce(PrefixFirst(kPrefix), PrefixLast(kPrefix));
  std::optional<std::string> done = NextPayload(next_, std::chrono::minutes(2));
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(proxy.lost(), 1) << LogText();
  EXPECT_EQ(CountLines(c.log_record ? "SaveError" : "UpdateByIdError"), 1u)
      << LogText();

  std::vector<StoredDoc> log = store_.Find("bidding_prefer_log");
  ASSERT_EQ(log.size(), 1u) << LogText();
  EXPECT_EQ(log[0].Text("preferid"), best);
  EXPECT_EQ(log[0].Text("old_preferid"), head);
  std::vector<std::string> preferred;
  for (const StoredDoc& d : store_.Find("bidding")) {
    if (d.Has("isprefer") && d.Int32("isprefer") == 1) {
      preferred.push_back(d.OidHex("_id"));
    }
  }
  EXPECT_THAT(preferred, ::testing::ElementsAre(best));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LostReplyTest,
    ::testing::Values(LostReply{"log record", true, false},
                      LostReply{"mark", false, false},
                      LostReply{"log record, batched", true, true},
                      LostReply{"mark, batched", false, true}),
    [](const ::testing::TestParamInfo<LostReply>& info) {
      std::string name = info.param.what;
      std::replace_if(
          name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); },
          '_');
      return name;
    });

}  // namespace
}  // namespace prefer::testing
