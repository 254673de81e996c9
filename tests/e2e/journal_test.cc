// The journal with the real node, the test store and real UDP peers: ranges
// accepted before a crash or a stop are processed after the restart, in
// arrival order; a readiness wait cut short resumes without processing the
// range again; a notification the next node missed while it was away is
// sent again until it answers; a range announced twice while queued runs
// once; a journal that cannot be used ends start-up with a clear message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;

class JournalE2eTest : public E2eNodeTest {
 protected:
  // One scoring worker, so a larger range takes a while; short pauses.
  void ConfigureFor(std::uint16_t next_port) {
    Configure(1, 2, next_port,
              "outboxRetryPause: 1\nrangeRetryPause: 1\n");
  }
  std::size_t ScoredLines() const { return CountLines("标讯 "); }
  // A fresh log for the next start, the old one kept aside.
  void SetLogAside(const std::string& name) {
    std::filesystem::rename(LogPath(), dir_.path() / name);
  }
  std::filesystem::path StateDir() const {
    return dir_.path() / "logs" / "node.state";
  }
};

// Killed (SIGKILL) or stopped (SIGTERM) in the middle of a range with three
// more acknowledged behind it: after the restart every range is processed,
// announced to the next node in arrival order, with the fault-free result.
TEST_F(JournalE2eTest, RangesAcceptedBeforeAKillOrAStopAreAllProcessedAfter) {
  struct Case {
    int signal;
    const char* prefix;  // one hexadecimal digit
  };
  for (const Case& c : {Case{SIGKILL, "a"}, Case{SIGTERM, "b"}}) {
    SCOPED_TRACE(c.signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    ConfigureFor(next_.port());
    const std::string p = c.prefix;
    const std::vector<GroupedRange> ranges = {
        {p + "1", 40}, {p + "2", 2}, {p + "3", 2}, {p + "4", 2}};
    for (const GroupedRange& r : ranges) r.Seed(store_);
    {
      auto node = StartRunning();
      for (const GroupedRange& r : ranges) Announce(r.First(), r.Last());
      ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 20; }, 60s))
          << LogText();
      ASSERT_EQ(::kill(node->pid(), c.signal), 0);
      std::optional<int> status = node->Wait(40s);
      ASSERT_TRUE(status) << LogText();
      if (c.signal == SIGTERM) {
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(HasLine("journal: 4 ranges kept for the next start"))
            << LogText();
      }
      EXPECT_FALSE(NextPayload(next_, 200ms));
    }
    SetLogAside(p + "-first-run.log");
    const auto restarted = std::chrono::steady_clock::now();
    auto node = StartRunning();
    // (The notifications of the earlier case were never answered.)
    EXPECT_TRUE(WaitForLog("journal: " + (StateDir() / "journal.db").string() +
                           " ranges resumed at start-up: 4 (queued 3 "
                           "processing 1 announced 0 retrying 0) undelivered "
                           "notifications "))
        << LogText();
    ASSERT_TRUE(WaitUntil([&] { return ScoredLines() >= 1; }, 60s));
    std::cout << (c.signal == SIGKILL ? "SIGKILL" : "SIGTERM")
              << ": first resumed record scored "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - restarted)
                     .count()
              << " ms after the restart\n";
    for (const GroupedRange& r : ranges) {
      std::optional<std::string> done = NextPayload(next_, 120s);
      ASSERT_TRUE(done) << LogText();
      EXPECT_EQ(*done, NextNotification(r.First(), r.Last()));
      store_.MarkReady(r.Last());
    }
    EXPECT_FALSE(NextPayload(next_, 500ms));
    for (const GroupedRange& r : ranges) ExpectFaultFreeResult(store_, r);
    ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
    ASSERT_TRUE(node->Wait(40s));
    EXPECT_TRUE(HasLine("journal: 0 ranges kept for the next start"))
        << LogText();
    SetLogAside(p + "-second-run.log");
  }
}

// Killed while waiting for the readiness record: the wait resumes after the
// restart, the range is not processed again, and the wait ends when the
// record is written.
TEST_F(JournalE2eTest, AReadinessWaitCutShortResumesWithoutProcessingAgain) {
  ConfigureFor(next_.port());
  const GroupedRange range{"c3", 2};
  const GroupedRange later{"c4", 1};
  range.Seed(store_);
  later.Seed(store_);
  {
    auto node = StartRunning();
    Announce(range.First(), range.Last());
    ASSERT_TRUE(NextPayload(next_, 60s)) << LogText();
    ASSERT_TRUE(WaitForLog("es索引未生完，等待中。。。", 10s));
    node->Kill();
  }
  SetLogAside("first-run.log");
  auto node = StartRunning();
  ASSERT_TRUE(WaitForLog("journal: range " + range.First() + "-" +
                         range.Last() +
                         " was announced before the restart: readiness wait "
                         "resumed"))
      << LogText();
  ASSERT_TRUE(WaitForLog("es索引未生完，等待中。。。", 10s)) << LogText();
  Announce(later.First(), later.Last());
  store_.MarkReady(range.Last());
  // The later range runs once the resumed wait has ended.
  std::optional<std::string> done = NextPayload(next_, 60s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(later.First(), later.Last()));
  store_.MarkReady(later.Last());
  EXPECT_EQ(CountLines("batch summary " + range.First()), 0u) << LogText();
  EXPECT_EQ(CountLines("batch summary " + later.First()), 1u) << LogText();
  ExpectFaultFreeResult(store_, range);
}

