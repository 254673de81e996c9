// The real node against a test store that is killed and started again on the
// same data while a range is processed. Judged by what the range leaves in
// the store: a range is announced to the next node only when every record
// was processed, every record is then scored, every duplicate group has
// exactly one preferred record, and a failed read is never logged as "not
// found". Needs the private store's folder that scripts/test.sh exports;
// skipped without it. Each test leaves the store running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;

// Kills the test store and starts it again on its data, or freezes it and
// lets it go on; the destructor brings it back when a test ends while it is
// down or frozen.
class StoreOutage {
 public:
  StoreOutage() = default;
  ~StoreOutage() {
    if (frozen_) Thaw();
    if (down_) Restart();
  }
  StoreOutage(const StoreOutage&) = delete;
  StoreOutage& operator=(const StoreOutage&) = delete;

  void Kill() {
    ASSERT_TRUE(TestStoreCommand("kill"));
    down_ = true;
  }
  void Restart() {
    ASSERT_TRUE(TestStoreCommand("restart"));
    down_ = false;
  }
  void Freeze() {
    ASSERT_TRUE(TestStoreCommand("freeze"));
    frozen_ = true;
  }
  void Thaw() {
    ASSERT_TRUE(TestStoreCommand("thaw"));
    frozen_ = false;
  }

 private:
  bool down_ = false;
  bool frozen_ = false;
};

class StoreFaultTest : public E2eNodeTest {
 protected:
  void SetUp() override {
    if (TestStoreDir().empty()) {
      GTEST_SKIP() << "no test store folder to stop (PREFER_PRIVATE_STORE_DIR "
                      "or PREFER_TEST_STORE_DIR; run scripts/test.sh)";
    }
  }

  // `extra`: further YAML lines of the main configuration.
  void Configure(int scoring_pool, int retry_limit_s,
                 const std::string& extra = "") {
    dir_.Write("rule.yaml", kE2eRules);
    WriteConfig(ConfigText(next_.port(),
                           "scoringPoolSize: " + std::to_string(scoring_pool) +
                               "\npreferPoolSize: 2\nstoreRetryLimit: " +
                               std::to_string(retry_limit_s) +
                               "\nrangeRetryPause: 1\n" + extra));
  }

  // How many records the node has scored so far, by its log.
  std::size_t ScoredLines() const { return CountLines("标讯 "); }

  void ExpectFaultFreeResult(const GroupedRange& range) {
    prefer::testing::ExpectFaultFreeResult(store_, range);
  }

  // No group holds more than one preferred record.
  void ExpectNoGroupWithTwoPreferred(const GroupedRange& range) {
    std::map<std::string, std::uint32_t> group_of;
    for (std::uint32_t g = 0; g < range.groups; ++g) {
      for (std::uint32_t j = 0; j < 3; ++j) group_of[range.Member(g, j)] = g;
    }
    std::map<std::uint32_t, int> preferred;
    for (const StoredDoc& d : store_.Find("bidding")) {
      auto it = group_of.find(d.OidHex("_id"));
      if (it != group_of.end() && d.Has("isprefer") &&
          d.Int32("isprefer") == 1) {
        ++preferred[it->second];
      }
    }
    for (const auto& [g, n] : preferred) EXPECT_LE(n, 1) << "group " << g;
  }

  // Lines that would report an existing record as missing.
  void ExpectNoNotFoundLines() {
    EXPECT_EQ(CountLines("抽取表中没有找到数据"), 0u) << LogText();
    EXPECT_EQ(CountLines("bidding中没有找到"), 0u) << LogText();
  }
};

// A 150-record range, the store killed for 6 s in its middle (longer than a
// read waits for a server, 5 s, so reads fail meanwhile). It prints what was
// completed and when.
TEST_F(StoreFaultTest, StoreKilledMidRangeAndBackWithinTheLimit) {
  Configure(2, 120);
  const GroupedRange range{"f1", 50};
  const auto outage_for = std::chrono::seconds(6);
  range.Seed(store_);
  auto node = StartRunning();

  const auto start = std::chrono::steady_clock::now();
  Announce(range.First(), range.Last());
  ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 40; }, 60s)) << LogText();
  StoreOutage outage;
  outage.Kill();
  const std::size_t scored_at_kill = ScoredLines();
  std::this_thread::sleep_for(outage_for);
  outage.Restart();

  std::optional<std::string> done = NextPayload(next_, 300s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
  store_.MarkReady(range.Last());
  EXPECT_FALSE(NextPayload(next_, 2s)) << "the next node was told twice";

  ExpectFaultFreeResult(range);
  ExpectNoNotFoundLines();
  EXPECT_EQ(CountLines("range abandoned"), 0u);
  std::cout << range.records() << "-record range, store killed for "
            << outage_for.count() << " s after " << scored_at_kill
            << " scored lines: " << range.records()
            << " records completed, range done " << took.count() / 1000.0
            << " s after it was announced\n";
  EXPECT_TRUE(node->running());
}

