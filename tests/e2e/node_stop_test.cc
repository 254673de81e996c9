// The orderly stop of the real binary while each part of the node is busy:
// a batch (its range processed, then waiting for its readiness record), the
// journal's writer (a flood of ranges being committed), the HTTP endpoint
// (requests being answered, store pings running) and the outbox (a
// notification the next node never acknowledges, sent again and again, and
// notifications passed on). In every case a SIGTERM makes the process end by
// itself, well within the stop's grace, with status 0 and the documented
// lines, every thread of the process joined on the way: a thread left
// running would hold the process past its end.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/grouped_range.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A ten-digit hexadecimal tail makes 24-digit identifiers of a prefix.
std::string RangeId(int n) {
  char tail[16];
  std::snprintf(tail, sizeof tail, "%010x", n);
  return std::string("5f5f5f5f5f5f5f") + tail;
}

class NodeStopTest : public E2eNodeTest {
 protected:
  NodeStopTest() : http_port_(FreeTcpPort()) {}

  // The node with its HTTP endpoint, short outbox pauses and `extra` keys.
  std::unique_ptr<Process> StartNode(const std::string& extra = "") {
    Configure(2, 2, next_.port(),
              "outboxRetryPause: 1\nmetrics:\n  addr: \"127.0.0.1:" +
                  std::to_string(http_port_) + "\"\n" + extra);
    return StartRunning();
  }

  httplib::Result Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(1);
    client.set_read_timeout(5);
    return client.Get(path);
  }

  // SIGTERM, then the process must end by itself: status 0, within a few
  // seconds (the grace is 30 s; nothing here needs it), with the stop's
  // lines in order and nothing left behind.
  void ExpectOrderlyStop(Process& node, const std::string& kept_line) {
    const long threads = ProcStatusField(node.pid(), "Threads");
    ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
    const auto sent = std::chrono::steady_clock::now();
    const std::optional<int> status = node.Wait(20s);
    ASSERT_TRUE(status) << "still running 20 s after SIGTERM; log:\n"
                        << LogText();
    const auto took = std::chrono::steady_clock::now() - sent;
    std::cout << "threads before the stop: " << threads << ", stop took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took)
                     .count()
              << " ms\n";
    EXPECT_EQ(*status, 0) << "stderr:\n" << node.Stderr() << "\nlog:\n"
                          << LogText();
    EXPECT_LT(took, 15s);
    const std::string log = LogText();
    const std::size_t first =
        log.find("signal 15 received: stopping; a second signal ends at once");
    const std::size_t kept = log.find(kept_line);
    const std::size_t stopped = log.find(" stopped\n");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(kept, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(first, kept);
    EXPECT_LT(kept, stopped);
    EXPECT_THAT(log, Not(HasSubstr("ending without them")));
    EXPECT_THAT(log, Not(HasSubstr("stop: ")));  // no step failed
    EXPECT_THAT(node.Stderr(), Not(HasSubstr("terminate called")));
  }

  const std::uint16_t http_port_;
};

struct StopCase {
  const char* name;
  // What keeps the part busy; runs before the SIGTERM, and may leave work
  // going on (`busy` is cleared once the process has ended).
  std::function<void(std::atomic<bool>& busy,
                     std::vector<std::thread>& helpers)>
      make_busy;
  // The count line of the stop.
  const char* kept_line;
};

