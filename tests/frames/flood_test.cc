// A flood of frames must leave the node up, with a bounded number of threads
// and bounded memory, and still answering afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "node/node_pools.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
#define PREFER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PREFER_ASAN 1
#endif
#endif

// The node's resident memory may stay under this through the flood. Under
// AddressSanitizer freed memory is held back in a quarantine of up to 256 MiB
// before it is reused, and the flood frees enough to fill it, so there the
// bound allows for a full quarantine on top.
#ifdef PREFER_ASAN
constexpr long kMaxRssKb = (256 + 256) * 1024;
#else
constexpr long kMaxRssKb = 256 * 1024;
#endif

class FloodTest : public NodeFixture {};

TEST_F(FloodTest, HundredThousandFramesLeaveTheNodeUpAndAnswering) {
  WriteConfig(ConfigText(next_.port()));
  auto node = StartRunning();
  const pid_t pid = node->pid();
  const long threads_before = ProcStatusField(pid, "Threads");
  ASSERT_GT(threads_before, 0);

  // Notifications that are passed on, payloads that draw error replies,
  // replies that are logged, and act codes that are ignored.
  const std::string frames[] = {
      MakeFrame(4, R"({"gtid":"a","lteid":"b","stype":"flood"})"),
      MakeFrame(4, "not json"),
      MakeFrame(0, "reply"),
      MakeFrame(7, "ignored"),
  };
  long max_threads = threads_before;
  long max_rss_kb = 0;
  for (int i = 0; i < 100000; ++i) {
    upstream_.SendRaw(node_port_, frames[i % 4]);
    if (i % 5000 == 0) {
      max_threads = std::max(max_threads, ProcStatusField(pid, "Threads"));
      max_rss_kb = std::max(max_rss_kb, ProcStatusField(pid, "VmRSS"));
    }
  }
  // Let the queues drain while sampling.
  UdpPeer probe;
  std::optional<Datagram> ack;
  ASSERT_TRUE(WaitUntil(
      [&] {
        max_threads = std::max(max_threads, ProcStatusField(pid, "Threads"));
        max_rss_kb = std::max(max_rss_kb, ProcStatusField(pid, "VmRSS"));
        probe.SendFrame(node_port_, 4,
                        R"({"gtid":"p","lteid":"q","stype":"probe"})");
        ack = probe.Receive(500ms);
        return ack.has_value();
      },
      60s));
  EXPECT_EQ(FramePayload(ack->bytes), "p-q-probe");
  EXPECT_TRUE(node->running());

  std::cout << "threads before " << threads_before << ", max " << max_threads
            << "; peak VmRSS sampled " << max_rss_kb << " kB\n";
  // Bounded pools: the flood adds no threads beyond what the node started
  // with and the threads its task pools may start as frames arrive.
  const NodePoolLimits pools;
  const long pool_threads = static_cast<long>(
      pools.frame_threads + pools.ack_threads + pools.forward_threads);
  EXPECT_LE(max_threads, threads_before + pool_threads + 2);
  EXPECT_LT(max_rss_kb, kMaxRssKb);
}

}  // namespace
}  // namespace prefer::testing