// The set mode, the range one chunk of 900 records: the store killed
// while the chunk is being scored, between its reads and its writes. The chunk fails as a
// whole, is processed again once the store is back, and the range ends as
// without the fault: every group with exactly one preferred record, each
// change logged once.
TEST_F(StoreFaultTest, SetModeStoreKilledInTheMiddleOfAChunk) {
  Configure(1, 120, "storeBatching: true\nchunkSize: 5000\n");
  const GroupedRange range{"f8", 300};
  range.Seed(store_);
  auto node = StartRunning();

  Announce(range.First(), range.Last());
  // A tenth of the chunk scored: its reads are done, its writes not begun.
  ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 90; }, 60s))
      << LogText();
  StoreOutage outage;
  outage.Kill();
  std::this_thread::sleep_for(5s);
  outage.Restart();

  std::optional<std::string> done = NextPayload(next_, 300s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
  // The kill did cut into the chunk (into its reads, or its writes): records
  // of it failed and were processed again.
  EXPECT_NE(LogText().find(" store error, record to be processed again"),
            std::string::npos);
  EXPECT_GE(CountLines("processing again records that failed:"), 1u);
  ExpectFaultFreeResult(range);
  ExpectNoNotFoundLines();
  EXPECT_EQ(store_.Find("bidding_prefer_log").size(), range.groups);
  EXPECT_EQ(CountLines("range abandoned"), 0u);
  EXPECT_TRUE(node->running());
}

TEST_F(StoreFaultTest, StoreDownWhenTheRangeArrivesAndUpLater) {
  Configure(2, 120);
  const GroupedRange range{"f2", 8};
  range.Seed(store_);
  auto node = StartRunning();

  StoreOutage outage;
  outage.Kill();
  Announce(range.First(), range.Last());
  // Longer than a read waits for a server (5 s), so reads fail meanwhile.
  std::this_thread::sleep_for(8s);
  outage.Restart();

  std::optional<std::string> done = NextPayload(next_, 180s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
  store_.MarkReady(range.Last());
  ExpectFaultFreeResult(range);
  ExpectNoNotFoundLines();
  // The batch met the outage at its first store read: the site profiles,
  // or the walk.
  EXPECT_GE(CountLines("site load failed:") +
                CountLines("batch walk failed after the start of the range"),
            1u)
      << LogText();
}

TEST_F(StoreFaultTest, StoreDownBeyondTheLimitAbandonsTheRange) {
  Configure(2, 3);
  const GroupedRange first{"f3", 4};
  const GroupedRange later{"f4", 4};
  first.Seed(store_);
  later.Seed(store_);
  auto node = StartRunning();

  {
    StoreOutage outage;
    outage.Kill();
    Announce(first.First(), first.Last());
    ASSERT_TRUE(WaitForLog("range abandoned, not announced: " + first.First() +
                               "-" + first.Last() +
                               " last record reached none failed records 0",
                           120s))
        << LogText();
    // Abandoned, so the next node is not told.
    EXPECT_FALSE(NextPayload(next_, 1s));
  }
  // The lock was freed without a readiness wait: a later range runs. The
  // abandoned range stays in the journal and is tried again by itself once
  // the store is back (before or after the later one, as its pause falls).
  Announce(later.First(), later.Last());
  std::vector<std::string> announced;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> done = NextPayload(next_, 120s);
    ASSERT_TRUE(done) << LogText();
    announced.push_back(*done);
    store_.MarkReady(done->find(later.Last()) != std::string::npos
                         ? later.Last()
                         : first.Last());
  }
  EXPECT_THAT(announced, ::testing::UnorderedElementsAre(
                             NextNotification(first.First(), first.Last()),
                             NextNotification(later.First(), later.Last())));
  EXPECT_GE(CountLines("journal: range " + first.First() + "-" + first.Last() +
                       " tried again, attempt "),
            1u)
      << LogText();
  ExpectFaultFreeResult(first);
  ExpectFaultFreeResult(later);
  EXPECT_FALSE(NextPayload(next_, 1s));
}

