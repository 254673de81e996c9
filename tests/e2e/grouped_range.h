// Ranges of duplicate groups for the end-to-end suites, and what a range
// looks like in the store once it was processed without a fault. Header
// only; used from the test's thread.
#ifndef PREFER_TESTS_E2E_GROUPED_RANGE_H_
#define PREFER_TESTS_E2E_GROUPED_RANGE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_node.h"

namespace prefer::testing {

// A range of duplicate groups of three: a head and two duplicates naming it.
// The second member of each group is titled "best" (score 150); the others
// score 100. So the fault-free result of the range is: every record scored,
// and the "best" member the one preferred record of its group.
struct GroupedRange {
  std::string prefix;
  std::uint32_t groups = 0;

  std::string Member(std::uint32_t g, std::uint32_t j) const {
    return Id(prefix, g * 4 + j);
  }
  std::string First() const { return PrefixFirst(prefix); }
  std::string Last() const { return PrefixLast(prefix); }
  std::uint32_t records() const { return groups * 3; }

  void Seed(E2eStore& store) const {
    std::vector<std::string> bidding, extract;
    for (std::uint32_t g = 0; g < groups; ++g) {
      for (std::uint32_t j = 0; j < 3; ++j) {
        const std::string id = Member(g, j);
        bidding.push_back(Doc(id).I64("pici", 1000 + g).Json());
        Doc e(id);
        e.Text("title", j == 1 ? "best" : "plain");
        if (j > 0) e.I32("repeat", 1).Text("repeat_id", Member(g, 0));
        extract.push_back(e.Json());
      }
    }
    store.Insert("bidding", bidding);
    store.Insert(k19, extract);
  }
};

// The range as the fault-free run leaves it: every record with its score,
// the "best" member of each group its only preferred record.
inline void ExpectFaultFreeResult(E2eStore& store, const GroupedRange& range) {
  std::map<std::string, const StoredDoc*> by_id;
  std::vector<StoredDoc> docs = store.Find("bidding");
  for (const StoredDoc& d : docs) by_id[d.OidHex("_id")] = &d;
  std::size_t scored = 0;
  for (std::uint32_t g = 0; g < range.groups; ++g) {
    std::vector<std::string> preferred;
    for (std::uint32_t j = 0; j < 3; ++j) {
      const std::string id = range.Member(g, j);
      ASSERT_TRUE(by_id.count(id)) << id;
      const StoredDoc& d = *by_id[id];
      if (d.Has("prefer_score")) {
        ++scored;
        EXPECT_EQ(d.Int32("prefer_score"), j == 1 ? 150 : 100) << id;
      }
      if (d.Has("isprefer") && d.Int32("isprefer") == 1) {
        preferred.push_back(id);
      }
    }
    EXPECT_THAT(preferred, ::testing::ElementsAre(range.Member(g, 1)))
        << "group " << g;
  }
  EXPECT_EQ(scored, range.records());
}

// What a run leaves: every "bidding" record and every log record, as
// canonical extended JSON, sorted; unless `with_times`, without the times a
// run stamps (the marks' "prefertime", the log records' "create_time").
struct StoredState {
  std::vector<std::string> bidding;
  std::vector<std::string> log;
};

inline StoredState SnapshotState(E2eStore& store, bool with_times = false) {
  StoredState s;
  const std::vector<const char*> bidding_times =
      with_times ? std::vector<const char*>{}
                 : std::vector<const char*>{"prefertime"};
  const std::vector<const char*> log_times =
      with_times ? std::vector<const char*>{}
                 : std::vector<const char*>{"create_time"};
  for (const StoredDoc& d : store.Find("bidding")) {
    s.bidding.push_back(d.ExtendedJsonWithout(bidding_times));
  }
  for (const StoredDoc& d : store.Find("bidding_prefer_log")) {
    s.log.push_back(d.ExtendedJsonWithout(log_times));
  }
  std::sort(s.bidding.begin(), s.bidding.end());
  std::sort(s.log.begin(), s.log.end());
  return s;
}

}  // namespace prefer::testing

#endif  // PREFER_TESTS_E2E_GROUPED_RANGE_H_
