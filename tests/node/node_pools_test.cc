// The node's task pools: each starts its threads only as tasks arrive, one
// thread enough for tasks that come one after the other.
#include "node/node_pools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace prefer {
namespace {

using namespace std::chrono_literals;

// The threads of this process whose name starts with `prefix` (a pool's
// threads are named "<pool>-<n>").
std::size_t PoolThreads(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind(prefix + "-", 0) == 0;
  }
  return n;
}

TEST(NodePoolsTest, PoolsStartThreadsOnlyAsTasksArrive) {
  NodePoolLimits limits;
  limits.frame_threads = 64;
  limits.ack_threads = 64;
  limits.forward_threads = 64;
  NodePools pools = MakeNodePools(limits);
  for (const char* pool : {"frames", "acks", "forward"}) {
    EXPECT_EQ(PoolThreads(pool), 0u) << pool << " threads before any task";
  }

  // One task after another, each after the last one's thread is idle
  // again: one thread per pool is enough for them all.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    pools.acks->Submit([&ran] { ran.set_value(); });
    ran.get_future().wait();
    std::promise<void> handled;
    pools.frames->Submit([&handled] { handled.set_value(); });
    handled.get_future().wait();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(PoolThreads("acks"), 1u);
  EXPECT_EQ(PoolThreads("frames"), 1u);
  EXPECT_EQ(PoolThreads("forward"), 0u);
}

}  // namespace
}  // namespace prefer
