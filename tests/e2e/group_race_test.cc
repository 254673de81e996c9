// Whole duplicate groups inside one range, handled by many workers at once.
// Every record's "detail" is null in "bidding" and filled from the extraction
// (+7), whichever call scores it. Whatever order the calls run in, each group
// must end with exactly one preferred record, its other marked members
// demoted, and its log records forming a chain that ends at the record that
// ends preferred.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_node.h"

namespace prefer::testing {
namespace {

struct Pools {
  int scoring;
  int prefer;
  const char* prefix;
};

class GroupRaceTest : public E2eNodeTest,
                      public ::testing::WithParamInterface<Pools> {};

constexpr std::uint32_t kGroups = 64;

// Group g has 2 to 4 members; member 0 is the head.
std::uint32_t GroupSize(std::uint32_t g) { return 2 + g % 3; }
std::string Member(const char* prefix, std::uint32_t g, std::uint32_t j) {
  return Id(prefix, g * 16 + j);
}

TEST_P(GroupRaceTest, EveryGroupEndsWithOnePreferredRecord) {
  const Pools pools = GetParam();
  Configure(pools.scoring, pools.prefer, next_.port());
  auto node = StartRunning();

  std::vector<std::string> bidding, extract;
  std::map<std::string, std::uint32_t> group_of;
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    const std::string head = Member(pools.prefix, g, 0);
    for (std::uint32_t j = 0; j < GroupSize(g); ++j) {
      const std::string id = Member(pools.prefix, g, j);
      group_of[id] = g;
      bidding.push_back(Doc(id).Null("detail").Json());
      Doc e(id);
      if (j > 0) e.I32("repeat", 1).Text("repeat_id", head);
      extract.push_back(e.Text("detail", "from-extract").Json());
    }
  }
  store_.Insert("bidding", bidding);
  store_.Insert(k19, extract);

  const std::string gtid = PrefixFirst(pools.prefix);
  const std::string lteid = PrefixLast(pools.prefix);
  Announce(gtid, lteid);
  std::optional<std::string> done = NextPayload(next_, std::chrono::minutes(4));
  ASSERT_TRUE(done) << "no notification to the next node; log:\n" << LogText();

  // What each group ends with.
  std::vector<std::vector<std::string>> preferred(kGroups);
  for (const StoredDoc& d : store_.Find("bidding")) {
    const std::string id = d.OidHex("_id");
    auto it = group_of.find(id);
    ASSERT_NE(it, group_of.end()) << d.ExtendedJson();
    if (d.Has("isprefer")) {
      ASSERT_EQ(d.Type("isprefer"), BSON_TYPE_INT32) << d.ExtendedJson();
      if (d.Int32("isprefer") == 1) {
        preferred[it->second].push_back(id);
      } else {
        EXPECT_EQ(d.Int32("isprefer"), -1) << d.ExtendedJson();
      }
    }
  }

  // The log records of each group in the order they were written (the
  // node's new identifiers grow within one process).
  std::vector<std::vector<std::pair<std::string, std::string>>> chain(kGroups);
  std::vector<StoredDoc> log = store_.Find("bidding_prefer_log");
  std::vector<std::pair<std::string, std::size_t>> order;
  for (std::size_t i = 0; i < log.size(); ++i) {
    order.emplace_back(log[i].OidHex("_id"), i);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [oid, i] : order) {
    auto ids = log[i].OidList("ids");
    ASSERT_TRUE(ids && !ids->empty()) << log[i].ExtendedJson();
    chain[group_of.at(ids->front())].emplace_back(log[i].Text("old_preferid"),
                                                  log[i].Text("preferid"));
  }

  for (std::uint32_t g = 0; g < kGroups; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    ASSERT_EQ(preferred[g].size(), 1u)
        << ::testing::PrintToString(preferred[g]);
    ASSERT_FALSE(chain[g].empty());
    EXPECT_EQ(chain[g].back().second, preferred[g].front());
    for (std::size_t k = 1; k < chain[g].size(); ++k) {
      EXPECT_EQ(chain[g][k].first, chain[g][k - 1].second)
          << "log record " << k;
    }
  }
  EXPECT_TRUE(node->running());
}

INSTANTIATE_TEST_SUITE_P(Pools, GroupRaceTest,
                         ::testing::Values(Pools{8, 4, "d1"},
                                           Pools{4, 1, "d2"}),
                         [](const auto& info) {
                           return "Scoring" +
                                  std::to_string(info.param.scoring) +
                                  "Prefer" + std::to_string(info.param.prefer);
                         });

}  // namespace
}  // namespace prefer::testing