// The next node goes away after it has answered once and comes back later:
// the notification it missed is sent again until it answers, and the
// readiness wait meanwhile goes on as designed.
TEST_F(JournalE2eTest,
       ANotificationMissedByTheNextNodeIsSentAgainUntilAnswered) {
  const std::uint16_t next_port = FreeUdpPort();
  auto peer = std::make_unique<UdpPeer>(next_port);
  ConfigureFor(next_port);
  const GroupedRange first{"c5", 1};
  const GroupedRange second{"c6", 1};
  first.Seed(store_);
  second.Seed(store_);
  auto node = StartRunning();

  const std::string first_key = first.First() + "-" + first.Last() + "-next";
  Announce(first.First(), first.Last());
  std::optional<std::string> got = NextPayload(*peer, 60s);
  ASSERT_TRUE(got) << LogText();
  peer->SendFrame(node_port_, 0, first_key);  // the next node answers
  store_.MarkReady(first.Last());
  ASSERT_TRUE(WaitForLog("其他节点回应： " + first_key)) << LogText();

  peer.reset();  // the next node goes away
  Announce(second.First(), second.Last());
  ASSERT_TRUE(WaitForLog("batch summary " + second.First(), 60s)) << LogText();
  std::this_thread::sleep_for(4s);
  EXPECT_GE(CountLines(Notification(second.First(), second.Last()) +
                       " es索引未生完，等待中。。。"),
            1u);
  peer = std::make_unique<UdpPeer>(next_port);  // and comes back
  got = NextPayload(*peer, 30s);
  ASSERT_TRUE(got) << "not sent again; log:\n" << LogText();
  EXPECT_EQ(*got, NextNotification(second.First(), second.Last()));
  EXPECT_GE(CountLines("outbox: sending notification"), 1u);
  const std::string second_key =
      second.First() + "-" + second.Last() + "-next";
  peer->SendFrame(node_port_, 0, second_key);
  ASSERT_TRUE(WaitForLog("其他节点回应： " + second_key)) << LogText();
  // Delivered: no more copies.
  while (NextPayload(*peer, 100ms)) {
  }
  EXPECT_FALSE(NextPayload(*peer, 3s));
  store_.MarkReady(second.Last());
  // The readiness wait has ended: a third range runs.
  const GroupedRange third{"c9", 1};
  third.Seed(store_);
  Announce(third.First(), third.Last());
  got = NextPayload(*peer, 60s);
  ASSERT_TRUE(got) << LogText();
  EXPECT_EQ(*got, NextNotification(third.First(), third.Last()));
  store_.MarkReady(third.Last());
  ExpectFaultFreeResult(store_, second);
}

// The upstream announces a range again while it waits behind another: it is
// acknowledged both times and processed once.
TEST_F(JournalE2eTest, ARangeAnnouncedTwiceWhileQueuedIsProcessedOnce) {
  ConfigureFor(next_.port());
  const GroupedRange busy{"d7", 20};
  const GroupedRange twice{"d8", 2};
  busy.Seed(store_);
  twice.Seed(store_);
  auto node = StartRunning();
  Announce(busy.First(), busy.Last());
  Announce(twice.First(), twice.Last());
  Announce(twice.First(), twice.Last());
  ASSERT_TRUE(WaitForLog("journal: range " + twice.First() + "-" +
                         twice.Last() +
                         "-bidding already in the journal, not queued again"))
      << LogText();
  for (const GroupedRange* r : {&busy, &twice}) {
    std::optional<std::string> done = NextPayload(next_, 60s);
    ASSERT_TRUE(done) << LogText();
    EXPECT_EQ(*done, NextNotification(r->First(), r->Last()));
    store_.MarkReady(r->Last());
  }
  EXPECT_FALSE(NextPayload(next_, 1s));
  EXPECT_EQ(CountLines("batch summary " + twice.First()), 1u) << LogText();
  ExpectFaultFreeResult(store_, twice);
}

// A journal that cannot be used ends start-up with a message that names it
// and a non-zero exit status.
TEST_F(JournalE2eTest, AJournalThatCannotBeUsedEndsStartUp) {
  struct Case {
    const char* name;
    std::string state_dir;  // "stateDir"; empty: the default
    std::string says;
  };
  dir_.Write("not-a-folder", "x");
  dir_.Write("logs/node.state/journal.db",
             "not a database at all\n" + std::string(2048, 'z'));
  const Case cases[] = {
      {"journal not a database", "",
       (dir_.path() / "logs/node.state/journal.db").string() +
           ": file is not a database"},
      {"state folder cannot be created",
       (dir_.path() / "not-a-folder" / "state").string(),
       "state folder " + (dir_.path() / "not-a-folder" / "state").string() +
           " cannot be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(1, 1, next_.port(),
              c.state_dir.empty() ? "" : "stateDir: " + c.state_dir + "\n");
    auto node = Start({});
    std::optional<int> status = node->Wait(20s);
    ASSERT_TRUE(status) << LogText();
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(node->Stderr(), ::testing::HasSubstr(c.says));
    EXPECT_THAT(LogText(), ::testing::HasSubstr(c.says));
    EXPECT_THAT(LogText(),
                ::testing::Not(::testing::HasSubstr("Udp服务监听")));
  }
}

}  // namespace
}  // namespace prefer::testing
