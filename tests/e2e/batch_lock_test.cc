// One "bidding" batch at a time, end to end: notifications that arrive
// together are all acknowledged at once, but a range is processed only after
// the readiness record of the range before it has been found. One test runs
// on the node's built-in readiness poll interval; the other on a short one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "e2e/e2e_node.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

constexpr const char* kWaiting = "es索引未生完，等待中。。。";

class BatchLockTest : public E2eNodeTest {
 protected:
  // Two records of title x in each of the ranges of prefixes "f1" and "f2".
  void SeedTwoRanges() {
    std::vector<std::string> bidding, extract;
    for (const char* prefix : {"f1", "f2"}) {
      for (std::uint32_t n : {1u, 2u}) {
        bidding.push_back(Doc(Id(prefix, n)).Json());
        extract.push_back(Doc(Id(prefix, n)).Text("title", "x").Json());
      }
    }
    store_.Insert("bidding", bidding);
    store_.Insert(k19, extract);
  }
  bool Scored(const std::string& id) {
    std::optional<StoredDoc> d = store_.ById("bidding", id);
    return d && d->Has("prefer_score");
  }
  std::size_t CountWaiting(const std::string& payload) const {
    return CountExactLines(payload + " " + kWaiting);
  }
};

TEST_F(BatchLockTest, TogetherAcknowledgedAtOnceProcessedOneAfterTheOther) {
  Configure(2, 2, next_.port());
  auto node = StartRunning();
  SeedTwoRanges();

  const std::string g1 = Id("f1", 1), l1 = Id("f1", 2);
  const std::string g2 = Id("f2", 1), l2 = Id("f2", 2);
  upstream_.SendFrame(node_port_, 4, Notification(g1, l1));
  upstream_.SendFrame(node_port_, 4, Notification(g2, l2));

  // Both acknowledged, long before the first batch can end (its readiness
  // record does not exist yet).
  std::vector<std::string> acks;
  for (int i = 0; i < 2; ++i) {
    std::optional<Datagram> ack = upstream_.Receive(2s);
    ASSERT_TRUE(ack) << "acknowledgement " << i;
    acks.push_back(FramePayload(ack->bytes));
  }
  EXPECT_THAT(acks, UnorderedElementsAre(g1 + "-" + l1 + "-bidding",
                                         g2 + "-" + l2 + "-bidding"));

  // Whichever took the lock first is processed and notified.
  std::optional<std::string> first = NextPayload(next_);
  ASSERT_TRUE(first) << LogText();
  const bool one_first = *first == NextNotification(g1, l1);
  const std::string fg = one_first ? g1 : g2, fl = one_first ? l1 : l2;
  const std::string sg = one_first ? g2 : g1, sl = one_first ? l2 : l1;
  EXPECT_EQ(*first, NextNotification(fg, fl));
  EXPECT_TRUE(Scored(fg) && Scored(fl));

  // It keeps the lock through several readiness checks: the other range is
  // not started meanwhile.
  const std::string first_payload = Notification(fg, fl);
  ASSERT_TRUE(WaitUntil([&] { return CountWaiting(first_payload) >= 3; }))
      << LogText();
  EXPECT_EQ(CountLines("start。。。"), 1u);
  EXPECT_FALSE(Scored(sg) || Scored(sl));
  EXPECT_FALSE(next_.Receive(0ms));

  // The readiness record releases it; the other range runs after that.
  store_.MarkReady(fl);
  std::optional<std::string> second = NextPayload(next_);
  ASSERT_TRUE(second) << LogText();
  EXPECT_EQ(*second, NextNotification(sg, sl));
  EXPECT_TRUE(Scored(sg) && Scored(sl));

  const std::vector<std::size_t> starts = LinesStartingWith("start。。。");
  const std::vector<std::size_t> waits =
      LinesStartingWith(first_payload + " " + kWaiting);
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_FALSE(waits.empty());
  EXPECT_GT(starts[1], waits.back());
  EXPECT_TRUE(node->running());
}

// The built-in interval: the first readiness check comes 10 seconds after the
// notification to the next node, writes the waiting line (payload first) when
// the record is missing, and the lock passes on only after a later check has
// found it.
TEST_F(BatchLockTest, DefaultReadinessPollHoldsTheLockUntilTheRecordExists) {
  short_readiness_poll_ = false;
  ::unsetenv("PREFER_READINESS_POLL_MS");
  Configure(2, 2, next_.port());
  auto node = StartRunning();
  SeedTwoRanges();

  const std::string g1 = Id("f1", 1), l1 = Id("f1", 2);
  const std::string g2 = Id("f2", 1), l2 = Id("f2", 2);
  Announce(g1, l1);
  std::optional<std::string> first = NextPayload(next_);
  ASSERT_TRUE(first) << LogText();
  const auto notified = std::chrono::steady_clock::now();
  EXPECT_EQ(*first, NextNotification(g1, l1));
  Announce(g2, l2);

  const std::string waiting = Notification(g1, l1) + " " + kWaiting;
  ASSERT_TRUE(WaitForLog(waiting, 15s)) << LogText();
  const auto first_check = std::chrono::steady_clock::now();
  EXPECT_GE(first_check - notified, 9s);
  EXPECT_TRUE(HasLine(waiting));
  EXPECT_EQ(CountLines("start。。。"), 1u);
  EXPECT_FALSE(Scored(g2));

  store_.MarkReady(l1);
  std::optional<std::string> second = NextPayload(next_, 15s);
  ASSERT_TRUE(second) << LogText();
  EXPECT_EQ(*second, NextNotification(g2, l2));
  EXPECT_GE(std::chrono::steady_clock::now() - first_check, 9s);
  EXPECT_EQ(CountExactLines(waiting), 1u);
  EXPECT_TRUE(Scored(g2) && Scored(l2));
}

}  // namespace
}  // namespace prefer::testing