// An orderly stop in the middle of a range: exit status 0, the range not
// announced, no group left with two preferred records; a rerun of the range
// by a new node gives the fault-free result.
TEST_F(StoreFaultTest, SigtermMidRangeStopsInOrderAndARerunCompletes) {
  Configure(2, 120);
  const GroupedRange range{"f5", 40};
  range.Seed(store_);
  {
    auto node = StartRunning();
    Announce(range.First(), range.Last());
    ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 20; }, 60s))
        << LogText();
    ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
    std::optional<int> status = node->Wait(40s);
    ASSERT_TRUE(status) << "the node did not end; log:\n" << LogText();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(
        CountLines("stopping: range " + range.First() + "-" + range.Last() +
                   " not finished and not announced; last record "
                   "handed out "),
        1u)
        << LogText();
    EXPECT_FALSE(NextPayload(next_, 500ms));
    ExpectNoGroupWithTwoPreferred(range);
  }
  // The new node's start-up line must not be taken from the old log.
  std::filesystem::rename(LogPath(), dir_.path() / "first-run.log");
  auto rerun = StartRunning();
  // The journal kept the range: it resumes by itself, and announcing it
  // again changes nothing.
  EXPECT_TRUE(WaitForLog("journal: range " + range.First() + "-" +
                         range.Last() +
                         " was cut short before the restart: processed again"))
      << LogText();
  Announce(range.First(), range.Last());
  std::optional<std::string> done = NextPayload(next_, 180s);
  ASSERT_TRUE(done) << LogText();
  store_.MarkReady(range.Last());
  ExpectFaultFreeResult(range);
}

// A second signal while the first one waits for records in progress (their
// store is frozen, so they cannot finish) ends the process at once.
TEST_F(StoreFaultTest, SecondSignalEndsTheProcessAtOnce) {
  Configure(2, 120);
  const GroupedRange range{"f8", 4};
  range.Seed(store_);
  auto node = StartRunning();
  StoreOutage outage;
  outage.Freeze();
  Announce(range.First(), range.Last());
  ASSERT_TRUE(WaitForLog("start。。。"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(node->pid(), SIGINT), 0);
  ASSERT_TRUE(WaitForLog("signal 2 received: stopping"));
  EXPECT_TRUE(node->running());
  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  std::optional<int> status = node->Wait(5s);
  ASSERT_TRUE(status) << LogText();
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_TRUE(HasLine("signal 15 received again: ending now")) << LogText();
  outage.Thaw();
  EXPECT_FALSE(NextPayload(next_, 500ms));
}

// The main configuration made unreadable in the middle of a batch (a typo
// saved, then mended): the batch goes on with the last good copy, and the
// range ends as it would have without the fault.
TEST_F(StoreFaultTest, MainConfigUnreadableMidBatchChangesNothing) {
  Configure(1, 120);
  const GroupedRange range{"f6", 30};
  range.Seed(store_);
  auto node = StartRunning();
  const std::string good = ConfigText(
      next_.port(),
      "scoringPoolSize: 1\npreferPoolSize: 2\nstoreRetryLimit: 120\n");

  Announce(range.First(), range.Last());
  ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 10; }, 60s)) << LogText();
  WriteConfig(good + "nextNode: [\n");  // does not parse
  ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 25; }, 60s)) << LogText();
  WriteConfig(good);

  std::optional<std::string> done = NextPayload(next_, 180s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
  store_.MarkReady(range.Last());
  ExpectFaultFreeResult(range);
  EXPECT_EQ(CountLines("config cannot be read, the last good copy is used:"),
            1u)
      << LogText();
  EXPECT_EQ(CountLines("config can be read again"), 1u) << LogText();
  EXPECT_EQ(CountLines("处理出错"), 0u) << LogText();
}

// rule.yaml emptied in the middle of a batch (an editor that truncates before
// it writes): the records scored meanwhile get the scores of the batch's copy.
TEST_F(StoreFaultTest, EmptiedRuleFileScoresWithTheBatchCopy) {
  Configure(1, 120);
  const GroupedRange range{"f7", 30};
  range.Seed(store_);
  auto node = StartRunning();

  Announce(range.First(), range.Last());
  ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 10; }, 60s)) << LogText();
  dir_.Write("rule.yaml", "");
  ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 25; }, 60s)) << LogText();
  dir_.Write("rule.yaml", kE2eRules);

  std::optional<std::string> done = NextPayload(next_, 180s);
  ASSERT_TRUE(done) << LogText();
  store_.MarkReady(range.Last());
  ExpectFaultFreeResult(range);
  EXPECT_EQ(CountLines("rule.yaml read error, scoring with the copy read at "
                       "batch start:"),
            1u)
      << LogText();
}

}  // namespace
}  // namespace prefer::testing
