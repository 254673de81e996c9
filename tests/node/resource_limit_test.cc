// The real binary under an address-space limit (set in the child before it
// execs the node): a pool far larger than a range makes no more threads than
// the range needs, and a limit that runs out during a batch or a stop never
// ends the process with a signal. Every record is then either done or named
// in a failure line, and a SIGTERM still ends in "stopped" with status 0.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "address_limit.h"
#include "e2e/grouped_range.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ResourceLimitTest : public E2eNodeTest {
 protected:
  void SetUp() override {
    // A sanitizer's shadow memory is terabytes of address space reserved at
    // start: such a build cannot start at all under a limit.
    if (kSanitizedBuild) {
      GTEST_SKIP() << "sanitizer builds cannot run under an address-space "
                      "limit";
    }
  }

  // The node, -m 0, its address space limited to `mib` MiB by the shell
  // that then execs it (same process). Does not wait for the start-up line.
  std::unique_ptr<Process> StartLimited(std::uint64_t mib) {
    const std::string script =
        "ulimit -v " + std::to_string(mib * 1024) + " && exec \"$0\"";
    return std::make_unique<Process>(Process::Options{
        "/bin/sh",
        {"-c", script, NodeBinary().string()},
        dir_.path(),
        {{"PREFER_READINESS_POLL_MS", "200"}}});
  }

  // The node ended in its start-up with the start-up's own message.
  static bool StartupRefused(Process& node) {
    return !node.running() &&
           node.Stderr().find("start-up failed:") != std::string::npos;
  }

  bool Started() const {
    return LogText().find("Udp服务监听 127.0.0.1:" +
                          std::to_string(node_port_)) != std::string::npos;
  }

  // Every record of `range` is scored, or named in a log line.
  void ExpectDoneOrNamed(const GroupedRange& range) {
    const std::string log = LogText();
    for (std::uint32_t g = 0; g < range.groups; ++g) {
      for (std::uint32_t j = 0; j < 3; ++j) {
        const std::string id = range.Member(g, j);
        std::optional<StoredDoc> d = store_.ById("bidding", id);
        ASSERT_TRUE(d) << id;
        if (d->Has("prefer_score")) continue;
        EXPECT_THAT(log, HasSubstr(id)) << id << " neither done nor named";
      }
    }
  }

  // A fresh log for the next start, the old one kept aside.
  void SetLogAside(const std::string& name) {
    std::filesystem::rename(LogPath(), dir_.path() / name);
  }

  // SIGTERM: the node says "stopped" and ends with status 0.
  void ExpectOrderlyStop(Process& node) {
    ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
    const std::optional<int> status = node.Wait(60s);
    ASSERT_TRUE(status) << "no end after SIGTERM; log:\n" << LogText();
    EXPECT_EQ(*status, 0) << "stderr:\n"
                          << node.Stderr() << "\nlog:\n"
                          << LogText();
    EXPECT_TRUE(HasLine("stopped")) << LogText();
  }
};

// Seven hundred workers and member tasks allowed, twelve records: the batch
// makes threads for the records it has, not for the pool, and completes.
TEST_F(ResourceLimitTest, ABigPoolOnASmallRangeMakesOnlyTheThreadsItNeeds) {
  Configure(700, 700, next_.port());
  const GroupedRange range{"d1", 4};
  range.Seed(store_);
  auto node = StartLimited(6 * 1024);
  ASSERT_TRUE(WaitUntil([&] { return Started(); }, 20s))
      << "stderr:\n" << node->Stderr();
  Announce(range.First(), range.Last());
  std::optional<std::string> done = NextPayload(next_, 60s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
  store_.MarkReady(range.Last());
  ExpectFaultFreeResult(store_, range);
  EXPECT_TRUE(HasLine("over。。。 12")) << LogText();
  // The node's own threads and at most a handful per record; seven hundred
  // workers would show here.
  const long threads = ProcStatusField(node->pid(), "Threads");
  std::cout << "threads after the batch: " << threads << "\n";
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 100);
  EXPECT_THAT(LogText(), Not(HasSubstr("cannot start a thread")));
  ExpectOrderlyStop(*node);
}

// Limits from roomy to tight. Whatever a limit leaves the node, it never
// ends by a signal: it refuses to start with a message, or it runs the batch
// (records done or named), and a SIGTERM ends it with "stopped".
TEST_F(ResourceLimitTest, NoLimitEndsTheNodeWithASignal) {
  std::uint32_t group_prefix = 0;
  for (const std::uint64_t mib : {1024u, 680u, 480u, 320u}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    // A state folder of its own: no range of an earlier case is resumed.
    Configure(700, 700, next_.port(),
              "stateDir: " + (dir_.path() / ("state-" + std::to_string(mib)))
                                 .string() +
                  "\n");
    const GroupedRange range{"e" + std::to_string(group_prefix++), 4};
    range.Seed(store_);
    auto node = StartLimited(mib);
    if (!WaitUntil([&] { return Started() || !node->running(); }, 30s)) {
      ADD_FAILURE() << "neither started nor ended; stderr:\n"
                    << node->Stderr();
      continue;
    }
    // A start-up step after the UDP endpoint (a thread, the journal's
    // writer) may still be refused: give the start-up a moment to end.
    std::this_thread::sleep_for(500ms);
    if (!Started() || StartupRefused(*node)) {
      // Refused at start-up: an exit status and a reason, never a signal.
      const std::optional<int> status = node->Wait(5s);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 1) << node->Stderr();
      EXPECT_THAT(node->Stderr(), Not(HasSubstr("terminate called")));
      std::cout << mib << " MiB: refused at start-up: " << node->Stderr();
      continue;
    }
    upstream_.SendFrame(node_port_, 4,
                        Notification(range.First(), range.Last()));
    // The batch ends, or is still going (its store operations failing, or
    // the range abandoned and waiting to be tried again) when the stop comes.
    const bool ended = WaitUntil(
        [&] {
          return LogText().find("over。。。") != std::string::npos ||
                 !node->running();
        },
        10s);
    if (StartupRefused(*node)) {
      // Its last start-up step came after the endpoint: refused all the same.
      EXPECT_EQ(node->Wait(5s), std::optional<int>(1)) << node->Stderr();
      EXPECT_THAT(node->Stderr(), Not(HasSubstr("terminate called")));
      std::cout << mib << " MiB: refused at start-up: " << node->Stderr();
      continue;
    }
    ASSERT_TRUE(node->running())
        << "the node ended during the batch; stderr:\n"
        << node->Stderr() << "\nlog:\n"
        << LogText();
    if (ended) ExpectDoneOrNamed(range);
    std::cout << mib << " MiB: batch " << (ended ? "ended" : "still running")
              << ", threads " << ProcStatusField(node->pid(), "Threads")
              << "\n";
    ExpectOrderlyStop(*node);
    EXPECT_THAT(node->Stderr(), Not(HasSubstr("terminate called")));
    // A range cut short is kept, not lost.
    if (!ended) {
      EXPECT_TRUE(HasLine("journal: 1 ranges kept for the next start"))
          << LogText();
    }
    SetLogAside(std::to_string(mib) + "-mib.log");
  }
}

}  // namespace
}  // namespace prefer::testing