TEST_F(NodeStopTest, ASigtermWhileEachPartIsBusyJoinsEveryThreadAndEndsWith0) {
  const StopCase cases[] = {
      {"a batch in its readiness wait",
       [this](std::atomic<bool>&, std::vector<std::thread>&) {
         const GroupedRange range{"5a", 4};
         range.Seed(store_);
         Announce(range.First(), range.Last());
         // Processed and announced; its readiness record never comes.
         ASSERT_TRUE(NextPayload(next_, 20s)) << LogText();
         ASSERT_TRUE(WaitForLog("es索引未生完，等待中。。。")) << LogText();
       },
       "journal: 1 ranges kept for the next start"},
      {"the journal writer committing a flood of ranges",
       [this](std::atomic<bool>& busy, std::vector<std::thread>& helpers) {
         helpers.emplace_back([this, &busy] {
           UdpPeer upstream;
           for (int i = 0; busy.load(); ++i) {
             upstream.SendFrame(node_port_, 4,
                                Notification(RangeId(2 * i + 1),
                                             RangeId(2 * i + 2)));
             if (i % 64 == 63) std::this_thread::sleep_for(1ms);
           }
         });
         ASSERT_TRUE(WaitForLog("接收到udp消息"));
         std::this_thread::sleep_for(300ms);
       },
       "ranges kept for the next start"},
      {"the HTTP endpoint answering requests",
       [this](std::atomic<bool>& busy, std::vector<std::thread>& helpers) {
         ASSERT_TRUE(Get("/healthz"));
         for (const char* path : {"/readyz", "/metrics", "/status"}) {
           helpers.emplace_back([this, &busy, path] {
             while (busy.load()) (void)Get(path);
           });
         }
         // An idle connection held open as well.
         helpers.emplace_back([this, &busy] {
           httplib::Client idle("127.0.0.1", http_port_);
           idle.set_keep_alive(true);
           while (busy.load()) {
             (void)idle.Get("/healthz");
             std::this_thread::sleep_for(200ms);
           }
         });
         std::this_thread::sleep_for(500ms);
       },
       "journal: 0 ranges kept for the next start"},
      {"the outbox sending notifications nobody acknowledges",
       [this](std::atomic<bool>&, std::vector<std::thread>&) {
         // Passed on (another kind) and kept by the outbox: the test's next
         // node never acknowledges, so the outbox sends it again each second.
         upstream_.SendFrame(
             node_port_, 4,
             R"({"gtid":"a","lteid":"b","stype":"other","key":"a-b-other"})");
         ASSERT_TRUE(NextPayload(next_, 5s, /*acknowledge=*/false));
         ASSERT_TRUE(WaitForLog("outbox: sending notification", 10s))
             << LogText();
       },
       "journal: 0 ranges kept for the next start"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::cout << c.name << ":\n";
    // A state folder and log of its own per case.
    const std::string state =
        "stateDir: " + (dir_.path() / ("state-" + std::to_string(&c - cases)))
                           .string() +
        "\n";
    if (std::filesystem::exists(LogPath())) {
      std::filesystem::rename(
          LogPath(), dir_.path() / ("case-" + std::to_string(&c - cases) +
                                    ".log"));
    }
    auto node = StartNode(state);
    std::atomic<bool> busy{true};
    std::vector<std::thread> helpers;
    c.make_busy(busy, helpers);
    if (!HasFatalFailure()) ExpectOrderlyStop(*node, c.kept_line);
    busy.store(false);
    for (std::thread& h : helpers) h.join();
    node.reset();
  }
}

// A second signal during the stop ends the process at once with 128 + its
// number, and says so.
TEST_F(NodeStopTest, ASecondSignalEndsAtOnce) {
  auto node = StartNode();
  const GroupedRange range{"5b", 2};
  range.Seed(store_);
  Announce(range.First(), range.Last());
  ASSERT_TRUE(NextPayload(next_, 20s)) << LogText();
  ASSERT_TRUE(WaitForLog("es索引未生完，等待中。。。")) << LogText();
  ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitForLog("received: stopping"));
  ASSERT_EQ(::kill(node->pid(), SIGINT), 0);
  const std::optional<int> status = node->Wait(10s);
  ASSERT_TRUE(status);
  // Either the second signal came first, or the stop had already ended.
  if (LogText().find("received again: ending now") != std::string::npos) {
    EXPECT_EQ(*status, 128 + SIGINT);
    EXPECT_TRUE(WaitForLog("signal 2 received again: ending now"));
  } else {
    EXPECT_EQ(*status, 0) << LogText();
  }
}

}  // namespace
}  // namespace prefer::testing
